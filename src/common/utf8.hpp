#pragma once
// Text by code point: lengths, cuts, strips, line splits and case mapping.
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::common {

std::u32string to_u32(std::string_view utf8);  // invalid bytes become U+FFFD
std::string to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t cp);

bool is_valid_utf8(std::string_view bytes);

// One pass over bytes, eight at a time where they are plain ASCII: whether they
// are valid UTF-8 and which kinds of line break they hold.
struct Utf8Scan {
    bool valid = true;
    bool plain_breaks = true;        // only LF and CR LF end lines (false when invalid)
    bool record_separators = false;  // FS, GS or RS occur
};
Utf8Scan scan_utf8(std::string_view bytes);

// By code point, each byte of an invalid sequence becoming U+DC00 + the byte (as
// file names keep undecodable bytes), so different bytes never decode alike.
std::u32string to_u32_keeping_bytes(std::string_view utf8);
// Invalid sequences replaced by U+FFFD, so the result is always valid UTF-8.
std::string decode_lossy(std::string_view bytes);

// The code point at byte `pos` and the bytes it takes. An invalid sequence is one
// U+FFFD (valid false) for its longest prefix that could have begun a valid one,
// as to_u32 reads it.
struct Utf8Step {
    char32_t cp;
    std::size_t length;
    bool valid;
};
Utf8Step utf8_step(std::string_view utf8, std::size_t pos);

std::size_t cp_length(std::string_view utf8);
// Slice by code points; a negative index counts from the end, and indices out of
// range are clamped to the text.
// Bytes of invalid sequences are kept as they are.
std::string cp_slice(std::string_view utf8, long long start, long long end = std::numeric_limits<long long>::max());
// The same piece as a view into `utf8`.
std::string_view cp_slice_view(std::string_view utf8, long long start,
                               long long end = std::numeric_limits<long long>::max());
std::string cp_prefix(std::string_view utf8, std::size_t count);  // first `count` code points
std::string cp_suffix(std::string_view utf8, std::size_t count);  // last `count` code points (valid UTF-8)
// Code points in valid UTF-8, counted by their lead bytes (no decoding).
std::size_t cp_count_valid(std::string_view utf8);
// The length (0 to 3) of a multi-byte sequence cut off at the end of `bytes`:
// what a reader of a stream holds back until the next piece, so a sequence split
// across reads decodes as it would whole.
std::size_t incomplete_utf8_tail(std::string_view bytes);

// A line break found by next_line_break: its byte offset and length.
struct LineBreak {
    std::size_t pos = std::string_view::npos;  // npos: no break
    std::size_t length = 0;
};
// The first break at or after `from` among LF, CR, CR LF, VT, FF, FS, GS, RS, NEL,
// U+2028 and U+2029 in valid UTF-8. A CR that ends `text` has length 1 (a reader
// of a stream holds it back, since an LF may follow).
LineBreak next_line_break(std::string_view text, std::size_t from);

bool is_unicode_space(char32_t cp);
// Printable as a printed string shows it: not a control, format, private-use,
// unassigned or separator character (the ASCII space is printable).
bool is_printable(char32_t cp);
std::string strip(std::string_view text);
// The stripped text as a view into `text`.
std::string_view strip_view(std::string_view text);
std::string lstrip(std::string_view text);
std::string rstrip(std::string_view text);
// Strip only the given ASCII characters.
std::string strip_chars(std::string_view text, std::string_view chars);

// Split at "\n" only; "a\n" gives {"a", ""}.
std::vector<std::string> split_lines_lf(std::string_view text);
// Split at every line break (LF, CR, CRLF, VT, FF, FS, GS, RS, NEL, U+2028, U+2029);
// a final break gives no empty last piece ("a\n" gives {"a"}).
std::vector<std::string> split_lines_all(std::string_view text, bool keep_ends = false);
// The same pieces as views into `text`, for large texts.
std::vector<std::string_view> split_lines_all_views(std::string_view text, bool keep_ends = false);

std::string to_lower(std::string_view text);  // full Unicode case mapping
std::string to_upper(std::string_view text);  // "ß" -> "SS"

// Non-overlapping occurrences; the empty text occurs length+1 times.
std::size_t count_occurrences(std::string_view text, std::string_view needle);
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
std::vector<std::string> split(std::string_view text, std::string_view separator);
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// Columns a code point takes in a terminal: 0 for combining marks, 2 for wide ones.
int cp_width(char32_t cp);
// Columns a character of a plain text takes as the screen shows it, in the form
// terminal_safe gives it: a C0 control and DEL two ("^[", "^?"), a C1 control
// three ("^[["), line feed and tab none (the layout places them), any other
// character its cp_width.
int shown_width(char32_t cp);
// One character of a plain text, read as terminal_safe reads it: its bytes and
// the columns it is shown in. An invalid sequence is read a byte at a time: a
// lone byte 0x80-0x9F is the C1 control it stands for, any other counts one
// column, the most a terminal gives it (one replacement mark; some draw a single
// mark for a whole sequence cut short).
struct ShownChar {
    std::size_t length = 0;
    int width = 0;
};
ShownChar shown_char_at(std::string_view text, std::size_t pos);
// Columns of a plain text as the screen shows it: the sum of its characters'
// shown columns, so an escape sequence counts the columns of its visible form
// ("\x1b[31m" shows as "^[[31m", six columns). Styles are never text: vantu's own
// colours take no column because they are not in the text at all.
std::size_t display_width(std::string_view utf8);
std::string strip_ansi(std::string_view text);
// Text from outside (a reply, a tool's argument or output, a stored title, a
// service's error) as the terminal may show it: ESC, every other C0 control but
// line feed and tab, DEL and the C1 controls become visible text, so nothing in it
// can move the cursor, set the title, write the clipboard or make the terminal
// type an answer. C0 and DEL take caret notation ("^[", "^M", "^?"); a C1 control
// shows as the ESC form it stands for ("^[[" for U+009B), also as a lone byte of
// text not yet decoded. Other bytes stay as they are. Each character is replaced
// on its own, so a sequence split across stream chunks is as safe as a whole one.
std::string terminal_safe(std::string_view text);
// The same for text shown on one line (a picker row, a one-line notice): line
// feeds, tabs and the Unicode line and paragraph separators become blanks.
std::string terminal_safe_line(std::string_view text);
// The same for one value shown inside a line someone may read as a structure of
// ours (a path or pattern in a tool line): line feeds and the Unicode line and
// paragraph separators show as the mark "\u21b5", so the value can never start a
// line of its own; tabs become blanks.
std::string terminal_safe_marked(std::string_view text);

}  // namespace vantu::common
