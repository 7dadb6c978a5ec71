/*
 * Runs the sign-in, sign-out, whoami, start-up check and key provisioning functions against a fake
 * HTTP backend, a fake clock and a temporary home folder. The fixture builds an AuthServices whose
 * callbacks write terminal text, analytics events and opened addresses into its members, so a test
 * scripts the backend's answers, calls a function and then compares those members and the stored
 * sign-in file. Scripted answers are used up one per request; where none is scripted, the fake
 * backend answers on its own. Several tests run many cases on one fixture and have to reset the
 * collected state between them.
 */
#include "account/auth.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/interrupt.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "engine/api_base.hpp"
#include "engine/credentials.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::account {
namespace {

namespace fs = std::filesystem;
using fakes::BackendAnswer;
using fakes::FakeBackend;

// Colours the tests tell apart by their sequences, written back as short tokens.
const Colors kColors{common::Style::foreground("32"), common::Style::foreground("33"), common::Style::foreground("31"),
                     common::Style::foreground("36"), common::Style::foreground("1"),  common::Style::foreground("2")};

// The styled text is first encoded with its escape sequences, which are then swapped one by one
// for tokens. The codes must match kColors: foreground("32") comes out as \x1b[32m and is read
// back as the token G. A colour added there without a pair here would leave raw escape bytes in
// the expected texts.
std::string tokens(const common::StyledText& text) {
    std::string out = common::encode_styled_record(text);
    for (const auto& [code, token] : std::vector<std::pair<std::string, std::string>>{{"\x1b[32m", "<G>"},
                                                                                      {"\x1b[33m", "<Y>"},
                                                                                      {"\x1b[31m", "<R>"},
                                                                                      {"\x1b[36m", "<C>"},
                                                                                      {"\x1b[1m", "<B>"},
                                                                                      {"\x1b[2m", "<D>"},
                                                                                      {"\x1b[0m", "</>"}})
        out = common::replace_all(out, code, token);
    return out;
}
const std::string kHead = "\n<B>Signing in to Vantu...</>\n\n";
const std::string kOpening = "<D>Opening browser...</>\n";
const std::string kWaiting = "\n<C>Waiting for you to sign in...</>\n<D>(Press Ctrl+C to cancel)</>\n\n";
// Thirty spaces cover a whole spinner line: one frame character, 11 characters for the space and
// "Waiting...", and two trailing spaces make 14 columns. The last carriage return puts the cursor
// back at the start for the next message.
const std::string kClear = "\r" + std::string(30, ' ') + "\r";
const char* const kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

// Builds what the given number of passes of the waiting loop draws. The ten frames repeat, so pass
// 11 (i = 10) shows the first frame again, and the 150 passes of the timeout test go round 15
// times. Each frame begins with a carriage return and so overwrites the one before.
std::string spins(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += std::string("\r<D>") + kFrames[i % 10] + " Waiting...</>  ";
    return text;
}

// A login records this event even when the start request then fails, so the expected event lists
// for login begin with it.
Json started() { return {{"event", "login_started"}, {"properties", {{"method", "browser"}}}}; }
Json failed(Json properties) { return {{"event", "login_failed"}, {"properties", std::move(properties)}}; }

const Json kUser = {{"email", "dev@example.com"}, {"name", "Dev"}, {"id", "user-1"}, {"tier", "pro"}};

// Taking the user as a parameter lets a case replace that member alone; a case that needs another
// member added or missing edits the result or writes out its own object.
Json completion(Json user = kUser) {
    return {{"status", "complete"}, {"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"user", std::move(user)}};
}

// A clock whose waits throw the user's interrupt from the given wait on.
class InterruptingClock : public common::FakeClock {
public:
    // The count starts at 1: with at = 3 the first two waits go through and the third throws, with
    // at = 1 no wait succeeds.
    explicit InterruptingClock(std::size_t at) : at_(at) {}
    void sleep(double seconds) override {
        // sleeps holds only the waits that completed, so the current one is number size + 1.
        // Throwing before the base call keeps the interrupted wait out of the list, and later
        // waits throw as well.
        if (sleeps.size() + 1 >= at_) throw common::UserInterrupt{};
        FakeClock::sleep(seconds);
    }

private:
    std::size_t at_;
};

// The members are public because the table cases script the fixture through an AuthTest reference,
// and the test classes derived from it could not reach protected members that way.
class AuthTest : public ::testing::Test {
public:
    // The callbacks capture this, so the result must not outlive the fixture. The clock pointer is
    // copied here, while the backend address is worked out at each call; a test that swaps the
    // clock has to do so before calling services().
    AuthServices services() {
        AuthServices s;
        s.clock = clock;
        s.api_base = [this] { return base.value_or(backend.origin()); };
        s.open_browser = [this](const std::string& url) { opened.push_back(url); };
        s.capture = [this](const std::string& event, const Json& properties) {
            events.push_back({{"event", event}, {"properties", properties}});
        };
        // Printed text, control text and prompts all go to out in the order they arrive, which
        // lets one string comparison check wording and sequence together.
        s.print = [this](const common::StyledText& text) { out += tokens(text); };
        s.control = [this](std::string_view own) { out += own; };
        // With answers empty this returns no value, which stands for the end of input. Otherwise
        // each call takes the oldest answer, so one left over would serve the next prompt.
        s.read_line = [this](const std::string& prompt) -> std::optional<std::string> {
            out += prompt;
            if (answers.empty()) return std::nullopt;
            std::string line = answers.front();
            answers.erase(answers.begin());
            return line;
        };
        s.colors = kColors;
        return s;
    }
    void start_answer(const Json& body) { backend.script("POST", "/auth/cli/start", BackendAnswer::json(200, body)); }
    // The handle holds a space and a slash; the login table checks that both reach the poll
    // address percent-encoded.
    void standard_start() { start_answer({{"session_id", "s 1/x"}, {"auth_url", "https://signin.example/s1"}}); }
    void poll(BackendAnswer answer) { backend.script("GET", "/auth/cli/poll/*", std::move(answer)); }
    // No value means the file could not be read, which the tests take as no sign-in stored. Text
    // that is not JSON makes parse throw and so fails the test.
    std::optional<Json> stored() {
        const auto text = common::read_file(engine::auth_file(), common::kStoreFileBytes);
        if (!text) return std::nullopt;
        return Json::parse(*text);
    }

    // Declared first, so it is set up before the other members and destroyed after them.
    fakes::TempHome home;
    FakeBackend backend;
    common::FakeClock fake_clock;
    common::Clock* clock = &fake_clock;
    std::optional<std::string> base;
    std::string out;
    std::vector<Json> events;
    std::vector<std::string> opened;
    std::vector<std::string> answers;
};

// One row of the login table. arrange runs just before login and scripts the backend; the members
// after it hold the results, which are compared in full and not by excerpt.
struct LoginCase {
    const char* name;
    std::function<void(AuthTest&)> arrange;
    std::string output;
    std::vector<Json> events;
    std::vector<std::string> opened;
    std::optional<Json> file;  // none: no file written
    bool result;
};

// The rows fall into three stages: start answers that end the login before an address is opened,
// poll answers that end it or let it go on, and completed answers whose fields vary. The opened
// list tells the first stage from the others, since it holds the page address once polling has
// begun.
TEST_F(AuthTest, LoginTable) {
    const std::string signed_in = kClear + "<G>✓ Logged in as dev@example.com</>\n\n";
    const Json completed = {{"event", "login_completed"}, {"properties", {{"method", "browser"}}}};
    const Json identified = {
        {"event", "$identify"},
        {"properties",
         {{"$set", {{"email", "dev@example.com"}, {"name", "Dev"}, {"user_id", "user-1"}, {"tier", "pro"}}}}}};
    // The record as it should stand on disk: the answer's status member is left out, and a key
    // appears only in the case that sends one.
    const Json saved = {{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"user", kUser}};
    const std::string browser = "https://signin.example/s1";
    // Gives back an arrange function that scripts the normal start and then the poll answers in
    // order. answers is captured by value because the returned function outlives this call.
    const auto then_poll = [](std::vector<BackendAnswer> answers) {
        return [answers](AuthTest& t) {
            t.standard_start();
            for (const auto& a : answers) t.poll(a);
        };
    };
    // Worked example: 500, garbled, dropped, unknown status and no status each cost one spinner
    // frame and the login goes on; the sixth answer completes it, hence spins(6). A 403 or 404
    // ends it after one frame. The page address is checked after the opening line is printed, so
    // that line appears although nothing was opened. A missing refresh token is stored as null, an
    // empty api_key is not stored, and a missing email prints unknown and sends no identify event.
    // Control characters are made visible on screen, while file and event keep them raw.
    const std::vector<LoginCase> cases = {
        {"start 500", [](AuthTest& t) { t.backend.script("POST", "/auth/cli/start", BackendAnswer::json(500, {})); },
         kHead + "<R>Failed to start login session</>\n",
         {started(), failed({{"reason", "session_start_failed"}, {"status_code", 500}})}, {}, std::nullopt, false},
        {"empty session id", [](AuthTest& t) { t.start_answer({{"session_id", ""}, {"auth_url", "https://x"}}); },
         kHead + "<R>Invalid server response</>\n", {started(), failed({{"reason", "invalid_response"}})}, {},
         std::nullopt, false},
        {"start not json", [](AuthTest& t) { t.backend.script("POST", "/auth/cli/start", BackendAnswer::text(200, "<html>")); },
         kHead + "\n<R>Login error: The sign-in answer is not JSON</>\n",
         {started(), failed({{"reason", "error"}, {"error_type", "JSONDecodeError"}})}, {}, std::nullopt, false},
        {"unsafe page address", [](AuthTest& t) { t.start_answer({{"session_id", "s"}, {"auth_url", "file:///etc/passwd"}}); },
         kHead + kOpening + "\n<R>Login error: The sign-in page address is not a web address</>\n",
         {started(), failed({{"reason", "error"}, {"error_type", "ValueError"}})}, {}, std::nullopt, false},
        {"page address with a line break", [](AuthTest& t) { t.start_answer({{"session_id", "s"}, {"auth_url", "https://x/\n--new"}}); },
         kHead + kOpening + "\n<R>Login error: The sign-in page address is not a web address</>\n",
         {started(), failed({{"reason", "error"}, {"error_type", "ValueError"}})}, {}, std::nullopt, false},
        {"poll 404", then_poll({BackendAnswer::json(404, {})}),
         kHead + kOpening + kWaiting + spins(1) + kClear + "<R>Login session not found. Please try again.</>\n",
         {started(), failed({{"reason", "http_404"}})}, {browser}, std::nullopt, false},
        {"poll 403", then_poll({BackendAnswer::json(403, {})}),
         kHead + kOpening + kWaiting + spins(1) + kClear + "<R>Login session not found. Please try again.</>\n",
         {started(), failed({{"reason", "http_403"}})}, {browser}, std::nullopt, false},
        {"500, garbled, dropped, unknown status, no status, then complete",
         then_poll({BackendAnswer::json(500, {}), BackendAnswer::text(200, "not json"), BackendAnswer::dropped(),
                    BackendAnswer::json(200, {{"status", "working"}}), BackendAnswer::json(200, Json::object()),
                    BackendAnswer::json(200, completion())}),
         kHead + kOpening + kWaiting + spins(6) + signed_in, {started(), completed, identified}, {browser}, saved, true},
        {"expired", then_poll({BackendAnswer::json(200, {{"status", "expired"}})}),
         kHead + kOpening + kWaiting + spins(1) + kClear + "<R>Login session expired. Try again.</>\n",
         {started(), failed({{"reason", "expired"}})}, {browser}, std::nullopt, false},
        {"no access token", then_poll({BackendAnswer::json(200, {{"status", "complete"}, {"user", kUser}})}),
         kHead + kOpening + kWaiting + spins(1) + kClear + "\n<R>Login error: The sign-in answer holds no access token</>\n",
         {started(), failed({{"reason", "error"}, {"error_type", "KeyError"}})}, {browser}, std::nullopt, false},
        {"no user", then_poll({BackendAnswer::json(200, {{"status", "complete"}, {"access_token", "a"}})}),
         kHead + kOpening + kWaiting + spins(1) + kClear + "\n<R>Login error: The sign-in answer holds no user</>\n",
         {started(), failed({{"reason", "error"}, {"error_type", "KeyError"}})}, {browser}, std::nullopt, false},
        {"user not an object", then_poll({BackendAnswer::json(200, {{"status", "complete"}, {"access_token", "a"}, {"user", "dev"}})}),
         kHead + kOpening + kWaiting + spins(1) + kClear + "\n<R>Login error: The sign-in answer holds no user</>\n",
         {started(), failed({{"reason", "error"}, {"error_type", "KeyError"}})}, {browser}, std::nullopt, false},
        {"no email", then_poll({BackendAnswer::json(200, completion({{"id", "u2"}}))}),
         kHead + kOpening + kWaiting + spins(1) + kClear + "<G>✓ Logged in as unknown</>\n\n", {started(), completed},
         {browser}, Json{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"user", {{"id", "u2"}}}}, true},
        {"email with escapes", then_poll({BackendAnswer::json(200, completion({{"email", "a\x1b]0;x\x07@b\xc2\x9b"}}))}),
         kHead + kOpening + kWaiting + spins(1) + kClear + "<G>✓ Logged in as a^[]0;x^G@b^[[</>\n\n",
         {started(), completed,
          {{"event", "$identify"}, {"properties", {{"$set", {{"email", "a\x1b]0;x\x07@b\xc2\x9b"}, {"name", nullptr}, {"user_id", nullptr}, {"tier", "free"}}}}}}},
         {browser}, Json{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"user", {{"email", "a\x1b]0;x\x07@b\xc2\x9b"}}}}, true},
        {"empty api key, no refresh token",
         then_poll({BackendAnswer::json(200, {{"status", "complete"}, {"access_token", "at-1"}, {"user", kUser}, {"api_key", ""}})}),
         kHead + kOpening + kWaiting + spins(1) + signed_in, {started(), completed, identified}, {browser},
         Json{{"access_token", "at-1"}, {"refresh_token", nullptr}, {"user", kUser}}, true},
        {"api key", then_poll({BackendAnswer::json(200, [] { Json c = completion(); c["api_key"] = "vk"; return c; }())}),
         kHead + kOpening + kWaiting + spins(1) + signed_in, {started(), completed, identified}, {browser},
         [&] { Json r = saved; r["api_key"] = "vk"; return r; }(), true},
        {"cancelled while waiting",
         [](AuthTest& t) {
             t.standard_start();
             // This answer must be used up for scripted_left to reach zero, which shows that the
             // poll comes before the wait that is interrupted.
             t.poll(BackendAnswer::json(200, {{"status", "pending"}}));
             // Static, because login runs after this function has returned and still uses the
             // clock through the fixture's pointer. The assignment that follows resets it should
             // the case run again in the same process.
             static InterruptingClock interrupting(1);
             interrupting = InterruptingClock(1);
             t.clock = &interrupting;
         },
         kHead + kOpening + kWaiting + spins(1) + "\n\n<Y>Login cancelled.</>\n",
         {started(), failed({{"reason", "cancelled"}})}, {browser}, std::nullopt, false},
    };
    // The cases share one fixture, so text, events, addresses, waits, clock pointer and stored
    // file are reset before each; otherwise a case would be judged on what the previous one left
    // behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AuthTest& t = *this;
        t.out.clear();
        t.events.clear();
        t.opened.clear();
        t.fake_clock.sleeps.clear();
        t.clock = &t.fake_clock;
        std::error_code ec;
        fs::remove(engine::auth_file(), ec);
        // The backend's request list is not cleared between cases; this count marks where the
        // current case begins.
        const auto before = t.backend.request_count();
        c.arrange(t);
        EXPECT_EQ(login(t.services()), c.result);
        EXPECT_EQ(t.out, c.output);
        // Wrapping both lists in Json compares them as one array, so the number, order and
        // properties of the events must all agree.
        EXPECT_EQ(Json(t.events), Json(c.events));
        EXPECT_EQ(t.opened, c.opened);
        EXPECT_EQ(t.stored(), c.file);
        // An unused answer would mean that login stopped early, and a later case could receive it
        // by mistake.
        EXPECT_EQ(t.backend.scripted_left(), 0u);
        const auto requests = t.backend.requests();
        // The request at index before is the start call, so polls begin one later; a case that did
        // not poll skips the loop.
        for (auto i = before + 1; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].target, "/auth/cli/poll/s%201%2Fx");  // the handle as one path segment
        }
    }
}

