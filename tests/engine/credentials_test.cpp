/*
 * Checks the stored sign-in, a JSON record at auth_file(), and the TokenHolder that keeps its
 * token pair in memory and exchanges it for a new one. Tests put the record in place through
 * save_auth or as raw text, run the function under test, then compare outcomes, bytes, modes and
 * leftover files. The exchange is a callback made by ExchangeLog, which notes the refresh tokens
 * sent and can change the file in the middle of a refresh. Two tests use real concurrency: a
 * second process holding the lock file, and a reader thread parsing while tokens are rewritten.
 */
#include "engine/credentials.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/temp_files.hpp"
#include "fakes/temp_folders.hpp"
#include "fakes/temp_writers.hpp"

namespace vantu::engine {
namespace {

namespace fs = std::filesystem;

// Masks off the file type and keeps the permission bits along with setuid, setgid and sticky: a
// regular file's 0100600 becomes 0600. A path that cannot be examined gives 0, which fails the
// comparisons below instead of throwing. Links are followed, so the mode is that of the target.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Gives bare names in whatever order the folder lists them, so a caller comparing several must
// sort. A missing folder sets the error code and gives an empty list, the same answer as a folder
// without such files.
std::vector<std::string> temp_files(const fs::path& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        // The length test comes first because a shorter name would make the unsigned subtraction
        // wrap and substr throw. A file called just ".tmp" is not counted.
        if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") found.push_back(name);
    }
    return found;
}

class CredentialsTest : public ::testing::Test {
public:
    // Public because callbacks in RefreshRules reach it through a CredentialsTest&, which
    // protected access from a derived test class would not allow. It takes no lock and accepts
    // malformed text, so it can play a writer that ignores the rules of save_auth.
    void write_raw(const std::string& text) {
        fs::create_directories(home.vantu());
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // next read sees the whole text.
        std::ofstream(auth_file(), std::ios::binary) << text;
    }
    // An unreadable file turns into a marker text, so a failed comparison prints it rather than
    // ending in an exception.
    std::string read_raw() { return common::read_file(auth_file(), common::kStoreFileBytes).value_or("<missing>"); }

protected:
    // GoogleTest builds a new fixture object for each test, so no record or lock file carries over
    // from one test to the next.
    fakes::TempHome home;
};

// Malformed JSON, a wrong top-level type and an empty or non-text token all have to read as signed
// out, without an exception. The token alone decides: a record lacking a user still counts as
// signed in.
TEST_F(CredentialsTest, ReaderAnswersOnlyObjectsWithAToken) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        bool signed_in;
    };
    const Case cases[] = {
        {"missing", std::nullopt, false},
        {"invalid json", "{not json", false},
        {"array", R"([{"access_token": "a"}])", false},
        {"text", R"("a")", false},
        {"empty token", R"({"access_token": "", "user": {"email": "u@example.com"}})", false},
        {"null token", R"({"access_token": null})", false},
        {"zero token", R"({"access_token": 0})", false},
        {"no token", R"({"refresh_token": "r"})", false},
        {"no user", R"({"access_token": "a"})", true},
        {"full", R"({"access_token": "a", "refresh_token": null, "user": {"email": "u@example.com"}})", true},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // Without this a case could read the record of the one before it. The error code form
        // keeps a failed removal from throwing.
        fs::remove(auth_file(), ec);
        if (c.content) write_raw(*c.content);
        const auto auth = get_stored_auth();
        EXPECT_EQ(auth.has_value(), c.signed_in) << c.name;
        if (auth && c.content) {
            // Comparing the whole value shows that the reader neither drops nor fills in members:
            // the null refresh token of "full" has to come back as null.
            EXPECT_EQ(*auth, Json::parse(*c.content)) << c.name;
        }
    }
}

// Fixes the format: two-space indent, members in their given order, empty containers on one line,
// no final line feed, and everything outside ASCII escaped. A character above U+FFFF becomes a
// surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper ten bits give d83d and lower ten
// de00.
TEST_F(CredentialsTest, SaveWritesTheRecordByteForByteAndReadsItBack) {
    const Json record = Json::parse(
        R"({"access_token": "tok", "refresh_token": null, "user": {"email": "zoë@example.com", "name": "Łukasz 😀", "tags": [], "extra": {}}, "api_key": "k"})");
    save_auth(record);
    EXPECT_EQ(read_raw(),
              "{\n"
              "  \"access_token\": \"tok\",\n"
              "  \"refresh_token\": null,\n"
              "  \"user\": {\n"
              "    \"email\": \"zo\\u00eb@example.com\",\n"
              "    \"name\": \"\\u0141ukasz \\ud83d\\ude00\",\n"
              "    \"tags\": [],\n"
              "    \"extra\": {}\n"
              "  },\n"
              "  \"api_key\": \"k\"\n"
              "}");
    EXPECT_EQ(get_stored_auth(), record);
    // The second record is much shorter than the first, so any tail of the old text left behind
    // would show here.
    save_auth(Json{{"access_token", "second"}});
    EXPECT_EQ(read_raw(), "{\n  \"access_token\": \"second\"\n}");
}

