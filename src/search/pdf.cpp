/*
 * Turns the content and output path of a tool call into a PDF file and a JSON record of the
 * outcome. create_pdf_tool reads the arguments, create_pdf fixes the deadline, resolves the path
 * and packs both into one PdfRequest, and render passes that request to a renderer. A
 * std::exception thrown while the path is resolved or the PDF is rendered ends as a failure
 * record.
 */
#include "search/pdf.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "common/files.hpp"
#include "common/process.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "search/failure_record.hpp"
#include "search/pdf_basic_renderer.hpp"
#include "search/pdf_browser_renderer.hpp"
#include "search/pdf_command_renderer.hpp"
#include "search/pdf_document.hpp"
#include "tools/state.hpp"
#include "tools/tool_arguments.hpp"
#include "tools/tools.hpp"

namespace vantu::search {

namespace {

// `which` decides, as the command's own lookup would; its output is not wanted.
// Throws when `which` itself cannot be started.
bool html_to_pdf_command_found() {
    common::ProcessOptions options;
    options.argv = {"which", std::string(kHtmlToPdfCommand)};
    options.interruptible = true;
    const common::ProcessResult result = common::run_process(options);
    // Without a started process there is no exit code to judge by, so this is raised instead of
    // being read as "not found"; create_pdf turns it into the failure record.
    if (result.spawn_failed) throw std::runtime_error(result.err);
    return result.exit_code == 0;
}

common::Json render(const PdfRequest& request) {
    try {
        // RendererUnavailable alone leads on to the next renderer. Any other exception from the
        // browser leaves this function, and the remaining renderers are not tried.
        return create_pdf_browser(request);
    } catch (const RendererUnavailable&) {
        // No browser on this machine: the next renderer takes over.
    }
    if (html_to_pdf_command_found()) return create_pdf_html_command(request);
    return create_pdf_basic(request);
}

}  // namespace

std::filesystem::path resolve_pdf_output(const std::string& output_path, const std::filesystem::path& session_cwd) {
    const bool absolute = common::starts_with(output_path, "/");
    std::string joined = absolute ? output_path : session_cwd.string() + "/" + output_path;
    std::vector<std::string> kept;
    for (const std::string& segment : common::split(joined, "/")) {
        // Works on the text alone, without looking at the disk: "./out//a.pdf" under "/work" is
        // joined to "/work/./out//a.pdf", loses its empty and "." segments here and becomes
        // "/work/out/a.pdf".
        if (segment.empty() || segment == ".") continue;
        kept.push_back(segment);
    }
    return std::filesystem::path("/" + common::join(kept, "/"));
}

common::Json create_pdf(const std::string& content, const std::string& output_path,
                        const std::optional<std::string>& title, const std::optional<std::string>& content_type,
                        const std::optional<std::string>& css, double timeout_seconds) {
    // One point in time, taken before any work, so all renderers share one budget: seconds spent
    // on a browser that proves unavailable are gone for the next one. The cast is needed because a
    // duration in double does not convert to the clock's integer ticks by itself.
    const Deadline deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout_seconds));
    try {
        PdfRequest request{content, resolve_pdf_output(output_path, tools::get_session_cwd()),
                           title,   content_type,
                           css,     timeout_seconds,
                           deadline};
        common::ensure_dir(request.output_file.parent_path());
        return render(request);
    } catch (const std::exception& error) {
        return failure_record(error.what());
    }
}

common::Json create_pdf_tool(const common::Json& args) {
    const std::string content = tools::required_text_argument(args, "content");
    const std::string output_path = tools::required_text_argument(args, "output_path");
    // A content type given as null stays null in the result; only an absent one defaults.
    std::optional<std::string> content_type = std::string("markdown");
    if (args.contains("content_type")) content_type = tools::optional_text_argument(args, "content_type");
    return create_pdf(content, output_path, tools::optional_text_argument(args, "title"), content_type,
                      tools::optional_text_argument(args, "css"));
}

void register_pdf_tool() {
    using tools::ArgType;
    // The names must match the keys create_pdf_tool reads; the two marked true are the ones it
    // reads with required_text_argument.
    tools::register_tool({"create_pdf",
                          {{"content", ArgType::String, true},
                           {"output_path", ArgType::String, true},
                           {"title", ArgType::String},
                           {"content_type", ArgType::String},
                           {"css", ArgType::String}},
                          create_pdf_tool});
}

}  // namespace vantu::search
