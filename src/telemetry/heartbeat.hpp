#pragma once
// The device heartbeat: tells the backend, once per start-up, which machine a
// signed-in user works on. From a background thread; every failure is silent.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "engine/credentials.hpp"
#include "telemetry/client.hpp"

namespace vantu::telemetry {

struct HeartbeatServices {
    std::function<std::optional<engine::StoredAuth>()> stored_auth;
    std::function<std::string()> api_base;     // refuses plain http to other machines
    std::function<TelemetryClient&()> client;  // whose hardware facts are sent
    Transport transport;
};
HeartbeatServices default_heartbeat_services();

// The 14 keys in their order: device hash and platform facts of this machine,
// eight hardware facts of the client (null where absent), the version.
Json heartbeat_record(const Json& hardware, const std::string& cli_version);

// One POST of the record with the stored access token; nothing without a sign-in.
void do_register(const std::string& cli_version, const HeartbeatServices& services);
// Starts do_register on a detached thread and returns at once.
void register_device(const std::string& cli_version, HeartbeatServices services = default_heartbeat_services());

}  // namespace vantu::telemetry
