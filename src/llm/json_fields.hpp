#pragma once
// Reading fields of the records the model services send and the agent hands in,
// where a field may be absent or of another type than expected.
#include <nlohmann/json_fwd.hpp>

#include "common/json.hpp"

namespace vantu::llm {

// The member `key` of an object, or nullptr when absent or when `value` is no object.
const Json* member(const Json& value, const char* key);

// Throws std::invalid_argument ("<what> is not a record") unless `value` is an object.
void require_record(const Json& value, const char* what);

// A token count of a usage record: the number under `key`, else 0.
long long usage_count(const Json& usage, const char* key);

}  // namespace vantu::llm
