/*
 * Builds the JSON a failed search returns, the hinted form extending the plain one.
 */
#include "search/failure_record.hpp"

#include <nlohmann/json.hpp>

namespace vantu::search {

common::Json failure_record(const std::string& error) {
    common::Json record = common::Json::object();
    record["success"] = false;
    record["error"] = error;
    return record;
}

common::Json failure_record(const std::string& error, const std::string& hint) {
    // With one argument this picks the overload above, so it does not recurse.
    common::Json record = failure_record(error);
    record["hint"] = hint;
    return record;
}

}  // namespace vantu::search
