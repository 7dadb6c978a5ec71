#include "common/json_read.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/file_reader.hpp"
#include "common/files.hpp"

namespace vantu::common {

namespace {

// Hands `take` each character outside strings, in order, until it returns true;
// whether it did. Every scan of a text's structure before it is read goes through here.
template <typename Take>
bool any_outside_strings(std::string_view text, Take&& take) {
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;  // the escaped character is never a quote that ends the string
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (take(c)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool nests_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    return any_outside_strings(text, [&](char c) {
        if (c == '[' || c == '{') return ++depth > limit;
        if ((c == ']' || c == '}') && depth > 0) --depth;  // unbalanced brackets are the reader's to refuse
        return false;
    });
}

bool holds_more_values_than(std::string_view text, std::size_t limit) {
    std::size_t values = 1;
    return values > limit ||
           any_outside_strings(text, [&](char c) { return (c == '[' || c == '{' || c == ',') && ++values > limit; });
}

Json parse_json(const std::string& text) {
    if (nests_deeper_than(text)) {
        throw Json::parse_error::create(
            101, std::size_t{0}, "JSON text nests deeper than " + std::to_string(kMaxJsonDepth) + " levels", nullptr);
    }
    return Json::parse(text);
}

Json try_parse_json(std::string_view text, bool* ok) {
    Json value = nests_deeper_than(text) ? Json(Json::value_t::discarded) : Json::parse(text, nullptr, false);
    if (ok) *ok = !value.is_discarded();
    return value;
}

std::optional<Json> parse_json_file(const std::filesystem::path& file) {
    const auto content = read_file(file, kStoreFileBytes);
    if (!content) return std::nullopt;
    bool ok = false;
    Json value = try_parse_json(*content, &ok);
    if (!ok) return std::nullopt;
    return value;
}

namespace {

constexpr char16_t kFirstHigh = 0xD800;
constexpr char16_t kFirstLow = 0xDC00;
constexpr char16_t kLastLow = 0xDFFF;

// The four hex digits at `at` as a code unit.
std::optional<char16_t> hex_unit(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned unit = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + 4, unit, 16);
    if (error != std::errc() || end != text.data() + at + 4) return std::nullopt;
    return static_cast<char16_t>(unit);
}

// The \uXXXX escape at `at`, when there is one and it is a surrogate half.
std::optional<char16_t> surrogate_escape(std::string_view text, std::size_t at) {
    if (at + 2 > text.size() || text.compare(at, 2, "\\u") != 0) return std::nullopt;
    const std::optional<char16_t> unit = hex_unit(text, at + 2);
    if (!unit || *unit < kFirstHigh || *unit > kLastLow) return std::nullopt;
    return unit;
}

struct StringEdges {
    std::optional<char16_t> opening_low;
    std::optional<char16_t> closing_high;
};

// Copies the string token opening at `at` (a quote) to `out` with its lone halves
// as \ufffd; returns where the token ends. An unclosed token is copied as it is
// and left for the reader to refuse.
std::size_t copy_string_token(std::string_view text, std::size_t at, std::string& out, StringEdges& edges) {
    constexpr std::size_t kEscape = 6;  // \uXXXX
    out += '"';
    std::size_t i = at + 1;
    std::optional<char16_t> opening_low;
    std::optional<char16_t> last_lone_high;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            out += '"';
            edges = {opening_low, last_lone_high};
            return i + 1;
        }
        const bool first = i == at + 1;
        last_lone_high.reset();
        if (c != '\\' || i + 1 >= text.size()) {
            out += c;
            ++i;
            continue;
        }
        const std::optional<char16_t> unit = surrogate_escape(text, i);
        if (!unit) {
            out.append(text, i, 2);  // any other escape; \u's digits follow as plain characters
            i += 2;
            continue;
        }
        if (*unit < kFirstLow) {
            const std::optional<char16_t> low = surrogate_escape(text, i + kEscape);
            if (low && *low >= kFirstLow) {
                out.append(text, i, 2 * kEscape);
                i += 2 * kEscape;
                continue;
            }
            last_lone_high = unit;
        } else if (first) {
            opening_low = unit;
        }
        out += "\\ufffd";
        i += kEscape;
    }
    return i;
}

struct Container {
    bool object = false;
    bool expecting_key = false;
    std::string key;
    std::size_t index = 0;
};

// The stream readers look for the halves of a few short pointers of their
// services' payloads; a longer one is never looked for. Past this length a
// string's pointer is not made, so each string costs a bounded piece of work
// however deep it lies or however long its keys are.
constexpr std::size_t kMaxEdgePointer = 256;

// The JSON pointer of the string at the end of `path`; nothing past kMaxEdgePointer.
std::optional<std::string> pointer_of(const std::vector<Container>& path) {
    std::string pointer;
    for (const Container& level : path) {
        pointer += '/';
        if (!level.object) {
            pointer += std::to_string(level.index);
        } else if (pointer.size() + level.key.size() <= kMaxEdgePointer) {
            for (char c : level.key) {
                if (c == '~') pointer += "~0";
                else if (c == '/') pointer += "~1";
                else pointer += c;
            }
        } else {
            return std::nullopt;
        }
        if (pointer.size() > kMaxEdgePointer) return std::nullopt;
    }
    return pointer;
}

// The halves found at the edges of string values, by pointer: of two equal keys
// the later one's string replaces what the earlier one's reported.
class EdgeList {
public:
    explicit EdgeList(std::vector<LoneSurrogate>& edges) : edges_(edges) {}

