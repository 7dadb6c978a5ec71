/*
 * Turns the command line into options, positional words and unrecognised arguments. One table
 * drives the parsing: each argument that looks like an option is matched against it, exactly or by
 * a unique prefix, and the kind of the entry found decides whether a value is taken. Arguments
 * that match nothing are set aside without error, while ambiguous names and bad values throw
 * UsageError. A new option needs a table entry and a place in the usage line, which is written out
 * separately.
 */
#include "cli/options.hpp"

#include <cctype>
#include <string_view>

namespace vantu::cli {

namespace {

enum class OptionKind { Flag, TextValue, OptionalPort };

// A Flag entry must name its member, because parse_args writes through the pointer unchecked.
// Entries of the other kinds leave it null and are stored by their own case.
struct KnownOption {
    std::string_view name;  // long form with its two dashes
    std::string_view short_name;
    OptionKind kind;
    bool Options::*flag = nullptr;
};

// In the order the usage line lists them.
constexpr KnownOption kOptions[] = {
    {"--help", "-h", OptionKind::Flag, &Options::help},
    {"--version", "-v", OptionKind::Flag, &Options::version},
    {"--continue", "", OptionKind::Flag, &Options::continue_session},
    {"--new", "", OptionKind::Flag, &Options::new_},
    {"--projects", "", OptionKind::Flag, &Options::projects},
    {"--project", "", OptionKind::TextValue},
    {"--host", "", OptionKind::OptionalPort},
    {"--tunnel", "", OptionKind::Flag, &Options::tunnel},
    {"--tui", "", OptionKind::Flag, &Options::tui},
    {"--telemetry-info", "", OptionKind::Flag, &Options::telemetry_info},
    {"--telemetry-on", "", OptionKind::Flag, &Options::telemetry_on},
    {"--telemetry-off", "", OptionKind::Flag, &Options::telemetry_off},
    {"--login", "", OptionKind::Flag, &Options::login},
    {"--logout", "", OptionKind::Flag, &Options::logout},
    {"--whoami", "", OptionKind::Flag, &Options::whoami},
};

// An empty argument has no dash, so it counts as a positional word or as a value.
bool begins_with_dash(std::string_view text) { return !text.empty() && text.front() == '-'; }

// A whole number as a person writes it: blanks around it and a sign allowed.
std::optional<long long> parse_whole_number(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Nothing left means blanks or a lone sign. The limit of 18 digits keeps the sum below within
    // long long, whose largest value has 19; leading zeros count towards it.
    if (text.empty() || text.size() > 18) return std::nullopt;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// The pointer refers into the constant table, so it stays valid for the whole run.
struct Match {
    const KnownOption* option = nullptr;
    std::optional<std::string> attached_value;  // from --name=value
};

// The option an argument names: exactly, or as the prefix of one long option
// alone. nullopt when it names none; UsageError when the prefix is shared.
std::optional<Match> match_option(const std::string& argument) {
    // Short names match only here, whole: "-h" is found, while "-hv" ends up as unknown.
    for (const KnownOption& option : kOptions) {
        if (argument == option.name || (!option.short_name.empty() && argument == option.short_name))
            return Match{&option, std::nullopt};
    }
    if (argument.rfind("--", 0) != 0 || argument.size() <= 2) return std::nullopt;

    std::string_view head = argument;
    std::optional<std::string> attached;
    // The first equals sign divides name from value, so "--project=a=b" gives the value "a=b".
    if (std::size_t eq = argument.find('='); eq != std::string::npos) {
        head = std::string_view(argument).substr(0, eq);
        attached = argument.substr(eq + 1);
    }
    std::vector<const KnownOption*> candidates;
    for (const KnownOption& option : kOptions) {
        // An exact name wins over earlier prefix matches. For "--project=x" the table first yields
        // --projects as a candidate, then --project matches exactly and is returned; without this
        // line the name would be ambiguous.
        if (option.name == head) return Match{&option, attached};
        // The argument must be a prefix of the name, not the reverse: "--tun" finds --tunnel,
        // "--tu" also fits --tui and is refused, and "--new idea" is longer than --new, so it
        // stays unknown.
        if (option.name.substr(0, head.size()) == head) candidates.push_back(&option);
    }
    if (candidates.empty()) return std::nullopt;
    if (candidates.size() > 1) {
        std::string names;
        for (const KnownOption* option : candidates) names += (names.empty() ? "" : ", ") + std::string(option->name);
        throw UsageError("ambiguous option: " + std::string(head) + " could match " + names);
    }
    return Match{candidates.front(), attached};
}

// Zero passes the range check on purpose of the options' own rule: wants_web_mode reads port 0 as
// no request for web mode. A value such as 70000 is a usage error.
long long port_value(std::string_view option, const std::string& text) {
    std::optional<long long> port = parse_whole_number(text);
    if (!port) throw UsageError("argument " + std::string(option) + ": invalid int value: '" + text + "'");
    if (*port < 0 || *port > 65535) {
        throw UsageError("argument " + std::string(option) + ": port out of range 0-65535: '" + text + "'");
    }
    return *port;
}

}  // namespace

std::string usage_line() {
    return "usage: vantu [-h] [-v] [--continue] [--new] [--projects] [--project PROJECT] [--host [PORT]] "
           "[--tunnel] [--tui] [--telemetry-info] [--telemetry-on] [--telemetry-off] [--login] [--logout] "
           "[--whoami] [command] [args ...]";
}

// When an option is repeated, the last value stands.
ParsedArgs parse_args(const std::vector<std::string>& arguments) {
    ParsedArgs parsed;
    Options& options = parsed.options;
    std::vector<std::string> positional;
    bool options_ended = false;

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A lone "-" is a positional word, as is everything once "--" has been seen.
        if (options_ended || argument == "-" || !begins_with_dash(argument)) {
            positional.push_back(argument);
            continue;
        }
        if (argument == "--") {  // everything after it is a positional word
            options_ended = true;
            continue;
        }
        std::optional<Match> match = match_option(argument);
        if (!match) {
            // An unknown argument takes no value with it: in "--foo bar" the word "bar" becomes
            // positional and may be read as the command.
            parsed.unknown.push_back(argument);
            continue;
        }
        const KnownOption& option = *match->option;
        // A value that begins with a dash has to be attached. "--host -5" gives the default port
        // and leaves "-5" unknown, while "--host=-5" is read as a port and refused.
        const bool next_is_value = i + 1 < arguments.size() && !begins_with_dash(arguments[i + 1]);
        switch (option.kind) {
            case OptionKind::Flag:
                if (match->attached_value)
                    throw UsageError("argument " + std::string(option.name) + ": ignored explicit argument '" +
                                     *match->attached_value + "'");
                options.*option.flag = true;
                break;
            case OptionKind::TextValue:
                if (match->attached_value) {
                    options.project = *match->attached_value;
                } else if (next_is_value) {
                    // Advancing the index consumes the value, so it is not read again as a
                    // positional word.
                    options.project = arguments[++i];
                } else {
                    throw UsageError("argument " + std::string(option.name) + ": expected one argument");
                }
                break;
            case OptionKind::OptionalPort:
                if (match->attached_value) {
                    options.host = port_value(option.name, *match->attached_value);
                } else if (next_is_value) {
                    // The next word is taken as the port whatever it is, so "--host ls" is a usage
                    // error and not the ls command.
                    options.host = port_value(option.name, arguments[++i]);
                } else {
                    options.host = kDefaultWebPort;
                }
                break;
        }
    }

    // The words "ls web" become command "ls" with args {"web"}, wherever options stood between
    // them.
    if (!positional.empty()) {
        options.command = positional.front();
        options.args.assign(positional.begin() + 1, positional.end());
    }
    return parsed;
}

}  // namespace vantu::cli
