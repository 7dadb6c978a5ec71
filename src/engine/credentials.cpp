#include "engine/credentials.hpp"

#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/json_text.hpp"

namespace vantu::engine {

std::optional<StoredAuth> get_stored_auth() {
    const auto path = common::vantu_home() / "auth.json";
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    const auto content = common::read_file(path);
    if (!content) return std::nullopt;
    bool ok = false;
    StoredAuth record = common::try_parse_json(*content, &ok);
    if (!ok) return std::nullopt;
    if (!record.is_object()) throw std::runtime_error("the credentials file does not hold a JSON object");
    const auto token = record.find("access_token");
    if (token == record.end() || !common::is_truthy(*token)) return std::nullopt;
    return record;
}

}  // namespace vantu::engine
