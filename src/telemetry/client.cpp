/*
 * Builds analytics events and hands them to a delivery queue, and manages the one client that does
 * so for the process. A free capture() call is either queued behind a background start or goes
 * straight to the client, which adds session, system and profile facts before offering the
 * envelope. The start thread builds the client first and then drains the deferred calls in order,
 * each with the time it was made. The client pointer is atomic, while the start's flags and queue
 * share one mutex. At exit, the deferred calls must finish before the client is shut down.
 */
#include "telemetry/client.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <thread>

#include "common/hashing.hpp"
#include "common/interrupt.hpp"
#include "common/utf8.hpp"
#include "telemetry/hardware.hpp"

namespace vantu::telemetry {

namespace {

// Two levels are needed because # does not expand its operand. The outer macro expands the
// argument first, so a major version of 13 yields "13" and not the macro's name.
#define VANTU_STRINGIFY_INNER(x) #x
#define VANTU_STRINGIFY(x) VANTU_STRINGIFY_INNER(x)
#if defined(__clang__)
// Clang is tested first because it defines __GNUC__ as well. Adjacent literals join into one
// string, such as "17.0.6".
constexpr const char* kRuntimeVersion =
    VANTU_STRINGIFY(__clang_major__) "." VANTU_STRINGIFY(__clang_minor__) "." VANTU_STRINGIFY(__clang_patchlevel__);
#else
constexpr const char* kRuntimeVersion =
    VANTU_STRINGIFY(__GNUC__) "." VANTU_STRINGIFY(__GNUC_MINOR__) "." VANTU_STRINGIFY(__GNUC_PATCHLEVEL__);
#endif

constexpr double kSecondsPerDay = 86400.0;

// "2026-12-16T04:27:11.123456Z": UTC, the fraction left out when zero.
std::string utc_timestamp(common::TimePoint when) { return common::utc_iso_timestamp(when) + "Z"; }

// Negative when `to` lies before `from`, which a wall clock set back can cause.
double seconds_between(common::TimePoint from, common::TimePoint to) {
    return std::chrono::duration<double>(to - from).count();
}

// The first 8 characters of a UUID are its first group of hex digits, so no dash is included.
std::string new_session_id() { return common::uuid4().substr(0, 8); }

// When the background start was asked for, or nullopt when the client is built in place.
std::optional<common::TimePoint> background_session_start();

}  // namespace

ClientOptions default_client_options() {
    ClientOptions options;
    options.settings = analytics_settings();
    options.environment = engine::process_environment();
    options.files = default_data_files();
    options.now = [] { return std::chrono::system_clock::now(); };
    options.transport = common::http_request;
    options.system = current_system_facts();
    options.hardware = [] { return get_hardware_info(); };
    const SystemFacts facts = options.system;
    // The facts are captured by value because the lambda outlives this function's local `options`.
    options.machine_text = [facts] { return telemetry::machine_text(facts, machine_node_id()); };
    return options;
}

// profile_ is built from options_, which is sound only while options_ is declared before it in the
// class. The parameter has been moved from, so the body reads options_ throughout.
TelemetryClient::TelemetryClient(ClientOptions options)
    : options_(std::move(options)), profile_(options_.files, options_.now) {
    enabled_ = options_.settings.usable;
    distinct_id_ = get_anonymous_id(options_.files, options_.machine_text ? options_.machine_text() : std::string());
    session_id_ = new_session_id();
    // A background start passes the moment it was asked for, so the session's duration includes
    // the time spent building.
    session_start_ = options_.session_start ? *options_.session_start : options_.now();
    hardware_ = options_.hardware ? options_.hardware() : Json::object();
    // The profile has to be loaded before first_seen is read from it.
    profile_.load();
    first_seen_ = read_first_seen();
    DeliveryOptions delivery;
    delivery.host = options_.settings.host;
    delivery.api_key = options_.settings.key;
    delivery.transport = options_.transport;
    delivery.now = options_.now;
    delivery.queue_wait_seconds = options_.queue_wait_seconds;
    delivery.capacity = MAX_QUEUE_SIZE;
    delivery.batch_size = BATCH_SIZE;
    delivery.batch_timeout_seconds = BATCH_TIMEOUT;
    delivery_ = std::make_unique<EventDelivery>(std::move(delivery));
    // With analytics off, the delivery object still exists, so delivery() stays valid, but no
    // worker starts and the session is not counted.
    if (!enabled_) {
        built_at_ = options_.now();
        return;
    }
    if (options_.start_worker) delivery_->start_worker();
    increment_session_count();
    // Taken last, since event_time uses it as the earliest date for deferred events.
    built_at_ = options_.now();
}

void TelemetryClient::increment_session_count() {
    const std::string now = common::iso_timestamp(options_.now());
    // Reading and adding happen inside one update call, so the new count is based on the profile
    // that call hands over.
    profile_.update([&](Json& profile) {
        profile["total_sessions"] = UserProfileStore::counter(profile, "total_sessions") + 1;
        profile["last_seen"] = now;
    });
}

// first_seen never changes once the profile exists, so it is read once.
std::optional<common::TimePoint> TelemetryClient::read_first_seen() {
    std::string first_seen;
    profile_.read([&](const Json& profile) {
        auto it = profile.find("first_seen");
        if (it != profile.end() && it->is_string()) first_seen = it->get<std::string>();
    });
    common::TimePoint since;
    // A first_seen that is missing, not a string or not parseable gives nullopt, which tenure_days
    // reports as 0.
    if (first_seen.empty() || !parse_profile_time(first_seen, since)) return std::nullopt;
    return since;
}

long long TelemetryClient::tenure_days(common::TimePoint now) const {
    if (!first_seen_) return 0;
    // Whole days, rounded down: 47 hours give 1. If the clock stands an hour before first_seen,
    // the result is -1 and not 0, because floor rounds away from zero there.
    return static_cast<long long>(std::floor(seconds_between(*first_seen_, now) / kSecondsPerDay));
}

void TelemetryClient::capture(const std::string& event, const Json& properties) {
    if (!enabled_) return;
    long long number = 0;
    std::string distinct_id;
    {
        // The number and the id are taken under one lock, so a concurrent replace_distinct_id
        // falls clearly before or after this event. Numbering starts at 1.
        std::lock_guard lock(batch_lock_);
        number = ++event_count_;
        distinct_id = distinct_id_;
    }
    // Stands when the profile has no whole-number count, which makes the user count as new below.
    long long sessions = 1;
    profile_.read([&](const Json& profile) {
        auto it = profile.find("total_sessions");
        if (it != profile.end() && (it->is_number_integer() || it->is_number_unsigned()))
            sessions = it->get<long long>();
    });
    // Not options_.now(), because a deferred event must carry the time it was asked for. Tenure,
    // duration and timestamp all use this one value.
    const common::TimePoint now = event_time(*this);

    Json props = Json::object();
    props["$lib"] = "vantu";
    props["$lib_version"] = TELEMETRY_VERSION;
    props["session_id"] = session_id_;
    props["os"] = options_.system.system;
    props["os_version"] = options_.system.release;
    props["runtime_version"] = kRuntimeVersion;
    props["arch"] = options_.system.machine;
    for (const auto& [key, value] : hardware_.items()) {
        // Hardware facts that could not be had as a value are left out instead of being sent as
        // null.
        if (!value.is_null()) props["hw_" + key] = value;
    }
    props["user_tenure_days"] = tenure_days(now);
    props["total_sessions"] = sessions;
    props["is_new_user"] = sessions <= 1;
    props["session_event_number"] = number;
    props["session_duration_seconds"] = seconds_between(session_start_, now);
    // Added last, so a caller's property replaces a common one of the same name.
    // capture_session_end relies on this for its duration.
    if (properties.is_object()) {
        for (const auto& [key, value] : properties.items()) props[key] = value;
    }

    Json envelope = Json::object();
    envelope["event"] = event;
    envelope["distinct_id"] = distinct_id;
    envelope["timestamp"] = utc_timestamp(now);
    envelope["properties"] = std::move(props);
    delivery_->offer(std::move(envelope));  // a full queue drops it silently
}

void TelemetryClient::identify(const Json& properties) {
    if (!enabled_) return;
    capture("$identify", Json{{"$set", properties}});
}

std::string TelemetryClient::distinct_id() const {
    std::lock_guard lock(batch_lock_);
    return distinct_id_;
}

// Events captured earlier keep the old id, since each envelope holds its own copy.
std::string TelemetryClient::replace_distinct_id(const std::string& id) {
    std::lock_guard lock(batch_lock_);
    std::string previous = distinct_id_;
    distinct_id_ = id;
    return previous;
}

void TelemetryClient::capture_session_end() {
    Json properties = metrics_.get_summary();
    properties["session_duration_seconds"] = seconds_between(session_start_, options_.now());
    capture("session_end", properties);
}

// The order matters: session_end has to be queued before delivery shuts down, or it would miss the
// final post.
void TelemetryClient::shutdown() {
    if (!enabled_) return;
    profile_.flush();
    capture_session_end();
    delivery_->shutdown();
}

namespace {

std::atomic<TelemetryClient*> g_client{nullptr};
std::once_flag g_client_once;

}  // namespace

TelemetryClient& get_client() {
    // The acquire load pairs with the release on publishing, so a thread that sees the pointer
    // also sees the finished object.
    if (TelemetryClient* client = g_client.load(std::memory_order_acquire)) return *client;
    // If the build throws, the flag stays unset and the next caller tries again.
    std::call_once(g_client_once, [] {
        // Built whole before it is published; never destroyed, since detached
        // threads may still capture while the process ends.
        ClientOptions options = default_client_options();
        options.session_start = background_session_start();
        auto* client = new TelemetryClient(std::move(options));
        TelemetryClient* expected = nullptr;
        // Publishes only when the pointer is still null, so a client installed meanwhile stays in
        // place. The return below loads the pointer again for that reason.
        g_client.compare_exchange_strong(expected, client, std::memory_order_acq_rel);
    });
    return *g_client.load(std::memory_order_acquire);
}

namespace {

struct DeferredCall {
    std::function<void()> call;
    common::TimePoint made;
};

// The background start: whether it is under way, and the calls queued behind it.
struct BackgroundStart {
    // Guards all the other fields. It is not recursive, and building the client takes it too, so
    // get_client() must not be called while it is held.
    std::mutex lock;
    std::condition_variable done;
    // Stays true once set, which limits the process to one start; running turns false again when
    // the queue has been drained.
    bool started = false;
    bool running = false;
    common::TimePoint requested;  // the session starts when the start is asked for
    std::deque<DeferredCall> queue;
};

BackgroundStart& background_start() {
    static auto* start = new BackgroundStart;  // never destroyed: its thread may outlive main
    return *start;
}

std::optional<common::TimePoint> background_session_start() {
    BackgroundStart& start = background_start();
    std::lock_guard lock(start.lock);
    if (!start.started) return std::nullopt;
    return start.requested;
}

// Set for the whole life of the start thread. It keeps deferred calls from being queued again and
// stops the thread from waiting for itself.
thread_local bool t_on_start_thread = false;
// Holds a value only while a deferred call runs on the start thread.
thread_local std::optional<common::TimePoint> t_event_time;

// Runs one piece of start-up work; analytics never ends the program.
void run_quietly(const std::function<void()>& work) {
    try {
        work();
    } catch (...) {
        // An analytics failure only loses analytics.
    }
}

void run_start(BackgroundStart& start) {
    t_on_start_thread = true;
    // A failed build does not end the thread; the queued calls still run, and one that needs the
    // client attempts the build again.
    run_quietly([] { get_client(); });
    for (;;) {
        DeferredCall next;
        {
            // The empty check and the clearing of running share one lock, so no call can be queued
            // after the thread has decided to stop. The call itself runs after the lock is
            // released, since it may need it.
            std::lock_guard lock(start.lock);
            if (start.queue.empty()) {
                start.running = false;
                start.done.notify_all();
                return;
            }
            next = std::move(start.queue.front());
            start.queue.pop_front();
        }
        t_event_time = next.made;
        run_quietly(next.call);
        // run_quietly swallows whatever the call throws, so this reset is reached each time and no
        // event inherits an earlier time.
        t_event_time.reset();
    }
}

}  // namespace

void start_client_in_background(std::function<void()> after) {
    BackgroundStart& start = background_start();
    {
        std::lock_guard lock(start.lock);
        if (!start.started) {
            start.started = true;
            start.running = true;
            start.requested = std::chrono::system_clock::now();
            // Started after requested is set and with the lock held, so the build, which reads
            // requested under the same lock, finds it filled in.
            std::thread([&start] { run_start(start); }).detach();
        }
        // Queued before the lock is let go, so it cannot miss a start that ends at once.
        if (after && start.running) {
            start.queue.push_back({std::move(after), std::chrono::system_clock::now()});
            return;
        }
    }
    // Reached once the start has finished: the work then runs on the caller's own thread, outside
    // the lock.
    if (after) after();
}

bool defer_until_started(std::function<void()> call) {
    // A deferred capture() calls capture() again on this thread; returning false here is what lets
    // it go through to the client.
    if (t_on_start_thread) return false;
    BackgroundStart& start = background_start();
    std::lock_guard lock(start.lock);
    if (!start.running) return false;
    // existing_client() builds nothing and takes no lock, so it can be called while the start's
    // lock is held.
    TelemetryClient* client = existing_client();
    start.queue.push_back({std::move(call), client ? client->now() : std::chrono::system_clock::now()});
    return true;
}

// A call made at 10:00:01 while the build ran until 10:00:03 is dated 10:00:03; one made at
// 10:00:05 keeps its own time.
common::TimePoint event_time(const TelemetryClient& client) {
    // An event asked for while the client was being built is dated no earlier than
    // the build's end, as when the build came first: its tenure and duration are
    // measured from a profile and session that exist by then.
    if (t_event_time) return std::max(*t_event_time, client.built_at());
    return client.now();
}

void wait_for_background_start() {
    // The start thread would otherwise wait for a flag that it alone clears.
    if (t_on_start_thread) return;
    BackgroundStart& start = background_start();
    std::unique_lock lock(start.lock);
    // Returns at once when no start was ever asked for, and the predicate also covers spurious
    // wake-ups.
    start.done.wait(lock, [&] { return !start.running; });
}

void init() { get_client(); }

// Does not defer: it builds the client when there is none, and so can block for the length of the
// build.
bool is_enabled() { return get_client().enabled(); }

void capture(const std::string& event, const Json& properties) {
    // Captures copies, because the references may be gone by the time the start thread runs the
    // call.
    if (defer_until_started([=] { capture(event, properties); })) return;
    get_client().capture(event, properties);
}

void run_exit_flush() {
    // Events queued behind the background start are still to be captured.
    wait_for_background_start();
    // Loaded after the wait, so a client built in the background is seen. Without one there is
    // nothing to flush, and none is built just for the exit.
    TelemetryClient* client = g_client.load(std::memory_order_acquire);
    if (!client || !client->enabled()) return;
    try {
        client->shutdown();
    } catch (const common::UserInterrupt&) {
        // Ctrl+C during the final post: the process ends without it.
    } catch (...) {
        // The exit flush never holds up or changes how the process ends.
    }
}

TelemetryClient* existing_client() { return g_client.load(std::memory_order_acquire); }

TelemetryClient& install_client_for_test(ClientOptions options) {
    auto* client = new TelemetryClient(std::move(options));
    // Replaces the pointer unconditionally; from then on get_client() returns this client without
    // attempting its own build.
    g_client.store(client, std::memory_order_release);
    return *client;
}

}  // namespace vantu::telemetry
