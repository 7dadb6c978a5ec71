// web_search over result pages that cost the HTML parser most, served by a
// local DuckDuckGo, each search run in a child of its own to measure its peak.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "common/text_forms.hpp"
#include "fakes/duckduckgo_pages.hpp"
#include "fakes/peak_memory.hpp"
#include "fakes/scripted_http_server.hpp"
#include "fakes/temp_folders.hpp"
#include "search/web_search.hpp"

namespace vantu::search {
namespace {

using common::Json;
using fakes::ScriptedAnswer;
using fakes::ScriptedHttpServer;

// Self-hosted, with no Tavily key: DuckDuckGo at `origin` answers every search.
WebToolSettings duckduckgo_only(const std::string& origin) {
    const std::map<std::string, std::string> vars = {{"VANTU_LLM_URL", "http://127.0.0.1:9"},
                                                     {"VANTU_DUCKDUCKGO_URL", origin}};
    const engine::Environment env = [vars](const std::string& name) -> std::optional<std::string> {
        const auto found = vars.find(name);
        if (found == vars.end()) return std::nullopt;
        return found->second;
    };
    return web_tool_settings(engine::compute_settings(env), env);
}

// Result pages of 10 MiB in the shapes that cost the HTML parser most, after
// two ordinary results: a tag never closed, bold elements reopened for every
// paragraph, and plain paragraphs past the parser's limit of tags. Each search
// answers with the two results in bounded time and memory.
TEST(WebSearchPages, PagesThatCostTheParserMostAreReadInBoundedTimeAndMemory) {
    fakes::TempHome home;  // no stored sign-in
    const std::size_t page_bytes = 10u * 1024 * 1024;
    const std::string ordinary = fakes::duckduckgo_page(
        {{"Result one", "https://one.example/", "one"}, {"Result two", "https://two.example/", "two"}});
    const auto with_tail = [&](const std::string& tail) {
        std::string page = ordinary;
        page.insert(page.find("</body>"), tail);
        return page;
    };
    const auto repeated_to = [](const std::string& piece, std::size_t bytes) {
        std::string text;
        text.reserve(bytes + piece.size());
        while (text.size() < bytes) text += piece;
        return text;
    };
    std::string reopened;
    for (int k = 0; k < 600; ++k) reopened += "<p><b id=b" + std::to_string(k) + ">";
    const std::string tags_note =
        "A result page held more tags than a page is read for; the results past them were not read.";
    const struct {
        std::string name;
        std::string page;
        std::optional<std::string> note;
    } cases[] = {
        {"a tag never closed", with_tail(repeated_to("<a ", page_bytes - ordinary.size() - 3)), std::nullopt},
        {"reopened bold", with_tail(reopened + repeated_to("<p>x", 20000 * 4)), std::nullopt},
        {"plain paragraphs", with_tail(repeated_to("<p>x", page_bytes - ordinary.size() - 4)), tags_note},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.page.size(), page_bytes);
        ScriptedHttpServer page_server;
        page_server.answer_post("/html/", ScriptedAnswer::html(200, c.page));
        const WebToolSettings settings = duckduckgo_only(page_server.origin());
        const auto started = std::chrono::steady_clock::now();
        const fakes::ChildRun run = fakes::run_measuring_memory([&] {
            return common::dumps(web_search(Json{{"query", "q"}, {"max_results", 10}}, settings));
        });
        const auto took = std::chrono::steady_clock::now() - started;
        const Json record = Json::parse(run.text);
        ASSERT_EQ(record["count"], 2) << run.text.substr(0, 2000);
        EXPECT_EQ(record["results"][0]["title"], "Result one");
        EXPECT_EQ(record["results"][1]["url"], "https://two.example/");
        if (c.note) EXPECT_EQ(record["note"], *c.note);
        else EXPECT_FALSE(record.contains("note"));
        EXPECT_LT(run.peak_kib, 200u * 1024) << "peak resident KiB, " << run.start_kib << " at the start";
        EXPECT_LT(took, std::chrono::seconds(60));
    }
}

}  // namespace
}  // namespace vantu::search
