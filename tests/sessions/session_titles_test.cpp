// Titles and summaries from the swarm model, against a fake chat-completions
// service on 127.0.0.1, and the picker's background titles stored in metadata.json.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"
#include "fakes/whole_reply_cases.hpp"
#include "llm/chat_completions_client.hpp"
#include "session_picker_test_support.hpp"
#include "sessions/history_manager.hpp"
#include "sessions/session_titles.hpp"

namespace vantu::sessions {
namespace {

using fakes::FakeModelServer;
using fakes::Reply;
using testing::assistant;
using testing::StoreBuilder;
using testing::stored;
using testing::StoredSession;
using testing::user;

// The text travels in choices[0].message.content, the place from which the naming code must dig it
// out.
Reply completion(const std::string& text) {
    return Reply::json(200, Json{{"id", "chatcmpl-1"},
                                 {"object", "chat.completion"},
                                 {"choices", Json::array({Json{{"index", 0},
                                                               {"message", {{"role", "assistant"}, {"content", text}}},
                                                               {"finish_reason", "stop"}}})}});
}

Reply service_error() { return fakes::openai::error_reply(500, "The model is overloaded", "server_error"); }

// What the process writes on standard output while it lives.
class StdoutCapture {
public:
    // The flush sends text already buffered to the real output; otherwise it would end up in the
    // temporary file and count as captured.
    StdoutCapture() : file_(std::tmpfile()) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(::fileno(file_), STDOUT_FILENO);
    }
    ~StdoutCapture() { restore(); }
    // Ends the capture before reading, so whatever is printed afterwards, such as a failed
    // expectation, reaches the real output again. A second call rewinds and returns the same text.
    std::string text() {
        restore();
        std::rewind(file_);
        std::string out;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file_)) out.append(buffer, n);
        return out;
    }

private:
    // Runs from both text() and the destructor; saved_ at -1 marks the work as done, so the second
    // run does nothing. The flush has to come before the descriptor is switched back, or buffered
    // text would miss the file.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::FILE* file_;
    int saved_ = -1;
};

// Each test gets its own home folder, store and fake service. Sessions are written through
// builder, read and renamed through store, and the requests that result are looked up on server.
class Titles : public ::testing::Test {
protected:
    // An absent key and an empty key are separate cases: std::nullopt and "". The lambda holds its
    // own copy of the key, so the settings stay usable after this call returns, also on a
    // background thread.
    TitleSettings settings_with_key(std::optional<std::string> key = "sk-test", bool self_hosted = false) {
        return TitleSettings{server.base_url(), "swarm-test", self_hosted, [key] { return key; }};
    }
    void add_sessions(const std::string& path, std::vector<StoredSession> sessions) {
        builder.add_project(path, std::move(sessions));
    }
    // Reads the entry through the store again rather than from what the builder was given, so
    // changes written to disk show up. An unlisted id gives a JSON null.
    Json entry_of(const std::string& path, const std::string& id) {
        for (const SessionEntry& entry : store.get_all_sessions(path))
            if (entry.id == id) return entry.to_json();
        return nullptr;
    }

    fakes::TempHome home;

    fakes::ScopedTimeZone utc{"UTC"};
    testing::SetClock clock;
    // Members are constructed in the order they are declared, so home must stay above builder,
    // which creates folders inside it at once.
    StoreBuilder builder{home.vantu()};
    HistoryManager store{clock};
    FakeModelServer server;
};

TEST_F(Titles, TitleRequestCarriesTheFirstFiveRecords) {
    // Longer than the 200 characters a record may add to a title transcript, so the expected text
    // below holds the clipped form.
    const std::string long_text(250, 'L');
    // Six records, of which the first five are considered. The assistant's tool call has no text
    // and adds no line, yet it still uses up one of the five places, so the transcript has four
    // lines and "never sent" stays out.
    add_sessions("/work/app",
                 {stored("s1", "2025-01-01T10:00:00", "2025-01-01T10:05:00",
                         std::vector<Json>{user("Fix the login bug"),
                                           testing::assistant_calls(Json::array({testing::tool_call("c1")})),
                                           testing::tool_result("c1", "{\"success\": true}"),
                                           Json{{"content", long_text}}, assistant("Done"), user("never sent")})});
    server.push(completion("  \"Fix login bug, quickly.\"  \n"));
    EXPECT_EQ(generate_session_title(store, "/work/app", "s1", nullptr, settings_with_key()), "Fix login bug, quickly");

    ASSERT_EQ(server.request_count(), 1u);
    const auto request = server.request(0);
    EXPECT_EQ(request.path, "/v1/chat/completions");
    EXPECT_EQ(request.header("authorization"), "Bearer sk-test");
    // A record without a role is labelled "unknown", and tool output is included here, unlike in
    // the summary transcript.
    const std::string transcript =
        "user: Fix the login bug\n"
        "tool: {\"success\": true}\n"
        "unknown: " +
        std::string(200, 'L') +
        "\n"
        "assistant: Done\n";
    const Json expected = {
        {"model", "swarm-test"},
        {"messages", Json::array({Json{{"role", "system"}, {"content", kTitlePrompt}},
                                  Json{{"role", "user"}, {"content", "Conversation:\n" + transcript + "\n\nTitle:"}}})},
        {"max_tokens", 20},
        {"temperature", 0.7}};
    // Comparing the whole body means an extra or missing member fails the test, not just a wrong
    // value.
    EXPECT_EQ(request.json(), expected);
}

