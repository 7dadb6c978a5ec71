/*
 * Builds pages by joining strings: a results page, an empty one and a bot challenge. A results
 * page is made from FakeResult entries in the order given, with an optional form for the next
 * page. Text is pasted in without escaping, so callers pass titles, snippets, links and queries
 * already written as HTML.
 */
#pragma once
// DuckDuckGo answer pages as its HTML endpoint writes them, served by the fakes of
// the web tool tests.
#include <optional>
#include <string>
#include <vector>

namespace vantu::fakes {

// An unset href leaves the attribute out and an unset snippet leaves its element out, whereas an
// empty string still writes an empty one.
struct FakeResult {
    std::string title;
    std::optional<std::string> href;
    std::optional<std::string> snippet;
    bool ad = false;
};

// The title and the snippet link to the same address. An ad differs from a plain result only by
// its extra class.
inline std::string duckduckgo_result(const FakeResult& r) {
    const std::string href = r.href ? " href=\"" + *r.href + "\"" : "";
    std::string html = "<div class=\"result results_links results_links_deep web-result" +
                       std::string(r.ad ? " result--ad" : "") +
                       " \">\n<div class=\"links_main links_deep result__body\">\n"
                       "<h2 class=\"result__title\">\n<a rel=\"nofollow\" class=\"result__a\"" +
                       href + ">" + r.title + "</a>\n</h2>\n";
    if (r.snippet) html += "<a class=\"result__snippet\"" + href + ">" + *r.snippet + "</a>\n";
    return html + "<div class=\"clear\"></div>\n</div>\n</div>\n";
}

// A results page; `next_offset` adds the next-page form DuckDuckGo puts below the results.
inline std::string duckduckgo_page(const std::vector<FakeResult>& results,
                                   std::optional<int> next_offset = std::nullopt, const std::string& query = "q") {
    // The query appears in the page title, the search box and, when present, the next-page form.
    std::string html = "<!DOCTYPE html>\n<html><head><title>" + query +
                       " at DuckDuckGo</title></head><body>\n"
                       "<form name=\"x\" class=\"header__form\" action=\"/html/\" method=\"post\">"
                       "<input name=\"q\" type=\"text\" value=\"" +
                       query +
                       "\"><input type=\"submit\" value=\"S\"></form>\n"
                       "<div class=\"serp__results\"><div id=\"links\" class=\"results\">\n";
    for (const FakeResult& r : results) html += duckduckgo_result(r);
    // Tests for presence, not value, so an offset of 0 still adds the form. An offset of 10 writes
    // s as 10 and dc as 11. The form lands inside the links container, after the last result.
    if (next_offset) {
        html +=
            "<div class=\"nav-link\">\n<form action=\"/html/\" method=\"post\">\n"
            "<input type=\"submit\" class=\"btn btn--alt\" value=\"Next\" />\n"
            "<input type=\"hidden\" name=\"q\" value=\"" +
            query +
            "\" />\n"
            "<input type=\"hidden\" name=\"s\" value=\"" +
            std::to_string(*next_offset) +
            "\" />\n"
            "<input type=\"hidden\" name=\"nextParams\" value=\"\" />\n"
            "<input type=\"hidden\" name=\"v\" value=\"l\" />\n"
            "<input type=\"hidden\" name=\"o\" value=\"json\" />\n"
            "<input type=\"hidden\" name=\"dc\" value=\"" +
            std::to_string(*next_offset + 1) +
            "\" />\n"
            "<input type=\"hidden\" name=\"api\" value=\"d.js\" />\n"
            "<input type=\"hidden\" name=\"vqd\" value=\"4-1234\" />\n"
            "</form>\n</div>\n";
    }
    return html + "</div></div>\n</body></html>\n";
}

// Keeps the links container of a results page but holds a no-results mark instead of entries.
inline std::string duckduckgo_no_results_page() {
    return "<!DOCTYPE html>\n<html><body><div id=\"links\" class=\"results\">\n"
           "<div class=\"no-results\">No results.</div>\n</div></body></html>\n";
}

// Has no links container, so it can be told from an empty answer by its modal class and form id.
inline std::string duckduckgo_challenge_page() {
    return "<!DOCTYPE html>\n<html><body><div class=\"anomaly-modal__modal\">"
           "<p>Unfortunately, bots use DuckDuckGo too.</p>"
           "<form id=\"challenge-form\" action=\"//duckduckgo.com/anomaly.js?sv=html&amp;cc=botnet\" method=\"POST\">"
           "<input type=\"hidden\" name=\"challenge\" value=\"x\"></form></div></body></html>\n";
}

}  // namespace vantu::fakes
