// The vantu binary against damaged stored data and against a second vantu on the
// same session: nothing stored goes out of reach, nothing is appended twice.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "cli_test_support.hpp"
#include "common/json_read.hpp"
#include "common/process.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::cli {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelServer;
using fakes::PtyHarness;
using sessions::testing::Damage;
using sessions::testing::read_bytes;
using sessions::testing::write_bytes;
using namespace std::chrono_literals;

constexpr auto kLimit = 60s;
// Fixed ids let a test name a session's file and lock before vantu runs, and tell the stored
// sessions from one that vantu starts itself.
const std::string kSession = "3f2a9c1e-0000-4000-8000-00000000000a";
const std::string kOtherSession = "3f2a9c1e-0000-4000-8000-00000000000b";

// Gives 0 when the path cannot be read, so a missing file fails a comparison with 0600 or 0700
// instead of passing unnoticed. It follows links, and the mask keeps the set-id and sticky bits,
// so an unexpected one of those also fails.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Moves on by one character after a match, so overlapping matches count: "aa" is found twice in
// "aaa". With "\n" as the needle it counts the records of a session file.
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

struct StoredData : ::testing::Test {
    fakes::TempHome home;
    fakes::ScopedTimeZone utc{"UTC"};
    FakeModelServer server;
    // Runs that are not meant to ask the model (the picker names sessions in the
    // background) talk to this one, so they never take a reply meant for another run.
    FakeModelServer idle_server;
    // Both paths are built from the home folder, so they must stay declared after it.
    fs::path project = home.path() / "proj";
    fs::path other_project = home.path() / "other";

    void SetUp() override {
        fs::create_directories(project);
        fs::create_directories(other_project);
    }

    fs::path project_dir(const fs::path& path) const { return test_support::project_dir(home.path(), path.string()); }
    fs::path session_file(const fs::path& path, const std::string& id) const {
        return project_dir(path) / (id + ".jsonl");
    }

    // A stored conversation of four messages, written the way vantu writes it.
    void store_conversation(const fs::path& path, const std::string& id, const std::string& topic) {
        // The tests build on these numbers: four records, so one more exchange makes six. The
        // first user message and the title hold the topic in different words, which lets a test
        // tell which of the two a list shows.
        sessions::HistoryManager store;
        store.save_message(path.string(), id, llm::ChatMessage::user("tell me about " + topic));
        store.save_message(path.string(), id, llm::ChatMessage::assistant(topic + " is fine."));
        store.save_message(path.string(), id, llm::ChatMessage::user("and " + topic + " again?"));
        store.save_message(path.string(), id, llm::ChatMessage::assistant("Still fine."));
        store.update_session_title(path.string(), id, "Talk about " + topic);
    }

    // Without a model the run talks to the server whose replies and requests the test checks; runs
    // that should leave those alone pass the idle one.
    std::unique_ptr<PtyHarness> start(const std::vector<std::string>& arguments, const fs::path& cwd,
                                      const FakeModelServer* model = nullptr) {
        return std::make_unique<PtyHarness>(
            test_support::vantu_in_terminal(home, arguments, cwd, (model != nullptr ? *model : server).origin()));
    }

    // Runs vantu without a terminal and waits for its end, with both outputs captured. The
    // variables taken out could otherwise carry settings from the shell that runs the tests into
    // the result. The timeout is given in seconds and matches kLimit.
    common::ProcessResult run_piped(std::vector<std::string> arguments, const fs::path& cwd) const {
        common::ProcessOptions options;
        options.argv = {fakes::vantu_binary()};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.cwd = cwd.string();
        options.env_set = {{"HOME", home.path().string()}, {"VANTU_LLM_URL", idle_server.origin()}, {"TERM", "dumb"}};
        options.env_unset = {"USE_DIRECT_API", "COLORFGBG", "VANTU_THEME"};
        options.timeout_seconds = 60;
        return common::run_process(options);
    }

    // Compares the last line of the screen as a whole, so an earlier prompt further up does not
    // count, and neither does one with text already typed behind it.
    static bool wait_for_prompt(PtyHarness& vantu) {
        return vantu.wait_for_screen(
            [](const std::string& screen) {
                const std::size_t start = screen.rfind('\n');
                return screen.substr(start == std::string::npos ? 0 : start + 1) == "  You ›";
            },
            kLimit);
    }

    // `vantu --continue` with a task: the answer comes, the user ends it.
    void continue_with_task(const fs::path& cwd, const std::string& task, const std::string& answer) {
        // Queued before the start, since the task is sent as soon as vantu is ready and not after
        // a typed line.
        server.push_sse(fakes::openai::text_reply(answer));
        auto vantu = start({"--continue", "--" + task}, cwd);
        ASSERT_TRUE(vantu->wait_for_text(answer, kLimit)) << vantu->screen_text();
        ASSERT_TRUE(wait_for_prompt(*vantu)) << vantu->screen_text();
        vantu->type("exit\r");
        EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();
    }

