#pragma once
// `create_pdf`: Markdown or HTML in, an A4 PDF out, written by the first usable
// of three renderers, tried in a fixed order at every call: headless Chromium,
// the HTML-to-PDF command, the basic writer. No state is kept between calls;
// several threads may call it at once.
#include <filesystem>
#include <optional>
#include <string>

#include "common/json_text.hpp"
#include "search/pdf_document.hpp"

namespace vantu::search {

// The file a PDF is written to for the model's `output_path`: relative paths
// under `session_cwd`; repeated separators and "." segments drop out, ".." stays,
// "~" is not expanded and no extension is added.
std::filesystem::path resolve_pdf_output(const std::string& output_path, const std::filesystem::path& session_cwd);

// The result record; never throws (except UserInterrupt). `content_type` null
// (not absent) is kept as null and treated as HTML. The whole call, conversion
// and renderer, ends within `timeout_seconds`: a call past it is a failure
// naming it.
common::Json create_pdf(const std::string& content, const std::string& output_path,
                        const std::optional<std::string>& title = std::nullopt,
                        const std::optional<std::string>& content_type = std::string("markdown"),
                        const std::optional<std::string>& css = std::nullopt,
                        double timeout_seconds = kPdfTimeoutSeconds);

// The tool entry: named arguments as the model or a swarm task passes them.
common::Json create_pdf_tool(const common::Json& args);
// Registers `create_pdf` with the tool registry; called once at start-up.
void register_pdf_tool();

}  // namespace vantu::search
