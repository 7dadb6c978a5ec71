#pragma once
// The second PDF renderer: the HTML document written to a private temporary file
// and turned into a PDF by the HTML-to-PDF command.
#include <string_view>

#include "common/json_text.hpp"
#include "search/pdf_document.hpp"

namespace vantu::search {

// The command's name, also what the chain asks `which` about.
inline constexpr std::string_view kHtmlToPdfCommand = "wkhtmltopdf";

// The success record (engine "html-to-pdf-cli"), or {success: false, error: <the
// command's standard error>} when it exits with another status than 0. Throws for
// anything else (temporary file, start, the request's deadline, at which the
// command's process group is killed); UserInterrupt passes through.
common::Json create_pdf_html_command(const PdfRequest& request);

}  // namespace vantu::search
