#pragma once
// The first PDF renderer: headless Chromium, one launch per call, driven over
// its DevTools pipe (no debugging port open to other users) on a worker thread
// while the caller waits. The document is set on about:blank, so the page cannot
// read local files; the page is printed once the network has gone quiet.
#include <string>

#include "common/json_text.hpp"
#include "search/pdf_document.hpp"

namespace vantu::search {

// Bounds of the steps; exceeding one is an error naming the step.
inline constexpr double kBrowserLaunchSeconds = 30.0;
inline constexpr double kBrowserContentSeconds = 30.0;  // the load event and network idle together
inline constexpr double kBrowserPrintSeconds = 60.0;
// The network counts as idle once no request has been in flight this long.
inline constexpr double kNetworkIdleSeconds = 0.5;

// The success record (engine "headless-browser"). Throws RendererUnavailable when
// Chromium is missing and cannot be installed, std::runtime_error for any
// failure of the render, and UserInterrupt when the user interrupts the wait on
// the conversation's thread (the browser ended, no file written).
common::Json create_pdf_browser(const PdfRequest& request);

}  // namespace vantu::search
