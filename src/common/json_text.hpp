#pragma once
// The JSON text forms the system writes: whole values, records written piece by
// piece, and numbers. Reading JSON is in json_read.hpp, the printed form of a
// value in printed_form.hpp.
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
    // Whether `write` writes exactly `text`, found without writing anything.
    static bool writes(std::string_view text, const std::function<void(JsonText&)>& write);

    JsonText& begin_object();
    JsonText& end_object();
    JsonText& begin_array();
    JsonText& end_array();
    // The key of the next member of the object being written.
    JsonText& key(std::string_view name);
    JsonText& string(std::string_view text);
    // Throws std::invalid_argument as dumps does.
    JsonText& value(const Json& value);
    // A value already written in this form (as writes() found), put as it stands.
    JsonText& written(std::string_view json);

    struct Match;

private:
    explicit JsonText(std::string* out, Match* match = nullptr) : out_(out), match_(match) {}
    void append(std::string_view text);
    void before_value();
    void write_string(std::string_view text);
    template <typename Write>
    void to_sink(const Write& write);

    std::string* out_;  // null while measuring or matching
    Match* match_;      // set while matching a text
    std::size_t size_ = 0;
    std::vector<bool> first_;  // one per open object or array: nothing written in it yet
    bool after_key_ = false;
};

// Shortest decimal text that reads back the same double; whole numbers end in ".0";
// exponent form only below 1e-4 or from 1e16 on ("1e+16", "1e-05").
std::string format_double(double value);

// Rounds to `digits` decimals, half to even on the exact binary value (2.675 -> 2.67).
double round_half_even(double value, int digits);

}  // namespace vantu::common
