#pragma once
// What the PDF renderers share: the request, the HTML document with its two
// built-in stylesheets, the success record, the "[PDF] Created: " line, the error
// that lets the chain go on, and the temporary file a renderer writes before it
// renames it over the output file.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/file_replacement.hpp"
#include "common/json_text.hpp"
#include "search/markdown_html.hpp"

namespace vantu::search {

// The longest a create_pdf call may take, the Markdown conversion and the
// renderer together.
inline constexpr double kPdfTimeoutSeconds = 120.0;

struct PdfRequest {
    std::string content;
    std::filesystem::path output_file;                     // already resolved
    std::optional<std::string> title;                      // absent or null: none
    std::optional<std::string> content_type = "markdown";  // null when the caller passed null
    std::optional<std::string> css;
    // The call's time-out and when it ends; none for a renderer called on its own.
    double timeout_seconds = kPdfTimeoutSeconds;
    Deadline deadline = Deadline::max();
};

// Seconds left before the request's deadline, at most its time-out; 0 once it passed.
double seconds_left(const PdfRequest& request);
// The error of a call past its time-out, naming the time-out and `step` ("converting
// the Markdown to HTML").
std::runtime_error pdf_timed_out(const PdfRequest& request, std::string_view step);
// Throws pdf_timed_out(request, step) once the deadline has passed.
void check_pdf_deadline(const PdfRequest& request, std::string_view step);

// A renderer that cannot run on this machine (a component missing): the chain
// goes on with the next one. Every other error ends the call.
class RendererUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The browser's stylesheet and the HTML-to-PDF command's, one rule per line.
extern const std::string_view kBrowserCss;
extern const std::string_view kCommandCss;

// The body: the Markdown converted when `content_type` is exactly "markdown",
// otherwise the content as it stands. The conversion ends with pdf_timed_out
// when it passes the request's deadline.
std::string html_content_of(const PdfRequest& request);
// `default_css`, then a line feed and the caller's `css` when it is non-empty.
std::string final_css_of(const PdfRequest& request, std::string_view default_css);
// The whole document handed to an HTML renderer.
std::string full_html_of(const PdfRequest& request, std::string_view default_css);

// {success: true, path, title, content_type, engine}
common::Json pdf_success_record(const PdfRequest& request, std::string_view engine);
// "[PDF] Created: <path>" plus " (<word>)" when a word is given, through the output gate.
void print_created_line(const std::filesystem::path& output_file, std::string_view engine_word = {});

// The file a renderer writes before it replaces the output file, removed when the
// object goes unless commit() put it in place: a failed render never leaves a
// half-written PDF over an existing file, and a replaced one keeps its mode and
// stays a link where it was one (common::FileReplacement).
class PendingOutput {
public:
    // Throws std::runtime_error ("[Errno N] ...") when the file cannot be created.
    explicit PendingOutput(const std::filesystem::path& output_file);

    const std::filesystem::path& path() const { return replacement_.temp_path(); }
    // Makes `bytes` the file's; an error names the output file.
    void write(std::string_view bytes) const;
    // `text` (a renderer's message) naming the output file where it named this one.
    std::string naming_the_output(std::string_view text) const;
    // A program writing the file may end well though its writes failed (a full
    // disk): throws an error naming the output file when the file is empty, or
    // cut short (no end-of-file marker near its end) on a full disk.
    void refuse_if_cut_short() const;
    void commit() { replacement_.commit(); }

private:
    std::filesystem::path output_file_;
    common::FileReplacement replacement_;
};

}  // namespace vantu::search
