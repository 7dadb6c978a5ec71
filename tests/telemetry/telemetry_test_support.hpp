/*
 * Gives a telemetry client inputs the test controls: environment lookups, wall-clock time, system
 * facts and the HTTP transport. test_options ties them together, and its closures point at the
 * clock and transport passed in, so both must outlive any client built from the options. Posts
 * land in RecordingTransport, where a test can wait for a number of them and then read the raw
 * requests or parsed bodies.
 */
#pragma once
// Shared pieces of the analytics tests: an injected environment, a clock the
// test moves by hand, a transport that records (and can hold) batch posts, and
// client options that touch nothing of the test process.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http.hpp"
#include "common/json.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "telemetry/client.hpp"

namespace vantu::telemetry::testing {

using Env = std::map<std::string, std::string>;

// The closure owns its map, so the real process environment is never consulted. A name mapped to
// an empty string comes back as an empty string, while a missing name gives nullopt.
inline engine::Environment environment_of(Env values) {
    return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

// Wall-clock readings that move only when the test says so; safe across threads.
class ManualClock {
public:
    ManualClock()
        : micros_(
              std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count()) {}
    common::TimePoint now() const { return common::TimePoint(std::chrono::microseconds(micros_.load())); }
    // The product is cut toward zero to whole microseconds: 1.5 adds 1500000. A negative value
    // moves the clock back.
    void advance(double seconds) { micros_ += static_cast<long long>(seconds * 1e6); }
    void set(common::TimePoint when) {
        micros_ = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    }
    // Holds a pointer to this clock, so later calls to advance or set show through readers already
    // handed out.
    std::function<common::TimePoint()> reader() {
        return [this] { return now(); };
    }

private:
    std::atomic<long long> micros_;
};

// Records every post; while held, each post waits until the test releases it.
class RecordingTransport {
public:
    Transport transport() {
        return [this](const common::HttpRequest& request) {
            std::unique_lock lock(mutex_);
            // Recorded before the wait below, so wait_for counts a post that is still held.
            requests_.push_back(request);
            changed_.notify_all();
            // Waiting gives up the mutex, which lets release and the readers run meanwhile. The
            // predicate is needed because another post's notify_all also wakes this thread.
            changed_.wait(lock, [this] { return !held_; });
            common::HttpResponse response;
            response.status = 200;
            return response;
        };
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    std::vector<common::HttpRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<Json> bodies() const {
        std::vector<Json> out;
        // A post without a body becomes JSON null, so indexes match those of requests().
        for (const auto& request : requests()) out.push_back(common::parse_json(request.body.value_or("null")));
        return out;
    }
    // Counts all posts since construction, not since the last call; returns false if the limit
    // passes first.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<common::HttpRequest> requests_;
    bool held_ = false;
};

inline std::vector<std::string> event_names(const std::vector<Json>& envelopes) {
    std::vector<std::string> names;
    for (const Json& envelope : envelopes) names.push_back(envelope["event"].get<std::string>());
    return names;
}

// Options of a client with analytics on, files under `home`/.vantu, no worker.
inline ClientOptions test_options(const std::filesystem::path& home, ManualClock& clock,
                                  RecordingTransport& transport) {
    ClientOptions options;
    options.settings = AnalyticsSettings{"http://127.0.0.1:9", "phc_test", true};
    options.environment = environment_of({});
    options.files = DataFiles{home / ".vantu"};
    options.now = clock.reader();
    options.transport = transport.transport();
    options.system = SystemFacts{"Linux", "box", "6.1.0-test", "x86_64"};
    options.hardware = [] { return Json{{"cpu_cores_logical", 8}, {"cpu_brand", nullptr}, {"ram_total_gb", 16.0}}; };
    options.machine_text = [] { return std::string("box|x86_64|Linux|1"); };
    options.start_worker = false;
    return options;
}

}  // namespace vantu::telemetry::testing
