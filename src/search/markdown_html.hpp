#pragma once
// Markdown to an HTML fragment for the PDF renderers: GitHub tables, fenced code
// coloured by the terminal's own highlighter (inline styles readable on a dark
// background), headings with ids, and a "[TOC]" paragraph turned into a table of
// contents. Raw HTML in the Markdown is kept as written.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantu::search {

using Deadline = std::chrono::steady_clock::time_point;

// Thrown by markdown_to_html when its deadline passes before it is done.
class DeadlinePassed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Time and memory in proportion to the text, repeated headings included: a
// document past a size, or one dense enough with brackets, emphasis, lines and
// other marks that the parser's tree of it would pass a bound, is parsed and
// rendered a piece at a time, cut where no block is open (within a line only
// when one line is longer than a piece), the heading ids and the table of
// contents, the link definitions and the numbers of an ordered list going on
// across the pieces. Hears
// the user's interrupt between its steps and between two headings, and reads
// the deadline there.
std::string markdown_to_html(std::string_view markdown);
std::string markdown_to_html(std::string_view markdown, std::optional<Deadline> deadline);

// The id a heading text gets before repeats are told apart: accents folded,
// anything but letters, digits, "_", "-" and blanks dropped, lower case, runs of
// blanks and hyphens as one hyphen ("Hello, World!" -> "hello-world").
std::string heading_slug(std::string_view text);

// A CSS colour ("#rrggbb") for the SGR foreground parameters of a terminal style
// ("38;5;197", "38;2;1;2;3", "31"), or "" when there is none.
std::string css_colour_of_sgr(std::string_view sgr);

}  // namespace vantu::search