TEST_F(Titles, SummaryRequestKeepsUserAndAssistantRecords) {
    // The 350 characters exceed the summary's limit of 300 per record, and the tool result checks
    // that only user and assistant text is kept.
    std::vector<Json> records = {user(std::string(350, 'U')), testing::tool_result("c1", "tool output"),
                                 assistant("Answer")};
    // Makes nine records in all. The first eight are taken before the tool result is dropped, so
    // seven lines remain: the long message, the answer and "later 0" to "later 4". Filtering first
    // and counting afterwards would let "later 5" in as well.
    for (int i = 0; i < 6; ++i) records.push_back(user("later " + std::to_string(i)));
    add_sessions("/work/app", {stored("s1", "2025-01-01T10:00:00", "2025-01-01T10:05:00", records)});
    server.push(completion("TITLE: Fix JWT refresh\nDESC: Fixed the refresh. Added tests."));
    EXPECT_EQ(generate_session_summary(store, "/work/app", "s1", nullptr, settings_with_key()),
              (SessionSummary{"Fix JWT refresh", "Fixed the refresh. Added tests."}));

    const Json body = server.request(0).json();
    std::string transcript = "user: " + std::string(300, 'U') + "\nassistant: Answer\n";
    for (int i = 0; i < 5; ++i) transcript += "user: later " + std::to_string(i) + "\n";
    EXPECT_EQ(body["messages"][0]["content"], kSummaryPrompt);
    EXPECT_EQ(body["messages"][1]["content"], "Conversation:\n" + transcript);
    EXPECT_EQ(body["max_tokens"], 100);
    EXPECT_EQ(body["temperature"], 0.3);
    EXPECT_EQ(body["model"], "swarm-test");
}

