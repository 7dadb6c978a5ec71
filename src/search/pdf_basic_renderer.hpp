#pragma once
// The last PDF renderer: the content drawn line by line in the core fonts, with
// a small subset of Markdown recognised by the start of each line. It needs
// neither a browser nor the Markdown converter and takes no stylesheet.
#include <string>

#include "common/json_text.hpp"
#include "search/pdf_document.hpp"

namespace vantu::search {

// The success record (engine "basic-pdf"). Throws PdfWriterError for a character
// the core fonts cannot show or a file that cannot be written; no file is left then.
common::Json create_pdf_basic(const PdfRequest& request);

// A paragraph line's inline markers: "**run**" and "*run*" become the bare run,
// "`run`" becomes "[run]" (each pass left to right, shortest runs).
std::string replace_inline_markers(const std::string& line);

}  // namespace vantu::search