    // The messages of the request that ended with `task`, as one text.
    std::string request_ending_with(const std::string& task) const {
        // Looks for the first request whose last message is the task itself, so requests made for
        // another purpose are passed over. A message without content reads as null, which is
        // unequal to the task and does not throw. The result is empty when no request matches.
        for (const auto& request : server.requests()) {
            const Json messages = request.json()["messages"];
            if (!messages.empty() && messages.back().value("content", Json()) == task) return messages.dump();
        }
        return "";
    }

    // `vantu ls` shows `needle` among its rows; q leaves it.
    void list_in_picker(const std::vector<std::string>& needles) {
        auto vantu = start({"ls"}, home.path(), &idle_server);
        for (const std::string& needle : needles)
            ASSERT_TRUE(vantu->wait_for_text(needle, kLimit)) << vantu->screen_text();
        vantu->type("q");
        EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();
    }
};

// ---- a last line without its line break ----

// A process killed while it appended leaves a torn last line; a record may also
// lack only its line break. After --continue every line parses, the new reply is
// stored, torn bytes are kept in "<file>.torn" (with a warning naming both), and
// the project still lists one session, also when the list is rebuilt from files.
TEST_F(StoredData, LastLineWithoutItsLineBreakIsEndedOrCutBackOnContinue) {
    struct Case {
        std::string name;
        std::string tail;
        bool torn;
    };
    // The first tail stops inside a string and cannot be parsed; the second is complete JSON and
    // lacks only the line break. They must end differently: the one is cut out of the file, the
    // other is kept as a record.
    const std::vector<Case> cases = {
        {"a torn record", "{\"role\": \"user\", \"content\": \"cut sh", true},
        {"a whole record", "{\"role\": \"user\", \"content\": \"unended\", \"timestamp\": \"2026-01-02T03:04:10\"}",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty project folder. Otherwise the second would find the
        // ".torn" file of the first and its check that none exists would fail.
        fs::remove_all(project_dir(project));
        store_conversation(project, kSession, "theta");
        const fs::path file = session_file(project, kSession);
        fs::path torn = file;
        torn += ".torn";
        write_bytes(file, read_bytes(file) + c.tail);

        server.push_sse(fakes::openai::text_reply("Went on."));
        auto vantu = start({"--continue", "--go on"}, project);
        ASSERT_TRUE(vantu->wait_for_text("Went on.", kLimit)) << vantu->screen_text();
        ASSERT_TRUE(wait_for_prompt(*vantu)) << vantu->screen_text();
        vantu->type("exit\r");
        EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();

        const std::string bytes = read_bytes(file);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes.back(), '\n');
        std::vector<std::string> contents;
        std::istringstream lines(bytes);
        for (std::string line; std::getline(lines, line);) {
            // Parsing without exceptions turns a bad line into a value that is not an object, so
            // the assertion can print the line.
            const Json record = Json::parse(line, nullptr, false);
            ASSERT_TRUE(record.is_object()) << line;
            contents.push_back(record.value("content", ""));
        }
        // Makes the access to the last but one record below valid. A full run leaves more: four
        // stored records, the unended one if it was whole, and the two of the new exchange.
        ASSERT_GE(contents.size(), 3u);
        EXPECT_EQ(contents[contents.size() - 2], "go on");
        EXPECT_EQ(contents.back(), "Went on.");
        EXPECT_EQ(count_of(bytes, "unended"), c.torn ? 0u : 1u);
        if (c.torn) {
            EXPECT_EQ(read_bytes(torn), c.tail);
            // The raw output is searched because the terminal may wrap a long path, which would
            // split it in the screen's text.
            EXPECT_NE(vantu->raw_output().find(torn.string()), std::string::npos) << vantu->raw_output();
        } else {
            EXPECT_FALSE(fs::exists(torn));
        }

        EXPECT_EQ(sessions::HistoryManager().get_all_sessions(project.string()).size(), 1u);
        // With the list unreadable the second count has to come from the session files, where the
        // ".torn" file must not pass for another session. Stderr is captured around that call to
        // keep a warning about the damage out of the test's output.
        write_bytes(project_dir(project) / "metadata.json", "{damaged");
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(sessions::HistoryManager().get_all_sessions(project.string()).size(), 1u);
        ::testing::internal::GetCapturedStderr();
    }
}

// ---- a damaged session list ----

class DamagedSessionList : public StoredData, public ::testing::WithParamInterface<Damage> {};

