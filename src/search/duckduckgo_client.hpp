#pragma once
// DuckDuckGo's HTML text search: the query posted as a form to <base>/html/, the
// result blocks of the answer read with gumbo (advertisements left out), further
// pages through the page's own next-page form.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "search/web_limits.hpp"

namespace vantu::search {

inline constexpr double kDuckduckgoPageTimeoutSeconds = 20.0;

// A search reads at most this many result pages. A page holds some 30 results,
// so 10 hold about 300, more than any real search wants; a page that always
// offers a next one ends here instead of taking the machine's memory.
inline constexpr int kMaxDuckduckgoPages = 10;
// The results a search collects stop at this many bytes (their texts, and
// kDuckduckgoResultOverheadBytes for each), whatever count is asked for: more
// than one page read up to kWebBodyLimitBytes yields, far more than a model
// reads in one tool result.
inline constexpr std::size_t kMaxDuckduckgoResultBytes = 16u * 1024 * 1024;
inline constexpr const char* kMaxDuckduckgoResultText = "16 MB";
inline constexpr std::size_t kDuckduckgoResultOverheadBytes = 64;

class DuckDuckGoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One result. `href` is missing when the result link had no address.
struct DuckDuckGoResult {
    std::string title;
    std::optional<std::string> href;
    std::string body;
};

// What one answer page holds.
struct DuckDuckGoPage {
    std::vector<DuckDuckGoResult> results;
    // The hidden fields of the next-page form, in order; none on the last page.
    std::optional<std::vector<std::pair<std::string, std::string>>> next_form;
    bool bot_challenge = false;
    // The page held more tags than the parser is handed (html_tag_budget): it
    // was read up to them, as a cut page.
    bool tag_limit_reached = false;
};

// The page's results, or with `wanted` given its first `wanted` results: the page is
// then parsed a growing front part at a time, and the rest is never parsed once
// the part holds them (nor is the next-page form, which they make unneeded).
// `cut`: `html` is the front of a longer page: a last result it cuts short is
// not taken, and neither is the next-page form (paging ends at a cut page). A
// page with more tags than the parser is handed is read as cut after them.
// Throws UserInterrupt when the user interrupts.
DuckDuckGoPage parse_duckduckgo_page(std::string_view html, std::optional<std::size_t> wanted = std::nullopt,
                                     bool cut = false);
// DuckDuckGo's redirect "//duckduckgo.com/l/?uddg=<encoded target>&..." as its
// target; other addresses unchanged.
std::string unwrap_duckduckgo_redirect(const std::string& href);

struct DuckDuckGoSearch {
    std::vector<DuckDuckGoResult> results;
    // A page was longer than kWebBodyLimitBytes and its results were read up to
    // the cut: those past it are missing.
    bool page_cut = false;
    // A page held more tags than the parser is handed and its results were read
    // up to them: those past them are missing.
    bool page_tags_cut = false;
    // More results were offered past kMaxDuckduckgoPages pages.
    bool page_limit_reached = false;
    // The results reached kMaxDuckduckgoResultBytes; those after were not kept.
    bool results_cut = false;
};

class DuckDuckGoClient {
public:
    explicit DuckDuckGoClient(std::string base_url);

    // Up to `max_results` results (none for 0 or less; the first page only when
    // not given). Throws DuckDuckGoError when the first page is refused (a status
    // other than 200, or DuckDuckGo's bot challenge instead of results); a refusal
    // of a later page ends the paging with what was collected.
    DuckDuckGoSearch text(const std::string& query, std::optional<long long> max_results) const;

private:
    std::string base_url_;
};

}  // namespace vantu::search
