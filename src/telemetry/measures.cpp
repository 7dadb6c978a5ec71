/*
 * Turns raw measurements into the values events carry, through three functions that don't depend
 * on each other. The cost estimate scans a fixed price table, the path masking runs the text
 * through a list of patterns one after another, and the length bucket is a chain of limits. The
 * pattern list is the one thing kept between calls: it is built on first use and not changed
 * afterwards.
 */
#include "telemetry/measures.hpp"

#include <optional>
#include <vector>

#include "common/json_text.hpp"
#include "common/regex.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"

namespace vantu::telemetry {

namespace {

struct Price {
    const char* key;
    double input_rate;  // dollars per million tokens
    double output_rate;
};

// Keys must be lower case, because estimate_cost lowers the model name but not the key. Row order
// has no effect while keys differ, since the longest key found wins.
constexpr Price kPrices[] = {
    {"gpt-4", 30.0, 60.0},          {"gpt-4-turbo", 10.0, 30.0},       {"gpt-4o", 5.0, 15.0},
    {"gpt-4o-mini", 0.15, 0.6},     {"gpt-3.5-turbo", 0.5, 1.5},       {"claude-3-opus", 15.0, 75.0},
    {"claude-3-sonnet", 3.0, 15.0}, {"claude-3-haiku", 0.25, 1.25},    {"claude-3.5-sonnet", 3.0, 15.0},
    {"deepseek-chat", 0.14, 0.28},  {"deepseek-reasoner", 0.55, 2.19},
};

// Every pattern must compile, as the result is dereferenced unchecked. The order shows in "~/a/b":
// the first pattern leaves "~[PATH]", which the last one then takes whole, giving "[PATH]".
const std::vector<common::Regex>& path_patterns() {
    static const std::vector<common::Regex>* patterns = [] {
        auto* list = new std::vector<common::Regex>();
        for (const char* pattern : {R"(/[^\s]+)", R"([A-Za-z]:\\[^\s]+)", R"(~[^\s]*)"}) {
            list->push_back(*common::Regex::compile(pattern, common::Regex::Options{.own = true}));
        }
        return list;
    }();
    return *patterns;
}

// `text` is valid UTF-8: checked once by the caller rather than at every match,
// which would read the rest of the text again each time.
std::string replace_matches(const common::Regex& pattern, const std::string& text) {
    std::string out;
    std::size_t from = 0;
    for (common::Regex::Scan found;
         (found = pattern.scan_valid(text, from)).status == common::Regex::Scan::Status::Found;) {
        out.append(text, from, found.match.start - from);
        out += "[PATH]";
        from = found.match.end;  // every pattern matches at least one character
    }
    if (from < text.size()) out.append(text, from, std::string::npos);
    return out;
}

}  // namespace

double estimate_cost(const std::string& model, std::int64_t input_tokens, std::int64_t output_tokens) {
    const std::string name = common::to_lower(model);
    const Price* best = nullptr;
    std::size_t best_length = 0;
    for (const Price& row : kPrices) {
        const std::string key = row.key;
        // "gpt-4o-mini-x" contains "gpt-4", "gpt-4o" and "gpt-4o-mini"; the last is longest, so
        // its rates apply instead of the far higher "gpt-4" ones.
        if (name.find(key) != std::string::npos && key.size() > best_length) {
            best = &row;
            best_length = key.size();
        }
    }
    if (!best) return 0.0;
    const double input_cost = static_cast<double>(input_tokens) * best->input_rate;
    const double output_cost = static_cast<double>(output_tokens) * best->output_rate;
    // For "gpt-4", 1000 input and 500 output tokens give (30000 + 30000) / 1000000 = 0.06 dollars.
    return common::round_half_even((input_cost + output_cost) / 1000000.0, 6);
}

std::string sanitize_paths(const std::string& text) {
    // Text that is not UTF-8 holds no match.
    if (!common::is_valid_utf8(text)) return text;
    std::string masked = text;
    for (const common::Regex& pattern : path_patterns()) masked = replace_matches(pattern, masked);
    return masked;
}

// Each limit belongs to the next size up: 49 is "tiny", 50 is "small", 1000 is "xlarge". A
// negative length also ends as "tiny".
std::string bucket_length(std::int64_t length) {
    if (length < 50) return "tiny";
    if (length < 200) return "small";
    if (length < 500) return "medium";
    if (length < 1000) return "large";
    return "xlarge";
}

}  // namespace vantu::telemetry