// The order of the two saves matters: kSession is stored last and is therefore the one --continue
// must pick once the list is damaged.
TEST_P(DamagedSessionList, NoCommandStopsAndTheNextSaveRepairsIt) {
    store_conversation(project, kOtherSession, "older");
    store_conversation(project, kSession, "beta");
    const fs::path meta = project_dir(project) / "metadata.json";
    GetParam().apply(meta);

    const common::ProcessResult projects = run_piped({"--projects"}, home.path());
    EXPECT_EQ(projects.exit_code, 0) << projects.out << projects.err;
    EXPECT_NE(projects.out.find("   Path: " + project.string()), std::string::npos) << projects.out;

    // The rows are looked for by their first user message, which the session files hold. The
    // titles were stored apart from the messages, so this test does not count on them while the
    // list is damaged.
    list_in_picker({"tell me about beta", "tell me about older"});

    // The latest session is resumed, not a new one started.
    continue_with_task(project, "go on", "Going on.");
    const std::string resumed = request_ending_with("go on");
    // The request shows which conversation was really loaded: the latest one's first message is in
    // it and the older one's is not.
    EXPECT_NE(resumed.find("tell me about beta"), std::string::npos) << resumed;
    EXPECT_EQ(resumed.find("tell me about older"), std::string::npos) << resumed;
    EXPECT_NE(read_bytes(session_file(project, kSession)).find("Going on."), std::string::npos);

    // That save put a repaired list in place and kept the damaged one aside.
    EXPECT_TRUE(fs::exists(project_dir(project) / "metadata.json.bad"));
    const Json repaired = common::parse_json(read_bytes(meta));
    // Both sessions are back, the one just used first. Its count is the four stored messages plus
    // the task and its answer.
    ASSERT_EQ(repaired["sessions"].size(), 2u);
    EXPECT_EQ(repaired["sessions"][0]["id"], kSession);
    EXPECT_EQ(repaired["sessions"][0]["message_count"], 6);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedSessionList, ::testing::ValuesIn(sessions::testing::damaged_session_lists()));

TEST_F(StoredData, NewConversationInAProjectWithADamagedListIsSaved) {
    store_conversation(project, kSession, "gamma");
    // Damage without any bytes stands for a folder where the list file belongs, so the save cannot
    // simply overwrite it.
    Damage{"a folder", std::nullopt}.apply(project_dir(project) / "metadata.json");
    server.push_sse(fakes::openai::text_reply("New one."));
    auto vantu = start({"--start something"}, project);
    ASSERT_TRUE(vantu->wait_for_text("New one.", kLimit)) << vantu->screen_text();
    ASSERT_TRUE(wait_for_prompt(*vantu)) << vantu->screen_text();
    vantu->type("exit\r");
    EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();
    const Json repaired = common::parse_json(read_bytes(project_dir(project) / "metadata.json"));
    // The new conversation is added to the stored one; a repair that began with an empty list
    // would leave one entry.
    EXPECT_EQ(repaired["sessions"].size(), 2u);
}

// ---- a damaged or missing project index ----

class DamagedIndex : public StoredData, public ::testing::WithParamInterface<Damage> {};

// Both projects have to be found from their own folders while the index is unusable. The session
// lists are intact here, so the picker is expected to show the stored titles, unlike in the test
// with damaged lists.
TEST_P(DamagedIndex, EveryProjectIsListedAndTheNextSaveRepairsIt) {
    store_conversation(other_project, kOtherSession, "delta");
    store_conversation(project, kSession, "epsilon");
    const fs::path index = home.vantu() / "index.json";
    GetParam().apply(index);

    const common::ProcessResult projects = run_piped({"--projects"}, home.path());
    EXPECT_EQ(projects.exit_code, 0) << projects.out << projects.err;
    EXPECT_NE(projects.out.find("   Path: " + project.string()), std::string::npos) << projects.out;
    EXPECT_NE(projects.out.find("   Path: " + other_project.string()), std::string::npos) << projects.out;

    list_in_picker({"Talk about delta", "Talk about epsilon"});

    {
        // The project is given by its folder name and not its path, from a working folder outside
        // it, so the name has to be resolved although the index is damaged. The block ends this
        // run before the next one starts.
        auto by_name = start({"--project", "other"}, home.path());
        ASSERT_TRUE(by_name->wait_for_text("Resuming project: other", kLimit)) << by_name->screen_text();
        ASSERT_TRUE(wait_for_prompt(*by_name)) << by_name->screen_text();
        by_name->type("exit\r");
        EXPECT_EQ(by_name->wait_exit(kLimit), 0) << by_name->screen_text();
    }

    continue_with_task(project, "more", "More.");
    const Json repaired = common::parse_json(read_bytes(index));
    ASSERT_EQ(repaired["projects"].size(), 2u);
    // The project just saved to comes first, ahead of the one that was stored earlier and only
    // opened by name.
    EXPECT_EQ(repaired["projects"][0]["path"], project.string());
    EXPECT_EQ(repaired["projects"][1]["path"], other_project.string());
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedIndex, ::testing::ValuesIn(sessions::testing::damaged_indexes()));

