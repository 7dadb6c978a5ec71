/*
 * Runs argument lists through parse_args and compares the outcome with tables of expected results.
 * For accepted input, describe() flattens the parsed options and the unknown arguments into one
 * line of text, so a case is just a list and a string. Rejected input must throw UsageError with
 * the exact message. A last test covers which options ask for web mode.
 */
#include <gtest/gtest.h>

#include "cli/options.hpp"

namespace vantu::cli {
namespace {

// Only what is set gets written, in the fixed order below and not in the order of the arguments:
// {"--new", "ls", "a", "--tui", "b"} gives "new tui command=ls arg=a arg=b". A new option has to
// be added here, or no case can notice it.
std::string describe(const ParsedArgs& parsed) {
    const Options& o = parsed.options;
    std::string text;
    const auto flag = [&](bool on, const char* name) {
        if (on) text += std::string(name) + " ";
    };
    flag(o.help, "help");
    flag(o.version, "version");
    flag(o.continue_session, "continue");
    flag(o.new_, "new");
    flag(o.projects, "projects");
    // Optional values are tested for presence, not content, so an empty project still shows as
    // "project=" and port 0 as "host=0".
    if (o.project) text += "project=" + *o.project + " ";
    if (o.host) text += "host=" + std::to_string(*o.host) + " ";
    flag(o.tunnel, "tunnel");
    flag(o.tui, "tui");
    flag(o.telemetry_info, "telemetry-info");
    flag(o.telemetry_on, "telemetry-on");
    flag(o.telemetry_off, "telemetry-off");
    flag(o.login, "login");
    flag(o.logout, "logout");
    flag(o.whoami, "whoami");
    if (o.command) text += "command=" + *o.command + " ";
    for (const std::string& arg : o.args) text += "arg=" + arg + " ";
    // Brackets mark where each unknown argument begins and ends, since it may hold blanks itself.
    for (const std::string& arg : parsed.unknown) text += "unknown=[" + arg + "] ";
    // Each part ends in a blank, so the last one is dropped; with nothing set there is none, and
    // pop_back on an empty string is undefined.
    if (!text.empty()) text.pop_back();
    return text;
}

struct ParseCase {
    std::vector<std::string> arguments;
    std::string expected;
};

// GoogleTest finds this overload through the namespace of ParseCase and prints the arguments when
// a case fails.
void PrintTo(const ParseCase& c, std::ostream* out) {
    for (const std::string& argument : c.arguments) *out << "[" << argument << "] ";
}

class ParseArgs : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseArgs, BuildsTheOptionsRecord) {
    EXPECT_EQ(describe(parse_args(GetParam().arguments)), GetParam().expected);
}

// A blank in the name keeps an argument from matching an option, so "--new feature please" stays
// whole as unknown, while "--project=my app" has its blank in the value and is accepted. Short
// options are not bundled: "-hv" is unknown, not help and version. "--host" keeps 8000 when an
// option follows, as in "--host --tunnel".
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseArgs,
    testing::Values(
        ParseCase{{}, ""}, ParseCase{{"-h", "-v"}, "help version"}, ParseCase{{"--help", "--tui"}, "help tui"},
        // Unique prefixes of long options.
        ParseCase{{"--cont"}, "continue"}, ParseCase{{"--ne"}, "new"}, ParseCase{{"--n"}, "new"},
        ParseCase{{"--tun"}, "tunnel"}, ParseCase{{"--telemetry-of"}, "telemetry-off"}, ParseCase{{"--who"}, "whoami"},
        // An exact name wins over the longer option it is a prefix of.
        ParseCase{{"--project", "web"}, "project=web"}, ParseCase{{"--projects"}, "projects"},
        ParseCase{{"--project=my app"}, "project=my app"}, ParseCase{{"--project", ""}, "project="},
        // --host with and without a port.
        ParseCase{{"--host"}, "host=8000"}, ParseCase{{"--host", "9000"}, "host=9000"},
        ParseCase{{"--host=9100"}, "host=9100"}, ParseCase{{"--ho", "0"}, "host=0"},
        ParseCase{{"--host", "--tunnel"}, "host=8000 tunnel"}, ParseCase{{"ls", "--host"}, "host=8000 command=ls"},
        // Command word and its arguments, in any order with options.
        ParseCase{{"ls", "web"}, "command=ls arg=web"},
        ParseCase{{"--new", "ls", "a", "--tui", "b"}, "new tui command=ls arg=a arg=b"},
        ParseCase{{"budget", "--list"}, "command=budget unknown=[--list]"},
        // A task after two dashes is kept whole, blanks included.
        ParseCase{{"--Your task description"}, "unknown=[--Your task description]"},
        ParseCase{{"--fix", "--new"}, "new unknown=[--fix]"},
        ParseCase{{"--new feature please"}, "unknown=[--new feature please]"},
        ParseCase{{"--a=b c"}, "unknown=[--a=b c]"}, ParseCase{{"-x", "-hv"}, "unknown=[-x] unknown=[-hv]"},
        ParseCase{{"--continue", "--\"list the files\""}, "continue unknown=[--\"list the files\"]"},
        // A lone dash is a word; a double dash ends the options.
        ParseCase{{"-"}, "command=-"}, ParseCase{{"--", "--new", "x"}, "command=--new arg=x"}));