// Temporary files that killed saves left beside the credentials file go with the
// next save, however young; a save running now in another process keeps its own,
// and a file of the user's ending in ".tmp" stays.
TEST_F(CredentialsTest, SaveRemovesLeftoversOfKilledSaves) {
    fs::create_directories(home.vantu());
    // One leftover belongs to the credentials file and one to another target in the same folder.
    // Neither is in the kept list below, so the clean-up has to cover the folder and not just
    // names derived from auth_file().
    const common::TempWriter gone = fakes::gone_writer();
    fakes::leave_temp_file(auth_file(), gone, ".tmp");
    fakes::leave_temp_file(home.vantu() / "other.json", gone, ".tmp");
    // Stays in scope to the end of the test, so its writer still counts as running when save_auth
    // clears the folder.
    const fakes::RunningWriter running;
    // The names that must survive: the running writer's file, and one that shares only the ending
    // with real temporary files.
    std::vector<std::string> kept = {fakes::leave_temp_file(auth_file(), running.writer(), ".tmp").filename(),
                                     "auth-x7Yq2Z.tmp"};
    std::ofstream(home.vantu() / kept[1]) << "{\"access_tok";
    save_auth(Json{{"access_token", "tok"}});
    std::vector<std::string> left = temp_files(home.vantu());
    // Folder order is unspecified, so both lists are sorted before they are compared.
    std::sort(left.begin(), left.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept);
    EXPECT_EQ(get_stored_auth(), Json({{"access_token", "tok"}}));
}

TEST_F(CredentialsTest, SaveSetsOwnerOnlyModes) {
    // No folder yet, and a permissive creation mask: both still end owner-only.
    const mode_t old_mask = ::umask(0);
    // With the mask at 0, a folder requested with 0777 or a file with 0666 would get just that, so
    // the narrow modes have to come from the save itself.
    save_auth(Json{{"access_token", "a"}});
    EXPECT_EQ(mode_of(home.vantu()), 0700u);
    EXPECT_EQ(mode_of(auth_file()), 0600u);
    ::chmod(home.vantu().c_str(), 0755);
    // The folder now exists and was opened up to 0755. The save has to tighten it again, so
    // setting the mode only on creation would not be enough.
    save_auth(Json{{"access_token", "b"}});
    ::umask(old_mask);
    EXPECT_EQ(mode_of(home.vantu()), 0700u);
    EXPECT_EQ(mode_of(auth_file()), 0600u);
    EXPECT_EQ(mode_of(auth_lock_file()), 0600u);
    EXPECT_TRUE(temp_files(home.vantu()).empty());
}

TEST_F(CredentialsTest, FailedSaveAndDeleteLeaveEverythingAsItWas) {
    // A folder where the file should be: the rename and the deletion both fail.
    fs::create_directories(auth_file());
    // A file cannot be renamed over a folder, whoever runs the test; a failure built on permission
    // bits would not stop root.
    EXPECT_THROW(save_auth(Json{{"access_token", "a"}}), std::runtime_error);
    EXPECT_TRUE(fs::is_directory(auth_file()));
    // The failed rename comes after the new text was prepared, so the save has to take its
    // temporary file away before it throws.
    EXPECT_TRUE(temp_files(home.vantu()).empty());
    // The folder is empty, so a removal in the manner of fs::remove would succeed and delete it.
    // Clearing must report an error instead.
    EXPECT_THROW(clear_auth(), std::runtime_error);
    EXPECT_TRUE(fs::is_directory(auth_file()));
}

TEST_F(CredentialsTest, ClearAuthRemovesOnlyTheFile) {
    clear_auth();  // nothing stored: no error
    // Clearing with nothing stored must not create the data folder, nor a lock file inside it.
    EXPECT_FALSE(fs::exists(home.vantu()));
    save_auth(Json{{"access_token", "a"}});
    std::ofstream(home.vantu() / "other.json") << "{}";
    clear_auth();
    EXPECT_FALSE(fs::exists(auth_file()));
    EXPECT_TRUE(fs::exists(home.vantu() / "other.json"));
    EXPECT_FALSE(get_stored_auth());
}

