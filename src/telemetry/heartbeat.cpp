/*
 * Sends one record about this machine to the backend for a signed-in user. The detached thread
 * checks the stored sign-in first, then obtains the base address, and only then gathers the
 * hardware facts and builds the record. A missing token ends the work before any of that, and an
 * exception at any step ends it silently. The services are replaceable functions, so each step can
 * run against substitutes.
 */
#include "telemetry/heartbeat.hpp"

#include <thread>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "engine/api_base.hpp"
#include "telemetry/identity.hpp"

namespace vantu::telemetry {

namespace {

constexpr double kHeartbeatTimeout = 5.0;

// Turns an absent key into null, so the record has the same keys on every machine.
Json fact(const Json& hardware, const char* key) {
    auto it = hardware.find(key);
    return it == hardware.end() ? Json(nullptr) : *it;
}

}  // namespace

HeartbeatServices default_heartbeat_services() {
    HeartbeatServices services;
    services.stored_auth = engine::get_stored_auth;
    services.api_base = engine::api_base;
    services.client = []() -> TelemetryClient& { return get_client(); };
    services.transport = common::http_request;
    return services;
}

Json heartbeat_record(const Json& hardware, const std::string& cli_version) {
    const SystemFacts facts = current_system_facts();
    Json record = Json::object();
    // Hashes host name, architecture, system and node number together, so renaming the host yields
    // a different device hash.
    record["device_hash"] = common::sha256_hex(machine_text(facts, machine_node_id()));
    record["device_name"] = facts.node;
    record["os"] = facts.system;
    record["os_version"] = facts.release;
    record["arch"] = facts.machine;
    for (const char* key : {"cpu_brand", "cpu_cores_logical", "cpu_cores_physical", "ram_total_gb", "disk_total_gb",
                            "gpu", "apple_silicon", "chip"}) {
        record[key] = fact(hardware, key);
    }
    record["cli_version"] = cli_version;
    return record;
}

void do_register(const std::string& cli_version, const HeartbeatServices& services) {
    try {
        std::optional<engine::StoredAuth> auth = services.stored_auth();
        if (!auth || !auth->is_object()) return;
        // A missing token falls back to null, which the string test below rejects along with
        // values of other types.
        const Json token = auth->value("access_token", Json());
        if (!token.is_string() || token.get<std::string>().empty()) return;
        // The base is checked before the token goes anywhere: never in clear to another machine.
        const std::string base = services.api_base();
        const Json record = heartbeat_record(services.client().hardware(), cli_version);
        common::HttpRequest request = common::json_post(base + "/api/v1/devices/heartbeat", common::dumps(record),
                                                        {{"Authorization", "Bearer " + token.get<std::string>()}});
        request.timeout = kHeartbeatTimeout;
        request.connect_timeout = kHeartbeatTimeout;
        request.interruptible = false;
        services.transport(request);  // the answer is not looked at
    } catch (...) {
        // The heartbeat never troubles the user.
    }
}

void register_device(const std::string& cli_version, HeartbeatServices services) {
    // The closure owns copies of both arguments, since the detached thread can outlive the
    // caller's.
    std::thread([cli_version, services = std::move(services)] { do_register(cli_version, services); }).detach();
}

}  // namespace vantu::telemetry
