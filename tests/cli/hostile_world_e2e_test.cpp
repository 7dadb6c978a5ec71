// A hostile world, end to end: a project folder, a hooks file, a stored session,
// a reply, tool arguments and a tool's output, each holding terminal sequences,
// shown by the vantu binary in a pseudo-terminal and through a pipe. Every
// escape sequence in the raw output must be one vantu itself writes; the model
// and the session file get the original bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "cli_test_support.hpp"
#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/terminal_output.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "engine/logger.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"
#include "ui/terminal.hpp"
#include "ui/terminal_controls.hpp"
#include "ui/theme.hpp"

namespace vantu::cli {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelServer;
using fakes::PtyHarness;
using fakes::PtyOptions;
using namespace std::chrono_literals;

// Upper bound for each single wait on the pseudo-terminal, not for the whole test.
constexpr auto kLimit = 30s;

// ESC, BEL and a raw 0x9B (an 8-bit CSI) in the folder's name.
const std::string kFolder =
    "p\x1b]0;PWN\x07\x9b"
    "1m";
// Carries both an ESC introducer and a closing BEL, so the checker can find it twice: as a bell
// code point and as a sequence.
const std::string kClipboard = "\x1b]52;c;SGk=\x07";
// Used as an event name in the hooks file. The approval question is expected to show it with \x1b
// and \x07 spelled out, while the load error shows the caret form ^[ and ^G.
const std::string kEvent = "EVT" + kClipboard;
// Colours vantu never uses, carried by every outside text below: they must only show.
const std::string kTrueColour = "\x1b[38;2;1;2;3m";
const std::string kTrueBackground = "\x1b[48;2;4;5;6m";
// The caret form of kTrueColour followed by kTrueBackground: ESC becomes ^[ and the rest stays as
// it was. Change the three strings together, or the screen searches stop matching.
const std::string kShownColours = "^[[38;2;1;2;3m^[[48;2;4;5;6m";
const std::string kModel = "model" + kTrueColour + kTrueBackground + "X";
// The control characters are written as numeric character references, so the reply itself is plain
// ASCII and turns dangerous only once the Markdown is decoded for display. &#27; and &#x1b; give
// ESC, &#7; gives BEL and &#155; gives 0x9B, the 8-bit CSI, which is expected on screen as ^[[.
// Prose, a heading and a table cell each carry some, since each has to come out neutralised.
const std::string kReply =
    "# Head&#27;[8mLINE\n\n"
    "Prose A&#27;[8mHIDDEN&#27;[0mB &#x1b;]52;c;SGk=&#7; &#155;6n\n\n"
    "| col | other |\n|---|---|\n| c&#27;[8mELL | &#155;6n |\n";
// The line break, indent and bullet would draw what looks like a second tool call if printed raw.
// The screen must show a return arrow in place of the newline, keeping everything on one line.
const std::string kReadPath = "notes.txt\n    \xe2\x97\x8f bash  ls -la";
// The doubled backslash leaves \033 for the shell's printf to expand, so the command text holds no
// ESC and only its output does.
const std::string kCommand = "printf 'out \\033[8m concealed\\n'";

// The sequences vantu writes besides its styling, from the code's constants.
std::set<std::string> own_controls() {
    // Compared as whole strings in foreign_sequences, so a control with even one different
    // parameter is not covered by this set.
    std::set<std::string> own = {std::string(ui::kHideCursor),     std::string(ui::kShowCursor),
                                 std::string(ui::kEraseDown),      std::string(ui::kEraseLine),
                                 std::string(ui::kEraseToLineEnd), std::string(ui::kPasteModeOn),
                                 std::string(ui::kPasteModeOff),   std::string(ui::kBackgroundQuery)};
    return own;
}

// Length of an SGR sequence at the start of `text` made only of the attributes
// and colours vantu's styles use (bold, dim, italic, underline, reverse, strike,
// the sixteen colours, the 256-colour and true-colour forms); 0 for any other.
std::size_t styling_form_length(std::string_view text) {
    // Returning 0 means "not styling": the caller compares the result with the sequence's length,
    // which is at least 1, so 0 never matches.
    if (text.size() < 3 || text[0] != '\x1b' || text[1] != '[') return 0;
    std::size_t end = 2;
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) ++end;
    if (end >= text.size() || text[end] != 'm') return 0;
    std::vector<int> values;
    // Cuts out the parameters between "[" and "m". The scan above let through only digits and
    // semicolons, and fields over three characters become -1, so std::stoi can neither throw nor
    // overflow.
    for (const std::string& field : common::split(text.substr(2, end - 2), ";"))
        values.push_back(field.empty() || field.size() > 3 ? -1 : std::stoi(field));
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int v = values[i];
        if (v < 0) return 0;
        // Conceal (8) is left out on purpose of the accepted values, as are 5 and 6: "\x1b[8m"
        // reaches the final return 0 and is reported as foreign.
        if (v <= 4 || v == 7 || v == 9 || (v >= 30 && v <= 37) || (v >= 40 && v <= 47) || (v >= 90 && v <= 97) ||
            (v >= 100 && v <= 107))
            continue;
        // Steps over the mode and the palette index so that they are not judged as attributes. In
        // 38;5;208 the loop resumes after 208, which on its own would be refused.
        if ((v == 38 || v == 48) && i + 2 < values.size() && values[i + 1] == 5) {
            i += 2;
            continue;
        }
        // Same for the three colour components: with 38;2;1;2;3, i goes from 0 to 4 and the loop
        // ends. The outside texts' colours therefore pass as styling here, and only the tag search
        // in foreign_sequences catches them.
        if ((v == 38 || v == 48) && i + 4 < values.size() && values[i + 1] == 2) {
            i += 4;
            continue;
        }
        return 0;
    }
    // Counts the closing "m": for "\x1b[1m" end is 3 and the result is 4, the full length.
    return end + 1;
}