TEST_F(CredentialsTest, TokenRewriteKeepsOtherMembersInPlace) {
    write_raw(R"({"access_token": "a1", "refresh_token": "r1", "user": {"id": "u"}, "api_key": "k", "later": 1})");
    // The first argument is the refresh token the caller believes is stored. It matches "r1", so
    // the new pair goes in; a different one would give Superseded, as the next test shows.
    const auto result = rewrite_tokens("r1", {"a2", "r2"});
    EXPECT_EQ(result.outcome, RewriteOutcome::Written) << result.error;
    EXPECT_EQ(read_raw(),
              "{\n  \"access_token\": \"a2\",\n  \"refresh_token\": \"r2\",\n  \"user\": {\n    \"id\": \"u\"\n  },\n"
              "  \"api_key\": \"k\",\n  \"later\": 1\n}");
    // The raw write left the file with the default mode of the process, so the rewrite has to
    // narrow it and not carry the old mode over.
    EXPECT_EQ(mode_of(auth_file()), 0600u);
    EXPECT_TRUE(temp_files(home.vantu()).empty());
}

TEST_F(CredentialsTest, TokenRewriteNeverCreatesAndNeverCrossesSignIns) {
    // No data folder: nothing is created, not even the lock file.
    EXPECT_EQ(rewrite_tokens("r1", {"a2", "r2"}).outcome, RewriteOutcome::FileGone);
    EXPECT_FALSE(fs::exists(home.vantu()));
    // Folder without the file (a logout): still nothing written.
    fs::create_directories(home.vantu());
    EXPECT_EQ(rewrite_tokens("r1", {"a2", "r2"}).outcome, RewriteOutcome::FileGone);
    EXPECT_FALSE(fs::exists(auth_file()));
    // Another sign-in holds the file: it is left alone and its pair reported.
    write_raw(R"({"access_token": "other-a", "refresh_token": "other-r"})");
    const auto superseded = rewrite_tokens("r1", {"a2", "r2"});
    EXPECT_EQ(superseded.outcome, RewriteOutcome::Superseded);
    // The pair found in the file comes back with the outcome, so a caller can go on with it
    // without reading the file again.
    EXPECT_EQ(superseded.file_pair, (TokenPair{"other-a", "other-r"}));
    EXPECT_EQ(read_raw(), R"({"access_token": "other-a", "refresh_token": "other-r"})");
    // Malformed content is not guessed at.
    write_raw("[1, 2]");
    // The text is valid JSON but not an object, so there is no refresh token to compare. That
    // counts as a failure, not as another sign-in.
    EXPECT_EQ(rewrite_tokens("r1", {"a2", "r2"}).outcome, RewriteOutcome::Failed);
    EXPECT_EQ(read_raw(), "[1, 2]");
}

// The caller passes the record the key was obtained for, and the key is stored only while the file
// still holds that sign-in. Otherwise a key that arrives late would end up in another user's
// record.
TEST_F(CredentialsTest, ApiKeyIsStoredOnlyForTheSameSignIn) {
    const Json first = Json::parse(R"({"access_token": "a1", "refresh_token": "r1", "user": {"id": "u"}})");
    save_auth(first);
    EXPECT_TRUE(store_api_key(first, "key-1"));
    EXPECT_EQ((*get_stored_auth())["api_key"], "key-1");
    // The key joins the record behind the token rather than in front of it.
    EXPECT_EQ(get_stored_auth()->begin().key(), "access_token");
    save_auth(Json::parse(R"({"access_token": "b1", "refresh_token": "s1", "user": {"id": "v"}})"));
    EXPECT_FALSE(store_api_key(first, "key-2"));
    EXPECT_FALSE(get_stored_auth()->contains("api_key"));
    clear_auth();
    // After a logout there is no sign-in to match. The call answers false and must not bring the
    // file back.
    EXPECT_FALSE(store_api_key(first, "key-3"));
    EXPECT_FALSE(fs::exists(auth_file()));
}

// ---- TokenHolder ----

