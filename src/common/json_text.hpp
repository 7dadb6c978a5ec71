#pragma once
// The JSON text forms the system writes, and the "printed form" of a value.
#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace vantu::common {

struct JsonTextOptions {
    int indent = -1;           // -1: one line with ", " and ": "; n >= 0: n spaces per level
    bool ensure_ascii = true;  // every character outside printable ASCII as \uXXXX
    bool sort_keys = false;
};

// Throws std::invalid_argument for NaN or infinity: they are not JSON.
std::string to_json_text(const Json& value, const JsonTextOptions& options = {});

// One line, ", " and ": ", ASCII only: the form of tool results and requests.
std::string dumps(const Json& value);
// Indent 2, ASCII only: the form of files under ~/.vantu.
std::string dumps_file(const Json& value);
std::string dumps_sorted(const Json& value);

// Writes the one-line form of dumps piece by piece, for records held in typed
// form: their texts are written from where they lie, and no JSON value is made
// of them first. make() calls its writer twice, once to measure and once to
// write, so the text is made at its size at once (a large text that doubles its
// way to its size holds up to three times it meanwhile).
class JsonText {
public:
    static std::string make(const std::function<void(JsonText&)>& write);
    // The size of the text `write` writes, made without writing it.
    static std::size_t measure(const std::function<void(JsonText&)>& write);

    JsonText& begin_object();
    JsonText& end_object();
    JsonText& begin_array();
    JsonText& end_array();
    // The key of the next member of the object being written.
    JsonText& key(std::string_view name);
    JsonText& string(std::string_view text);
    // Throws std::invalid_argument as dumps does.
    JsonText& value(const Json& value);

private:
    explicit JsonText(std::string* out) : out_(out) {}
    void append(std::string_view text);
    void before_value();
    void write_string(std::string_view text);

    std::string* out_;  // null while measuring
    std::size_t size_ = 0;
    std::vector<bool> first_;  // one per open object or array: nothing written in it yet
    bool after_key_ = false;
};

// Shortest decimal text that reads back the same double; whole numbers end in ".0";
// exponent form only below 1e-4 or from 1e16 on ("1e+16", "1e-05").
std::string format_double(double value);

// Rounds to `digits` decimals, half to even on the exact binary value (2.675 -> 2.67).
double round_half_even(double value, int digits);

// The deepest nesting of arrays and objects a JSON text may have. Reading does
// not recurse, but copying, writing and comparing a value do, once per level:
// a text from outside nested tens of thousands deep would end the program there.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Whether arrays and objects in `text` nest deeper than `limit`: one pass over
// the brackets outside strings, made before any value is built.
bool nests_deeper_than(std::string_view text, std::size_t limit = kMaxJsonDepth);

// Parses JSON text; throws Json::parse_error on bad input, and on a text that
// nests deeper than kMaxJsonDepth.
Json parse_json(const std::string& text);
// Parses JSON text; returns a discarded value on bad input, and on a text that
// nests deeper than kMaxJsonDepth.
Json try_parse_json(std::string_view text, bool* ok = nullptr);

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
// given, is filled with the halves that open or close a string value (keys aside);
// of two equal keys the later one's string counts, as it does when the text is read.
std::string replace_lone_surrogates(std::string_view text, std::vector<LoneSurrogate>* edges = nullptr);
// Parses JSON text as try_parse_json does; a text refused only for lone surrogate
// escapes is read with each half as U+FFFD instead of being lost whole.
Json try_parse_json_with_lone_surrogates(std::string_view text, bool* ok = nullptr);

// The printed form: True, False, None, 'text', ['a', 'b'], {'a': 1}, 1.5.
std::string printed_form(const Json& value);
// A string is printed as itself, everything else in its printed form.
std::string str_of(const Json& value);

// The member `name` of an object; null when it is absent or `object` is no object.
const Json& member_or_null(const Json& object, const char* name);

// A value is given unless it is absent, null, false, 0, "", [] or {}.
bool is_truthy(const Json& value);

}  // namespace vantu::common