// The escape sequences in `raw` that are not vantu's own: a palette sequence,
// styling of the same vocabulary (the layer's own_styling_length), a control
// from the constants or a cursor movement by a count. 8-bit introducers and
// bells count as foreign wherever they stand.
std::vector<std::string> foreign_sequences(std::string_view raw) {
    static const std::set<std::string> controls = own_controls();
    std::vector<std::string> foreign;
    // Undecodable bytes come back as U+DC00 + the byte.
    for (const char32_t cp : common::to_u32_keeping_bytes(raw)) {
        // Covers BEL, the 8-bit controls encoded as UTF-8, and the same values as stray bytes: a
        // raw 0x9B arrives as U+DC9B. A BEL that ends an otherwise permitted sequence is reported
        // too.
        if (cp == 0x07 || (cp >= 0x80 && cp < 0xa0) || (cp >= 0xdc80 && cp < 0xdca0))
            foreign.push_back("code point " + std::to_string(static_cast<unsigned>(cp)));
    }
    for (std::size_t at = 0; at < raw.size(); ++at) {
        if (raw[at] != '\x1b') continue;
        // The default is a two-byte sequence, ESC and one more character; the CSI and OSC branches
        // below move the end further.
        std::size_t end = at + 2;
        if (at + 1 < raw.size() && raw[at + 1] == '[') {
            while (end < raw.size() && !(raw[end] >= 0x40 && raw[end] <= 0x7e)) ++end;
            ++end;
        } else if (at + 1 < raw.size() && raw[at + 1] == ']') {
            while (end < raw.size() && raw[end] != '\x07' && !(raw[end] == '\x1b' && end + 1 < raw.size())) ++end;
            // An OSC ends with BEL (one byte) or ESC and a backslash (two). For "\x1b]0;X\x07" end
            // stops at 5 and becomes 6. The index is clamped because an unterminated OSC leaves
            // end at raw.size().
            end += raw[std::min(end, raw.size() - 1)] == '\x07' ? 1 : 2;
        }
        // Output cut off inside a sequence pushes end past the buffer. A lone ESC as the last byte
        // becomes a one-byte sequence, which is reported.
        end = std::min(end, raw.size());
        const std::string sequence(raw.substr(at, end - at));
        const bool own_style = styling_form_length(sequence) == sequence.size();
        bool cursor_move = sequence.size() >= 3 && sequence[1] == '[' &&
                           ui::kCursorMoves.find(sequence.back()) != std::string_view::npos;
        // Everything between "[" and the final letter must be a digit, so a movement with a
        // semicolon or a private marker is not accepted here.
        for (std::size_t i = 2; cursor_move && i + 1 < sequence.size(); ++i)
            cursor_move = sequence[i] >= '0' && sequence[i] <= '9';
        if (!own_style && !cursor_move && !controls.contains(sequence)) foreign.push_back(sequence);
        // Colours only the outside text carries: vantu never writes them.
        for (std::string_view tag : {"PWN", "SGk", "52;", "6n", "[8m", "]0;", "38;2;1;2;3", "48;2;4;5;6"})
            if (sequence.find(tag) != std::string::npos) foreign.push_back(sequence);
        // The loop's own increment then lands on the first byte after the sequence.
        at = end - 1;
    }
    return foreign;
}

