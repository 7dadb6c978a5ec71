/*
 * Makes the PDF by running an external HTML-to-PDF command on a temporary HTML file. The command
 * writes to the pending output's path, which is committed only after a zero exit status and a
 * check that the file is complete. A non-zero status comes back as a failure record, while a
 * failed start or a time-out is thrown.
 */
#include "search/pdf_command_renderer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/fd_write.hpp"
#include "common/os_error.hpp"
#include "common/process.hpp"

namespace vantu::search {

namespace fs = std::filesystem;

namespace {

// A private (0600) file in the system's temporary folder, removed with the object.
class TemporaryHtml {
public:
    explicit TemporaryHtml(const std::string& text) {
        std::string pattern = (fs::temp_directory_path() / "vantu-pdf-XXXXXX.html").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        // The 5 is the length of ".html", the suffix that mkstemps leaves untouched after the X
        // characters.
        const int fd = ::mkstemps(buffer.data(), 5);
        if (fd < 0) throw std::runtime_error(common::os_error_text(errno, pattern));
        path_ = buffer.data();
        if (const int error = common::write_fully(fd, text)) {
            ::close(fd);
            // Called by hand because the destructor does not run when the constructor throws.
            remove();
            throw std::runtime_error(common::os_error_text(error, path_.string()));
        }
        ::close(fd);
    }
    ~TemporaryHtml() { remove(); }
    TemporaryHtml(const TemporaryHtml&) = delete;
    TemporaryHtml& operator=(const TemporaryHtml&) = delete;

    const fs::path& path() const { return path_; }

private:
    void remove() {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    fs::path path_;
};

}  // namespace

common::Json create_pdf_html_command(const PdfRequest& request) {
    // A named object, so the file exists until the command has finished and the function returns.
    const TemporaryHtml html_file(full_html_of(request, kCommandCss));
    PendingOutput pending(request.output_file);

    common::ProcessOptions options;
    options.argv = {std::string(kHtmlToPdfCommand), html_file.path().string(), pending.path().string()};
    check_pdf_deadline(request, "about to run " + std::string(kHtmlToPdfCommand));
    // The command gets the whole time the request has left, read just before it starts.
    options.timeout_seconds = seconds_left(request);
    options.interruptible = true;
    const common::ProcessResult result = common::run_process(options);
    if (result.spawn_failed) throw std::runtime_error(result.err);
    if (result.timed_out) {
        throw pdf_timed_out(request, "running " + std::string(kHtmlToPdfCommand));
    }
    // Returned and not thrown, so the caller gets the command's own error text; the output stays
    // uncommitted.
    if (result.exit_code != 0) {
        common::Json failure = common::Json::object();
        failure["success"] = false;
        // The command was handed the file that stands in for the output until it is done.
        failure["error"] = pending.naming_the_output(result.err);
        return failure;
    }
    // Must come before the commit, which would otherwise put a truncated file in the output's
    // place.
    pending.refuse_if_cut_short();
    pending.commit();
    print_created_line(request.output_file, "html-to-pdf");
    return pdf_success_record(request, "html-to-pdf-cli");
}

}  // namespace vantu::search
