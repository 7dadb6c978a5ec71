/*
 * Lookups that tolerate loose JSON: a missing key or a non-object yields a null pointer or a zero
 * count, while require_record throws instead.
 */
#include "llm/json_fields.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace vantu::llm {

const Json* member(const Json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

void require_record(const Json& value, const char* what) {
    if (!value.is_object()) throw std::invalid_argument(std::string(what) + " is not a record");
}

long long usage_count(const Json& usage, const char* key) {
    const Json* value = member(usage, key);
    // A fraction is cut toward zero, so 12.7 counts as 12; the text "12" is no number and counts
    // as 0.
    return value && value->is_number() ? value->get<long long>() : 0;
}

}  // namespace vantu::llm