    // Replaced halves are marked as they go, and leave in one pass at the end.
    void close() {
        std::erase_if(edges_, [](const LoneSurrogate& edge) { return edge.unit == 0; });
    }

    void take(const std::vector<Container>& path, const StringEdges& found) {
        const std::optional<std::string> pointer = pointer_of(path);
        if (!pointer) return;
        if (const auto earlier = at_.find(*pointer); earlier != at_.end()) {
            for (std::size_t i = earlier->second.first; i < earlier->second.second; ++i) edges_[i].unit = 0;
            at_.erase(earlier);
        }
        const std::size_t begin = edges_.size();
        if (found.opening_low) edges_.push_back({*pointer, *found.opening_low});
        if (found.closing_high) edges_.push_back({*pointer, *found.closing_high});
        if (edges_.size() > begin) at_.emplace(*pointer, std::make_pair(begin, edges_.size()));
    }

private:
    std::vector<LoneSurrogate>& edges_;
    std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> at_;  // [begin, end) in edges_
};

std::string key_of(const std::string& token) {
    if (token.find('\\') == std::string::npos) return token.substr(1, token.size() - 2);
    bool ok = false;
    const Json key = try_parse_json(token, &ok);
    return ok && key.is_string() ? key.get<std::string>() : token;
}

}  // namespace

std::string replace_lone_surrogates(std::string_view text, std::vector<LoneSurrogate>* edges) {
    // The reader refuses such a text whatever its halves, and the path followed
    // here would hold a level for each of its brackets.
    if (nests_deeper_than(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::vector<Container> path;
    std::optional<EdgeList> found_edges;
    if (edges) found_edges.emplace(*edges);
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c != '"') {
            if (c == '{' || c == '[') {
                Container level;
                level.object = level.expecting_key = c == '{';
                path.push_back(std::move(level));
            } else if ((c == '}' || c == ']') && !path.empty()) {
                path.pop_back();
            } else if (c == ',' && !path.empty()) {
                Container& level = path.back();
                level.object ? void(level.expecting_key = true) : void(++level.index);
            } else if (c == ':' && !path.empty()) {
                path.back().expecting_key = false;
            }
            out += c;
            ++i;
            continue;
        }
        const std::size_t token_start = out.size();
        StringEdges found;
        i = copy_string_token(text, i, out, found);
        if (!path.empty() && path.back().object && path.back().expecting_key) {
            path.back().key = key_of(out.substr(token_start));
            continue;
        }
        if (found_edges) found_edges->take(path, found);
    }
    if (found_edges) found_edges->close();
    return out;
}

Json try_parse_json_with_lone_surrogates(std::string_view text, bool* ok) {
    bool parsed_ok = false;
    Json parsed = try_parse_json(text, &parsed_ok);
    if (!parsed_ok && text.find("\\u") != std::string_view::npos) {
        const std::string repaired = replace_lone_surrogates(text);
        if (repaired != text) parsed = try_parse_json(repaired, &parsed_ok);
    }
    if (ok) *ok = parsed_ok;
    return parsed;
}

}  // namespace vantu::common
