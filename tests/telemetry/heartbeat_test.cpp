/*
 * Checks the device heartbeat by sending it to a fake backend and reading back the requests
 * recorded there. services() wires the stored sign-in, the backend's address and a telemetry
 * client into HeartbeatServices through lambdas that point into the fixture. Most tests call
 * do_register and look at the requests straight after it; the last one calls register_device,
 * which returns without waiting for the answer.
 */
#include <gtest/gtest.h>

#include "common/hashing.hpp"
#include "engine/api_base.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/temp_folders.hpp"
#include "telemetry/heartbeat.hpp"
#include "telemetry_test_support.hpp"

namespace vantu::telemetry {
namespace {

using namespace std::chrono_literals;

class Heartbeat : public ::testing::Test {
protected:
    fakes::TempDir home_{"vantu-heartbeat"};
    fakes::FakeBackend backend_;
    testing::ManualClock clock_;
    testing::RecordingTransport unused_;
    // Declared last, so it is destroyed first, while the clock and the transport it was built with
    // still exist.
    std::unique_ptr<TelemetryClient> client_;

    // Each call replaces client_, and the lambda looks it up when it is called, so services from
    // an earlier call then use the newer client. The result must not outlive the fixture.
    HeartbeatServices services(std::optional<engine::StoredAuth> auth, bool analytics = true) {
        ClientOptions options = testing::test_options(home_.path(), clock_, unused_);
        options.settings.usable = analytics;
        client_ = std::make_unique<TelemetryClient>(options);
        HeartbeatServices s;
        s.stored_auth = [auth] { return auth; };
        s.api_base = [this] { return backend_.origin(); };
        s.client = [this]() -> TelemetryClient& { return *client_; };
        // The heartbeat itself goes over HTTP to the fake backend; the recording transport is only
        // given to the client.
        s.transport = common::http_request;
        return s;
    }
    std::vector<fakes::RecordedRequest> heartbeats() const {
        return backend_.requests_to("POST", "/api/v1/devices/heartbeat");
    }
};

TEST_F(Heartbeat, NothingWithoutAStoredToken) {
    for (const auto& auth :
         {std::optional<engine::StoredAuth>(), std::optional<engine::StoredAuth>(Json{{"access_token", ""}})}) {
        do_register("0.7.11", services(auth));
    }
    // Counts requests to any path, so neither a missing sign-in nor an empty token may cause
    // traffic of another kind.
    EXPECT_EQ(backend_.request_count(), 0u);
}

TEST_F(Heartbeat, SignedInSendsOneRecordWithTheBearerToken) {
    for (bool analytics : {true, false}) {
        do_register("0.7.11", services(Json{{"access_token", "tok-1"}, {"user", {{"id", "u"}}}}, analytics));
    }
    const auto sent = heartbeats();
    ASSERT_EQ(sent.size(), 2u) << "sent whether analytics is on or off";
    EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-1");
    const Json record = sent[0].json();
    std::vector<std::string> keys;
    for (const auto& item : record.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"device_hash", "device_name", "os", "os_version", "arch", "cpu_brand",
                                              "cpu_cores_logical", "cpu_cores_physical", "ram_total_gb",
                                              "disk_total_gb", "gpu", "apple_silicon", "chip", "cli_version"}));
    const SystemFacts facts = current_system_facts();
    // The record carries the full hash of 64 hex digits, where the anonymous id keeps only the
    // first 32 of its own.
    EXPECT_EQ(record["device_hash"], common::sha256_hex(machine_text(facts, machine_node_id())));
    EXPECT_EQ(record["device_hash"].get<std::string>().size(), 64u);
    EXPECT_EQ(record["device_name"], facts.node);
    EXPECT_EQ(record["os"], facts.system);
    EXPECT_EQ(record["arch"], facts.machine);
    EXPECT_EQ(record["cpu_cores_logical"], 8) << "the client's facts";
    EXPECT_EQ(record["ram_total_gb"], 16.0);
    // A fact that is null and one that is missing both arrive as null, so their keys stay in the
    // record.
    EXPECT_TRUE(record["cpu_brand"].is_null()) << "a null fact";
    EXPECT_TRUE(record["gpu"].is_null()) << "a missing fact";
    EXPECT_EQ(record["cli_version"], "0.7.11");
}

TEST_F(Heartbeat, FailuresAreSilentAndPlainHttpElsewhereIsNeverUsed) {
    backend_.script("POST", "/api/v1/devices/heartbeat", fakes::BackendAnswer::empty(500));
    HeartbeatServices s = services(Json{{"access_token", "tok"}});
    do_register("1", s);
    // A 500 answer must neither throw nor lead to a second try.
    EXPECT_EQ(heartbeats().size(), 1u);
    s.api_base = [] {
        return engine::compute_api_base(testing::environment_of({{"FERROLT_API_URL", "http://backend.example"}}));
    };
    // Taken after the first heartbeat, so the comparison below concerns only the call with the
    // plain http address.
    std::size_t before = backend_.request_count();
    do_register("1", s);
    EXPECT_EQ(backend_.request_count(), before);
}

TEST_F(Heartbeat, AStalledBackendDoesNotHoldTheCaller) {
    backend_.script("POST", "/api/v1/devices/heartbeat", fakes::BackendAnswer::empty(200).after(30));
    const auto start = std::chrono::steady_clock::now();
    register_device("1", services(Json{{"access_token", "tok"}}));
    // The bound separates returning at once from waiting for the delayed answer. The wait that
    // follows shows that the request is still sent, and keeps the fixture, which the lambdas point
    // into, alive until it has arrived.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "register_device returns at once";
    EXPECT_TRUE(backend_.wait_for_requests(1, 20s));
}

}  // namespace
}  // namespace vantu::telemetry
