// The vantu binary after runs that were killed or files a crash damaged: a
// conversation cut before its listing is found and resumed, a session whose
// vantu was just killed is never refused, a torn tail is set aside whatever
// holds its usual name and costs what the session's lines cost however long,
// Ctrl+C while it is set aside leaves the file whole, a damaged line is skipped
// alone, and a conversation is found whatever its folder is called.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_test_support.hpp"
#include "common/json_read.hpp"
#include "common/process.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/proc_scan.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"
#include "sessions/session_file.hpp"

namespace vantu::cli {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelServer;
using sessions::testing::read_bytes;
using sessions::testing::write_bytes;
using namespace std::chrono_literals;

constexpr auto kLimit = 60s;
const std::string kSession = "3f2a9c1e-0000-4000-8000-00000000000a";

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// What the child wrote so far, without waiting for more.
std::string output_so_far(const common::ChildProcess& child) {
    std::string text;
    ::fcntl(child.stdout_fd(), F_SETFL, O_NONBLOCK);
    char buffer[4096];
    for (ssize_t n; (n = ::read(child.stdout_fd(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
}

// Ends every process whose arguments hold `marker` (tools a killed vantu left running).
void end_processes_holding(const std::string& marker) {
    for (const fakes::ProcessEntry& process : fakes::running_processes())
        if (process.pid != ::getpid() && process.cmdline_holds(marker)) ::kill(process.pid, SIGKILL);
}

struct SessionRecovery : ::testing::Test {
    fakes::TempHome home;
    fakes::ScopedTimeZone utc{"UTC"};
    FakeModelServer server;
    FakeModelServer idle_server;  // for runs not meant to ask the model (the picker's titles)
    fs::path project = home.path() / "proj";

    void SetUp() override { fs::create_directories(project); }

    fs::path project_dir(const fs::path& path) const { return test_support::project_dir(home.path(), path.string()); }

    common::ProcessOptions piped(std::vector<std::string> arguments, const fs::path& cwd) const {
        common::ProcessOptions options;
        options.argv = {fakes::vantu_binary()};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.cwd = cwd.string();
        options.env_set = {{"HOME", home.path().string()}, {"VANTU_LLM_URL", server.origin()}, {"TERM", "dumb"}};
        options.env_unset = {"USE_DIRECT_API", "COLORFGBG", "VANTU_THEME"};
        options.merge_stderr = true;
        options.timeout_seconds = 60;
        return options;
    }

    // The messages of the request that ended with `task`, as one text.
    std::string request_ending_with(const std::string& task) const {
        for (const auto& request : server.requests()) {
            const Json messages = request.json()["messages"];
            if (!messages.empty() && messages.back().value("content", Json()) == task) return messages.dump();
        }
        return "";
    }

    std::unique_ptr<fakes::PtyHarness> start(const std::vector<std::string>& arguments, const fs::path& cwd) const {
        return std::make_unique<fakes::PtyHarness>(
            test_support::vantu_in_terminal(home, arguments, cwd, server.origin()));
    }

    // A stored conversation of two messages and a title, written the way vantu writes it.
    static void store_conversation(const fs::path& path, const std::string& topic) {
        sessions::HistoryManager store;
        store.save_message(path.string(), kSession, llm::ChatMessage::user("tell me about " + topic));
        store.save_message(path.string(), kSession, llm::ChatMessage::assistant(topic + " is fine."));
        store.update_session_title(path.string(), kSession, "Talk about " + topic);
    }

    // Types `text` (unless empty) at the prompt of a running conversation, waits
    // for `answer` (pushed to the model before the run) and ends the run; its
    // peak memory in KiB.
    static long go_on_and_exit(fakes::PtyHarness& vantu, const std::string& text, const std::string& answer) {
        if (!text.empty()) {
            EXPECT_TRUE(test_support::wait_for_prompt(vantu, kLimit)) << vantu.screen_text();
            vantu.type(text + "\r");
        }
        EXPECT_TRUE(vantu.wait_for_text(answer, kLimit)) << vantu.screen_text();
        EXPECT_TRUE(test_support::wait_for_prompt(vantu, kLimit)) << vantu.screen_text();
        vantu.type("exit\r");
        EXPECT_EQ(vantu.wait_exit(kLimit), 0) << vantu.screen_text();
        return vantu.peak_memory_kib().value_or(0);
    }

    // Starts `arguments` in the background and waits until its request reaches the
    // model; false (with what it wrote) when it ended before that.
    bool reaches_the_model(common::ChildProcess& vantu, std::size_t requests_before, std::string& output) {
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (server.wait_for_requests(requests_before + 1, 20ms)) return true;
            if (vantu.poll()) {
                output = output_so_far(vantu);
                return server.request_count() > requests_before;
            }
        }
        output = "no request within the limit";
        return false;
    }
};

// A torn tail whose ".torn" name is held by a file vantu may not append to: the
// conversation goes on, the torn bytes under the next free name.
TEST_F(SessionRecovery, ATornTailIsSetAsideWhenItsNameCannotBeWritten) {
    {
        sessions::HistoryManager store;
        store.save_message(project.string(), kSession, llm::ChatMessage::user("tell me about theta"));
        store.save_message(project.string(), kSession, llm::ChatMessage::assistant("theta is fine."));
        store.update_session_title(project.string(), kSession, "Theta");
    }
    const fs::path file = project_dir(project) / (kSession + ".jsonl");
    const std::string tail = "{\"role\": \"user\", \"content\": \"cut sh";
    write_bytes(file, read_bytes(file) + tail);
    const sessions::testing::UnwritableFile torn(file.string() + ".torn", "not vantu's\n");
    if (!torn.usable()) GTEST_SKIP() << "no file here can be made unwritable for this user";

    server.push_sse(fakes::openai::text_reply("Went on."));
    const common::ProcessResult run = common::run_process(piped({"--continue", "--go on"}, project));
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_NE(run.out.find("Went on."), std::string::npos) << run.out;
    EXPECT_EQ(read_bytes(file.string() + ".torn.1"), tail);
    EXPECT_EQ(read_bytes(file.string() + ".torn"), "not vantu's\n");
    const std::string stored = read_bytes(file);
    EXPECT_EQ(count_of(stored, "cut sh"), 0u);
    EXPECT_EQ(count_of(stored, "Went on."), 1u);
}

// A session file whose end holds no records (NUL bytes a crash left, or a line
// longer than saving writes), however long: --continue answers with the
// records before it, its peak within 100 MB of the same session's without the
// tail, and the tail is kept in ".torn", its NUL bytes as a hole.
TEST_F(SessionRecovery, ATailOfAnySizeCostsWhatTheSessionsOwnLinesCost) {
    const fs::path reference = home.path() / "reference";
    fs::create_directories(reference);
    store_conversation(reference, "omega");
    server.push_sse(fakes::openai::text_reply("Went on."));
    const long own_kib = go_on_and_exit(*start({"--continue", "--go on"}, reference), "", "Went on.");
    ASSERT_GT(own_kib, 0);

    struct Case {
        std::string name;
        off_t nul_bytes;
        std::size_t x_bytes;
    };
    for (const Case& c : {Case{"5 GB of NUL bytes", off_t{5} << 30, 0},
                          Case{"a line just past the largest line", 0, sessions::kLargestLineBytes + 1}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(project_dir(project));
        store_conversation(project, "omega");
        const fs::path file = project_dir(project) / (kSession + ".jsonl");
        const auto lines_end = static_cast<off_t>(fs::file_size(file));
        if (c.nul_bytes > 0) {
            ASSERT_EQ(::truncate(file.c_str(), lines_end + c.nul_bytes), 0);
        }
        if (c.x_bytes > 0) {
            std::ofstream out(file, std::ios::binary | std::ios::app);
            const std::string piece(1u << 20, 'x');
            for (std::size_t left = c.x_bytes; left > 0; left -= std::min(left, piece.size()))
                out.write(piece.data(), static_cast<std::streamsize>(std::min(left, piece.size())));
        }

        server.push_sse(fakes::openai::text_reply("Went on."));
        const long peak_kib = go_on_and_exit(*start({"--continue", "--go on"}, project), "", "Went on.");
        EXPECT_LT(peak_kib, own_kib + 100 * 1024) << "own peak " << own_kib << " KiB";
        EXPECT_NE(request_ending_with("go on").find("tell me about omega"), std::string::npos);
        const std::string stored = read_bytes(file);
        EXPECT_EQ(count_of(stored, "Went on."), 1u);
        EXPECT_EQ(stored.find('\0'), std::string::npos);
        struct stat torn {};
        ASSERT_EQ(::stat((file.string() + ".torn").c_str(), &torn), 0);
        EXPECT_EQ(torn.st_size, c.nul_bytes + static_cast<off_t>(c.x_bytes));
        if (c.nul_bytes > 0) {
            EXPECT_LT(torn.st_blocks * 512, 1 << 20) << torn.st_blocks << " blocks";
        }
    }
}

// Ctrl+C while the next save sets aside a 1 GiB last line without its line
// break: the prompt comes back, the session file is left whole and uncut, the
// kept copy is taken back and nothing is appended after the tail. The next
// --continue sets the tail aside whole and goes on; the message typed before
// the interrupt is glued to nothing.
TEST_F(SessionRecovery, CtrlCWhileATailIsSetAsideLeavesTheFileWhole) {
    store_conversation(project, "omega");
    const fs::path file = project_dir(project) / (kSession + ".jsonl");
    const std::string lines = read_bytes(file);
    constexpr off_t kTailBytes = off_t{1} << 30;
    {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        const std::string piece(1u << 20, 'x');
        for (off_t left = kTailBytes; left > 0; left -= static_cast<off_t>(piece.size()))
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    const fs::path torn = file.string() + ".torn";
    const auto size_of = [](const fs::path& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_size : off_t{-1};
    };

    auto vantu = start({"--continue"}, project);
    ASSERT_TRUE(test_support::wait_for_prompt(*vantu, kLimit)) << vantu->screen_text();
    vantu->type("typed during the copy\r");
    // Pressed once the copy is well under way.
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (size_of(torn) < (off_t{64} << 20) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_LT(size_of(torn), kTailBytes) << "the copy ended before Ctrl+C";
    const auto pressed = std::chrono::steady_clock::now();
    vantu->key(fakes::Key::CtrlC);
    ASSERT_TRUE(vantu->wait_for_screen(
        [](const std::string& screen) {
            return screen.find("(interrupted)") != std::string::npos && screen.ends_with("  You \u203a");
        },
        kLimit))
        << vantu->screen_text();
    const auto waited = std::chrono::steady_clock::now() - pressed;
    std::cout << "prompt back " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
              << " ms after Ctrl+C\n";
    EXPECT_LT(waited, 5s);
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(size_of(file), static_cast<off_t>(lines.size()) + kTailBytes) << "left whole, nothing after it";
    const auto taken_back = std::chrono::steady_clock::now() + kLimit;
    while (size_of(torn) > 0 && std::chrono::steady_clock::now() < taken_back) std::this_thread::sleep_for(5ms);
    EXPECT_LE(size_of(torn), 0) << "the unfinished copy is taken back";

    // The next message sets the tail aside again; the interrupted one was not kept.
    server.push_sse(fakes::openai::text_reply("Went on."));
    go_on_and_exit(*vantu, "and again", "Went on.");
    EXPECT_EQ(request_ending_with("and again").find("typed during the copy"), std::string::npos);
    server.push_sse(fakes::openai::text_reply("Still here."));
    go_on_and_exit(*start({"--continue"}, project), "go on", "Still here.");
    const std::string request = request_ending_with("go on");
    for (const char* said : {"tell me about omega", "omega is fine.", "and again", "Went on."})
        EXPECT_NE(request.find(said), std::string::npos) << said << " in " << request;
    EXPECT_EQ(request.find("typed during the copy"), std::string::npos) << request;

    // The tail wholly in ".torn", once; the file holds whole records alone.
    ASSERT_EQ(size_of(torn), kTailBytes);
    std::ifstream kept(torn, std::ios::binary);
    std::string first(4096, '\0');
    kept.read(first.data(), static_cast<std::streamsize>(first.size()));
    EXPECT_EQ(first, std::string(first.size(), 'x'));
    const std::string stored = read_bytes(file);
    ASSERT_EQ(stored.compare(0, lines.size(), lines), 0);
    std::istringstream rest(stored.substr(lines.size()));
    std::vector<std::string> added;
    for (std::string line; std::getline(rest, line);) {
        bool parsed = false;
        const Json record = common::try_parse_json(line, &parsed);
        EXPECT_TRUE(parsed && record.is_object()) << line.substr(0, 200);
        if (parsed && record.is_object()) added.push_back(record.value("content", ""));
    }
    EXPECT_EQ(added, (std::vector<std::string>{"and again", "Went on.", "go on", "Still here."}));
}

// A damaged line anywhere in a session: --continue skips it with a warning
// naming it, every other record reaches the model in order, and the file keeps
// the line where it stands.
struct DamagedLine {
    std::string name;
    std::string bytes;
    std::size_t at;           // 0-based line it is put before (4: after the last)
    std::size_t repeats = 1;  // the line is `bytes` this many times, made only when the case runs,
    std::string end = "";     // then this
};

void PrintTo(const DamagedLine& damage, std::ostream* out) { *out << damage.name << " at line " << damage.at + 1; }

const std::string kMebibyteOfZ(std::size_t{1} << 20, 'z');
constexpr std::size_t kLargestLineMebibytes = sessions::kLargestLineBytes >> 20;
static_assert(kLargestLineMebibytes << 20 == sessions::kLargestLineBytes);

// A record whose text holds a raw NUL byte, as a disk fault leaves one.
const std::string kNulRecord =
    std::string("{\"role\": \"user\", \"content\": \"o") + '\0' + "ne\", \"timestamp\": \"2026-01-02T03:04:05\"}";

class DamagedSessionLine : public SessionRecovery, public ::testing::WithParamInterface<DamagedLine> {};

TEST_P(DamagedSessionLine, ContinueSkipsItWithAWarningAndKeepsEveryOtherRecord) {
    {
        sessions::HistoryManager store;
        for (const llm::ChatMessage& message :
             {llm::ChatMessage::user("tell me about alpha"), llm::ChatMessage::assistant("alpha is fine."),
              llm::ChatMessage::user("and alpha again?"), llm::ChatMessage::assistant("Still fine.")})
            store.save_message(project.string(), kSession, message);
    }
    const fs::path file = project_dir(project) / (kSession + ".jsonl");
    std::vector<std::string> lines;
    {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 4u);
    std::string damaged;
    for (std::size_t i = 0; i <= lines.size(); ++i) {
        if (i == GetParam().at) {
            for (std::size_t n = 0; n < GetParam().repeats; ++n) damaged += GetParam().bytes;
            damaged += GetParam().end;
            damaged += '\n';
        }
        if (i < lines.size()) {
            damaged += lines[i];
            damaged += '\n';
        }
    }
    write_bytes(file, damaged);

    server.push_sse(fakes::openai::text_reply("Resumed fine."));
    auto vantu = start({"--continue", "--what did we say?"}, project);
    ASSERT_TRUE(vantu->wait_for_text("Resumed fine.", kLimit)) << vantu->screen_text();
    EXPECT_TRUE(vantu->wait_for_text(
        "Skipped damaged line " + std::to_string(GetParam().at + 1) + " of " + file.string(), kLimit))
        << vantu->screen_text();
    ASSERT_TRUE(test_support::wait_for_prompt(*vantu, kLimit)) << vantu->screen_text();
    vantu->type("exit\r");
    EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();

    // Every stored record went to the model, in order, then the new task.
    const Json messages = server.request(0).json()["messages"];
    std::vector<std::string> contents;
    for (const Json& message : messages)
        if (message.value("role", "") != "system") contents.push_back(message.value("content", ""));
    EXPECT_EQ(contents, (std::vector<std::string>{"tell me about alpha", "alpha is fine.", "and alpha again?",
                                                  "Still fine.", "what did we say?"}));
    // Reading changed nothing; the conversation went on after the damaged line.
    const std::string after = read_bytes(file);
    ASSERT_GE(after.size(), damaged.size());
    EXPECT_TRUE(after.compare(0, damaged.size(), damaged) == 0);
    EXPECT_NE(after.find("Resumed fine.", damaged.size()), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DamagedSessionLine,
    ::testing::Values(
        DamagedLine{"garbage", "<<<not a record>>>", 0},
        DamagedLine{"one byte that is not UTF-8",
                    "{\"role\": \"user\", \"content\": \"caf\xe9\", \"timestamp\": \"2026-01-02T03:04:05\"}", 4},
        DamagedLine{"a 64 MB garbage line", std::string(1024, 'z'), 2, 64 * 1024},
        DamagedLine{"a NUL byte in a record", kNulRecord, 0}, DamagedLine{"a NUL byte in a record", kNulRecord, 2},
        DamagedLine{"a NUL byte in a record", kNulRecord, 4},
        // Not read whole however long: only through to its line break.
        DamagedLine{"a line one byte past the largest", kMebibyteOfZ, 0, kLargestLineMebibytes, "z"},
        DamagedLine{"a line one byte past the largest", kMebibyteOfZ, 2, kLargestLineMebibytes, "z"},
        DamagedLine{"a line one byte past the largest", kMebibyteOfZ, 4, kLargestLineMebibytes, "z"},
        // Read whole, its copy would recurse once per level and end vantu.
        DamagedLine{"a record nested 100,000 deep",
                    "{\"role\": \"user\", \"content\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
                    1}));

// A conversation held in a folder named with Latin-1 bytes (stored with U+FFFD
// in their place) is listed and resumed by `vantu ls`, resumed by `--project`
// with part of its name and by --continue inside the folder, each going on in
// the same session file; no other project folder appears.
TEST_F(SessionRecovery, AConversationInALatin1FolderIsFoundByEveryWayIn) {
    const fs::path latin1 = home.path() /
                            "Donn\xe9"
                            "es";
    fs::create_directories(latin1);
    store_conversation(latin1, "donnees");
    const fs::path file = project_dir(latin1) / (kSession + ".jsonl");

    server.push_sse(fakes::openai::text_reply("Listed and resumed."));
    {
        auto picker = start({"ls"}, home.path());
        ASSERT_TRUE(picker->wait_for_text("Talk about donnees", kLimit)) << picker->screen_text();
        picker->type("\r");
        go_on_and_exit(*picker, "first way", "Listed and resumed.");
    }
    server.push_sse(fakes::openai::text_reply("Found by name."));
    {
        auto vantu = start({"--project", "donn"}, home.path());
        ASSERT_TRUE(vantu->wait_for_text("Resuming project: Donn", kLimit)) << vantu->screen_text();
        go_on_and_exit(*vantu, "second way", "Found by name.");
    }
    server.push_sse(fakes::openai::text_reply("Continued inside."));
    const common::ProcessResult inside = common::run_process(piped({"--continue", "--third way"}, latin1));
    EXPECT_EQ(inside.exit_code, 0) << inside.out;

    const std::string stored = read_bytes(file);
    for (const std::string text : {"tell me about donnees", "first way", "Listed and resumed.", "second way",
                                   "Found by name.", "third way", "Continued inside."})
        EXPECT_EQ(count_of(stored, text), 1u) << text;
    EXPECT_NE(request_ending_with("third way").find("second way"), std::string::npos);
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(home.vantu() / "projects")) folders.push_back(entry.path());
    EXPECT_EQ(folders, std::vector<fs::path>{project_dir(latin1)});
}

// Two folders whose Latin-1 names store alike ("Donn\xe9es" and "Donn\xe8es",
// both stored as "Donn\ufffdes"): `vantu ls` lists both conversations and each
// choice resumes its own; `--project` resumes the conversation of the entry it
// matched, whichever of the two is the newest.
TEST_F(SessionRecovery, FoldersWhoseNamesStoreAlikeEachResumeTheirOwnConversation) {
    const fs::path acute = home.path() /
                           "Donn\xe9"
                           "es";
    const fs::path grave = home.path() /
                           "Donn\xe8"
                           "es";
    for (const fs::path& folder : {acute, grave}) fs::create_directories(folder);
    store_conversation(acute, "acute");
    store_conversation(grave, "grave");  // the newest
    const auto stored = [&](const fs::path& folder) { return read_bytes(project_dir(folder) / (kSession + ".jsonl")); };
    // `text` went into the conversation of `folder` once, and into the other's never.
    const auto went_into = [&](const fs::path& folder, const std::string& text) {
        const fs::path& other = folder == acute ? grave : acute;
        EXPECT_EQ(count_of(stored(folder), text), 1u) << text;
        EXPECT_EQ(count_of(stored(other), text), 0u) << text;
    };

    // Row 1 is the newest conversation, row 2 the other.
    const std::vector<std::pair<std::string, fs::path>> rows = {{"\r", grave}, {"\x1b[B\r", acute}};
    for (std::size_t row = 0; row < rows.size(); ++row) {
        SCOPED_TRACE("row " + std::to_string(row + 1));
        const std::string topic = rows[row].second == acute ? "acute" : "grave";
        server.push_sse(fakes::openai::text_reply("Chosen " + topic + "."));
        auto picker = start({"ls"}, home.path());
        ASSERT_TRUE(picker->wait_for_text("Talk about acute", kLimit)) << picker->screen_text();
        ASSERT_TRUE(picker->wait_for_text("Talk about grave", kLimit)) << picker->screen_text();
        picker->type(rows[row].first);
        go_on_and_exit(*picker, "choice " + std::to_string(row + 1), "Chosen " + topic + ".");
        went_into(rows[row].second, "choice " + std::to_string(row + 1));
        went_into(rows[row].second, "Chosen " + topic + ".");
        EXPECT_NE(request_ending_with("choice " + std::to_string(row + 1)).find("tell me about " + topic),
                  std::string::npos);
    }

    // The acute conversation went on last, so it is the newest; then the grave one is made so.
    for (const fs::path& newest : {acute, grave}) {
        const std::string topic = newest == acute ? "acute" : "grave";
        SCOPED_TRACE(topic + " newest");
        if (newest == grave) {
            server.push_sse(fakes::openai::text_reply("Inside grave."));
            const common::ProcessResult inside = common::run_process(piped({"--continue", "--inside grave"}, grave));
            ASSERT_EQ(inside.exit_code, 0) << inside.out;
            went_into(grave, "inside grave");
        }
        server.push_sse(fakes::openai::text_reply("By name " + topic + "."));
        auto vantu = start({"--project", "Donn"}, home.path());
        ASSERT_TRUE(vantu->wait_for_text("Resuming project: Donn", kLimit)) << vantu->screen_text();
        go_on_and_exit(*vantu, "by name " + topic, "By name " + topic + ".");
        went_into(newest, "by name " + topic);
        EXPECT_NE(request_ending_with("by name " + topic).find("tell me about " + topic), std::string::npos);
    }

    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(home.vantu() / "projects")) folders.push_back(entry.path());
    std::sort(folders.begin(), folders.end());
    std::vector<fs::path> expected = {project_dir(acute), project_dir(grave)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folders, expected);
}

// New conversations killed as soon as their first line is on disk, before or
// after their listing: each is listed by `vantu ls` and resumed by --continue.
TEST_F(SessionRecovery, AConversationKilledAfterItsFirstLineIsListedAndResumed) {
    constexpr int kRuns = 6;
    std::vector<fs::path> projects;
    // Each killed run waits on a service of its own, whose held reply keeps nothing else waiting.
    std::vector<std::unique_ptr<FakeModelServer>> stalled;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const fs::path cwd = home.path() / ("kiwi" + std::to_string(run));
        fs::create_directories(cwd);
        projects.push_back(cwd);
        const fs::path dir = project_dir(cwd);
        stalled.push_back(std::make_unique<FakeModelServer>());
        stalled.back()->push(fakes::Reply::stall());
        common::ProcessOptions options = piped({"--remember kiwi " + std::to_string(run)}, cwd);
        options.env_set["VANTU_LLM_URL"] = stalled.back()->origin();
        common::ChildProcess vantu(options);
        // The first line lands while the model is asked; the kill follows it at once.
        bool written = false;
        for (const auto deadline = std::chrono::steady_clock::now() + kLimit;
             !written && std::chrono::steady_clock::now() < deadline && !vantu.poll();) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(dir, ec))
                if (entry.path().extension() == ".jsonl" && fs::file_size(entry.path(), ec) > 0) written = true;
        }
        ::kill(vantu.pid(), SIGKILL);
        vantu.wait();
        ASSERT_TRUE(written) << output_so_far(vantu);
    }

    // `vantu ls` lists every one of them, by its first message.
    {
        fakes::PtyHarness picker(test_support::vantu_in_terminal(home, {"ls"}, home.path(), idle_server.origin()));
        for (int run = 0; run < kRuns; ++run)
            ASSERT_TRUE(picker.wait_for_text("remember kiwi " + std::to_string(run), kLimit)) << picker.screen_text();
        picker.type("q");
        EXPECT_EQ(picker.wait_exit(kLimit), 0) << picker.screen_text();
    }

    // --continue in each project resumes that conversation.
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string task = "what fruit " + std::to_string(run) + "?";
        server.push_sse(fakes::openai::text_reply("Kiwi."));
        const common::ProcessResult resumed = common::run_process(piped({"--continue", "--" + task}, projects[run]));
        EXPECT_EQ(resumed.exit_code, 0) << resumed.out;
        EXPECT_NE(request_ending_with(task).find("remember kiwi " + std::to_string(run)), std::string::npos)
            << resumed.out;
    }
}

// `--continue` started the moment a vantu running a tool was killed is never
// refused, also when the kill lands while that vantu starts the tool.
TEST_F(SessionRecovery, ContinueRightAfterAKilledRunIsNeverRefused) {
    constexpr int kRounds = 50;
    const std::string marker = "41.5";  // the tool's sleep, found and ended after each kill
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        server.push_sse(fakes::openai::tool_call_reply("call_" + std::to_string(round), "bash",
                                                       Json{{"command", "sleep " + marker}}));
        const std::size_t before = server.request_count();
        const std::string task = "round " + std::to_string(round);
        common::ChildProcess vantu(piped(
            round == 0 ? std::vector<std::string>{"--" + task} : std::vector<std::string>{"--continue", "--" + task},
            project));
        std::string output;
        ASSERT_TRUE(reaches_the_model(vantu, before, output)) << output;
        EXPECT_EQ(output.find("open in another vantu"), std::string::npos) << output;
        // Every other round the kill lands as the tool starts, else once it runs.
        if (round % 2 == 1) {
            const auto deadline = std::chrono::steady_clock::now() + kLimit;
            bool running = false;
            while (!running && std::chrono::steady_clock::now() < deadline && !vantu.poll()) {
                for (const fakes::ProcessEntry& process : fakes::running_processes())
                    running = running || process.cmdline_holds(marker);
            }
        }
        ::kill(vantu.pid(), SIGKILL);
        vantu.wait();
        end_processes_holding(marker);
    }
    server.push_sse(fakes::openai::text_reply("Still here."));
    const common::ProcessResult last = common::run_process(piped({"--continue", "--last round"}, project));
    EXPECT_EQ(last.exit_code, 0) << last.out;
    EXPECT_NE(last.out.find("Still here."), std::string::npos) << last.out;
}

}  // namespace
}  // namespace vantu::cli