TEST(TitleReplies, Cleaning) {
    // Sixty characters is the longest title kept whole. One more and it becomes 57 characters plus
    // three dots, which is 60 again.
    const std::string sixty(60, 'a');
    // Outer spaces, quotes and closing punctuation are removed, while quotes and commas inside the
    // title stay. A reply that has nothing left after that becomes "Untitled session". The last
    // case checks that letters of more than one byte come through whole.
    const struct {
        std::string reply;
        std::string title;
    } cases[] = {
        {"\"Fix auth bug.\"", "Fix auth bug"},
        {"  'Add \"dark\" mode, v2!'  ", "Add \"dark\" mode, v2"},
        {"....", "Untitled session"},
        {"", "Untitled session"},
        {sixty, sixty},
        {sixty + "b", std::string(57, 'a') + "..."},
        {"Übersetzung für Ärger repariert?", "Übersetzung für Ärger repariert"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_title_reply(c.reply), c.title) << c.reply;
}

TEST(TitleReplies, SummaryParsing) {
    // Labels match in any letter case and after leading spaces, lines without a label are ignored,
    // and the last TITLE line wins. A missing or empty title becomes "Untitled session", a missing
    // description stays empty. Long values are cut at 60 and 200 characters without the dots that
    // a cleaned title reply gets.
    const struct {
        std::string reply;
        SessionSummary summary;
    } cases[] = {
        {"TITLE: Add memory\nDESC: Added notes.", {"Add memory", "Added notes."}},
        {"title: Add memory\nDeSc:   \"Added notes.\"  ", {"Add memory", "Added notes."}},
        {"Here you go\n  TITLE: \"First!\"  \nTITLE: Second one\n", {"Second one", ""}},
        {"DESC: Only a description", {"Untitled session", "Only a description"}},
        {"TITLE: ...\nDESC: x", {"Untitled session", "x"}},
        {"TITLE: " + std::string(70, 't'), {std::string(60, 't'), ""}},
        {"DESC: " + std::string(250, 'd'), {"Untitled session", std::string(200, 'd')}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_summary_reply(c.reply), c.summary) << c.reply;
}

// "New session" means there was nothing to name, as opposed to "Untitled session" for an attempt
// that failed. "one" has a single record and "missing" is not in the store. "empty5" has text only
// in its sixth record, past the five a title looks at. "tools" holds tool output alone, which a
// summary leaves out.
TEST_F(Titles, TooLittleToNameSendsNothing) {
    add_sessions(
        "/work/app",
        {stored("one", "2025-01-01T10:00:00", "2025-01-01T10:01:00", std::vector<Json>{user("only")}),
         stored("empty5", "2025-01-01T10:00:00", "2025-01-01T10:02:00",
                std::vector<Json>{assistant(""), testing::assistant_calls(Json::array({testing::tool_call("a")})),
                                  assistant(""), testing::assistant_calls(Json::array({testing::tool_call("b")})),
                                  assistant(""), user("too late")}),
         stored("tools", "2025-01-01T10:00:00", "2025-01-01T10:03:00",
                std::vector<Json>{testing::assistant_calls(Json::array({testing::tool_call("a")})),
                                  testing::tool_result("a", "lots of output")})});
    const TitleSettings settings = settings_with_key();
    EXPECT_EQ(generate_session_title(store, "/work/app", "one", nullptr, settings), "New session");
    EXPECT_EQ(generate_session_title(store, "/work/app", "missing", nullptr, settings), "New session");
    EXPECT_EQ(generate_session_title(store, "/work/app", "empty5", nullptr, settings), "New session");
    EXPECT_EQ(generate_session_summary(store, "/work/app", "one", nullptr, settings),
              (SessionSummary{"New session", ""}));
    EXPECT_EQ(generate_session_summary(store, "/work/app", "tools", nullptr, settings),
              (SessionSummary{"New session", ""}));
    // No replies were queued, so the count confirms that each of these results was reached without
    // asking the service.
    EXPECT_EQ(server.request_count(), 0u);
}

// Titles and summaries fall back to the same name, but the title call prints a warning on standard
// output, while the summary call with an empty key prints nothing.
TEST_F(Titles, FailuresFallBackToUntitled) {
    add_sessions("/work/app",
                 {stored("s1", "2025-01-01T10:00:00", "2025-01-01T10:05:00", testing::conversation("Fix the bug"))});
    {
        StdoutCapture out;
        EXPECT_EQ(generate_session_title(store, "/work/app", "s1", nullptr, settings_with_key(std::nullopt)),
                  "Untitled session");
        EXPECT_EQ(out.text(), "Warning: Could not generate title: Not authenticated. Run 'vantu login' first.\n");
    }
    {
        StdoutCapture out;
        EXPECT_EQ(generate_session_summary(store, "/work/app", "s1", nullptr, settings_with_key("")),
                  (SessionSummary{"Untitled session", ""}));
        EXPECT_EQ(out.text(), "");
    }
    EXPECT_EQ(server.request_count(), 0u);

    // The replies are used up in the order they are pushed: the first error goes to the title
    // call, the second to the summary call and the null content to the title call after that.
    // Moving a call means moving its reply too.
    server.push(service_error());
    server.push(service_error());
    server.push(Reply::json(200, Json{{"choices", Json::array({Json{{"message", {{"content", nullptr}}}}})}}));
    {
        StdoutCapture out;
        EXPECT_EQ(generate_session_title(store, "/work/app", "s1", nullptr, settings_with_key()), "Untitled session");
        const std::string printed = out.text();
        // Only the fixed prefix and the status code are checked, so the wording between them may
        // change freely.
        EXPECT_TRUE(common::starts_with(printed, "Warning: Could not generate title: ")) << printed;
        EXPECT_NE(printed.find("500"), std::string::npos) << printed;
    }
    EXPECT_EQ(generate_session_summary(store, "/work/app", "s1", nullptr, settings_with_key()),
              (SessionSummary{"Untitled session", ""}));
    {
        StdoutCapture out;
        EXPECT_EQ(generate_session_title(store, "/work/app", "s1", nullptr, settings_with_key()), "Untitled session");
        EXPECT_EQ(out.text(), "Warning: Could not generate title: The reply holds no text\n");
    }
    // A service's own words show their controls instead of obeying them.
    server.push(Reply::text(502, "over \x1b]0;t\x07 loaded", "text/plain"));
    {
        StdoutCapture out;
        EXPECT_EQ(generate_session_title(store, "/work/app", "s1", nullptr, settings_with_key()), "Untitled session");
        const std::string printed = out.text();
        // The escape byte 0x1b is printed as ^[ and the bell byte 0x07 as ^G, so the terminal
        // shows them as text instead of acting on them as a title change.
        EXPECT_NE(printed.find("over ^[]0;t^G loaded"), std::string::npos) << printed;
        EXPECT_EQ(printed.find('\x1b'), std::string::npos) << printed;
    }
    // A reply of punctuation alone is no failure: no warning.
    server.push(completion("..."));
    // The earlier captures sit in blocks of their own so that each has given standard output back
    // before the next takes it; this last one may live until the test ends.
    StdoutCapture out;
    EXPECT_EQ(generate_session_title(store, "/work/app", "s1", nullptr, settings_with_key()), "Untitled session");
    EXPECT_EQ(out.text(), "");
}

// A title needs the reply's text: every reply shape without text is the same
// failure, and every request is the body the naming always sent.
TEST_F(Titles, EveryReplyShapeWithoutTextFallsBackToUntitled) {
    add_sessions("/work/app", {stored("s1", "2025-01-01T10:00:00", "2025-01-01T10:05:00",
                                      std::vector<Json>{user("Fix the bug"), assistant("Done")})});
    const Json expected = {
        {"model", "swarm-test"},
        {"messages", Json::array({Json{{"role", "system"}, {"content", kTitlePrompt}},
                                  Json{{"role", "user"},
                                       {"content", "Conversation:\nuser: Fix the bug\nassistant: Done\n\n\nTitle:"}}})},
        {"max_tokens", 20},
        {"temperature", 0.7}};
    for (const fakes::WholeReplyCase& c : fakes::whole_reply_cases()) {
        SCOPED_TRACE(c.name);
        server.push(Reply::json(200, c.body));
        // The count before the call is also the index of the request the call is about to make,
        // since requests are numbered from 0.
        const std::size_t sent = server.request_count();
        // A new capture for each case keeps one case's warning out of the next one's text; text()
        // has restored the output by the time later expectations report.
        StdoutCapture out;
        EXPECT_EQ(generate_session_title(store, "/work/app", "s1", nullptr, settings_with_key()), "Untitled session");
        EXPECT_EQ(out.text(), "Warning: Could not generate title: The reply holds no text\n");
        ASSERT_EQ(server.request_count(), sent + 1);
        // Compares the raw text instead of parsed JSON, so the order of members and the spacing
        // count too.
        EXPECT_EQ(server.request(sent).body, common::dumps(expected));
    }
}

TEST_F(Titles, SelfHostedWithoutKeyUsesThePlaceholderKey) {
    add_sessions("/work/app",
                 {stored("s1", "2025-01-01T10:00:00", "2025-01-01T10:05:00", testing::conversation("Fix the bug"))});
    server.push(completion("Fix the bug"));
    EXPECT_EQ(generate_session_title(store, "/work/app", "s1", nullptr, settings_with_key(std::nullopt, true)),
              "Fix the bug");
    EXPECT_EQ(server.request(0).header("authorization"), "Bearer ual-mqtxnr");

    // A client handed in is used as it is, whatever the key.
    server.push(completion("TITLE: Given client"));
    // These settings have no key and are not self-hosted, so they could not produce a client on
    // their own. The call succeeds only because the client passed in takes precedence.
    const llm::ChatCompletionsClient client(server.base_url(), "sk-given");
    EXPECT_EQ(generate_session_summary(store, "/work/app", "s1", &client, settings_with_key(std::nullopt)).title,
              "Given client");
    EXPECT_EQ(server.request(1).header("authorization"), "Bearer sk-given");
}

TEST_F(Titles, DamagedLineIsLeftOutOfTheTranscriptWithoutAWarning) {
    add_sessions("/work/app",
                 {stored("s1", "2025-01-01T10:00:00", "2025-01-01T10:05:00", testing::conversation("Fix the bug"))});
    const auto file = builder.project_dir("/work/app") / "s1.jsonl";
    // The damaged line goes in front, inside the range a title reads, so it is really met and
    // skipped. The old contents are read as an argument, before the file is opened for writing.
    testing::write_bytes(file, "not json\n" + testing::read_bytes(file));
    server.push(completion("Bug fixing"));
    // Titles are made behind an open menu, where a warning would tear the screen.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(generate_session_title(store, "/work/app", "s1", nullptr, settings_with_key()), "Bug fixing");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(server.request_count(), 1u);
    // Dumps all messages as one string, so the search would find the damaged line in whichever
    // message it turned up.
    const std::string transcript = server.request(0).json()["messages"].dump();
    EXPECT_NE(transcript.find("Fix the bug"), std::string::npos);
    EXPECT_EQ(transcript.find("not json"), std::string::npos);
}

// ---- background titles ----

SessionRow picker_row(const std::string& path, const std::string& id, const Json& title, std::int64_t count) {
    // The row's title and count come from the caller, not from the store, so a test can show the
    // picker a list that differs from what is on disk.
    return SessionRow{std::filesystem::path(path).filename().string(), path,
                      SessionEntry::from_json({{"id", id},
                                               {"started", "2025-01-01T09:00:00"},
                                               {"last_message", "2025-01-01T10:00:00"},
                                               {"message_count", count},
                                               {"title", title}}),
                      "", ""};
}

// Pads the minute to two digits because timestamps are ordered as text: 5 becomes "10:05:00",
// which sorts before "10:44:00". The "Task" text with the id lets a test recognise which session a
// request was about.
StoredSession untitled(const std::string& id, int minute, const Json& title = "Untitled session") {
    return stored(id, "2025-01-01T09:00:00",
                  "2025-01-01T10:" + std::string(minute < 10 ? "0" : "") + std::to_string(minute) + ":00",
                  testing::conversation("Task " + id, 3), title);
}

TEST_F(Titles, BackgroundNamesTheFirstFiveUntitledRows) {
    std::vector<StoredSession> sessions;
    std::vector<SessionRow> rows;
    // Minutes run from 50 down to 44, so u0 is the newest and the rows are in the same
    // newest-first order as the stored sessions.
    for (int i = 0; i < 7; ++i) {
        const std::string id = "u" + std::to_string(i);
        sessions.push_back(untitled(id, 50 - i));
        rows.push_back(picker_row("/work/app", id, "Untitled session", 3));
    }
    sessions.push_back(untitled("short", 10, "Untitled"));
    // One record is too few to name, and add_project takes its message count from the records left
    // here.
    sessions.back().records.resize(1);
    sessions.push_back(untitled("titled", 9, "Real title"));
    add_sessions("/work/app", sessions);
    // Both inserts go to the front, giving the order short, titled, u0 to u6. The two rows that
    // are passed over come first, which shows that the limit of five counts the rows chosen and
    // not the rows looked at.
    rows.insert(rows.begin(), picker_row("/work/app", "titled", "Real title", 3));
    rows.insert(rows.begin(), picker_row("/work/app", "short", "Untitled", 1));
    const std::vector<SessionRow> rows_before = rows;

    for (int i = 0; i < 5; ++i)
        server.push(completion("TITLE: Named " + std::to_string(i) + "\nDESC: Did thing " + std::to_string(i) + "."));
    std::shared_future<void> done = generate_titles_background(store, rows, settings_with_key());
    ASSERT_TRUE(done.valid());
    // The wait is bounded so that a stuck background task fails the test instead of hanging it.
    // Metadata may be read only after this point, since the task writes it.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);

    EXPECT_EQ(server.request_count(), 5u);
    for (int i = 0; i < 5; ++i) {
        const std::string id = "u" + std::to_string(i);
        // Request i must mention session u<i>: rows are handled one after another in list order,
        // which is also what ties reply i to that session in the checks that follow.
        EXPECT_NE(server.request(static_cast<std::size_t>(i))
                      .json()["messages"][1]["content"]
                      .get<std::string>()
                      .find("Task " + id),
                  std::string::npos);
        const Json entry = entry_of("/work/app", id);
        EXPECT_EQ(entry["title"], "Named " + std::to_string(i));
        EXPECT_EQ(entry["description"], "Did thing " + std::to_string(i) + ".");
        // Members keep their order; the new one comes last.
        std::vector<std::string> keys;
        for (const auto& [key, value] : entry.items()) keys.push_back(key);
        EXPECT_EQ(keys,
                  (std::vector<std::string>{"id", "started", "last_message", "message_count", "title", "description"}));
    }
    // u5 and u6 lie beyond the limit and "short" has too few messages. An absent description shows
    // their entries were not rewritten.
    for (const char* id : {"u5", "u6", "short"}) EXPECT_FALSE(entry_of("/work/app", id).contains("description")) << id;
    EXPECT_EQ(entry_of("/work/app", "titled")["title"], "Real title");
    // The new names go to metadata.json alone; the caller's rows are left as they were.
    EXPECT_EQ(rows, rows_before);
}

TEST_F(Titles, BackgroundSkipsFailuresAndKeepsGoing) {
    add_sessions("/work/app", {untitled("a", 5), untitled("b", 4), untitled("c", 3), untitled("d", 2)});
    add_sessions("/work/lib", {untitled("gone", 1)});
    // Replacing the records also brings the stored message count down to 2, enough to be chosen,
    // though a summary finds no user or assistant text in them.
    auto tools_only = untitled("e", 1);
    tools_only.records = {testing::assistant_calls(Json::array({testing::tool_call("x")})),
                          testing::tool_result("x", "output")};
    add_sessions("/work/tools", {tools_only});
    // Null, an empty string and "New session" all count as untitled. The choice follows the row's
    // title, whatever the stored entry says.
    std::vector<SessionRow> rows = {picker_row("/work/app", "a", nullptr, 3), picker_row("/work/app", "b", "", 3),
                                    picker_row("/work/app", "c", "New session", 3),
                                    picker_row("/work/lib", "gone", nullptr, 3),
                                    picker_row("/work/tools", "e", nullptr, 2)};
    // The metadata of one listed project went away since the list was made.
    std::filesystem::remove(builder.project_dir("/work/lib") / "metadata.json");

    // One reply for each row that gets as far as a request, in row order: "a" is named, "b" fails,
    // "c" gets back the fallback name and "gone" gets a name that has nowhere to be stored.
    server.push(completion("TITLE: Named a"));
    server.push(service_error());
    server.push(completion("TITLE: Untitled session\nDESC: nothing"));
    server.push(completion("TITLE: Named gone"));
    std::shared_future<void> done = generate_titles_background(store, rows, settings_with_key());
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);

    // The tools-only session names itself "New session" without a request.
    EXPECT_EQ(server.request_count(), 4u);
    EXPECT_EQ(entry_of("/work/app", "a")["title"], "Named a");
    // A reply without a DESC line still stores an empty description, whereas a failed attempt adds
    // no key at all.
    EXPECT_EQ(entry_of("/work/app", "a")["description"], "");
    EXPECT_EQ(entry_of("/work/app", "b")["title"], "Untitled session");
    EXPECT_FALSE(entry_of("/work/app", "b").contains("description"));
    // A title equal to the fallback name counts as no result, so the description that came with it
    // is dropped too.
    EXPECT_FALSE(entry_of("/work/app", "c").contains("description"));
    // Storing a title must not bring back metadata that has disappeared.
    EXPECT_FALSE(std::filesystem::exists(builder.project_dir("/work/lib") / "metadata.json"));
    EXPECT_EQ(entry_of("/work/tools", "e")["title"], "New session");
    EXPECT_EQ(entry_of("/work/tools", "e")["description"], "");
}

TEST_F(Titles, BackgroundStartsNothingWithoutCandidatesOrKey) {
    add_sessions("/work/app", {untitled("a", 5), untitled("b", 4, "Real")});
    // "b" already has a name, and "a" is shown with a count of 1 although three records are
    // stored, so the row's count decides. With nothing to do, no task is started and the returned
    // future is invalid.
    const std::vector<SessionRow> no_candidates = {picker_row("/work/app", "b", "Real", 3),
                                                   picker_row("/work/app", "a", "Untitled", 1)};
    EXPECT_FALSE(generate_titles_background(store, no_candidates, settings_with_key()).valid());
    EXPECT_FALSE(generate_titles_background(store, {}, settings_with_key()).valid());

    const std::string before = testing::read_bytes(builder.project_dir("/work/app") / "metadata.json");
    // With a reply waiting, an unwanted request would succeed and change the metadata, so both
    // checks at the end would notice it.
    server.push(completion("TITLE: Should not be asked"));
    // A missing key, unlike a lack of candidates, still yields a valid future: the task finishes
    // without a request and writes nothing, not even the fallback name.
    auto done =
        generate_titles_background(store, {picker_row("/work/app", "a", nullptr, 3)}, settings_with_key(std::nullopt));
    ASSERT_TRUE(done.valid());
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(testing::read_bytes(builder.project_dir("/work/app") / "metadata.json"), before);
}

}  // namespace
}  // namespace vantu::sessions