// No save happens between the removal and the listing, so --projects must find the projects by
// itself. The full paths are checked because they have to be recovered without the index.
TEST_F(StoredData, DeletedIndexIsRebuiltFromEveryProjectFolder) {
    store_conversation(other_project, kOtherSession, "zeta");
    store_conversation(project, kSession, "eta");
    fs::remove(home.vantu() / "index.json");
    const common::ProcessResult projects = run_piped({"--projects"}, home.path());
    EXPECT_EQ(projects.exit_code, 0) << projects.err;
    EXPECT_NE(projects.out.find("   Path: " + project.string()), std::string::npos) << projects.out;
    EXPECT_NE(projects.out.find("   Path: " + other_project.string()), std::string::npos) << projects.out;
}

// ---- counts that are not numbers ----

// A count holding text (here a terminal-title sequence) shows as an absent count
// on --projects, on --continue and in its resume preview; nothing is rewritten.
TEST_F(StoredData, CountsThatAreNotWholeNumbersShowAsAbsent) {
    store_conversation(project, kSession, "kappa");
    // Starts with a digit, so a lenient conversion would read 7 and one that prints the text as it
    // stands would send the rest to the terminal: an escape sequence that sets the window title,
    // ended by the bell character.
    const std::string hostile = "7\x1b]0;PWNED\x07";
    const fs::path metadata_file = project_dir(project) / "metadata.json";
    const fs::path index_file = home.vantu() / "index.json";
    Json metadata = Json::parse(read_bytes(metadata_file));
    metadata["sessions"][0]["message_count"] = hostile;
    write_bytes(metadata_file, common::dumps_file(metadata));
    Json index = Json::parse(read_bytes(index_file));
    // The index has its own copy of the count, so both files are changed. The session count is a
    // whole number but negative, which must be treated as absent too.
    index["projects"][0]["message_count"] = hostile;
    index["projects"][0]["session_count"] = -3;
    write_bytes(index_file, common::dumps_file(index));
    // Taken after the edits by hand, as the state that must still be there at the end.
    const std::string metadata_before = read_bytes(metadata_file);
    const std::string index_before = read_bytes(index_file);

    const common::ProcessResult projects = run_piped({"--projects"}, home.path());
    EXPECT_EQ(projects.exit_code, 0) << projects.err;
    // Here an absent count shows as 0, for the text as well as for -3. The resume screen below
    // uses two forms: 0 in the preview and a question mark in the line that announces the resumed
    // session.
    EXPECT_NE(projects.out.find("   0 messages, 0 sessions\n"), std::string::npos) << projects.out;
    EXPECT_EQ(projects.out.find("PWNED"), std::string::npos) << projects.out;

    auto vantu = start({"--continue"}, project);
    ASSERT_TRUE(vantu->wait_for_text("last exchanges:", kLimit)) << vantu->screen_text();
    ASSERT_TRUE(wait_for_prompt(*vantu)) << vantu->screen_text();
    const std::string screen = vantu->screen_text();
    EXPECT_NE(screen.find("   Messages: 0\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Resuming (? messages)"), std::string::npos) << screen;
    // Checked in the raw output, because a terminal acts on a title sequence and does not display
    // it: the screen's text would look right even if the sequence had been sent.
    EXPECT_EQ(vantu->raw_output().find("PWNED"), std::string::npos);
    // The run ends without a message being sent, so no save has a reason to touch the two files
    // compared below.
    vantu->type("exit\r");
    EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();

    EXPECT_EQ(read_bytes(metadata_file), metadata_before);
    EXPECT_EQ(read_bytes(index_file), index_before);
}

// ---- one vantu per session ----

