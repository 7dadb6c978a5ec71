/*
 * Turns the words after the budget command into a BudgetOptions and prints one of two views from
 * it. The parser walks the words from left to right, looks each option up in one table and stores
 * values as they come, so a repeated option keeps its last value. Help and usage errors leave the
 * parser as thrown structs, which cli_budget turns into output and an exit code. Neither view is
 * printed until the whole command line has been accepted.
 */
#include "cli/budget.hpp"

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "cli/output.hpp"
#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"

namespace vantu::cli {

namespace {

const char* const kProgram = "vantu budget";
const char* const kUsage = "usage: vantu budget [-h] [--input INPUT] [--section SECTION] [--list]";

struct BudgetOptions {
    Json input = 0;  // the whole number 0 until a value is given
    std::string section = "default";
    bool list = false;
};

// Thrown from any depth of the parser; the message becomes the text after "error:" in cli_budget.
struct UsageFailure {
    std::string message;
};
// Thrown as soon as a help option is reached, so words after it are not looked at and unknown
// words before it are not reported.
struct HelpRequested {};

enum class Option { Help, Input, Section, List };

struct OptionSpec {
    Option option;
    const char* long_name;
    char short_name;
};

// Both lookups read this table. The long names differ in their first letter, so one letter is
// enough as a prefix: "--l" means "--list".
constexpr OptionSpec kOptions[] = {
    {Option::Help, "--help", 'h'},
    {Option::Input, "--input", 'i'},
    {Option::Section, "--section", 's'},
    {Option::List, "--list", 'l'},
};

std::string help_text() {
    return std::string(kUsage) +
           "\n\nManage budget sections with input tracking\n\n"
           "options:\n"
           "  -h, --help            show this help message and exit\n"
           "  --input INPUT, -i INPUT\n"
           "                        Budget input amount (default: 0)\n"
           "  --section SECTION, -s SECTION\n"
           "                        Budget section/category (default: 'default')\n"
           "  --list, -l            List all budget sections\n";
}

// A long option by its full name or a prefix that only one option has.
const OptionSpec& long_option(const std::string& name) {
    std::vector<const OptionSpec*> matches;
    for (const OptionSpec& spec : kOptions) {
        // An exact name wins at once, before prefixes are weighed, so an option stays reachable
        // even if its name begins a longer one.
        if (name == spec.long_name) return spec;
        if (common::starts_with(spec.long_name, name)) matches.push_back(&spec);
    }
    if (matches.size() == 1) return *matches[0];
    if (matches.empty()) throw UsageFailure{"unrecognized arguments: " + name};
    // Reached for a bare "--" before an equals sign: "--=5" gives the name "--", which begins all
    // four long names.
    std::string names;
    for (const OptionSpec* spec : matches) names += (names.empty() ? "" : ", ") + std::string(spec->long_name);
    throw UsageFailure{"ambiguous option: " + name + " could match " + names};
}

const OptionSpec* short_option(char letter) {
    for (const OptionSpec& spec : kOptions) {
        if (spec.short_name == letter) return &spec;
    }
    return nullptr;
}

// Lets a value option take "-5" or "-.5" as its value, although the word starts like an option.
bool looks_like_negative_number(const std::string& word) {
    return word.size() > 1 && word[0] == '-' && (std::isdigit(static_cast<unsigned char>(word[1])) || word[1] == '.');
}

// A lone "-" is not an option word, so it can serve as a value; "--" is one and cannot.
bool is_option_word(const std::string& word) {
    return word.size() > 1 && word[0] == '-' && !looks_like_negative_number(word);
}

std::string argument_name(Option option) {
    return option == Option::Input ? "argument --input/-i" : "argument --section/-s";
}

// Decimal, exponent, "inf" and "nan" forms, blanks around allowed; hexadecimal is not a float here.
std::optional<double> parse_float(const std::string& text) {
    const std::string trimmed = common::strip(text);
    // strtod would read "0x10" as 16, so a word with an x in it is turned away first.
    if (trimmed.empty() || common::to_lower(trimmed).find('x') != std::string::npos) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(trimmed.c_str(), &end);
    // The number must fill the whole trimmed text: "1e3" gives 1000, while "5abc" stops at the a
    // and is refused.
    if (end != trimmed.c_str() + trimmed.size()) return std::nullopt;
    return value;
}

void apply_value(Option option, const std::string& value, BudgetOptions& options) {
    if (option == Option::Section) {
        options.section = value;
        return;
    }
    // An attached but empty value, as in "--input=", also ends here as an invalid float, whereas
    // "--section=" stores an empty name.
    std::optional<double> number = parse_float(value);
    if (!number) throw UsageFailure{argument_name(option) + ": invalid float value: '" + value + "'"};
    options.input = *number;
}

void apply_flag(Option option, BudgetOptions& options) {
    if (option == Option::Help) throw HelpRequested{};
    options.list = true;
}

// Takes the value of a value option from the rest of its word or the next word.
std::size_t take_value(Option option, const std::optional<std::string>& attached, const std::vector<std::string>& words,
                       std::size_t index, BudgetOptions& options) {
    if (attached) {
        apply_value(option, *attached, options);
        // The result is the index of the last word used up. The loop in parse then steps past it,
        // so an attached value leaves the index alone and a separate one moves it by one.
        return index;
    }
    if (index + 1 >= words.size() || is_option_word(words[index + 1])) {
        throw UsageFailure{argument_name(option) + ": expected one argument"};
    }
    apply_value(option, words[index + 1], options);
    return index + 1;
}

BudgetOptions parse(const std::vector<std::string>& words) {
    BudgetOptions options;
    std::vector<std::string> unrecognized;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--") {
            // Everything after a bare "--" counts as unrecognized, since the command takes no
            // positional words. The "--" itself is left out of the message.
            unrecognized.insert(unrecognized.end(), words.begin() + static_cast<long>(i) + 1, words.end());
            break;
        }
        if (common::starts_with(word, "--")) {
            const auto equals = word.find('=');
            const std::string name = word.substr(0, equals);
            std::optional<std::string> attached;
            if (equals != std::string::npos) attached = word.substr(equals + 1);
            const OptionSpec* spec = nullptr;
            try {
                spec = &long_option(name);
            } catch (const UsageFailure& failure) {
                // An ambiguous name ends parsing at once. An unknown one is only collected, so
                // that the final message can list all such words together.
                if (failure.message.rfind("ambiguous", 0) == 0) throw;
                unrecognized.push_back(word);
                continue;
            }
            if (spec->option == Option::Input || spec->option == Option::Section) {
                i = take_value(spec->option, attached, words, i, options);
            } else if (attached) {
                // A flag takes no value: "--list=1" is an error rather than a "--list" with the
                // rest dropped.
                throw UsageFailure{std::string("argument ") + spec->long_name + "/-" + spec->short_name +
                                   ": ignored explicit argument '" + *attached + "'"};
            } else {
                apply_flag(spec->option, options);
            }
            continue;
        }
        if (!is_option_word(word)) {
            unrecognized.push_back(word);
            continue;
        }
        // Short options: "-l", "-i5", "-i 5", and flags run together ("-lh").
        for (std::size_t at = 1; at < word.size(); ++at) {
            const OptionSpec* spec = short_option(word[at]);
            if (!spec) {
                std::string rest(1, '-');
                rest.append(word, at, std::string::npos);
                // Letters already handled are left out of the report: "-lx" sets the list flag and
                // reports "-x", while "-xl" is reported whole.
                unrecognized.push_back(at == 1 ? word : rest);
                break;
            }
            if (spec->option == Option::Input || spec->option == Option::Section) {
                std::optional<std::string> attached;
                // The rest of the word is the value, even if it holds option letters: "-li5" sets
                // the list flag and then the input 5, and "-sl" names a section "l".
                if (at + 1 < word.size()) attached = word.substr(at + 1);
                i = take_value(spec->option, attached, words, i, options);
                break;
            }
            apply_flag(spec->option, options);
        }
    }
    if (!unrecognized.empty()) throw UsageFailure{"unrecognized arguments: " + common::join(unrecognized, " ")};
    return options;
}

}  // namespace

int cli_budget(const std::vector<std::string>& args_list) {
    BudgetOptions options;
    try {
        options = parse(args_list);
    } catch (const HelpRequested&) {
        out(help_text());
        return 0;
    } catch (const UsageFailure& failure) {
        err(std::string(kUsage) + "\n" + kProgram + ": error: " + failure.message + "\n");
        return 2;
    }
    // The list view wins over the other options: with "--list --input 5" the input is parsed and
    // checked but not shown.
    if (options.list) {
        out_line("\nBudget Sections:");
        out_line(std::string(30, '-'));
        out_line("  default: 0");
        out_line();
        return 0;
    }
    out_line("\n  Budget Section: " + options.section);
    out_line("  Input: " + common::printed_form(options.input));
    out_line();
    return 0;
}

}  // namespace vantu::cli
