#pragma once
// The command line of `vantu`: options, command words and the arguments it does
// not recognise. A small parser of our own, because the rules (unique prefixes of
// long options, `vantu --"a task with blanks"` kept aside as an unknown argument)
// are not what a packaged parser does.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantu::cli {

inline constexpr long long kDefaultWebPort = 8000;

struct Options {
    bool help = false;
    bool version = false;
    bool continue_session = false;
    bool new_ = false;  // --new
    bool projects = false;
    std::optional<std::string> project;  // --project NAME
    std::optional<long long> host;       // --host [PORT]; the bare option gives 8000
    bool tunnel = false;
    bool tui = false;
    bool telemetry_info = false;
    bool telemetry_on = false;
    bool telemetry_off = false;
    bool login = false;
    bool logout = false;
    bool whoami = false;
    std::optional<std::string> command;  // first positional word
    std::vector<std::string> args;       // further positional words

    // Web mode is asked for: a --host port other than 0, or --tunnel.
    bool wants_web_mode() const { return (host && *host != 0) || tunnel; }
};

struct ParsedArgs {
    Options options;
    // Arguments that named no option, in order: `--"a task"` arrives here whole.
    std::vector<std::string> unknown;
};

// An ambiguous prefix or a missing or malformed value; the command ends with status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name. Throws UsageError.
ParsedArgs parse_args(const std::vector<std::string>& arguments);

// The one-line usage summary shown with a usage error.
std::string usage_line();

}  // namespace vantu::cli
