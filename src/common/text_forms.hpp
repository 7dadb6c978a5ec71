#pragma once
// Plain-text forms by code point: Unicode white space, strips, line splits,
// case mapping, counting and replacing.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::common {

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

}  // namespace vantu::common