struct UsageCase {
    std::vector<std::string> arguments;
    std::string message;
};

void PrintTo(const UsageCase& c, std::ostream* out) {
    for (const std::string& argument : c.arguments) *out << "[" << argument << "] ";
}

class ParseArgsUsageError : public testing::TestWithParam<UsageCase> {};

// FAIL() returns from the test when nothing was thrown. An exception of another type is not caught
// here, and GoogleTest reports it as a failure.
TEST_P(ParseArgsUsageError, NamesTheProblem) {
    try {
        parse_args(GetParam().arguments);
        FAIL() << "no usage error";
    } catch (const UsageError& error) {
        EXPECT_EQ(error.what(), GetParam().message);
    }
}

// An ambiguous prefix is reported with its candidates in a fixed order. The name is settled before
// the value is looked at, so "--telemetry=1" is ambiguous and not a bad value. A plain word after
// "--host" is taken as its port, so "--host ls" fails, whereas "ls --host" runs the command with
// port 8000. The whole value has to be a number, which rules out "9x", and 65535 is the highest
// port.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseArgsUsageError,
    testing::Values(UsageCase{{"--proj"}, "ambiguous option: --proj could match --projects, --project"},
                    UsageCase{{"--t"},
                              "ambiguous option: --t could match --tunnel, --tui, --telemetry-info, "
                              "--telemetry-on, --telemetry-off"},
                    UsageCase{{"--log"}, "ambiguous option: --log could match --login, --logout"},
                    UsageCase{{"--telemetry=1"},
                              "ambiguous option: --telemetry could match --telemetry-info, "
                              "--telemetry-on, --telemetry-off"},
                    UsageCase{{"--host", "abc"}, "argument --host: invalid int value: 'abc'"},
                    UsageCase{{"--host", "ls"}, "argument --host: invalid int value: 'ls'"},
                    UsageCase{{"--host", "65536"}, "argument --host: port out of range 0-65535: '65536'"},
                    UsageCase{{"--host=-1"}, "argument --host: port out of range 0-65535: '-1'"},
                    UsageCase{{"--host=9x"}, "argument --host: invalid int value: '9x'"},
                    UsageCase{{"--project"}, "argument --project: expected one argument"},
                    UsageCase{{"--project", "--new"}, "argument --project: expected one argument"},
                    UsageCase{{"--new=yes"}, "argument --new: ignored explicit argument 'yes'"}));

// Port 0 alone does not start web mode, yet it does not block the tunnel either. A bare "--host"
// counts because it stands for port 8000.
TEST(Options, WebModeNeedsAPortOtherThanZeroOrTheTunnel) {
    EXPECT_FALSE(parse_args({}).options.wants_web_mode());
    EXPECT_FALSE(parse_args({"--host", "0"}).options.wants_web_mode());
    EXPECT_TRUE(parse_args({"--host", "0", "--tunnel"}).options.wants_web_mode());
    EXPECT_TRUE(parse_args({"--host"}).options.wants_web_mode());
    EXPECT_TRUE(parse_args({"--tunnel"}).options.wants_web_mode());
}

}  // namespace
}  // namespace vantu::cli