// The login gives up after 300 s on the fake clock, so no real time is spent waiting: 300 / 2 =
// 150 passes, each with one frame, one poll and one wait of 2.0 s.
TEST_F(AuthTest, PollsEveryTwoSecondsUntilTheDeadline) {
    // The built-in backend keeps the session open for ever.
    EXPECT_FALSE(login(services()));
    const int passes = 150;  // 300 s of 2 s waits
    EXPECT_EQ(out, kHead + kOpening + kWaiting + spins(passes) + kClear + "<R>Login timed out. Please try again.</>\n");
    EXPECT_EQ(fake_clock.sleeps, std::vector<double>(passes, 2.0));
    EXPECT_EQ(backend.requests_to("GET", "/auth/cli/poll/*").size(), static_cast<std::size_t>(passes));
    EXPECT_EQ(Json(events), Json({started(), failed({{"reason", "timeout"}})}));
    // No start answer is scripted, so the page address comes from the fake backend itself and
    // begins with its origin.
    EXPECT_EQ(opened, std::vector<std::string>{backend.origin() + "/signin/cli-session-1"});
}

TEST_F(AuthTest, UnreachableBackendOrUnsafeAddressIsALoginError) {
    // The test depends on nothing listening on this local port, so that the connection fails
    // before there is an answer.
    base = "http://127.0.0.1:9";
    EXPECT_FALSE(login(services()));
    // Only the beginning is compared; the rest describes the connection failure and is not pinned
    // down here.
    EXPECT_EQ(out.rfind(kHead + "\n<R>Login error: ", 0), 0u) << out;
    EXPECT_EQ(Json(events), Json({started(), failed({{"reason", "error"}, {"error_type", "ConnectionError"}})}));
    EXPECT_TRUE(fake_clock.sleeps.empty());  // not retried

    out.clear();
    events.clear();
    AuthServices s = services();
    // Replacing api_base makes the failure occur while the address is being worked out. login must
    // not let the exception through: it prints the message, puts the type name into the event and
    // returns false.
    s.api_base = []() -> std::string { throw engine::BackendAddressError("Backend address must use https: http://x"); };
    EXPECT_FALSE(login(s));
    EXPECT_EQ(out, kHead + "\n<R>Login error: Backend address must use https: http://x</>\n");
    EXPECT_EQ(Json(events), Json({started(), failed({{"reason", "error"}, {"error_type", "BackendAddressError"}})}));
}

