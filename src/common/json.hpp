#pragma once
// The one JSON value type: members keep the order they were written in.
#include <nlohmann/json_fwd.hpp>

namespace vantu {

using Json = nlohmann::ordered_json;

namespace common {
using vantu::Json;
}  // namespace common

}  // namespace vantu
