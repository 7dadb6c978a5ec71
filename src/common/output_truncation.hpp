#pragma once
// Command output as text and its cut: the first and last lines under a size
// header. The shell tool and the hook runner both read their commands this way.
// Sizes count code points; lines are the pieces between "\n" characters. Each
// kept line longer than kMaxLineChars keeps only its start and end, so a cut text
// is bounded whatever its shape.
#include <cstddef>
#include <deque>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace vantu::common {

inline constexpr std::size_t MAX_BYTES = 10240;
inline constexpr std::size_t MAX_LINES = 256;
inline constexpr std::size_t HEAD_LINES = 128;
inline constexpr std::size_t TAIL_LINES = 128;
// Characters kept of each line of a cut text, so one enormous line cannot pass
// whole: its first and last kMaxLineChars / 2 around a note of the rest.
inline constexpr std::size_t kMaxLineChars = 2000;

bool should_truncate(std::string_view content, std::size_t max_bytes = MAX_BYTES, std::size_t max_lines = MAX_LINES);
std::string truncate_output(std::string_view content, std::size_t max_bytes = MAX_BYTES,
                            std::size_t max_lines = MAX_LINES);
// Cuts the text members "output", "stdout", "stderr", "content", "error" and
// "result" of a tool result in place; returns the same record.
Json& truncate_tool_result(Json& result);
// "<lines> lines, <size>" with the size in B, KB or MB.
std::string format_large_output_summary(std::string_view content);

// A command's output read in pieces, as text: each sequence that is no UTF-8
// becomes U+FFFD, and CR LF and lone CR become LF, wherever the pieces were cut.
class OutputDecoder {
public:
    // Appends the text of `bytes` to `out`; holds back a sequence cut at the end.
    void feed(std::string_view bytes, std::string& out);
    // At the end of the output: whatever was held back.
    void finish(std::string& out);

private:
    void append_text(std::string_view text, std::string& out);
    std::string held_;
    bool after_cr_ = false;  // the last text ended in CR: a leading LF belongs to it
};

// One line as it arrives in pieces (valid UTF-8, no line feed), holding no more
// than its start and a bounded recent part once it is longer than kMaxLineChars.
class LineCutter {
public:
    void append(std::string_view text);
    std::size_t chars() const { return chars_; }
    bool empty() const { return chars_ == 0; }
    // The line, or its start and end around a note of the characters left out.
    std::string cut() const;
    void clear();

private:
    void compact();
    std::string text_;   // the whole line while it is short, else its recent part
    std::string start_;  // its first kMaxLineChars / 2 characters once they were set apart
    std::size_t chars_ = 0;
};

// What a line as LineCutter::cut gives it holds of the line that was read: the
// whole line, or, when that was cut, its kept start and kept end (kMaxLineChars / 2
// characters each) without the note between them. A cut line always holds more
// than kMaxLineChars characters and a whole one no more, so the line tells which.
struct KeptParts {
    std::string_view start;  // the whole line when it was not cut
    std::string_view end;    // empty when it was not cut
    bool cut = false;
};
KeptParts kept_parts(std::string_view line);

// truncate_output over text that arrives in pieces: keeps the text whole only
// while it is within the limits, then just the head lines, the last lines and
// the counts, so output of any size costs a bounded amount of memory.
class StreamingTruncator {
public:
    explicit StreamingTruncator(std::size_t max_bytes = MAX_BYTES, std::size_t max_lines = MAX_LINES);
    // Valid UTF-8 text with LF line ends (an OutputDecoder's output).
    void feed(std::string_view text);
    // Whether the whole text would be cut: should_truncate of it.
    bool over_limits() const { return over_; }
    // At the end: truncate_output of the whole text (the text itself within the limits).
    std::string result();

private:
    void end_line();
    std::size_t max_bytes_;
    std::size_t max_lines_;
    std::size_t total_chars_ = 0;
    std::size_t total_lines_ = 1;
    bool over_ = false;
    std::string whole_;  // the text while within the limits
    std::vector<std::string> head_;
    std::deque<std::string> tail_;
    LineCutter line_;
};

// One output stream's bytes as they are read: decoded (OutputDecoder) and cut
// while read (StreamingTruncator), so output of any size costs bounded memory.
class DecodedCut {
public:
    void take(std::string_view bytes);
    // Whether the whole text would be cut.
    bool over_limits() const { return cutter_.over_limits(); }
    // At the end: truncate_output of the whole decoded text.
    std::string finish();

private:
    OutputDecoder decoder_;
    StreamingTruncator cutter_;
    std::string text_;  // the text of the last piece
};

}  // namespace vantu::common