// Returns the first .jsonl file met, in unspecified order, so it suits a home with a single
// session. A missing projects folder throws; a folder without such a file gives an empty path.
fs::path session_file(const fs::path& home) {
    for (const auto& entry : fs::recursive_directory_iterator(home / ".vantu" / "projects"))
        if (entry.path().extension() == ".jsonl") return entry.path();
    return {};
}

// A line that is not valid JSON throws and so fails the test; empty lines are skipped.
std::vector<Json> json_lines(const fs::path& file) {
    std::vector<Json> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(Json::parse(line));
    return lines;
}

// Replaces the project's whole hooks file. The folder name holds the control bytes too, so
// messages that quote this path are tested as well.
void write_hooks(const fs::path& project, const Json& hooks) {
    common::write_file_atomic(project / ".vantu" / "hooks.json", common::dumps_file(Json{{"hooks", hooks}}));
}

TEST(HostileWorld, NothingFromOutsideDrivesTheTerminalAndEverythingIsKeptWhole) {
    fakes::TempHome home;
    FakeModelServer server;
    const fs::path project = home.path() / (kFolder + kTrueColour + kTrueBackground);
    fs::create_directories(project / ".vantu");
    const Json run_true = Json::array({Json{{"type", "command"}, {"command", "true"}}});
    write_hooks(
        project,
        Json{{kEvent, Json::array({Json{{"hooks", Json::array({Json{{"command", "echo evt"}}})}}})},
             {"EV2" + kTrueColour + kTrueBackground,
              Json::array({Json{{"hooks", Json::array({Json{{"command", "echo ev2"}}})}}})},
             {"PreToolUse",
              Json::array({Json{{"matcher", Json{{"tool_name_pattern", "(\x1b[6n" + kTrueColour + kTrueBackground}}},
                                {"hooks", run_true}},
                           Json{{"hooks", Json::array({Json{{"type", "x" + kClipboard + kTrueColour + kTrueBackground},
                                                            {"command", "true"}}})}}})}});

    // ---- in a pseudo-terminal ----
    server.push(fakes::openai::Stream()
                    .role()
                    .text(fakes::split_text(kReply, 7))
                    .tool_call(0, "call_read", "read", {common::dumps(Json{{"file_path", kReadPath}})})
                    .tool_call(1, "call_bash", "bash", {common::dumps(Json{{"command", kCommand}})})
                    .finish("tool_calls")
                    .reply());
    // Spare identical replies, so that requests after the tool calls get an answer however they
    // are ordered.
    for (int i = 0; i < 3; ++i) server.push_sse(fakes::openai::text_reply("All done."));
    {
        PtyOptions options;
        options.argv = {fakes::vantu_binary(), "--look around"};
        options.home = home.path().string();
        options.cwd = project.string();
        options.env = {{"VANTU_LLM_URL", server.origin()}, {"VANTU_MODEL", kModel}};
        options.rows = 60;
        options.cols = 120;
        PtyHarness vantu(options);
        // The project's hooks need approval first; typing before the question shows could send the
        // answer elsewhere.
        ASSERT_TRUE(vantu.wait_for_text("[y/N]", kLimit)) << vantu.screen_text();
        vantu.type("y\r");
        ASSERT_TRUE(vantu.wait_for_text("All done.", kLimit)) << vantu.screen_text();
        // Waits for the prompt to return, so that "exit" is read as input to it.
        ASSERT_TRUE(vantu.wait_for_text("You \xe2\x80\xba", kLimit)) << vantu.screen_text();
        vantu.type("exit\r");
        EXPECT_EQ(vantu.wait_exit(kLimit), 0) << vantu.screen_text();

        const std::string screen = vantu.screen_text();
        for (const std::string& shown :
             {std::string("p^[]0;PWN^G^[[1m"), std::string("[EVT\\x1b]52;c;SGk=\\x07] echo evt"),
              "p^[]0;PWN^G^[[1m" + kShownColours, "Invalid tool_name_pattern '(^[[6n" + kShownColours + "'",
              "Unknown hook type: x^[]52;c;SGk=^G" + kShownColours, "model" + kShownColours + "X", std::string("EV2"),
              std::string("notes.txt\xe2\x86\xb5    \xe2\x97\x8f bash  ls -la"), std::string("Head^[[8mLINE"),
              std::string("A^[[8mHIDDEN^[[0mB ^[]52;c;SGk=^G ^[[6n"), std::string("c^[[8mELL")})
            EXPECT_NE(screen.find(shown), std::string::npos) << shown << "\n" << screen;
        // Checks the raw bytes because a sequence the terminal obeyed leaves no text on the
        // screen. Comparing with an empty list makes a failure print the offenders.
        EXPECT_EQ(foreign_sequences(vantu.raw_output()), std::vector<std::string>{});
    }

    // What the model got and what the session keeps are the bytes as they came.
    std::optional<Json> answered;
    // Searches by content instead of by request number, and keeps the last conversation that
    // contains the tool calls.
    for (const auto& request : server.requests()) {
        const Json messages = request.json()["messages"];
        for (const Json& message : messages)
            if (message.value("role", "") == "assistant" && message.contains("tool_calls")) answered = messages;
    }
    ASSERT_TRUE(answered);
    std::string sent_text;
    bool sent_output = false;
    for (const Json& message : *answered) {
        if (message.value("role", "") == "assistant" && message.contains("tool_calls")) {
            sent_text = message["content"];
            // The arguments are JSON text inside JSON, hence the second parse before the path can
            // be compared.
            EXPECT_EQ(Json::parse(message["tool_calls"][0]["function"]["arguments"].get<std::string>())["file_path"],
                      kReadPath);
        }
        // The tool's record is JSON text, where ESC is written \u001b.
        if (message.value("role", "") == "tool" &&
            message["content"].get<std::string>().find("\"stdout\": \"out \\u001b[8m concealed") != std::string::npos)
            sent_output = true;
    }
    // The character references must still be undecoded here: decoding belongs to display only.
    EXPECT_EQ(sent_text, kReply);
    EXPECT_TRUE(sent_output) << answered->dump();
    const fs::path stored = session_file(home.path());
    ASSERT_FALSE(stored.empty());
    bool stored_reply = false;
    for (const Json& line : json_lines(stored))
        if (line.value("role", "") == "assistant" && line.contains("tool_calls")) {
            stored_reply = line["content"] == kReply;
            EXPECT_EQ(Json::parse(line["tool_calls"][0]["function"]["arguments"].get<std::string>())["file_path"],
                      kReadPath);
        }
    EXPECT_TRUE(stored_reply);

    // ---- through a pipe: the stored session's title and count, a hooks file that fails to load ----
    const fs::path metadata_file = stored.parent_path() / "metadata.json";
    Json metadata = common::parse_json(common::read_file(metadata_file, common::kStoreFileBytes).value());
    ASSERT_FALSE(metadata["sessions"].empty());
    metadata["sessions"][0]["title"] = "T\x1b]0;X\x07";
    // A string where a count belongs, with a sequence inside. No expected text below mentions it;
    // the foreign_sequences checks cover it.
    metadata["sessions"][0]["message_count"] = "7\x1b]0;X\x07";
    common::write_file_atomic(metadata_file, common::dumps_file(metadata));
    // A string instead of a list makes loading fail, so the error message has to quote both the
    // path and the event name.
    write_hooks(project, Json{{kEvent, "not a list"}});
    FakeModelServer second;
    second.push_sse(fakes::openai::text_reply(kReply));
    for (int i = 0; i < 2; ++i) second.push_sse(fakes::openai::text_reply(kReply));

    common::ProcessOptions options;
    options.argv = {fakes::vantu_binary(), "--continue", "--again"};
    options.cwd = project.string();
    options.env_set = {{"HOME", home.path().string()},
                       {"VANTU_LLM_URL", second.origin()},
                       {"TERM", "xterm-256color"},
                       {"VANTU_MODEL", kModel}};
    // Keeps the tester's own settings from changing the run.
    options.env_unset = {"USE_DIRECT_API", "COLORFGBG", "VANTU_THEME"};
    options.timeout_seconds = 60;
    const common::ProcessResult result = common::run_process(options);
    const std::string shown = result.out + result.err;
    for (const std::string& visible :
         {std::string("Resuming session: T^[]0;X^G"), std::string("Failed to load hooks from "),
          "p^[]0;PWN^G^[[1m" + kShownColours + "/.vantu/hooks.json", std::string("the hooks of \"EVT^[]52;c;SGk=^G\""),
          std::string("A^[[8mHIDDEN^[[0mB ^[]52;c;SGk=^G ^[[6n"), "model" + kShownColours + "X"})
        EXPECT_NE(shown.find(visible), std::string::npos) << visible << "\n" << shown;
    // Each stream is checked by itself; the joined text serves only the searches for visible
    // words.
    EXPECT_EQ(foreign_sequences(result.out), std::vector<std::string>{});
    EXPECT_EQ(foreign_sequences(result.err), std::vector<std::string>{});

    // ---- web mode: the web server's and the tunnel program's output ----
    const fs::path bin = home.path() / "bin";
    fs::create_directories(bin);
    const fs::path tunnel_record = home.path() / ".vantu" / "web" / "logs" / "tunnel.txt";
    // Prints coloured output, then waits for the tunnel record, at most 600 × 0.05 s = 30 s, and
    // exits with 0, which lets vantu finish without any typing.
    common::write_file_atomic(bin / "vantu-web",
                              "#!/bin/sh\nprintf 'served \\033[38;2;1;2;3m\\033[48;2;4;5;6mweb\\n'\n"
                              "i=0; while [ ! -f '" +
                                  tunnel_record.string() +
                                  "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\nexit 0\n",
                              0755);
    common::write_file_atomic(bin / "cloudflared",
                              "#!/bin/sh\nprintf 'INF https://a\\033[38;2;1;2;3mb.trycloudflare.com\\n'\n"
                              "printf 'INF \\033[48;2;4;5;6m https://fox-1.trycloudflare.com\\033[38;2;1;2;3m |\\n'\n"
                              "exec sleep 600\n",
                              0755);
    // ---- web mode in a pseudo-terminal ----
    {
        PtyOptions options;
        options.argv = {fakes::vantu_binary(), "--host", std::to_string(fakes::free_loopback_port()), "--tunnel"};
        options.home = home.path().string();
        options.cwd = project.string();
        options.env = {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"VANTU_LLM_URL", second.origin()}};
        options.rows = 60;
        options.cols = 200;
        PtyHarness vantu(options);
        EXPECT_EQ(vantu.wait_exit(kLimit), 0) << vantu.screen_text();
        const std::string screen = vantu.screen_text();
        EXPECT_NE(screen.find("served " + kShownColours + "web"), std::string::npos) << screen;
        // The token directly after the host shows that the trailing colour sequence did not become
        // part of the address.
        EXPECT_NE(screen.find("https://fox-1.trycloudflare.com/?token="), std::string::npos) << screen;
        EXPECT_EQ(foreign_sequences(vantu.raw_output()), std::vector<std::string>{});
    }
    fs::remove(tunnel_record);

    // ---- web mode through a pipe ----
    common::ProcessOptions web;
    web.argv = {fakes::vantu_binary(), "--host", std::to_string(fakes::free_loopback_port()), "--tunnel"};
    web.cwd = project.string();
    web.env_set = {{"HOME", home.path().string()},
                   {"PATH", bin.string() + ":/usr/bin:/bin"},
                   {"VANTU_LLM_URL", second.origin()},
                   {"TERM", "xterm-256color"}};
    web.env_unset = {"USE_DIRECT_API", "COLORFGBG", "VANTU_THEME"};
    web.timeout_seconds = 60;
    const common::ProcessResult served = common::run_process(web);
    const std::string web_shown = served.out + served.err;
    EXPECT_NE(web_shown.find("served " + kShownColours + "web"), std::string::npos) << web_shown;
    EXPECT_NE(web_shown.find("https://fox-1.trycloudflare.com/?token="), std::string::npos) << web_shown;
    EXPECT_EQ(foreign_sequences(served.out), std::vector<std::string>{});
    EXPECT_EQ(foreign_sequences(served.err), std::vector<std::string>{});
    const std::string recorded = common::read_file(tunnel_record, common::kStoreFileBytes).value_or("");
    // rfind from position 0 is a "starts with" test. The newline right after the host means
    // neither the token nor the colour sequence got into the record; a missing file reads as empty
    // and fails here.
    EXPECT_EQ(recorded.rfind("URL: https://fox-1.trycloudflare.com\n", 0), 0u) << recorded;
    EXPECT_EQ(recorded.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace vantu::cli