struct ExchangeLog {
    // Refresh tokens in the order they were sent, one entry for each exchange, so the size is the
    // number of requests made.
    std::vector<std::string> sent;
    // The returned callback keeps a pointer to this log, which must therefore outlive the refresh.
    // An answer of none plays a refused exchange. The meanwhile action runs after the token is
    // noted and before the answer returns, so its changes to the file land between the refresh's
    // read and its rewrite.
    TokenHolder::Exchange answering(std::optional<TokenPair> answer, std::function<void()> meanwhile = {}) {
        return [this, answer, meanwhile](const std::string& refresh) {
            sent.push_back(refresh);
            if (meanwhile) meanwhile();
            return answer;
        };
    }
};

TEST_F(CredentialsTest, HolderLoadsWhileNothingIsHeld) {
    TokenHolder holder;
    EXPECT_EQ(holder.access_token(), std::nullopt);
    write_raw(R"({"access_token": "", "refresh_token": "r"})");
    EXPECT_EQ(holder.access_token(), "");  // an empty token is held, and read again next time
    write_raw(R"({"access_token": "a1", "refresh_token": "r1"})");
    EXPECT_EQ(holder.access_token(), "a1");
    write_raw(R"({"access_token": "a2", "refresh_token": "r2"})");
    EXPECT_EQ(holder.access_token(), "a1");  // a held token is not read again
    write_raw(R"(["not", "an", "object"])");
    // An explicit load that finds no usable record keeps the pair already held instead of dropping
    // it.
    holder.load();
    EXPECT_EQ(holder.held(), (TokenPair{"a1", "r1"}));
}

TEST_F(CredentialsTest, RefreshRules) {
    using R = TokenHolder::Refresh;
    struct Case {
        const char* name;
        std::optional<std::string> file;                  // none: no file
        std::optional<TokenPair> answer;                  // the exchange's answer
        std::function<void(CredentialsTest&)> meanwhile;  // during the exchange
        R outcome;
        // What ok() must say: whether the caller has a token to go on with. This differs from
        // success, since SaveFailed is usable too.
        bool usable;
        // 0 where the refresh has to stop before spending a token, as with no refresh token or a
        // logout that came first.
        std::size_t exchanges;
        // An empty pair means the holder has let go of its tokens, as it must after a logout.
        TokenPair held_after;
        std::optional<std::string> file_after;  // none: no file
    };
    const std::string signed_in = R"({"access_token": "a1", "refresh_token": "r1", "user": {"id": "u"}})";
    // The refresh token "y" is not the "r1" that was sent, so the rewrite after the exchange finds
    // another sign-in. The holder then takes x and y, and the exchanged a2 and r2 are dropped.
    const auto rewrite = [](CredentialsTest& t) { t.write_raw(R"({"access_token": "x", "refresh_token": "y"})"); };
    // The refresh holds the credentials lock, so only a remover that ignores it
    // (the file deleted by hand) can take the file away during the exchange.
    const auto logout = [](CredentialsTest&) { fs::remove(auth_file()); };
    // In the last row the exchange succeeds but the file becomes unparseable before the rewrite.
    // The new pair is held in memory all the same, because the old refresh token has already been
    // sent, and the broken text stays as it is.
    const Case cases[] = {
        {"saved",
         signed_in,
         TokenPair{"a2", "r2"},
         {},
         R::Saved,
         true,
         1,
         {"a2", "r2"},
         "{\n  \"access_token\": \"a2\",\n  \"refresh_token\": \"r2\",\n  \"user\": {\n    \"id\": \"u\"\n  }\n}"},
        {"refused", signed_in, std::nullopt, {}, R::ExchangeFailed, false, 1, {"a1", "r1"}, signed_in},
        {"no refresh token",
         R"({"access_token": "a1"})",
         TokenPair{"a2", "r2"},
         {},
         R::NoRefreshToken,
         false,
         0,
         {"a1", std::nullopt},
         R"({"access_token": "a1"})"},
        {"logged out before", std::nullopt, TokenPair{"a2", "r2"}, {}, R::SignedOut, false, 0, {}, std::nullopt},
        {"logged out meanwhile", signed_in, TokenPair{"a2", "r2"}, logout, R::SignedOut, false, 1, {}, std::nullopt},
        {"other sign-in meanwhile",
         signed_in,
         TokenPair{"a2", "r2"},
         rewrite,
         R::Superseded,
         true,
         1,
         {"x", "y"},
         R"({"access_token": "x", "refresh_token": "y"})"},
        {"unwritable file",
         signed_in,
         TokenPair{"a2", "r2"},
         [](CredentialsTest& t) { t.write_raw("{broken"); },
         R::SaveFailed,
         true,
         1,
         {"a2", "r2"},
         "{broken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(home.vantu(), ec);
        // A row without a file also starts signed in, so the holder has a1 and r1 in memory before
        // clear_auth removes the record. The refresh must then notice the logout from the file.
        write_raw(c.file.value_or(signed_in));
        TokenHolder holder;
        holder.load();
        if (!c.file) clear_auth();
        ExchangeLog log;
        // "a1" is the token that was rejected and also the one held, so the refresh cannot simply
        // hand back a newer one. A row without an action passes an empty function: a lambda
        // wrapped around it would count as set, and calling the empty function inside would throw.
        const auto result = holder.refresh(
            "a1", log.answering(c.answer, c.meanwhile ? std::function<void()>([&] { c.meanwhile(*this); })
                                                      : std::function<void()>()));
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.ok(), c.usable);
        EXPECT_EQ(log.sent.size(), c.exchanges);
        EXPECT_EQ(holder.held(), c.held_after);
        if (c.file_after) {
            EXPECT_EQ(read_raw(), *c.file_after);
        } else {
            EXPECT_FALSE(fs::exists(auth_file()));
        }
        EXPECT_TRUE(temp_files(home.vantu()).empty());
    }
}

