#pragma once
// A JSON text read as try_parse_json_with_lone_surrogates reads it, and its value
// written again in the one-line form of dumps without the value being built: a
// text of many megabytes costs its reading and its writing, no copy of its value.
#include <string>
#include <string_view>

namespace vantu::common {

class JsonText;

class JsonTextValue {
public:
    // Reads `text`, which must outlive this reading.
    explicit JsonTextValue(std::string_view text);

    // Whether the reader takes the text (lone surrogate halves read as U+FFFD).
    bool ok() const { return ok_; }
    // Whether the value read is an object.
    bool is_object() const { return ok_ && object_; }
    // Writes the value as JsonText::value writes the value the reader makes of
    // the text. Only for a text read ok.
    void write(JsonText& out) const;

private:
    std::string_view text_;
    std::string repaired_;  // the text with its lone halves as U+FFFD, where reading needed that; else ""
    bool ok_ = false;
    bool object_ = false;
    // The reader keeps a repeated key's first place and last value, which a
    // straight copy would not: such a text is read whole to be written.
    bool repeats_key_ = false;
    // The text is already in the one-line form write() makes.
    bool as_written_ = false;

    bool check(std::string_view text);
};

}  // namespace vantu::common
