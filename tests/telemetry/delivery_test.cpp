/*
 * Checks the background worker that takes captured events off the queue, gathers them into batches
 * and posts them. The worker is a real thread, so tests wait for conditions in real time, while
 * the batch time-out follows the manual clock that a test moves by 30 seconds. Clients made by the
 * fixture post over HTTP to a fake service. The exit flush test uses a recording transport
 * instead, to compare what was posted with what stayed queued.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "fakes/fake_analytics.hpp"
#include "fakes/temp_folders.hpp"
#include "telemetry/client.hpp"
#include "telemetry_test_support.hpp"

namespace vantu::telemetry {
namespace {

using testing::ManualClock;
using testing::RecordingTransport;

// Polls `done` until it holds or a generous limit passes.
template <typename Condition>
bool eventually(Condition done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // Real time is needed here, because the fixture's manual clock stands still unless a test
    // moves it.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look, for a condition that came true during the final sleep.
    return done();
}

class Delivery : public ::testing::Test {
protected:
    fakes::TempDir home_{"vantu-telemetry-delivery"};
    fakes::FakeAnalytics analytics_;
    ManualClock clock_;
    // Only fills the transport argument of test_options; client() then puts the HTTP transport in
    // its place.
    RecordingTransport unused_;

    // A client with its worker, posting to the fake service over HTTP.
    TelemetryClient& client(const std::string& host = "") {
        ClientOptions options = testing::test_options(home_.path(), clock_, unused_);
        options.settings.host = host.empty() ? analytics_.origin() : host;
        options.transport = common::http_request;
        options.start_worker = true;
        options.queue_wait_seconds = 0.05;
        // Left alive: its detached worker uses it. TearDown stops the worker
        // before the clock and the fake service it reads go away.
        clients_.push_back(new TelemetryClient(options));
        // The vector holds pointers, so a reference returned earlier stays valid when a later call
        // makes the vector grow.
        return *clients_.back();
    }
    // A test may already have shut one of these clients down, so shutdown has to accept a second
    // call.
    void TearDown() override {
        for (TelemetryClient* c : clients_) c->shutdown();
    }
    std::vector<TelemetryClient*> clients_;
    static std::vector<std::string> names_in(const Json& body) {
        std::vector<std::string> names;
        for (const Json& envelope : body["batch"]) names.push_back(envelope["event"].get<std::string>());
        return names;
    }
};

TEST_F(Delivery, TenEventsMakeOnePostAndThePartialBatchWaitsForTheTimeout) {
    TelemetryClient& c = client();
    for (int i = 1; i <= 12; ++i) c.capture(std::string("e").append(std::to_string(i)));
    ASSERT_TRUE(analytics_.wait_for_batches(1));
    // Both e11 and e12 must have left the queue before the clock moves. If it moved sooner, the
    // time-out could send e11 alone and leave e12 for a later batch.
    ASSERT_TRUE(eventually([&] { return c.delivery().queued().empty(); })) << "the worker took all twelve";
    EXPECT_EQ(analytics_.batches().size(), 1u) << "e11 and e12 wait for the time-out";
    const Json first = analytics_.batches()[0];
    EXPECT_EQ(first["api_key"], "phc_test");
    EXPECT_EQ(names_in(first), (std::vector<std::string>{"e1", "e2", "e3", "e4", "e5", "e6", "e7", "e8", "e9", "e10"}));
    clock_.advance(30.0);
    ASSERT_TRUE(analytics_.wait_for_batches(2));
    EXPECT_EQ(names_in(analytics_.batches()[1]), (std::vector<std::string>{"e11", "e12"}));
}

// The time-out does not start with the first event: 30 seconds pass with nothing pending, so the
// next event is due at once instead of waiting for nine more.
TEST_F(Delivery, FirstEventAfterTheTimeoutGoesAlone) {
    TelemetryClient& c = client();
    clock_.advance(30.0);
    c.capture("late");
    ASSERT_TRUE(analytics_.wait_for_batches(1));
    EXPECT_EQ(names_in(analytics_.batches()[0]), (std::vector<std::string>{"late"}));
}

// A failed post costs its batch, whether the service answers 500 or cannot be reached. Ten b's
// without a single a in the second post show that the first batch was not put back.
TEST_F(Delivery, ErrorAnswersAndUnreachableServicesAreSilent) {
    analytics_.set_status(500);
    TelemetryClient& c = client();
    for (int i = 0; i < 10; ++i) c.capture("a");
    ASSERT_TRUE(analytics_.wait_for_batches(1));
    for (int i = 0; i < 10; ++i) c.capture("b");
    ASSERT_TRUE(analytics_.wait_for_batches(2));
    EXPECT_EQ(names_in(analytics_.batches()[1]), std::vector<std::string>(10, "b")) << "nothing retried";

    TelemetryClient& lost = client("http://127.0.0.1:1");
    for (int i = 0; i < 10; ++i) lost.capture("x");
    EXPECT_TRUE(eventually([&] { return lost.delivery().pending_count() == 0; })) << "the failed batch is dropped";
    lost.capture("y");
    lost.shutdown();  // the final post fails quietly too
}

// Each envelope has its own session_event_number, so the test can account for every one while
// eight threads capture during shutdown.
TEST_F(Delivery, ProducersDuringTheExitFlushLoseNothingQueuedBeforeTheDrain) {
    RecordingTransport transport;
    ClientOptions options = testing::test_options(home_.path(), clock_, transport);
    options.start_worker = true;
    options.queue_wait_seconds = 0.001;
    auto* c = new TelemetryClient(options);
    std::atomic<int> produced{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < 8; ++t) {
        producers.emplace_back([&] {
            // 8 x 50 stays below the queue's limit, so nothing may be dropped.
            for (int i = 0; i < 50; ++i) {
                c->capture("p");
                ++produced;
            }
        });
    }
    // With more than 100 of the 400 captures done, shutdown has events to flush and can still
    // overlap with the producers.
    ASSERT_TRUE(eventually([&] { return produced.load() > 100; }));
    c->shutdown();
    for (auto& producer : producers) producer.join();

    std::set<long long> posted;
    std::size_t posted_count = 0;
    for (const Json& body : transport.bodies()) {
        for (const Json& envelope : body["batch"]) {
            posted.insert(envelope["properties"]["session_event_number"].get<long long>());
            ++posted_count;
        }
    }
    EXPECT_EQ(posted.size(), posted_count) << "no envelope in two posts";
    const auto left = c->delivery().queued();
    // pending_count covers the worker's batch as well as the queue, so equality with the queue's
    // size means the batch is empty.
    EXPECT_EQ(c->delivery().pending_count(), left.size()) << "no envelope stranded in the batch";
    std::set<long long> all = posted;
    for (const Json& envelope : left) all.insert(envelope["properties"]["session_event_number"].get<long long>());
    EXPECT_EQ(all.size(), posted.size() + left.size()) << "posted and left over are apart";
    EXPECT_EQ(all.size(), 401u)
        << "400 produced and session_end: each posted or, captured after the drain, left queued";
    // Numbering starts at 1, so 401 distinct numbers with 401 as the highest leave no gap: no
    // capture was refused or lost.
    EXPECT_EQ(*all.rbegin(), 401);
    int session_ends = 0;
    for (const Json& body : transport.bodies()) {
        for (const Json& envelope : body["batch"]) session_ends += envelope["event"] == "session_end";
    }
    EXPECT_EQ(session_ends, 1) << "the summary travels in the final post";
    const std::size_t posts = transport.requests().size();
    c->capture("after");
    EXPECT_EQ(c->delivery().queued().size(), left.size() + 1) << "captured after the drain stays unsent";
    EXPECT_EQ(transport.requests().size(), posts);
}

}  // namespace
}  // namespace vantu::telemetry
