/*
 * Checks that timing a callable queues an event with its duration and outcome, while the caller
 * still gets the callable's own result or exception. The fixture installs a client without a
 * worker, and sent() reads the events straight from its queue. Time comes from the hand-moved
 * clock, so durations can be compared exactly.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "fakes/temp_folders.hpp"
#include "telemetry/telemetry.hpp"
#include "telemetry/timed.hpp"
#include "telemetry_test_support.hpp"

namespace vantu::telemetry {
namespace {

// Lives in a namespace, yet the expected error_type below is the bare type name.
struct ServiceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Timed : public ::testing::Test {
protected:
    fakes::TempDir home_{"vantu-timed"};
    testing::ManualClock clock_;
    testing::RecordingTransport transport_;
    TelemetryClient* client_ = nullptr;
    void SetUp() override {
        client_ = &install_client_for_test(testing::test_options(home_.path(), clock_, transport_));
    }
    std::vector<Json> sent() {
        std::vector<Json> out;
        for (const Json& e : client_->delivery().queued()) out.push_back(event_properties_for_test(e));
        return out;
    }
};

TEST_F(Timed, WrapperAndBlockReportOutcomeAndPassItOn) {
    auto add = track_timed("add", [this](int a, int b) {
        clock_.advance(0.01234);
        return a + b;
    });
    EXPECT_EQ(add(2, 3), 5);
    // 0.01234 s is 12.34 ms, reported to one decimal as 12.3.
    EXPECT_EQ(sent().back(), (Json{{"duration_ms", 12.3}, {"success", true}}));

    auto fail = track_timed("parse", [](const std::string& text) -> int { throw std::invalid_argument(text); });
    EXPECT_THROW(fail("x"), std::invalid_argument);
    EXPECT_EQ(sent().back(), (Json{{"duration_ms", 0.0}, {"success", false}, {"error_type", "invalid_argument"}}));

    // The extra "success" collides with the measured one on purpose: the caller's value wins.
    const Json extra = {{"kind", "a"}, {"success", "forced"}};
    EXPECT_EQ(track_timing("block", extra, [] { return std::string("r"); }), "r");
    EXPECT_EQ(sent().back(), (Json{{"duration_ms", 0.0}, {"success", "forced"}, {"kind", "a"}}));
    EXPECT_THROW(track_timing("block", Json{{"n", 1}}, [] { throw ServiceError("down"); }), ServiceError);
    EXPECT_EQ(sent().back(),
              (Json{{"duration_ms", 0.0}, {"success", false}, {"error_type", "ServiceError"}, {"n", 1}}));

    // Sizes are compared because the last queued event would look the same whether or not nothing
    // was added.
    const std::size_t before = sent().size();
    EXPECT_THROW(track_timing("block", nullptr, [] { throw common::UserInterrupt{}; }), common::UserInterrupt);
    EXPECT_EQ(sent().size(), before) << "the user's interrupt sends nothing";
}

TEST_F(Timed, AFailingSendNeverChangesTheOutcome) {
    // After the start is read, every clock reading fails: the send cannot be built.
    bool armed = false;
    int readings = 0;
    ClientOptions options = testing::test_options(home_.path(), clock_, transport_);
    options.now = [&] {
        if (armed && readings++ >= 1) throw std::runtime_error("clock gone");
        return clock_.now();
    };
    // Installed before arming, so clock readings made during setup neither fail nor count.
    client_ = &install_client_for_test(options);
    armed = true;
    EXPECT_EQ(track_timing("x", nullptr, [] { return 8; }), 8);
    // Gives the second call its one good reading again; otherwise reading its start would already
    // throw.
    readings = 0;
    EXPECT_THROW(track_timing("x", nullptr, [] { throw std::out_of_range("r"); }), std::out_of_range);
    EXPECT_TRUE(client_->delivery().queued().empty());
}

}  // namespace
}  // namespace vantu::telemetry
