/*
 * Checks how the package logger "vantu" is set up and what its records look like on the console,
 * in a log file and on bare streams. setup_logging gives that logger its level and handlers, and
 * loggers from get_logger pass their records up to it. Tests log inside a captured stdout or
 * stderr, or read the file back, and compare the text. Loggers live as long as the process, so the
 * fixture resets the shared one after each test.
 */
#include "engine/logger.hpp"

#include <sstream>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "engine_test_support.hpp"

namespace vantu::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using testing::TempDir;

// Leaves the package logger as an unconfigured process has it.
class LoggerTest : public ::testing::Test {
protected:
    void TearDown() override {
        Logger& package = logger_named("vantu");
        package.clear_handlers();
        package.set_level(NOTSET);
        // A source set by a test may refer to that test's local variables, so it must not outlive
        // the test.
        set_log_colors_source(nullptr);
    }
    // Collects what is written to stdout while the body runs, including output of handlers
    // installed earlier. Text ending in a line feed gives an empty last element, so one record
    // makes two entries.
    std::vector<std::string> console_lines(const std::function<void()>& body) {
        ::testing::internal::CaptureStdout();
        body();
        return common::split_lines_lf(::testing::internal::GetCapturedStdout());
    }
};

TEST_F(LoggerTest, LevelNamesInAnyCase) {
    // "warn" and "fatal" are second names for WARNING and CRITICAL.
    const std::vector<std::pair<std::string, int>> cases = {
        {"debug", DEBUG}, {"INFO", INFO},      {"Warning", WARNING},   {"warn", WARNING},
        {"error", ERROR}, {"fatal", CRITICAL}, {"CRITICAL", CRITICAL}, {"notset", NOTSET}};
    for (const auto& [name, level] : cases) {
        EXPECT_EQ(setup_logging(name).level(), level) << name;
    }
}

TEST_F(LoggerTest, UnknownLevelChangesNothing) {
    TempDir dir;
    Logger& package = setup_logging("ERROR", dir.path() / "a.log");
    try {
        // This call names no log file, so had it gone ahead, one handler would be left instead of
        // two. The level name has to be checked before anything is replaced.
        setup_logging("loud");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unknown level: 'LOUD'");
    }
    EXPECT_EQ(package.level(), ERROR);
    EXPECT_EQ(package.handlers().size(), 2u);
}

TEST_F(LoggerTest, EachSetupReplacesTheHandlers) {
    TempDir dir;
    // Two handlers are the console and the file. The next call leaves one and not three, and an
    // empty path counts as no file.
    EXPECT_EQ(setup_logging("INFO", dir.path() / "a.log").handlers().size(), 2u);
    EXPECT_EQ(setup_logging("INFO").handlers().size(), 1u);
    EXPECT_EQ(setup_logging("INFO", std::filesystem::path("")).handlers().size(), 1u);
}

TEST_F(LoggerTest, ConsoleLevelNameIsColouredAndTheFileKeepsItPlain) {
    TempDir dir;
    const auto log_file = dir.path() / "vantu.log";
    setup_logging("DEBUG", log_file);
    auto lines = console_lines([] { get_logger("x").warning("disk almost full"); });
    ASSERT_EQ(lines.size(), 2u);  // the line and the empty rest after its line feed
    EXPECT_THAT(
        lines[0],
        MatchesRegex("[0-9][0-9]:[0-9][0-9]:[0-9][0-9] - vantu\\.x - \x1b\\[33mWARNING\x1b\\[0m - disk almost full"));
    // The file is read while its handler is still installed, so each record has to reach the file
    // without waiting for the handler to close.
    const auto file_lines = common::split_lines_lf(common::read_file(log_file, common::kStoreFileBytes).value());
    ASSERT_EQ(file_lines.size(), 2u);
    EXPECT_THAT(file_lines[0], MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} - "
                                            "vantu\\.x - WARNING - disk almost full"));
}

TEST_F(LoggerTest, EveryLevelHasItsColourAndOthersNone) {
    setup_logging("DEBUG");
    auto lines = console_lines([] {
        Logger& l = get_logger("levels");
        l.debug("d");
        l.info("i");
        l.warning("w");
        l.error("e");
        l.critical("c");
        // A level number without a name prints as "Level 25" and gets no colour.
        l.log(25, "between");
    });
    std::vector<std::string> names;
    for (const auto& line : lines) {
        if (line.empty()) continue;
        // 18 is the length of the searched text, so start points just behind it. In "12:00:00 -
        // vantu.levels - Level 25 - between" the name starts at 26 and the last separator is at
        // 34, which leaves the 8 characters of "Level 25".
        const auto start = line.find(" - vantu.levels - ") + 18;
        names.push_back(line.substr(start, line.rfind(" - ") - start));
    }
    EXPECT_THAT(names, ElementsAre("\x1b[36mDEBUG\x1b[0m", "\x1b[32mINFO\x1b[0m", "\x1b[33mWARNING\x1b[0m",
                                   "\x1b[31mERROR\x1b[0m", "\x1b[35mCRITICAL\x1b[0m", "Level 25"));
}

