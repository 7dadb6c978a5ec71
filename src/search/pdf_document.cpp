/*
 * Assembles the HTML document for a PDF, tracks the request's deadline and looks after the
 * temporary file that becomes the output. full_html_of joins the final stylesheet, the title and
 * the body, and the body's Markdown conversion may end it with the time-out error. PendingOutput
 * makes its file on construction; the file is then filled by write() or by a program given path().
 * commit() checks nothing itself, so refuse_if_cut_short() has to be called before it. Errors
 * about the temporary file name the output file, the one the caller knows.
 */
#include "search/pdf_document.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/fd_write.hpp"
#include "common/files.hpp"
#include "common/shown_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "search/markdown_html.hpp"
#include "ui/terminal.hpp"

namespace vantu::search {

namespace fs = std::filesystem;

namespace {

// Rules both stylesheets hold word for word, in this place of their order.
constexpr std::string_view kSharedTableAndListRules =
    "pre code { background: none; padding: 0; color: inherit; }\n"
    "table { border-collapse: collapse; width: 100%; margin: 1em 0; }\n"
    "th, td { border: 1px solid #ddd; padding: 0.6em; text-align: left; }\n"
    "th { background: #f8f8f8; font-weight: 600; }\n"
    "tr:nth-child(even) { background: #fafafa; }\n"
    "blockquote { border-left: 4px solid #007acc; margin: 1em 0; padding-left: 1em; color: #666; font-style: italic; "
    "}\n"
    "ul, ol { padding-left: 1.5em; }\n"
    "li { margin: 0.3em 0; }";

// Adds to the command's stylesheet the print-color-adjust rule, top margins for h2 and h3, a
// smaller font in pre, and rules for links, rules and images. A change meant for both looks has to
// be made in both strings unless it falls in the shared block.
const std::string browser_css =
    "@page { size: A4; margin: 2cm; }\n"
    "@media print { body { -webkit-print-color-adjust: exact; print-color-adjust: exact; } }\n"
    "body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, 'Helvetica Neue', Arial, sans-serif;\n"
    "       font-size: 11pt; line-height: 1.6; color: #333; max-width: 100%; }\n"
    "h1 { color: #1a1a1a; border-bottom: 2px solid #007acc; padding-bottom: 0.3em; margin-top: 0; }\n"
    "h2 { color: #2a2a2a; border-bottom: 1px solid #ddd; padding-bottom: 0.2em; margin-top: 1.5em; }\n"
    "h3 { color: #3a3a3a; margin-top: 1.2em; }\n"
    "code { background: #f4f4f4; padding: 0.2em 0.4em; border-radius: 3px; font-family: 'SF Mono', Monaco, "
    "'Consolas', monospace; font-size: 0.9em; }\n"
    "pre { background: #282c34; color: #abb2bf; padding: 1em; border-radius: 6px; overflow-x: auto; font-size: 0.85em; "
    "}\n" +
    std::string(kSharedTableAndListRules) +
    "\n"
    "a { color: #007acc; text-decoration: none; }\n"
    "hr { border: none; border-top: 1px solid #ddd; margin: 2em 0; }\n"
    "img { max-width: 100%; height: auto; }";

const std::string command_css =
    "@page { size: A4; margin: 2cm; }\n"
    "body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, 'Helvetica Neue', Arial, sans-serif;\n"
    "       font-size: 11pt; line-height: 1.6; color: #333; }\n"
    "h1 { color: #1a1a1a; border-bottom: 2px solid #007acc; padding-bottom: 0.3em; margin-top: 0; }\n"
    "h2 { color: #2a2a2a; border-bottom: 1px solid #ddd; padding-bottom: 0.2em; }\n"
    "h3 { color: #3a3a3a; }\n"
    "code { background: #f4f4f4; padding: 0.2em 0.4em; border-radius: 3px; font-family: 'SF Mono', Monaco, "
    "monospace; font-size: 0.9em; }\n"
    "pre { background: #282c34; color: #abb2bf; padding: 1em; border-radius: 6px; overflow-x: auto; }\n" +
    std::string(kSharedTableAndListRules);

}  // namespace

// The views point into the two strings above and must stay below them: initialisation within one
// source file runs in order of definition. Code that runs during another file's static
// initialisation may still find these views empty.
const std::string_view kBrowserCss = browser_css;
const std::string_view kCommandCss = command_css;

// With a time-out of 120 and 45 seconds gone this gives 75. A request without a deadline has
// Deadline::max(), and the upper bound turns that huge difference into the plain time-out.
// timeout_seconds must not be negative, since std::clamp needs its lower bound to be no greater
// than its upper one.
double seconds_left(const PdfRequest& request) {
    const double left = std::chrono::duration<double>(request.deadline - std::chrono::steady_clock::now()).count();
    return std::clamp(left, 0.0, request.timeout_seconds);
}

std::runtime_error pdf_timed_out(const PdfRequest& request, std::string_view step) {
    std::ostringstream seconds;
    // A stream prints 120.0 as "120", where std::to_string would give "120.000000".
    seconds << request.timeout_seconds;
    return std::runtime_error("create_pdf did not finish within its time-out of " + seconds.str() +
                              " seconds; it was " + std::string(step));
}

void check_pdf_deadline(const PdfRequest& request, std::string_view step) {
    // The very moment of the deadline counts as passed, in step with seconds_left(), which gives 0
    // there.
    if (std::chrono::steady_clock::now() >= request.deadline) throw pdf_timed_out(request, step);
}

std::string html_content_of(const PdfRequest& request) {
    // An empty optional differs from any string, so a null content type takes this branch too and
    // its content is used unconverted.
    if (request.content_type != "markdown") return request.content;
    try {
        return markdown_to_html(request.content, request.deadline);
    } catch (const DeadlinePassed&) {
        // Turns the converter's own exception into the error the other steps raise, so callers
        // meet one kind of time-out.
        throw pdf_timed_out(request, "converting the Markdown to HTML");
    }
}

std::string final_css_of(const PdfRequest& request, std::string_view default_css) {
    std::string css(default_css);
    // The caller's rules come last, so at equal specificity they win over the built-in ones.
    if (request.css && !request.css->empty()) css += "\n" + *request.css;
    return css;
}

std::string full_html_of(const PdfRequest& request, std::string_view default_css) {
    std::string html = "<!DOCTYPE html>\n<html><head>\n<meta charset=\"UTF-8\">\n";
    html += "<style>" + final_css_of(request, default_css) + "</style>\n";
    html += "</head><body>\n";
    // The title is the caller's markup: it goes in as written.
    if (request.title && !request.title->empty()) html += "<h1>" + *request.title + "</h1>";
    // The conversion happens here, after the head is built; when it runs out of time the exception
    // discards the partial document.
    html += "\n" + html_content_of(request) + "\n</body></html>";
    return html;
}

common::Json pdf_success_record(const PdfRequest& request, std::string_view engine) {
    common::Json record = common::Json::object();
    record["success"] = true;
    record["path"] = request.output_file.string();
    // A missing title or content type is stored as JSON null, so the record has the same five keys
    // for every request.
    record["title"] = request.title ? common::Json(*request.title) : common::Json(nullptr);
    record["content_type"] = request.content_type ? common::Json(*request.content_type) : common::Json(nullptr);
    record["engine"] = std::string(engine);
    return record;
}

void print_created_line(const fs::path& output_file, std::string_view engine_word) {
    // The file name is the model's choice.
    std::string line = "[PDF] Created: " + common::terminal_safe_line(output_file.string());
    if (!engine_word.empty()) line += " (" + std::string(engine_word) + ")";
    ui::print_out(line + "\n");
}

PendingOutput::PendingOutput(const fs::path& output_file)
    : output_file_(output_file), replacement_(output_file, ".pdf") {
    // Called for its effect, so that an output place that cannot be written shows up before the
    // costly rendering starts.
    replacement_.temp_path();  // throws when the file cannot be made
}

void PendingOutput::write(std::string_view bytes) const {
    // There is no O_CREAT because the constructor already made the file. O_TRUNC lets a second
    // write replace the first, and O_NOFOLLOW makes the open fail if the path has become a
    // symbolic link.
    const common::FileDescriptor file(::open(path().c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) throw common::os_error(output_file_, errno);
    // write_fully gives an errno value, with 0 for success, so the error is passed on directly.
    if (const int error = common::write_fully(file.get(), bytes)) throw common::os_error(output_file_, error);
}

// Looks at the finished file itself, since a program's exit status may hide failed writes. A
// missing marker alone is no error: it counts only together with a full disk.
void PendingOutput::refuse_if_cut_short() const {
    constexpr std::size_t kTail = 1024;  // where readers look for the end-of-file marker
    const common::FileDescriptor file(::open(path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0) throw common::os_error(output_file_, errno);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The smaller value is taken in 64 bits before narrowing. A file of 5000 bytes is read from
    // offset 3976 for 1024 bytes; one of 300 is read whole from offset 0, so the subtraction below
    // cannot wrap.
    const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(size, kTail));
    const bool ends_a_pdf = common::read_at(file.get(), size - tail, tail).bytes.find("%%EOF") != std::string::npos;
    struct statvfs disk {};
    // f_bavail counts the blocks open to unprivileged users, so space reserved for root still
    // reads as full. If fstatvfs fails, the disk is taken as not full.
    const bool disk_full = ::fstatvfs(file.get(), &disk) == 0 && disk.f_bavail == 0;
    // An empty file has no marker either, so on a full disk it is reported here as lack of space;
    // the size test below catches it on other disks as an input/output error.
    if (disk_full && !ends_a_pdf) throw common::os_error(output_file_, ENOSPC);
    if (size == 0) throw common::os_error(output_file_, EIO);
}

// Messages from a rendering program mention the temporary path, which means nothing to the user
// and is gone after a failure.
std::string PendingOutput::naming_the_output(std::string_view text) const {
    return common::replace_all(text, path().string(), output_file_.string());
}

}  // namespace vantu::search