// The file is read before anything is sent. It holds a9 and r9 while the holder has a1 and r1, so
// the stored pair is taken and r1 is never sent. Superseded covers the same change when it happens
// during the exchange.
TEST_F(CredentialsTest, RefreshAdoptsAPairWrittenElsewhereWithoutARequest) {
    write_raw(R"({"access_token": "a1", "refresh_token": "r1"})");
    TokenHolder holder;
    holder.load();
    write_raw(R"({"access_token": "a9", "refresh_token": "r9"})");
    ExchangeLog log;
    const auto result = holder.refresh("a1", log.answering(TokenPair{"a2", "r2"}));
    EXPECT_EQ(result.outcome, TokenHolder::Refresh::Adopted);
    EXPECT_TRUE(result.ok());
    EXPECT_TRUE(log.sent.empty());
    EXPECT_EQ(holder.held(), (TokenPair{"a9", "r9"}));
}

TEST_F(CredentialsTest, RefreshTakesANewerTokenWithoutARequestAndHoldsTheLockAcrossTheExchange) {
    write_raw(R"({"access_token": "a1", "refresh_token": "r1"})");
    TokenHolder holder;
    holder.load();
    // The exchange runs under the credentials lock: no other writer, in this
    // process or another, gets in between the read and the rewrite.
    ExchangeLog log;
    // Starts as true so that the check below also fails if the callback never runs.
    bool lock_was_free = true;
    const auto result = holder.refresh("a1", log.answering(TokenPair{"a2", "r2"}, [&] {
        // try_acquire gives null when the lock is taken, even though the holder of the lock is
        // this same process.
        lock_was_free = common::FileLock::try_acquire(auth_lock_file()) != nullptr;
    }));
    EXPECT_EQ(result.outcome, TokenHolder::Refresh::Saved);
    EXPECT_FALSE(lock_was_free);
    // A second caller whose request was rejected with the old token finds the
    // new one held: it goes on with it, and the new refresh token stays unspent.
    const auto again = holder.refresh("a1", log.answering(TokenPair{"a3", "r3"}));
    EXPECT_EQ(again.outcome, TokenHolder::Refresh::Adopted);
    EXPECT_TRUE(again.ok());
    EXPECT_EQ(log.sent, std::vector<std::string>{"r1"});
    EXPECT_EQ(holder.held(), (TokenPair{"a2", "r2"}));
    // Only a rejection of the token held now is worth a request.
    EXPECT_EQ(holder.refresh("a2", log.answering(TokenPair{"a3", "r3"})).outcome, TokenHolder::Refresh::Saved);
    // The Adopted call added no entry: r1 went out first, then r2, and r3 was never sent.
    EXPECT_EQ(log.sent, (std::vector<std::string>{"r1", "r2"}));
}