TEST_F(LoggerTest, ColoursComeFromTheThemeAtEachRecord) {
    setup_logging("INFO");
    LogColors theme;
    theme.info = common::Style::foreground("38;5;1");
    // The source reads the local theme when called. The change below takes effect without a new
    // setup or a new source, so colours cannot be fixed when the handler is made.
    set_log_colors_source([&theme] { return theme; });
    auto first = console_lines([] { get_logger("t").info("one"); });
    theme.info = common::Style::foreground("38;5;2");
    auto second = console_lines([] { get_logger("t").info("two"); });
    EXPECT_THAT(first[0], ::testing::HasSubstr(" - \x1b[38;5;1mINFO\x1b[0m - one"));
    EXPECT_THAT(second[0], ::testing::HasSubstr(" - \x1b[38;5;2mINFO\x1b[0m - two"));
}

// Only the level name is styled: a record's name and message are text, their
// colour codes shown like any other escape.
TEST_F(LoggerTest, ColourCodesInAMessageShow) {
    setup_logging("INFO");
    auto lines = console_lines([] {
        // The logger's name carries a code as well, since names are printed in the same line.
        // Escape, 0x1b, shows as ^[ and the rest of each code stays as plain text.
        get_logger("t\x1b[31m").warning("Project hooks in /p\x1b[38;2;1;2;3m\x1b[48;2;4;5;6m were not trusted");
    });
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines[0], ::testing::HasSubstr("vantu.t^[[31m - \x1b[33mWARNING\x1b[0m - Project hooks in "
                                               "/p^[[38;2;1;2;3m^[[48;2;4;5;6m were not trusted"));
}

TEST_F(LoggerTest, ComponentLoggersPassUpToThePackageHandler) {
    setup_logging("INFO");
    Logger& swarm = get_logger("swarm");
    EXPECT_EQ(swarm.name(), "vantu.swarm");
    // The same full name gives the same object, so a component logger can be looked up either way.
    EXPECT_EQ(&swarm, &logger_named("vantu.swarm"));
    auto lines = console_lines([&] {
        // The component logger was given no level of its own, so the INFO of the package decides.
        swarm.debug("hidden below INFO");
        swarm.info("workers started");
    });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::HasSubstr(" - vantu.swarm - \x1b[32mINFO\x1b[0m - workers started"));
}

// Records quote files and services: on the console their controls show, while
// the level keeps its colour.
TEST_F(LoggerTest, ConsoleShowsTheControlsOfARecordAndObeysNone) {
    setup_logging("INFO");
    // The literal is split after \x9b because a hex escape takes in every hex digit that follows,
    // and the 6 would become part of it. That byte is the one-byte form of escape plus "[", so it
    // has to show as ^[[.
    const std::string event =
        "EVT\x1b]52;c;SGk=\x1b\\ \x1b[31mred\x1b[0m \x9b"
        "6n";
    auto lines = console_lines([&] { get_logger("hooks").warning("the hooks of \"" + event + "\" are not a list"); });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::HasSubstr("\x1b[33mWARNING\x1b[0m - the hooks of \"EVT^[]52;c;SGk=^[\\ "
                                               "^[[31mred^[[0m ^[[6n\" are not a list"));
}

TEST_F(LoggerTest, StreamHandlersAndTheLastResortWriteOnlyVisibleControls) {
    std::ostringstream stream;
    auto handler = std::make_shared<StreamHandler>(stream);
    // No setup here: a handler added directly writes the message alone, without time, name or
    // level.
    Logger& package = logger_named("vantu");
    package.add_handler(handler);
    get_logger("plain").error(
        "path /tmp/p\x1b]0;PWN\x07\x9b"
        "1m");
    EXPECT_EQ(stream.str(), "path /tmp/p^[]0;PWN^G^[[1m\n");
    package.clear_handlers();

    ::testing::internal::CaptureStderr();
    // With the handlers gone, the warning falls through to stderr, and that path has to show
    // controls too: 0x07 becomes ^G.
    get_logger("plain").warning("Failed to load hooks from /tmp/p\x1b]0;PWN\x07: bad");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to load hooks from /tmp/p^[]0;PWN^G: bad\n");
}

TEST_F(LoggerTest, UnopenableLogFileFailsAndLeavesTheConsoleHandler) {
    TempDir dir;
    // The folder "missing" does not exist and setup does not create it. Unlike an unknown level,
    // this failure comes after the handlers were replaced, so the console handler is already in
    // place.
    EXPECT_THROW(setup_logging("INFO", dir.path() / "missing" / "x.log"), std::runtime_error);
    EXPECT_EQ(logger_named("vantu").handlers().size(), 1u);
}

TEST_F(LoggerTest, WithoutHandlersOnlyWarningsReachTheErrorOutputBare) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // Without handlers, records below a warning are dropped, and a warning goes out as its message
    // alone.
    get_logger("quiet").info("not shown");
    get_logger("quiet").warning("careful");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "careful\n");
}

TEST_F(LoggerTest, PackageLoggerIsConfiguredOnceOnFirstUse) {
    // No setup_logging call comes first: asking for the package logger has to give it the INFO
    // level and a single handler.
    Logger& configured = logger();
    EXPECT_EQ(&configured, &logger_named("vantu"));
    EXPECT_EQ(configured.level(), INFO);
    EXPECT_EQ(configured.handlers().size(), 1u);
}

}  // namespace
}  // namespace vantu::engine
