#pragma once
// The stored sign-in: ~/.vantu/auth.json (access_token, refresh_token, user,
// optional api_key), read afresh at every call.
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace vantu::engine {

using StoredAuth = nlohmann::ordered_json;   // the record as stored

// None when the file does not exist, cannot be opened or is not valid JSON, or
// when its access_token is missing or empty. A file holding JSON that is not an
// object throws std::runtime_error.
std::optional<StoredAuth> get_stored_auth();

}  // namespace vantu::engine