TEST_F(StoredData, SecondContinueOnTheSameSessionIsRefused) {
    store_conversation(project, kSession, "theta");
    auto first = start({"--continue"}, project);
    ASSERT_TRUE(first->wait_for_text("last exchanges:", kLimit)) << first->screen_text();
    ASSERT_TRUE(wait_for_prompt(*first)) << first->screen_text();

    // The first run sits at its prompt and still holds the session. The refusal has to name that
    // process, which is why its pid is part of the expected text.
    const common::ProcessResult second = run_piped({"--continue"}, project);
    EXPECT_EQ(second.exit_code, 1) << second.out << second.err;
    EXPECT_NE(second.out.find("This session is open in another vantu (pid " + std::to_string(first->pid()) + ")"),
              std::string::npos)
        << second.out;

    // The picker marks it and does not hand it out; the user leaves.
    {
        // Choosing the marked row must leave the picker open with the same refusal, so that q
        // still ends it with exit code 0.
        auto picker = start({"ls"}, home.path(), &idle_server);
        ASSERT_TRUE(picker->wait_for_text("(open elsewhere)", kLimit)) << picker->screen_text();
        picker->key(fakes::Key::Enter);
        ASSERT_TRUE(
            picker->wait_for_text("This session is open in another vantu (pid " + std::to_string(first->pid()), kLimit))
            << picker->screen_text();
        picker->type("q");
        EXPECT_EQ(picker->wait_exit(kLimit), 0) << picker->screen_text();
    }

    // Sent after both refusals, to show that neither of them took the session away from the first
    // run.
    server.push_sse(fakes::openai::text_reply("Only one of us."));
    first->type("who is here?\r");
    ASSERT_TRUE(first->wait_for_text("Only one of us.", kLimit)) << first->screen_text();
    ASSERT_TRUE(wait_for_prompt(*first)) << first->screen_text();
    first->type("exit\r");
    EXPECT_EQ(first->wait_exit(kLimit), 0) << first->screen_text();

    // Four stored records and one exchange make six lines; anything written by the refused runs
    // would raise the number.
    const std::string stored = read_bytes(session_file(project, kSession));
    EXPECT_EQ(count_of(stored, "\n"), 6u) << stored;
    EXPECT_EQ(count_of(stored, "who is here?"), 1u);

    // Once the first has ended, the session is free again.
    continue_with_task(project, "again", "Again.");
}

TEST_F(StoredData, TwoContinuesStartedAtOnceRunOneConversation) {
    store_conversation(project, kSession, "iota");
    // One reply for two runs, as one of them must be refused before it asks the model.
    server.push_sse(fakes::openai::text_reply("Answered once."));
    auto a = start({"--continue", "--same task"}, project);
    auto b = start({"--continue", "--same task"}, project);
    const std::string refusal = "This session is open in another vantu (pid ";
    PtyHarness* refused = nullptr;
    // Either run may lose, so both are polled in turn with short waits until one shows the refusal
    // or the limit is reached. Waiting the full limit on one of them would waste it whenever that
    // run is the winner.
    for (const auto deadline = std::chrono::steady_clock::now() + kLimit;
         refused == nullptr && std::chrono::steady_clock::now() < deadline;) {
        for (PtyHarness* run : {a.get(), b.get()})
            if (run->wait_for_text(refusal, 100ms)) refused = run;
    }
    ASSERT_NE(refused, nullptr) << a->screen_text() << "\n----\n" << b->screen_text();
    PtyHarness* running = refused == a.get() ? b.get() : a.get();
    EXPECT_EQ(refused->wait_exit(kLimit), 1) << refused->screen_text();
    ASSERT_TRUE(running->wait_for_text("Answered once.", kLimit)) << running->screen_text();
    ASSERT_TRUE(wait_for_prompt(*running)) << running->screen_text();
    running->type("exit\r");
    EXPECT_EQ(running->wait_exit(kLimit), 0);
    // The refused run must not have reached the model, and the counts below show that it did not
    // store its copy of the task either: four records plus one exchange.
    EXPECT_EQ(server.request_count(), 1u);
    const std::string stored = read_bytes(session_file(project, kSession));
    EXPECT_EQ(count_of(stored, "same task"), 1u) << stored;
    EXPECT_EQ(count_of(stored, "\n"), 6u) << stored;
}

// ---- links and odd entries in the data folder ----

// A file vantu writes, with a link to a file of the user's in its place.
struct LinkedFile {
    std::string name;
    std::string place;  // under ~/.vantu; "<project>/" and "<session>" stand for the project folder and the session id
};

void PrintTo(const LinkedFile& linked, std::ostream* out) { *out << linked.name; }

class LinkInTheDataFolder : public StoredData, public ::testing::WithParamInterface<LinkedFile> {
protected:
    // Comparing rfind from position 0 with 0 tests for a prefix. "<project>/.<session>.lock"
    // becomes the lock named after kSession in the project's store folder; a place without the
    // project mark lies under ~/.vantu.
    fs::path resolve(std::string place) const {
        const std::string project_mark = "<project>/";
        const std::string session_mark = "<session>";
        if (const auto at = place.find(session_mark); at != std::string::npos)
            place.replace(at, session_mark.size(), kSession);
        if (place.rfind(project_mark, 0) == 0) return project_dir(project) / place.substr(project_mark.size());
        return home.vantu() / place;
    }
};