TEST_F(AuthTest, FailedSignInKeepsTheEarlierOne) {
    const Json earlier = {{"access_token", "old"}, {"refresh_token", "r"}, {"user", kUser}, {"api_key", "k"}};
    engine::save_auth(earlier);
    standard_start();
    // The answer says complete but has no access token. login has to notice this before it writes,
    // or the earlier record would be lost.
    poll(BackendAnswer::json(200, {{"status", "complete"}, {"user", kUser}}));
    EXPECT_FALSE(login(services()));
    EXPECT_EQ(stored(), earlier);
    // A successful one replaces the whole record; the old key goes with it.
    standard_start();
    poll(BackendAnswer::json(200, completion()));
    EXPECT_TRUE(login(services()));
    EXPECT_EQ(stored(), (Json{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"user", kUser}}));
}

// ---- account commands ----

TEST_F(AuthTest, WhoamiTable) {
    // Expected whenever half of a sign-in is missing: no usable token, or a user that is not an
    // object with members.
    const std::string signed_out = "\n<D>Not logged in.</>\nRun <C>vantu login</> to sign in.\n\n";
    struct Case {
        const char* name;
        // The text to write to the sign-in file. None leaves the file absent, which must look the
        // same to the user as an unusable record.
        std::optional<std::string> file;
        std::string output;
    };
    const Case cases[] = {
        {"no file", std::nullopt, signed_out},
        {"empty user", R"({"access_token": "a", "user": {}})", signed_out},
        {"user not an object", R"({"access_token": "a", "user": "dev"})", signed_out},
        {"no token", R"({"access_token": "", "user": {"email": "e"}})", signed_out},
        {"full", R"({"access_token": "a", "user": {"email": "e@x", "name": "Ann"}})",
         "\n<B>Logged in as:</>\n  Email: e@x\n  Name:  Ann\n\n"},
        {"no email, empty name", R"({"access_token": "a", "user": {"name": ""}})",
         "\n<B>Logged in as:</>\n  Email: unknown\n\n"},
        {"null email, number name", R"({"access_token": "a", "user": {"email": null, "name": 7}})",
         "\n<B>Logged in as:</>\n  Email: unknown\n  Name:  7\n\n"},
        {"non-text email, escapes", R"({"access_token": "a", "user": {"email": ["x"], "name": "A\u001b[2Jb\u0085"}})",
         "\n<B>Logged in as:</>\n  Email: ['x']\n  Name:  A^[[2Jb^[E\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(engine::auth_file(), ec);
        if (c.file) {
            // An output stream does not create missing folders. The stream in the next statement
            // is a temporary, closed when that statement ends, so cli_whoami reads the complete
            // text.
            fs::create_directories(home.vantu());
            std::ofstream(engine::auth_file()) << *c.file;
        }
        out.clear();
        // Being signed out is not an error for this command, so the exit code is 0 in every case.
        EXPECT_EQ(cli_whoami(services()), 0);
        EXPECT_EQ(out, c.output);
    }
}

TEST_F(AuthTest, LogoutAndTheStoredSignInQueries) {
    // The token holds a space and a quote, which must come back unchanged in the header after the
    // trip through the JSON file.
    engine::save_auth(Json{{"access_token", "t o\"k"}, {"user", kUser}});
    EXPECT_EQ(get_current_user(), kUser);
    EXPECT_EQ(get_auth_header(), (std::map<std::string, std::string>{{"Authorization", "Bearer t o\"k"}}));
    logout(services());
    EXPECT_FALSE(fs::exists(engine::auth_file()));
    EXPECT_EQ(out, "<G>✓ Logged out</>\n");
    EXPECT_EQ(Json(events), Json::parse(R"([{"event": "logout", "properties": {}}])"));
    // Both queries follow the file: once it is gone they return no value, not an empty user or
    // header.
    EXPECT_EQ(get_current_user(), std::nullopt);
    EXPECT_EQ(get_auth_header(), std::nullopt);
    // Nothing stored: the same confirmation and event.
    logout(services());
    EXPECT_EQ(events.size(), 2u);
    // A file that cannot be deleted: the error reaches the caller, nothing is said or sent.
    fs::create_directories(engine::auth_file());
    out.clear();
    EXPECT_THROW(logout(services()), std::runtime_error);
    EXPECT_EQ(out, "");
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(AuthTest, AnalyticsFailuresNeverReachTheCaller) {
    AuthServices s = services();
    // Every event now throws. The login at the end sends events too and must still return true, so
    // a broken analytics service does not cost the user a sign-in.
    s.capture = [](const std::string&, const Json&) { throw std::runtime_error("analytics down"); };
    EXPECT_NO_THROW(track(s, "x", Json::object()));
    EXPECT_NO_THROW(identify_user(s, kUser));
    standard_start();
    poll(BackendAnswer::json(200, completion()));
    EXPECT_TRUE(login(s));
}

// ---- start-up check and key provisioning ----

TEST_F(AuthTest, ApiKeyProvisioning) {
    // A token and no api_key: the state in which a key is requested.
    const Json record = {{"access_token", "at"}, {"refresh_token", "rt"}, {"user", kUser}};
    engine::save_auth(record);
    // Already has a key, or no token: no request.
    EXPECT_EQ(ensure_api_key(Json{{"access_token", "at"}, {"api_key", "k"}}, services())["api_key"], "k");
    EXPECT_EQ(ensure_api_key(Json{{"access_token", ""}}, services()), (Json{{"access_token", ""}}));
    EXPECT_EQ(backend.request_count(), 0u);
    // Failures leave the record unchanged and unsaved.
    for (auto answer : {BackendAnswer::json(200, {{"other", 1}}), BackendAnswer::json(500, {{"key", "x"}}),
                        BackendAnswer::text(201, "garbage"), BackendAnswer::dropped()}) {
        // One answer is scripted per pass and no retry is expected: a second request would get the
        // backend's own answer, which holds a key, and the comparison would fail. The 500 carries
        // a key as well and is still refused, so the status counts and not just the body.
        backend.script("POST", "/api/v1/keys", answer);
        EXPECT_EQ(ensure_api_key(record, services()), record);
        EXPECT_EQ(stored(), record);
    }
    // A created key is added and saved, after the members the record had.
    const Json with_key = ensure_api_key(record, services());
    EXPECT_TRUE(with_key.contains("api_key"));
    EXPECT_EQ(stored(), with_key);
    // The failed attempts above are in the list too; the last entry is the one that got the key.
    const auto request = backend.requests_to("POST", "/api/v1/keys").back();
    EXPECT_EQ(request.header("authorization"), "Bearer at");
    EXPECT_EQ(request.body, R"({"name": "vantu-cli-auto"})");
    // Saving fails: the caller still gets the key in memory.
    engine::clear_auth();
    // The file had to be cleared first, since a folder cannot be made where a file stands. With
    // the folder in place the save fails.
    fs::create_directories(engine::auth_file());
    EXPECT_TRUE(ensure_api_key(record, services()).contains("api_key"));
}

// The steps build on one another: the sign-in stored by the last accepted prompt is the one that
// the end of the test finds on disk.
TEST_F(AuthTest, EnsureAuthenticated) {
    // Held in an optional so that reset() can end the override halfway through the test.
    std::optional<fakes::ScopedEnv> llm_url(std::in_place, "VANTU_LLM_URL", "");
    EXPECT_TRUE(is_self_hosted());
    // answers is empty here, so a prompt would have ended in no value; the self-hosted case is
    // settled before the user is asked.
    EXPECT_EQ(ensure_authenticated(services()), (Json{{"self_hosted", true}, {"access_token", "ual-mqtxnr"}}));
    llm_url.reset();
    EXPECT_FALSE(is_self_hosted());
    EXPECT_FALSE(fs::exists(engine::auth_file()));  // the placeholder is never saved

    const std::string prompt =
        "\n<Y>Welcome to Vantu!</>\n<D>Sign in to sync your conversations and settings.</>\n\n"
        "Sign in now? (Y/n): ";
    // The word later shows that input other than an accepted form counts as a refusal. No login
    // starts, so out holds the prompt alone.
    for (const std::string refusal : {"n", "later"}) {
        out.clear();
        answers = {refusal};
        EXPECT_EQ(ensure_authenticated(services()), std::nullopt);
        EXPECT_EQ(out, prompt);
    }
    out.clear();
    EXPECT_EQ(ensure_authenticated(services()), std::nullopt);  // end of input
    // An empty line takes the default, which is yes, and blanks around the word are ignored.
    for (const std::string accept : {"", "Y", "  yes "}) {
        // Each pass stores a sign-in, and with one on file the next pass would not ask.
        engine::clear_auth();
        answers = {accept};
        standard_start();
        poll(BackendAnswer::json(200, completion()));
        const auto result = ensure_authenticated(services());
        ASSERT_TRUE(result.has_value()) << accept;
        EXPECT_EQ((*result)["access_token"], "at-1");
        EXPECT_FALSE(result->contains("api_key"));  // no key provisioned on this path
    }
    // Stored sign-in: answered with a key provisioned.
    const auto stored_result = ensure_authenticated(services());
    ASSERT_TRUE(stored_result.has_value());
    EXPECT_TRUE(stored_result->contains("api_key"));
}

}  // namespace
}  // namespace vantu::account
