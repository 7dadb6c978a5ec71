/*
 * Checks how a light or dark mode is worked out and which styles it selects. Palettes are compared
 * by the escape sequences they produce, and the pure parsers for the theme variable, COLORFGBG and
 * the terminal's colour reply are driven by plain strings. The live query runs against a
 * pseudo-terminal whose master side is played by the test, usually from a second thread because
 * the query blocks while it waits. The last tests set environment variables for a scope and call
 * detection or reload, which act on state shared by the whole process.
 */
#include "ui/theme.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "common/fd_write.hpp"
#include "fakes/scoped_env.hpp"
#include "ui/terminal.hpp"

namespace vantu::ui {
namespace {

// The palette's members are styles; what they select is what the terminal gets.
TEST(ThemePalette, ModeDependentValues) {
    Palette light = make_palette("light");
    Palette dark = make_palette("dark");
    EXPECT_EQ(light.MUTED.sgr(), "\x1b[90m");
    EXPECT_EQ(light.COMPACT_DIM.sgr(), "\x1b[90m");
    EXPECT_EQ(dark.MUTED.sgr(), "\x1b[2m");
    EXPECT_EQ(dark.COMPACT_DIM.sgr(), "\x1b[2m");
    EXPECT_EQ(light.SUCCESS.sgr(), "\x1b[32m");
    EXPECT_EQ(dark.SUCCESS.sgr(), "\x1b[92m");
    EXPECT_EQ(light.TOOL_WEB, dark.TOOL_WEB);
    EXPECT_EQ(light.TOOL_TODO, dark.TOOL_TODO);
    EXPECT_EQ(light.TOOL_BROWSER.sgr(), "\x1b[34m");
    EXPECT_EQ(dark.TOOL_BROWSER.sgr(), "\x1b[38;5;33m");
    EXPECT_EQ(light.INPUT_TEXT, "#1a1a1a");
    EXPECT_EQ(dark.MD_CODE_BG.sgr(), "\x1b[38;5;252;48;5;236m");
    EXPECT_EQ(dark.SHIMMER_HIGHLIGHT, (Rgb{255, 255, 255}));
    EXPECT_EQ(light.SHIMMER_BASE, (Rgb{140, 140, 140}));
    for (const Palette* p : {&light, &dark}) {
        EXPECT_EQ(p->LOG_CRITICAL.sgr(), "\x1b[35m");
        EXPECT_EQ(p->BOLD.sgr(), "\x1b[1m");
        EXPECT_EQ(p->DIM.sgr(), "\x1b[2m");
    }
    // Anything but "light" is the dark palette.
    EXPECT_EQ(make_palette("other").SUCCESS, dark.SUCCESS);
}

// TOOL_COLORS is an ordered sequence of name and style pairs, so adding or removing a tool means
// updating the count here, and changing either end means updating the first or last name. A tool
// without an entry gives a null pointer, so callers must test the result before dereferencing it.
TEST(ThemePalette, ToolColoursFollowTheNamedEntries) {
    for (std::string mode : {"light", "dark"}) {
        Palette p = make_palette(mode);
        ASSERT_EQ(p.TOOL_COLORS.size(), 24u);
        EXPECT_EQ(p.TOOL_COLORS.front().first, "bash");
        EXPECT_EQ(p.TOOL_COLORS.back().first, "delegate_to_web_agent");
        EXPECT_EQ(*p.tool_color("multi_edit"), p.TOOL_EDIT);
        EXPECT_EQ(*p.tool_color("tavily_extract"), p.TOOL_WEB);
        EXPECT_EQ(*p.tool_color("delegate_to_web_agent"), p.INFO);
        EXPECT_EQ(*p.tool_color("create_pdf"), p.ACCENT);
        EXPECT_EQ(*p.tool_color("skill"), p.HIGHLIGHT);
        EXPECT_EQ(*p.tool_color("browser_type"), p.TOOL_INTERACT);
        EXPECT_EQ(p.tool_color("memory_read"), nullptr);
        EXPECT_EQ(p.tool_color("desktop_click"), nullptr);
        EXPECT_EQ(p.RICH_TOOL_STYLES.size(), 9u);
    }
}

// Only sequences with at least one parameter, made of digits and semicolons and ending in m, are
// removed. The bare reset, cursor movement, private modes and the colon form of colours all stay
// in the text.
TEST(ThemeStripAnsi, RemovesOnlyParameterisedSgr) {
    Palette dark = make_palette("dark");
    EXPECT_EQ(strip_ansi(common::encode_styled({dark.BOLD.with(dark.TOOL_INTERACT)("ok")})), "ok");
    EXPECT_EQ(strip_ansi("\x1b[mkeep"), "\x1b[mkeep");
    EXPECT_EQ(strip_ansi("\x1b[2Aup\x1b[?25l"), "\x1b[2Aup\x1b[?25l");
    EXPECT_EQ(strip_ansi("\x1b[38:5:1mx"), "\x1b[38:5:1mx");
    EXPECT_EQ(strip_ansi("a\x1b[1;31mb\x1b[0mc"), "abc");
}

// Letter case is ignored but spaces are not trimmed, so " light" counts as no answer rather than
// as light.
TEST(ThemeDetection, ThemeVariable) {
    EXPECT_EQ(mode_from_theme_variable("LIGHT"), "light");
    EXPECT_EQ(mode_from_theme_variable("Dark"), "dark");
    EXPECT_EQ(mode_from_theme_variable(" light"), std::nullopt);
    EXPECT_EQ(mode_from_theme_variable("dark "), std::nullopt);
    EXPECT_EQ(mode_from_theme_variable("auto"), std::nullopt);
    EXPECT_EQ(mode_from_theme_variable(""), std::nullopt);
}

// The last field is the background: 7 and below give dark, 8 and above give light. "0;default;15"
// therefore reads 15 and is light, while a lone "7" has no background field and gives nothing.
// Spaces, a sign and a digit separator are accepted, so "0; 9 " reads as 9 and "0;1_0" as 10.
TEST(ThemeDetection, ColorFgBg) {
    struct Case {
        const char* value;
        std::optional<std::string> mode;
    };
    const Case cases[] = {
        {"15;0", "dark"}, {"0;15", "light"},  {"0;default;15", "light"},    {"7", std::nullopt},
        {"0;7", "dark"},  {"0;8", "light"},   {"15;default", std::nullopt}, {"0; 9 ", "light"},
        {"0;-3", "dark"}, {"0;+12", "light"}, {"0;", std::nullopt},         {"0;1_0", "light"},
    };
    for (const Case& c : cases) EXPECT_EQ(mode_from_colorfgbg(c.value), c.mode) << c.value;
}

// The 8080 and 8181 rows pin the threshold: 8080 is still dark although it is slightly over half
// of ffff, and 8181 is light. A single digit is not scaled up to the full range, so f/f/f is dark
// while ff/ff/ff is light. Both terminators, BEL and ESC backslash, are accepted.
TEST(ThemeDetection, ReplyParsing) {
    struct Case {
        std::string reply;
        std::optional<std::string> mode;
    };
    const Case cases[] = {
        {"\x1b]11;rgb:ffff/ffff/ffff\x1b\\", "light"},
        {"\x1b]11;rgb:1e1e/1e1e/1e1e\x07", "dark"},
        {"\x1b]11;rgb:ff/ff/ff\x07", "light"},
        {"\x1b]11;rgb:8080/8080/8080\x1b\\", "dark"},
        {"\x1b]11;rgb:8181/8181/8181\x1b\\", "light"},
        {"\x1b]11;rgb:f/f/f\x07", "dark"},
        {"\x1b]11;rgba:ffff/ffff/ffff/ffff\x1b\\", std::nullopt},
        {"\x1b]11;rgb:ffff/ffff\x1b\\", std::nullopt},
        {"\x1b]11;rgb:zzzz/ffff/ffff\x1b\\", std::nullopt},
        {"\x1b]11;rgb:/ffff/ffff\x1b\\", std::nullopt},
        {"", std::nullopt},
        // A key typed during the reply is read with it and ignored by the parse.
        {"\x1b]11;rgb:ffff/ffff/ffff\x1b\\x", "light"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_background_reply(c.reply), c.mode) << testing::PrintToString(c.reply);
}

// A pseudo-terminal standing in for the user's terminal emulator.
class FakeTerminal {
public:
    FakeTerminal() {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    }
    ~FakeTerminal() {
        ::close(master_);
        ::close(slave_);
    }
    int slave() const { return slave_; }
    int master() const { return master_; }

    // Reads what the program wrote until `expected` arrived.
    std::string read_until(const std::string& expected) {
        // Text is gathered across reads, so a match split between two of them is still found. A
        // five-second silence, an error or end of input ends the loop, and the caller gets
        // whatever came so far instead of hanging.
        std::string seen;
        while (seen.find(expected) == std::string::npos) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            char buffer[256];
            ssize_t got = ::read(master_, buffer, sizeof buffer);
            if (got <= 0) break;
            seen.append(buffer, static_cast<std::size_t>(got));
        }
        return seen;
    }
    void type(const std::string& bytes) { common::write_fully(master_, bytes, common::WhenBusy::Retry); }

private:
    int master_ = -1;
    int slave_ = -1;
};

struct Answer {
    const char* name;
    std::string reply;
    std::optional<std::string> mode;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of a dump
// of the struct's bytes.
void PrintTo(const Answer& answer, std::ostream* os) { *os << answer.name; }

class ThemeQuery : public testing::TestWithParam<Answer> {};

// The terminal's settings are recorded before the query and compared after it, so the query must
// restore them whether the reply is good, malformed or absent.
TEST_P(ThemeQuery, AnswerDecidesTheMode) {
    FakeTerminal terminal;
    struct termios before {};
    ASSERT_EQ(::tcgetattr(terminal.slave(), &before), 0);
    std::string seen;
    // The emulator needs its own thread because query_background holds this one until it has an
    // answer or gives up. For the "silent" case nothing is typed, so the query has to end by
    // itself. `seen` may be read only after the join.
    std::thread emulator([&] {
        seen = terminal.read_until(std::string(kBackgroundQuery));
        if (!GetParam().reply.empty()) terminal.type(GetParam().reply);
    });
    std::optional<std::string> mode = query_background(terminal.slave(), terminal.slave());
    emulator.join();
    EXPECT_NE(seen.find(kBackgroundQuery), std::string::npos);
    EXPECT_EQ(mode, GetParam().mode);
    struct termios after {};
    ASSERT_EQ(::tcgetattr(terminal.slave(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
}

INSTANTIATE_TEST_SUITE_P(Answers, ThemeQuery,
                         testing::Values(Answer{"white", "\x1b]11;rgb:ffff/ffff/ffff\x1b\\", "light"},
                                         Answer{"dark", "\x1b]11;rgb:1e1e/1e1e/1e1e\x07", "dark"},
                                         Answer{"silent", "", std::nullopt},
                                         Answer{"two_channels", "\x1b]11;rgb:ffff/ffff\x1b\\", std::nullopt},
                                         Answer{"not_hex", "\x1b]11;rgb:gg/ff/ff\x07", std::nullopt}),
                         [](const testing::TestParamInfo<Answer>& info) { return std::string(info.param.name); });

// Joining the emulator before typing guarantees that the reply arrives after the query has
// returned.
TEST(ThemeQueryLate, ReplyAfterTheWindowStaysUnread) {
    FakeTerminal terminal;
    std::thread emulator([&] { terminal.read_until(std::string(kBackgroundQuery)); });
    EXPECT_EQ(query_background(terminal.slave(), terminal.slave()), std::nullopt);
    emulator.join();
    // The terminal answers only now; the bytes wait in the input queue for the next reader.
    const std::string late = "\x1b]11;rgb:ffff/ffff/ffff\x1b\\";
    terminal.type(late);
    // The reply has no newline, so in line mode a read would not deliver it. TCSANOW switches the
    // mode without discarding queued input, which TCSAFLUSH would do.
    RawMode raw(terminal.slave(), TerminalMode::Raw, TCSANOW);
    std::string queued;
    while (queued.size() < late.size()) {
        pollfd p{terminal.slave(), POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 5000), 0);
        char buffer[64];
        ssize_t got = ::read(terminal.slave(), buffer, sizeof buffer);
        ASSERT_GT(got, 0);
        queued.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(queued, late);
}

// Both descriptors must be terminals, so each call replaces one of them with a pipe end. The first
// call has the pipe as its output; once the writing end is closed, a read returning 0 means end of
// file and proves that no byte was written there.
TEST(ThemeQueryNotATerminal, WritesNothing) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    FakeTerminal terminal;
    EXPECT_EQ(query_background(terminal.slave(), pipe_fds[1]), std::nullopt);
    EXPECT_EQ(query_background(pipe_fds[0], terminal.slave()), std::nullopt);
    ::close(pipe_fds[1]);
    char byte;
    EXPECT_EQ(::read(pipe_fds[0], &byte, 1), 0);
    ::close(pipe_fds[0]);
}

// VANTU_THEME wins over COLORFGBG, but a value it does not recognise, such as " light", falls
// through to COLORFGBG. The scoped variables are destroyed in reverse order, so each override is
// undone before the one beneath it.
TEST(ThemeDetection, VariablesTakePrecedence) {
    fakes::ScopedEnv theme("VANTU_THEME", "LIGHT");
    fakes::ScopedEnv fgbg("COLORFGBG", "15;0");
    EXPECT_EQ(detect_background(), "light");
    fakes::ScopedEnv theme_off("VANTU_THEME", " light");
    EXPECT_EQ(detect_background(), "dark");
    fakes::ScopedEnv fgbg_light("COLORFGBG", "0;15");
    EXPECT_EQ(detect_background(), "light");
}

TEST(ThemeDetection, ReloadChangesTheModeButNotThePalette) {
    fakes::ScopedEnv theme("VANTU_THEME", "dark");
    // This is a copy, so the later comparisons would notice if reload rebuilt the palette.
    const Style success = palette().SUCCESS;
    const std::string first_mode = get_mode();
    {
        fakes::ScopedEnv light("VANTU_THEME", "light");
        reload();
        EXPECT_EQ(get_mode(), "light");
        EXPECT_TRUE(is_light());
        EXPECT_EQ(palette().SUCCESS, success);
    }
    // The inner scope has ended, so the variable is "dark" again, but the mode follows only once
    // reload runs.
    reload();
    EXPECT_EQ(get_mode(), "dark");
    EXPECT_EQ(palette().SUCCESS, success);
    (void)first_mode;
}

// Changing one returned map must not leak into the next call, so callers may edit their result
// freely.
TEST(ThemeRichDict, FreshMapPerCall) {
    auto first = get_rich_theme_dict();
    first["muted"] = "changed";
    auto second = get_rich_theme_dict();
    EXPECT_NE(second["muted"], "changed");
    EXPECT_EQ(second.size(), 4u);
}

}  // namespace
}  // namespace vantu::ui