TEST_P(LinkInTheDataFolder, ItsTargetIsNeverWrittenAndTheConversationIsSaved) {
    store_conversation(project, kSession, "links");
    const fs::path target = home.path() / "precious.txt";
    const std::string precious = "precious\n";
    sessions::testing::write_bytes(target, precious);
    ::chmod(target.c_str(), 0644);
    const fs::path link = resolve(GetParam().place);
    // The file vantu put there goes first, since a link cannot be made over an existing name. A
    // missing file is no error for the remove.
    fs::remove(link);
    fs::create_symlink(target, link);

    // The replies are used in order: the first answers the task from the command line, the second
    // the typed line. That typed line also gives the input history an entry to save, which matters
    // for the case that links it.
    server.push_sse(fakes::openai::text_reply("Linked fine."));
    server.push_sse(fakes::openai::text_reply("Typed fine."));
    auto vantu = start({"--continue", "--go on"}, project);
    ASSERT_TRUE(vantu->wait_for_text("Linked fine.", kLimit)) << vantu->screen_text();
    ASSERT_TRUE(wait_for_prompt(*vantu)) << vantu->screen_text();
    vantu->type("typed entry\r");
    ASSERT_TRUE(vantu->wait_for_text("Typed fine.", kLimit)) << vantu->screen_text();
    ASSERT_TRUE(wait_for_prompt(*vantu)) << vantu->screen_text();
    vantu->type("exit\r");
    EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();

    EXPECT_EQ(read_bytes(target), precious);
    // Changing a mode through a link changes its target, so a run that made its own file private
    // by path would show here. The mode was set explicitly before the run, so the value does not
    // depend on the umask.
    EXPECT_EQ(mode_of(target), 0644u);
    const std::string stored = read_bytes(session_file(project, kSession));
    EXPECT_NE(stored.find("Linked fine."), std::string::npos) << stored;
    EXPECT_NE(stored.find("typed entry"), std::string::npos) << stored;
}

INSTANTIATE_TEST_SUITE_P(Files, LinkInTheDataFolder,
                         ::testing::Values(LinkedFile{"index lock", ".index.json.lock"},
                                           LinkedFile{"index", "index.json"},
                                           LinkedFile{"session list lock", "<project>/.metadata.json.lock"},
                                           LinkedFile{"session list", "<project>/metadata.json"},
                                           LinkedFile{"session lock", "<project>/.<session>.lock"},
                                           LinkedFile{"input history", "input_history.txt"}),
                         [](const ::testing::TestParamInfo<LinkedFile>& info) {
                             // Test names may not contain spaces, so they become underscores:
                             // "index lock" turns into "index_lock".
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (c == ' ') c = '_';
                             return name;
                         });

TEST_F(StoredData, ALinkedInputHistoryIsReadButThisRunsEntriesAreNotKept) {
    const fs::path target = home.path() / "history.txt";
    const std::string before = "\n# 2026-01-02T03:04:05\n+an old entry\n";
    sessions::testing::write_bytes(target, before);
    // No conversation is stored in this test, so the data folder has to be made before a link can
    // be put in it.
    fs::create_directories(home.vantu());
    fs::create_symlink(target, home.vantu() / "input_history.txt");
    server.push_sse(fakes::openai::text_reply("Hello there."));
    auto vantu = start({}, project);
    ASSERT_TRUE(
        vantu->wait_for_text("is a symbolic link; vantu does not write through links, so this run's entries "
                             "are not kept.",
                             kLimit))
        << vantu->screen_text();
    ASSERT_TRUE(wait_for_prompt(*vantu)) << vantu->screen_text();
    vantu->type("hello\r");
    ASSERT_TRUE(vantu->wait_for_text("Hello there.", kLimit)) << vantu->screen_text();
    ASSERT_TRUE(wait_for_prompt(*vantu)) << vantu->screen_text();
    vantu->type("exit\r");
    EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();
    // The old entry is unchanged and the typed "hello" was not added. The link itself must also
    // remain, not be replaced by a regular file of the same name.
    EXPECT_EQ(read_bytes(target), before);
    EXPECT_TRUE(fs::is_symlink(home.vantu() / "input_history.txt"));
}

TEST_F(StoredData, ALinkedSessionIsNotResumedAndANewOneIsSaved) {
    store_conversation(project, kSession, "linked");
    const fs::path file = session_file(project, kSession);
    const fs::path target = home.path() / "moved.jsonl";
    // The conversation stays readable through the link, so a plain open would resume it and append
    // to the moved file. The test expects a refusal of the link itself.
    fs::rename(file, target);
    fs::create_symlink(target, file);
    const std::string before = read_bytes(target);

    server.push_sse(fakes::openai::text_reply("Fresh start."));
    auto vantu = start({"--continue", "--start over"}, project);
    ASSERT_TRUE(vantu->wait_for_text("so this session cannot", kLimit)) << vantu->screen_text();
    ASSERT_TRUE(vantu->wait_for_text("Fresh start.", kLimit)) << vantu->screen_text();
    ASSERT_TRUE(wait_for_prompt(*vantu)) << vantu->screen_text();
    vantu->type("exit\r");
    EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();

    EXPECT_EQ(read_bytes(target), before);
    EXPECT_EQ(request_ending_with("start over").find("tell me about linked"), std::string::npos);
    const Json sessions = common::parse_json(read_bytes(project_dir(project) / "metadata.json"))["sessions"];
    // Guards the access to the first entry, which the JSON library does not check on a constant
    // array. The latest session comes first, and its id must be a new one.
    ASSERT_FALSE(sessions.empty());
    const std::string id = sessions[0]["id"];
    EXPECT_NE(id, kSession);
    EXPECT_NE(read_bytes(session_file(project, id)).find("Fresh start."), std::string::npos);
}

