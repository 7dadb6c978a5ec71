#pragma once
// Reading JSON text from outside: a depth bound checked before any value is
// built, and strings cut between two pieces of a stream.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace vantu::common {

// The deepest nesting of arrays and objects a JSON text may have. Reading does
// not recurse, but copying, writing and comparing a value do, once per level:
// a text from outside nested tens of thousands deep would end the program there.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Whether arrays and objects in `text` nest deeper than `limit`: one pass over
// the brackets outside strings, made before any value is built.
bool nests_deeper_than(std::string_view text, std::size_t limit = kMaxJsonDepth);

// Whether `text` holds more than `limit` values, counting one for the text and
// one for each bracket that opens an array or object and each comma outside
// strings: never fewer than its values (an empty array or object counts twice,
// and costs a value and a container). One pass that stops at the limit, made
// before any value is built.
bool holds_more_values_than(std::string_view text, std::size_t limit);

// Parses JSON text; throws Json::parse_error on bad input, and on a text that
// nests deeper than kMaxJsonDepth.
Json parse_json(const std::string& text);
// Parses JSON text; returns a discarded value on bad input, and on a text that
// nests deeper than kMaxJsonDepth.
Json try_parse_json(std::string_view text, bool* ok = nullptr);
// The parsed file (read by common::read_file), or nullopt when it cannot be read
// or is not JSON.
std::optional<Json> parse_json_file(const std::filesystem::path& file);

// A UTF-16 surrogate escape without its partner at an edge of a string value: a
// low half opening the string, or a high half closing it. A server whose strings
// are UTF-16 can cut a character between two pieces of a stream, "\ud83d" ending
// one piece and "\ude00" opening the next.
struct LoneSurrogate {
    std::string pointer;  // the string value's JSON pointer ("/delta/text"); "" for a text alone
    char16_t unit;        // 0xDC00-0xDFFF opens the string, 0xD800-0xDBFF closes it
    bool operator==(const LoneSurrogate&) const = default;
};

// The JSON text with every surrogate escape that lacks its partner written as
// \ufffd, which the JSON reader accepts where it refuses the half. `edges`, when
// given, is filled with the halves that open or close a string value (keys aside)
// whose pointer is at most 256 bytes long; of two equal keys the later one's
// string counts, as it does when the text is read. A text nesting deeper than
// kMaxJsonDepth, which the reader refuses anyway, comes back as it is.
std::string replace_lone_surrogates(std::string_view text, std::vector<LoneSurrogate>* edges = nullptr);
// Parses JSON text as try_parse_json does; a text refused only for lone surrogate
// escapes is read with each half as U+FFFD instead of being lost whole.
Json try_parse_json_with_lone_surrogates(std::string_view text, bool* ok = nullptr);

}  // namespace vantu::common