TEST_F(CredentialsTest, ARefreshWaitsForAnotherProcessHoldingTheLockAndTakesItsPair) {
    write_raw(R"({"access_token": "a1", "refresh_token": "r1", "user": {"id": "u"}})");
    TokenHolder holder;
    holder.load();
    // Another process refreshing: it holds the lock until the test lets it
    // write its new pair and end.
    const fs::path ready = home.path() / "ready";
    const fs::path go = home.path() / "go";
    common::ProcessResult other;
    std::thread other_process([&] {
        common::ProcessOptions options;
        // flock takes the lock, runs the shell command and lets the lock go when that ends. The
        // script writes beside the file and renames, so the new pair appears whole and still under
        // the lock.
        options.argv = {"flock", auth_lock_file().string(), "/bin/sh", "-c",
                        "touch \"$READY\"; while [ ! -e \"$GO\" ]; do sleep 0.01; done; "
                        "printf '{\"access_token\": \"a9\", \"refresh_token\": \"r9\"}' > \"$AUTH.tmp\"; "
                        "mv \"$AUTH.tmp\" \"$AUTH\""};
        // The paths travel as environment variables, so the script needs no quoting of their
        // characters.
        options.env_set = {{"READY", ready.string()}, {"GO", go.string()}, {"AUTH", auth_file().string()}};
        options.timeout_seconds = 60;
        other = common::run_process(options);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fs::exists(ready));
    ExchangeLog log;
    std::optional<TokenHolder::RefreshResult> result;
    // Runs on its own thread because it blocks while the other process has the lock, and this
    // thread still has to create "go".
    std::thread refreshing([&] { result = holder.refresh("a1", log.answering(TokenPair{"a2", "r2"})); });
    // The refresh may not have reached the lock yet, but the result is the same: it either waits
    // and then reads a9, or starts late and finds a9 already there.
    std::ofstream(go) << "";
    refreshing.join();
    // The other thread fills in the process result, so it must be joined before the exit code is
    // read.
    other_process.join();
    EXPECT_EQ(other.exit_code, 0) << other.err;
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, TokenHolder::Refresh::Adopted);
    EXPECT_TRUE(log.sent.empty());
    EXPECT_EQ(holder.held(), (TokenPair{"a9", "r9"}));
    EXPECT_EQ(read_raw(), R"({"access_token": "a9", "refresh_token": "r9"})");
}

TEST_F(CredentialsTest, ReadersNeverSeeAHalfWrittenFile) {
    // The long text makes the record large, so a save that wrote in place would be more likely to
    // be caught halfway.
    save_auth(Json{{"access_token", "a0"}, {"refresh_token", "r0"}, {"user", {{"bio", std::string(20000, 'x')}}}});
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done) {
            if (auto text = common::read_file(auth_file(), common::kStoreFileBytes)) {
                // With exceptions off, broken text parses to a discarded value, which is no object
                // and is counted. An exception leaving this thread would end the whole test
                // program.
                if (!Json::parse(*text, nullptr, false).is_object()) ++bad;
            } else {
                // A missing file counts as bad too: replacing the record must leave no moment
                // without one.
                ++bad;
            }
        }
    });
    // Token texts built by appending (GCC 12 warns falsely on "r" + std::to_string in Release).
    const auto token = [](char kind, int n) {
        std::string text(1, kind);
        text += std::to_string(n);
        return text;
    };
    for (int i = 0; i < 200; ++i) {
        // Each round names the refresh token the round before stored: the first expects r0 and
        // writes a1 and r1, the last expects r199 and writes r200. A lost write would show at once
        // as Superseded.
        const auto result = rewrite_tokens(token('r', i), {token('a', i + 1), token('r', i + 1)});
        ASSERT_EQ(result.outcome, RewriteOutcome::Written) << result.error;
    }
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ((*get_stored_auth())["refresh_token"], "r200");
}

// auth.json and its lock file as links to a file of the user's: a save replaces
// both links and never writes what they lead to.
TEST_F(CredentialsTest, SaveReplacesLinksInsteadOfWritingThroughThem) {
    fs::create_directories(home.vantu());
    const fs::path target = home.path() / "precious.txt";
    std::ofstream(target) << "precious\n";
    ::chmod(target.c_str(), 0644);
    // The lock file is linked as well, because opening it or setting its mode through the link
    // would touch the target.
    for (const fs::path& link : {auth_file(), auth_lock_file()}) fs::create_symlink(target, link);
    save_auth(Json{{"access_token", "tok"}});
    EXPECT_EQ(common::read_file(target, common::kStoreFileBytes), "precious\n");
    // The mode matters as much as the text: narrowing to 0600 through either link would show here.
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_FALSE(fs::is_symlink(auth_file()));
    EXPECT_FALSE(fs::is_symlink(auth_lock_file()));
    EXPECT_EQ(get_stored_auth().value()["access_token"], "tok");
}

}  // namespace
}  // namespace vantu::engine