struct OddEntry {
    std::string name;
    std::string place;  // as LinkedFile's
    // What is put in the entry's place: a folder where a file belongs, a file where a folder
    // belongs, or a link whose target does not exist.
    enum Kind { folder, file, dangling_link } kind;
};

void PrintTo(const OddEntry& odd, std::ostream* out) { *out << odd.name; }

class OddEntryCase : public StoredData, public ::testing::WithParamInterface<OddEntry> {};

TEST_P(OddEntryCase, TheProgramStartsWarnsAndSavesTheConversation) {
    store_conversation(project, kSession, "odd");
    std::string place = GetParam().place;
    if (const auto at = place.find("<session>"); at != std::string::npos) place.replace(at, 9, kSession);
    // The bare "<project>" is the store folder itself and has to be matched apart, since the
    // prefix test looks for the slash as well. What remains is a path under ~/.vantu.
    const fs::path entry = place == "<project>"                ? project_dir(project)
                           : place.rfind("<project>/", 0) == 0 ? project_dir(project) / place.substr(10)
                                                               : home.vantu() / place;
    // The entry may be a folder with files in it. For "projects" and "<project>" this removes the
    // stored conversation too, so --continue has nothing left to resume there and the answer goes
    // into a new session.
    fs::remove_all(entry);
    switch (GetParam().kind) {
        case OddEntry::folder:
            // The inner folder keeps the entry from being empty, so a plain remove cannot clear it
            // out of the way.
            fs::create_directories(entry / "inside");
            break;
        case OddEntry::file:
            sessions::testing::write_bytes(entry, "not what vantu wrote\n");
            break;
        case OddEntry::dangling_link:
            fs::create_symlink(home.path() / "nowhere", entry);
            break;
    }

    server.push_sse(fakes::openai::text_reply("Odd but fine."));
    auto vantu = start({"--continue", "--carry on"}, project);
    fs::path aside = entry;
    // The += joins text to the name without a separator: ".index.json.lock" becomes
    // ".index.json.lock.bad", next to the original and not inside it.
    aside += ".bad";
    // The warning is a long line the screen wraps: its start, then the entry kept aside.
    ASSERT_TRUE(vantu->wait_for_text("Odd but fine.", kLimit)) << vantu->screen_text();
    EXPECT_TRUE(vantu->wait_for_text("it was kept as", kLimit)) << vantu->screen_text();
    // The status of the entry itself is asked for, because exists on the path alone follows links
    // and would report a dangling one as missing.
    EXPECT_TRUE(fs::exists(fs::symlink_status(aside))) << aside;

    ASSERT_TRUE(wait_for_prompt(*vantu)) << vantu->screen_text();
    vantu->type("exit\r");
    EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();

    const Json sessions = common::parse_json(read_bytes(project_dir(project) / "metadata.json"))["sessions"];
    ASSERT_FALSE(sessions.empty());
    // The id is read from the list, as the answer may have gone into kSession or into a new
    // session, depending on what was displaced.
    EXPECT_NE(read_bytes(session_file(project, sessions[0]["id"])).find("Odd but fine."), std::string::npos);
    // Writing through the dangling link would have created its target.
    EXPECT_FALSE(fs::exists(home.path() / "nowhere"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OddEntryCase,
    ::testing::Values(OddEntry{"projects is a file", "projects", OddEntry::file},
                      OddEntry{"projects is a dangling link", "projects", OddEntry::dangling_link},
                      OddEntry{"the project folder is a file", "<project>", OddEntry::file},
                      OddEntry{"the project folder is a dangling link", "<project>", OddEntry::dangling_link},
                      OddEntry{"the index lock is a folder", ".index.json.lock", OddEntry::folder},
                      OddEntry{"the session list lock is a folder", "<project>/.metadata.json.lock", OddEntry::folder},
                      OddEntry{"the session lock is a folder", "<project>/.<session>.lock", OddEntry::folder},
                      OddEntry{"the session file is a folder", "<project>/<session>.jsonl", OddEntry::folder}),
    [](const ::testing::TestParamInfo<OddEntry>& info) {
        std::string name = info.param.name;
        for (char& c : name)
            if (c == ' ') c = '_';
        return name;
    });

// ---- tool calls another program stored ----

TEST_F(StoredData, StoredToolCallsWithoutTypeOrNameStillResume) {
    // The result is dropped; the call is made for the project's store folder, into which the
    // session file is then written by hand.
    sessions::HistoryManager().get_project_dir(project.string());
    // This call has an id and a function name but no type, so the type can be filled in and the
    // call kept.
    const std::string without_type =
        "{\"role\": \"user\", \"content\": \"run it\"}\n"
        "{\"role\": \"assistant\", \"content\": \"\", \"tool_calls\": [{\"id\": \"call_1\", \"function\": "
        "{\"name\": \"bash\", \"arguments\": \"{}\"}}]}\n"
        "{\"role\": \"tool\", \"tool_call_id\": \"call_1\", \"name\": \"bash\", \"content\": \"ran\"}\n"
        "{\"role\": \"assistant\", \"content\": \"It ran.\"}\n";
    // This call names no function, so there is nothing it could be sent as; its result lacks the
    // name too.
    const std::string without_name =
        "{\"role\": \"user\", \"content\": \"try it\"}\n"
        "{\"role\": \"assistant\", \"content\": \"\", \"tool_calls\": [{\"id\": \"call_9\", \"type\": "
        "\"function\", \"function\": {\"arguments\": \"{}\"}}]}\n"
        "{\"role\": \"tool\", \"tool_call_id\": \"call_9\", \"content\": \"unnamed result\"}\n"
        "{\"role\": \"assistant\", \"content\": \"Tried.\"}\n";
    for (const auto& [bytes, task] :
         std::vector<std::pair<std::string, std::string>>{{without_type, "again"}, {without_name, "once more"}}) {
        SCOPED_TRACE(task);
        sessions::testing::write_bytes(session_file(project, kSession), bytes);
        // The file was written without the manager, so the list has to be brought up to date for
        // --continue to find the session. The second round replaces the same file and needs this
        // again.
        sessions::HistoryManager().update_session_metadata(project.string(), kSession);
        continue_with_task(project, task, "Resumed " + task + ".");
        const std::string sent = request_ending_with(task);
        ASSERT_FALSE(sent.empty());
        // The JSON library starts its error messages with this text; finding it would mean that a
        // parsing error had become part of the conversation.
        EXPECT_EQ(sent.find("json.exception"), std::string::npos);
        // The repaired call must be sent with its type. The unnamed one must be left out together
        // with its result, since a result may not stand without its call, while the answer after
        // it stays. The text searched holds just the messages, so the tool definitions of the
        // request cannot match by accident.
        if (task == "again") {
            EXPECT_NE(sent.find("\"type\":\"function\""), std::string::npos) << sent;
            EXPECT_NE(sent.find("call_1"), std::string::npos) << sent;
        } else {
            EXPECT_EQ(sent.find("call_9"), std::string::npos) << sent;
            EXPECT_EQ(sent.find("unnamed result"), std::string::npos) << sent;
            EXPECT_NE(sent.find("Tried."), std::string::npos) << sent;
        }
        EXPECT_NE(read_bytes(session_file(project, kSession)).find("Resumed " + task + "."), std::string::npos);
    }
}

// ---- private folders ----

TEST_F(StoredData, FreshHomeKeepsItsFoldersAndLockFilesPrivate) {
    server.push_sse(fakes::openai::text_reply("Hi."));
    auto vantu = start({"--say hi"}, project);
    ASSERT_TRUE(vantu->wait_for_text("Hi.", kLimit)) << vantu->screen_text();
    ASSERT_TRUE(wait_for_prompt(*vantu)) << vantu->screen_text();
    std::vector<fs::path> session_locks;
    // The session's id is chosen by vantu here, so its lock is found by extension, leaving out the
    // lock of the session list. This is done while vantu runs, when the lock must hold its pid.
    for (const auto& entry : fs::directory_iterator(project_dir(project)))
        if (entry.path().extension() == ".lock" && entry.path().filename() != ".metadata.json.lock")
            session_locks.push_back(entry.path());
    ASSERT_EQ(session_locks.size(), 1u);
    EXPECT_EQ(read_bytes(session_locks[0]), std::to_string(vantu->pid()) + "\n");
    vantu->type("exit\r");
    EXPECT_EQ(vantu->wait_exit(kLimit), 0);

    // Read after the exit, so the lock files are expected to stay on disk. The modes are compared
    // exactly; a missing entry gives 0 and fails as well.
    for (const fs::path& folder : {home.vantu(), home.vantu() / "projects", project_dir(project)})
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    for (const fs::path& lock :
         {home.vantu() / ".index.json.lock", project_dir(project) / ".metadata.json.lock", session_locks[0]})
        EXPECT_EQ(mode_of(lock), 0600u) << lock;
}

}  // namespace
}  // namespace vantu::cli
