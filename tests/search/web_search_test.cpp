/*
 * Drives web_search and tavily_extract against scripted loopback servers that stand in for the
 * crawl service, Tavily and DuckDuckGo, and compares the returned JSON, the request bodies and the
 * printed lines with fixed text. The fixture turns a map of variables into tool settings, so a
 * test chooses which stages can run by naming addresses and keys, then calls a tool through a
 * helper that captures stdout. A search goes from the crawl service to Tavily to DuckDuckGo, while
 * an extract stops after Tavily. The later tests send answers beyond the size limit, some in
 * pieces and measured in a child process, to bound memory and paging.
 */
#include "search/web_search.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/interrupt.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "fakes/duckduckgo_pages.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/peak_memory.hpp"
#include "fakes/scripted_http_server.hpp"
#include "fakes/temp_folders.hpp"
#include "search/web_limits.hpp"

namespace vantu::search {
namespace {

using common::Json;
using fakes::RecordedRequest;
using fakes::ScriptedAnswer;
using fakes::ScriptedHttpServer;
using ::testing::HasSubstr;

// Stands for a service that can't be reached: the connection fails, so a stage pointed here prints
// its failure line and the chain moves on without any fake counting a request.
const std::string kClosed = "http://127.0.0.1:9";

// The three outside services and the settings that point at them.
class WebTools : public ::testing::Test {
protected:
    fakes::TempHome home_;  // no stored sign-in
    // GoogleTest builds a new fixture for each test, so these three servers start with no requests
    // counted. Tests that loop over rows and need counts from zero in each row make their own
    // servers instead.
    ScriptedHttpServer crawl;
    ScriptedHttpServer tavily;
    ScriptedHttpServer duckduckgo;

    // DuckDuckGo is the last stage of a search, so it gets a working answer by default and any
    // test whose earlier stages fail ends in kDuckduckgoRecord. The other two servers have no
    // answers until a test scripts them.
    void SetUp() override {
        duckduckgo.answer_post(
            "/html/",
            ScriptedAnswer::html(200, fakes::duckduckgo_page({{"Result one", "https://one.example/", "one"},
                                                              {"Result two", "https://two.example/", "two"}})));
    }

    // Settings from an environment; the crawl service and the two fakes are
    // filled in unless the environment names them itself.
    WebToolSettings settings_for(std::map<std::string, std::string> vars) {
        // emplace leaves an existing key alone, which is how an address named by the test wins
        // over the fixture's own server. Assigning with [] here would overwrite it.
        vars.emplace("VANTU_TAVILY_URL", tavily.origin());
        vars.emplace("VANTU_DUCKDUCKGO_URL", duckduckgo.origin());
        // The lambda holds its own copy of the map, so it doesn't depend on the parameter's
        // lifetime. A name missing from the map reads as unset, and the variables of the machine
        // running the tests are not looked at.
        const engine::Environment env = [vars](const std::string& name) -> std::optional<std::string> {
            auto found = vars.find(name);
            if (found == vars.end()) return std::nullopt;
            return found->second;
        };
        // Both calls must get the same env: the first derives the general settings from it, and
        // the second reads it again for the web tools.
        return web_tool_settings(engine::compute_settings(env), env);
    }
    // Self-hosted with the user's own crawl service: every stage can run.
    WebToolSettings own_services(const std::string& crawl_url, bool tavily_key = true) {
        // Naming FERROLT_CRAWL_URL is what makes "user-key" go to the crawl service as its bearer
        // token; with the built-in address that key is not sent, as
        // SelfHostedKeysGoOnlyWhereTheyBelong checks.
        std::map<std::string, std::string> vars = {
            {"VANTU_LLM_URL", "http://127.0.0.1:9"}, {"VANTU_API_KEY", "user-key"}, {"FERROLT_CRAWL_URL", crawl_url}};
        // Without this variable the Tavily stage is skipped silently, so a search goes straight
        // from the crawl service to DuckDuckGo.
        if (tavily_key) vars["TAVILY_API_KEY"] = "tavily-key";
        return settings_for(vars);
    }

    // Takes either tool as a function pointer, since web_search and tavily_extract share a
    // signature. `printed` is replaced on each call, not appended to, so it holds the output of
    // the latest run alone.
    static Json run(Json (*tool)(const Json&, const WebToolSettings&), const Json& args,
                    const WebToolSettings& settings, std::string* printed) {
        ::testing::internal::CaptureStdout();
        // An exception here would skip the end of the capture, and GoogleTest allows one stdout
        // capture at a time. A test that expects the tool to throw has to do its own capturing, as
        // the interrupt test does.
        Json result = tool(args, settings);
        *printed = ::testing::internal::GetCapturedStdout();
        return result;
    }
    // Printed lines end in a newline, so splitting "a\nb\n" leaves an empty piece at the end,
    // which is dropped to give {"a", "b"}. Output that is empty gives no lines at all.
    static std::vector<std::string> lines_of(const std::string& printed) {
        std::vector<std::string> lines = common::split(printed, "\n");
        if (!lines.empty() && lines.back().empty()) lines.pop_back();
        return lines;
    }
    // The order is crawl, Tavily, DuckDuckGo, the same as in ChainCase::asked. The counts cover
    // the fixture's own servers over the whole test, not the last call.
    std::vector<std::size_t> asked() const {
        return {crawl.request_count(), tavily.request_count(), duckduckgo.request_count()};
    }
};

// The record for the two results that SetUp serves. It is compared as text, so key order and
// spacing count, and an added key such as "note" or "truncated" would fail the comparison.
const std::string kDuckduckgoRecord =
    R"({"success": true, "query": "q", "results": [{"title": "Result one", "url": "https://one.example/", )"
    R"("snippet": "one"}, {"title": "Result two", "url": "https://two.example/", "snippet": "two"}], "count": 2, )"
    R"("provider": "duckduckgo"})";

// One row of the search chain: what the first two services answer, and what must then be seen in
// requests, printed lines and the record. DuckDuckGo has no field because it gives the same answer
// in all rows.
struct ChainCase {
    std::string name;
    std::optional<ScriptedAnswer> crawl;   // none: the crawl address is a closed port
    std::optional<ScriptedAnswer> tavily;  // none: no Tavily key
    Json args;
    std::vector<std::size_t> asked;    // crawl, Tavily, DuckDuckGo
    std::vector<std::string> printed;  // a line ending in "*" is a prefix
    std::string record;
};

// Walks the fallback order row by row. An unusable answer with status 200, such as a list or HTML,
// prints a line before the next stage, while an error status from the crawl service moves on
// silently. Tavily's error status does print.
TEST_F(WebTools, SearchChain) {
    // Also scripted in the rows where the crawl service succeeds. There it must stay unused: a
    // Tavily count of 0 shows that the chain stopped at the first stage.
    const ScriptedAnswer tavily_401 =
        ScriptedAnswer::json(401, Json{{"detail", {{"error", "Unauthorized: missing or invalid API key."}}}});
    // The service's message keeps its own full stop, and the fallback wording is joined on after
    // it, hence "key., falling back".
    const std::string tavily_fallback =
        "Tavily Search failed: Tavily API error 401: Unauthorized: missing or invalid API key., falling back to "
        "DuckDuckGo";
    // The rows also pin how answers are reshaped. From the crawl service, "extra" is dropped, and
    // an empty object becomes results [], answer null and count 0. From Tavily, "content" becomes
    // "snippet", a missing title or content becomes "", and "score" is dropped. "raw_content" and
    // "images" appear when they were asked for, and empty image lists are left out even then.
    const std::vector<ChainCase> cases = {
        {"crawl answers with an object",
         ScriptedAnswer::json(200,
                              Json{{"results", {{{"any", "thing"}}}}, {"answer", "A"}, {"count", 1}, {"extra", 1}}),
         tavily_401,
         Json{{"query", "q"}},
         {1, 0, 0},
         {},
         R"({"success": true, "query": "q", "results": [{"any": "thing"}], "answer": "A", "count": 1, "provider": "ferrolt-crawl"})"},
        {"crawl answers with an empty object",
         ScriptedAnswer::json(200, Json::object()),
         tavily_401,
         Json{{"query", "q"}},
         {1, 0, 0},
         {},
         R"({"success": true, "query": "q", "results": [], "answer": null, "count": 0, "provider": "ferrolt-crawl"})"},
        {"crawl answers with a list",
         ScriptedAnswer::json(200, Json::array({1, 2})),
         std::nullopt,
         Json{{"query", "q"}},
         {1, 0, 1},
         {"Ferrolt Crawl failed: the answer is a JSON array, not an object, trying fallback..."},
         kDuckduckgoRecord},
        {"crawl answers with no JSON",
         ScriptedAnswer::html(200, "<html>busy</html>"),
         std::nullopt,
         Json{{"query", "q"}},
         {1, 0, 1},
         {"Ferrolt Crawl failed: the answer is not JSON, trying fallback..."},
         kDuckduckgoRecord},
        {"crawl 500 is silent, Tavily 401 prints",
         ScriptedAnswer::json(500, Json{{"error", "down"}}),
         tavily_401,
         Json{{"query", "q"}},
         {1, 1, 1},
         {tavily_fallback},
         kDuckduckgoRecord},
        {"crawl unreachable",
         std::nullopt,
         std::nullopt,
         Json{{"query", "q"}},
         {0, 0, 1},
         {"Ferrolt Crawl failed: *"},
         kDuckduckgoRecord},
        {"Tavily answers",
         ScriptedAnswer::json(503, Json::object()),
         ScriptedAnswer::json(200, Json{{"answer", "the answer"},
                                        {"images", Json::array()},
                                        {"results",
                                         {{{"title", "T"},
                                           {"url", "https://t.example"},
                                           {"content", "C"},
                                           {"raw_content", "RAW"},
                                           {"images", Json::array()},
                                           {"score", 0.9}},
                                          {{"url", "https://u.example"}}}}}),
         Json{{"query", "q"},
              {"search_depth", "advanced"},
              {"include_answer", "basic"},
              {"include_raw_content", "text"},
              {"include_images", true}},
         {1, 1, 0},
         {},
         R"({"success": true, "query": "q", "results": [{"title": "T", "url": "https://t.example", "snippet": "C", )"
         R"("raw_content": "RAW"}, {"title": "", "url": "https://u.example", "snippet": ""}], "count": 2, )"
         R"("provider": "tavily", "search_depth": "advanced", "answer": "the answer"})"},
        {"Tavily without the asked answer, with images",
         ScriptedAnswer::json(503, Json::object()),
         ScriptedAnswer::json(200, Json{{"images", {"https://i.example/1.png"}},
                                        {"results",
                                         {{{"title", "T"},
                                           {"url", "U"},
                                           {"content", "C"},
                                           {"raw_content", "R"},
                                           {"images", {"https://i.example/2.png"}}}}}}),
         Json{{"query", "q"}, {"include_answer", "advanced"}, {"include_images", true}},
         {1, 1, 0},
         {},
         R"({"success": true, "query": "q", "results": [{"title": "T", "url": "U", "snippet": "C", )"
         R"("images": ["https://i.example/2.png"]}], "count": 1, "provider": "tavily", "search_depth": "basic", )"
         R"("images": ["https://i.example/1.png"]})"},
        {"Tavily answers with a list",
         ScriptedAnswer::json(503, Json::object()),
         ScriptedAnswer::json(200, Json::array({1})),
         Json{{"query", "q"}},
         {1, 1, 1},
         {"Tavily Search failed: Tavily's answer is a JSON array, not an object, falling back to DuckDuckGo"},
         kDuckduckgoRecord},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        // New servers for each row, so the counts below can be compared directly and no scripted
        // answer carries over from the row before.
        ScriptedHttpServer crawl_fake, tavily_fake;
        if (c.crawl) crawl_fake.answer_post("/v1/search", *c.crawl);
        if (c.tavily) tavily_fake.answer_post("/search", *c.tavily);
        // With no crawl answer in the row, the address is the closed port and crawl_fake stays at
        // 0 requests. Setting VANTU_TAVILY_URL here keeps settings_for from filling in the
        // fixture's Tavily server.
        std::map<std::string, std::string> vars = {{"VANTU_LLM_URL", "http://127.0.0.1:9"},
                                                   {"VANTU_API_KEY", "user-key"},
                                                   {"FERROLT_CRAWL_URL", c.crawl ? crawl_fake.origin() : kClosed},
                                                   {"VANTU_TAVILY_URL", tavily_fake.origin()}};
        if (c.tavily) vars["TAVILY_API_KEY"] = "tavily-key";
        // The DuckDuckGo server belongs to the fixture and lives through all rows, so its count
        // keeps growing and the row is judged by the difference.
        const std::size_t ddg_before = duckduckgo.request_count();
        std::string printed;
        const Json result = run(web_search, c.args, settings_for(vars), &printed);
        EXPECT_EQ(common::dumps(result), c.record);
        EXPECT_EQ(crawl_fake.request_count(), c.asked[0]);
        EXPECT_EQ(tavily_fake.request_count(), c.asked[1]);
        EXPECT_EQ(duckduckgo.request_count() - ddg_before, c.asked[2]);
        const std::vector<std::string> lines = lines_of(printed);
        // Must stop the test on a mismatch: the loop below indexes c.printed with the positions of
        // `lines` and would run past its end if more lines were printed than expected.
        ASSERT_EQ(lines.size(), c.printed.size()) << printed;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The reason for a failed connection isn't fixed text, so such a line is checked at
            // both ends. "Ferrolt Crawl failed: *" requires the part before the star and the
            // closing ", trying fallback...", with anything in between.
            if (c.printed[i].back() == '*') {
                EXPECT_THAT(lines[i], ::testing::StartsWith(c.printed[i].substr(0, c.printed[i].size() - 1)));
                EXPECT_THAT(lines[i], ::testing::EndsWith(", trying fallback..."));
            } else {
                EXPECT_EQ(lines[i], c.printed[i]);
            }
        }
    }
}

// The crawl body has a fixed set of keys in a fixed order, and a key with no argument is sent as
// null. The topic, days, country and include_images arguments given below must not show up in it.
TEST_F(WebTools, CrawlRequestCarriesSixKeysAndNeverTheTavilyOnes) {
    crawl.answer_post("/v1/search", ScriptedAnswer::json(200, Json::object()));
    // The second run's address ends in "/", and the path is appended as it stands, so origin + "/"
    // + "/v1/search" asks for "//v1/search". Without this answer that request would have no
    // scripted reply.
    crawl.answer_post("//v1/search", ScriptedAnswer::json(200, Json::object()));
    std::string printed;
    run(web_search, Json{{"query", "q"}, {"topic", "news"}, {"days", 3}, {"country", "us"}, {"include_images", true}},
        own_services(crawl.origin()), &printed);
    // An address ending in "/" is used as written.
    run(web_search, Json{{"query", "q2"}, {"max_results", 9}, {"include_domains", {"a.org"}}},
        own_services(crawl.origin() + "/"), &printed);
    // Read once after both runs; the requests come in the order they arrived, so index 0 is the
    // run for "q" and index 1 the run for "q2".
    const std::vector<RecordedRequest> requests = crawl.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/v1/search");
    EXPECT_EQ(requests[0].body, R"({"query": "q", "max_results": 5, "search_depth": "basic", "include_answer": null, )"
                                R"("include_domains": null, "exclude_domains": null})");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer user-key");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[1].path, "//v1/search");
    EXPECT_EQ(requests[1].body, R"({"query": "q2", "max_results": 9, "search_depth": "basic", "include_answer": null, )"
                                R"("include_domains": ["a.org"], "exclude_domains": null})");
}

// Checks the exact body sent to Tavily for each set of arguments: which defaults are filled in,
// which empty values are left out, and that the key order doesn't follow the caller's.
TEST_F(WebTools, TavilySearchParameters) {
    struct Case {
        Json args;
        std::string body;
    };
    // In the second row "", an empty list and false are left out, but days 0 is sent, so days is
    // tested for null and not for zero. The third row gives the arguments in exactly the reverse
    // of the order expected in the body. In the fourth row a null max_results is passed on as null
    // instead of becoming the default 5, while a null days is left out.
    const std::vector<Case> cases = {
        {Json{{"query", "q"}}, R"({"query": "q", "max_results": 5, "search_depth": "basic", "topic": "general"})"},
        {Json{{"query", "q"},
              {"days", 0},
              {"time_range", ""},
              {"include_domains", Json::array()},
              {"exclude_domains", {"x.com"}},
              {"include_images", false},
              {"country", ""}},
         R"({"query": "q", "max_results": 5, "search_depth": "basic", "topic": "general", "days": 0, )"
         R"("exclude_domains": ["x.com"]})"},
        {Json{{"country", "uk"},
              {"include_images", true},
              {"include_raw_content", "markdown"},
              {"include_answer", "basic"},
              {"exclude_domains", {"b"}},
              {"include_domains", {"a"}},
              {"days", 7},
              {"end_date", "2026-02-01"},
              {"start_date", "2026-01-01"},
              {"time_range", "week"},
              {"topic", "news"},
              {"search_depth", "advanced"},
              {"max_results", 2},
              {"query", "q"}},
         R"({"query": "q", "max_results": 2, "search_depth": "advanced", "topic": "news", "time_range": "week", )"
         R"("start_date": "2026-01-01", "end_date": "2026-02-01", "days": 7, "include_domains": ["a"], )"
         R"("exclude_domains": ["b"], "include_answer": "basic", "include_raw_content": "markdown", )"
         R"("include_images": true, "country": "uk"})"},
        {Json{{"query", "q"}, {"max_results", nullptr}, {"days", nullptr}},
         R"({"query": "q", "max_results": null, "search_depth": "basic", "topic": "general"})"},
    };
    // An empty result list still counts as an answer: the provider below is "tavily", and the
    // chain does not go on to DuckDuckGo.
    tavily.answer_post("/search", ScriptedAnswer::json(200, Json{{"results", Json::array()}}));
    for (const Case& c : cases) {
        std::string printed;
        const Json result = run(web_search, c.args, own_services(kClosed), &printed);
        EXPECT_EQ(result["provider"], "tavily") << common::dumps(result);
    }
    const std::vector<RecordedRequest> requests = tavily.requests();
    // One request per case is what lets requests[i] be matched with cases[i]. A missing or
    // repeated request would shift the rest, so the test stops here.
    ASSERT_EQ(requests.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(requests[i].path, "/search");
        EXPECT_EQ(requests[i].body, cases[i].body);
        EXPECT_EQ(requests[i].header("authorization"), "Bearer tavily-key");
        EXPECT_EQ(requests[i].header("content-type"), "application/json");
        // The key travels in the authorization header and must not be repeated in the body.
        EXPECT_THAT(requests[i].body, ::testing::Not(HasSubstr("tavily-key")));
    }
}

// DuckDuckGo has no stage after it, so its failure becomes the tool's own answer: a record with
// success false and an error, not an exception.
TEST_F(WebTools, DuckDuckGoStageFailures) {
    std::string printed;
    {
        ScriptedHttpServer refusing;
        refusing.answer_post("/html/", ScriptedAnswer::html(202, fakes::duckduckgo_challenge_page()));
        // Without a Tavily key and with the crawl port closed, the search is certain to reach
        // DuckDuckGo, whose address is then replaced by the server of this block.
        WebToolSettings settings = own_services(kClosed, false);
        settings.duckduckgo_url = refusing.origin();
        const Json result = run(web_search, Json{{"query", "q"}}, settings, &printed);
        // The expected text contains )" after "status 202", which would end a plain raw string
        // early, so the literal uses the delimiter J.
        EXPECT_EQ(common::dumps(result),
                  R"J({"success": false, "error": "DuckDuckGo refused the search (status 202)"})J");
    }
    {
        ScriptedHttpServer no_href;
        // The result has a title and a snippet but no link. The whole search then fails with an
        // error that names 'href'; the entry is not skipped or returned without an address.
        no_href.answer_post("/html/", ScriptedAnswer::html(200, fakes::duckduckgo_page({{"T", std::nullopt, "s"}})));
        WebToolSettings settings = own_services(kClosed, false);
        settings.duckduckgo_url = no_href.origin();
        const Json result = run(web_search, Json{{"query", "q"}}, settings, &printed);
        EXPECT_EQ(result["success"], false);
        EXPECT_THAT(result["error"].get<std::string>(), HasSubstr("'href'"));
    }
}

// Follows which key reaches which service. The built-in crawl address gets FERROLT_API_KEY and not
// VANTU_API_KEY, an address set by the user gets VANTU_API_KEY, and a Tavily key equal to either
// of them is treated as no Tavily key.
TEST_F(WebTools, SelfHostedKeysGoOnlyWhereTheyBelong) {
    // Status 500 makes the crawl stage count its request and then give way silently, so these runs
    // go on to the later stages and `printed` can be expected to stay empty.
    crawl.answer_post("/v1/search", ScriptedAnswer::json(500, Json::object()));
    // Tavily would answer if it were asked, so a count of 0 further down means that the key was
    // held back and not that the service failed.
    tavily.answer_post("/search", ScriptedAnswer::json(200, Json{{"results", Json::array()}}));
    std::string printed;
    // With the built-in crawl address (FERROLT_CRAWL_URL not in the environment;
    // the fake stands in for that address).
    auto builtin = [&](std::map<std::string, std::string> vars) {
        vars.emplace("VANTU_LLM_URL", "http://127.0.0.1:9");
        WebToolSettings settings = settings_for(vars);
        // The address is replaced after the settings are computed. Passing it as FERROLT_CRAWL_URL
        // would make it the user's own service and change which key is sent.
        settings.crawl_url = crawl.origin();
        return settings;
    };

    // VANTU_API_KEY alone is not enough for the built-in address: the stage is skipped and no
    // request is made.
    run(web_search, Json{{"query", "q"}}, builtin({{"VANTU_API_KEY", "a"}}), &printed);
    EXPECT_EQ(crawl.request_count(), 0u);

    run(web_search, Json{{"query", "q"}}, builtin({{"VANTU_API_KEY", "a"}, {"FERROLT_API_KEY", "k2"}}), &printed);
    ASSERT_EQ(crawl.request_count(), 1u);
    EXPECT_EQ(crawl.requests()[0].header("authorization"), "Bearer k2");

    run(web_search, Json{{"query", "q"}}, own_services(crawl.origin(), false), &printed);
    ASSERT_EQ(crawl.request_count(), 2u);
    EXPECT_EQ(crawl.requests()[1].header("authorization"), "Bearer user-key");

    // "a" repeats VANTU_API_KEY and "b" repeats FERROLT_API_KEY. In both runs Tavily is passed
    // over without a printed line, and DuckDuckGo answers.
    for (const char* tavily_key : {"a", "b"}) {
        const Json result =
            run(web_search, Json{{"query", "q"}},
                builtin({{"VANTU_API_KEY", "a"}, {"FERROLT_API_KEY", "b"}, {"TAVILY_API_KEY", tavily_key}}), &printed);
        EXPECT_EQ(result["provider"], "duckduckgo") << tavily_key;
        EXPECT_EQ(printed, "") << tavily_key;
    }
    EXPECT_EQ(tavily.request_count(), 0u);
    // The same rule holds for extracting. With the Tavily key dropped there is no stage left, so
    // the tool reports the service as unavailable instead of sending "b" to Tavily.
    const Json extract =
        run(tavily_extract, Json{{"urls", "https://x"}},
            builtin({{"VANTU_API_KEY", "a"}, {"FERROLT_API_KEY", "b"}, {"TAVILY_API_KEY", "b"}}), &printed);
    EXPECT_EQ(extract["error"], "Extract service unavailable");
    EXPECT_EQ(tavily.request_count(), 0u);

    // Proxy mode: no key at all means no crawl request and no Tavily key: only DuckDuckGo, silently.
    const Json plain =
        run(web_search, Json{{"query", "q"}}, settings_for({{"FERROLT_CRAWL_URL", crawl.origin()}}), &printed);
    EXPECT_EQ(common::dumps(plain), kDuckduckgoRecord);
    EXPECT_EQ(printed, "");
    // The four are the run with k2, the run with the user's own address and the two runs of the
    // loop. The proxy-mode run must add none, even though its environment names a crawl address.
    EXPECT_EQ(crawl.request_count(), 4u);  // the two earlier "a"/"b" runs only
}

TEST_F(WebTools, LongRemoteErrorIsCutAndMadeSafeOnScreenButWholeInTheRecord) {
    // Holds an escape sequence that sets a window title, one that changes the colour, a bell and a
    // line break, with enough text between them to go far past the length shown on screen.
    const std::string long_error = "\x1b]0;owned\x07\x1b[31mred" + std::string(2000, 'x') + "\r\nend";
    tavily.answer_post("/search", ScriptedAnswer::json(401, Json{{"detail", {{"error", long_error}}}}));
    tavily.answer_post("/extract", ScriptedAnswer::json(401, Json{{"detail", {{"error", long_error}}}}));
    std::string printed;
    run(web_search, Json{{"query", "q"}}, own_services(kClosed), &printed);
    const std::vector<std::string> lines = lines_of(printed);
    // The first line is the failure of the closed crawl port, so the Tavily line under test is the
    // second.
    ASSERT_EQ(lines.size(), 2u) << printed;
    // Calls the same function that prepares the printed text, so the comparison below ties the
    // line to it, and the checks after that pin what the function itself does.
    const std::string shown = printable_error_text("Tavily API error 401: " + long_error);
    EXPECT_EQ(lines[1], "Tavily Search failed: " + shown + ", falling back to DuckDuckGo");
    // The limit counts code points and includes the "Tavily API error 401: " prefix; the fallback
    // wording is added outside it.
    EXPECT_EQ(common::cp_length(shown), 200u);
    EXPECT_EQ(shown.find('\x1b'), std::string::npos);
    EXPECT_EQ(shown.find('\x07'), std::string::npos);
    // Control characters appear in caret form: ESC becomes ^[ and BEL becomes ^G, so ESC followed
    // by "[31m" is shown as "^[[31m".
    EXPECT_THAT(shown, ::testing::StartsWith("Tavily API error 401: ^[]0;owned^G^[[31mredxxx"));

    const Json extract = run(tavily_extract, Json{{"urls", "https://x"}}, own_services(kClosed), &printed);
    // The record is data for the caller, so the message keeps its full length and its raw control
    // characters there.
    EXPECT_EQ(extract["error"], "Tavily API error 401: " + long_error);
}

// An interrupt must end the whole search. If it were handled like a failed stage, the chain would
// print the fallback line and go on to DuckDuckGo, which the checks at the end rule out.
TEST_F(WebTools, UserInterruptWhileTavilyStalls) {
    tavily.answer_post("/search", ScriptedAnswer::stalled());
    // The interrupt flag is shared by the whole process, so one left over from earlier would end
    // the search before Tavily is asked.
    common::clear_interrupt();
    std::thread interrupter([this] {
        // Waiting for the request to arrive makes the interrupt land while the tool is waiting for
        // the stalled answer, not before it has connected.
        tavily.wait_for_requests(1, std::chrono::seconds(30));
        common::request_interrupt();
    });
    bool interrupted = false;
    std::string printed;
    ::testing::internal::CaptureStdout();
    // run() can't be used, because the exception would leave its stdout capture open; here the
    // capture is closed after the catch.
    try {
        web_search(Json{{"query", "q"}}, own_services(kClosed));
    } catch (const common::UserInterrupt&) {
        interrupted = true;
    }
    printed = ::testing::internal::GetCapturedStdout();
    interrupter.join();
    tavily.release();
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(duckduckgo.request_count(), 0u);
    // Only the crawl line of the closed port; no Tavily fallback line.
    EXPECT_EQ(printed.find("Tavily Search failed"), std::string::npos) << printed;
    // Throwing UserInterrupt must also use up the request, or the next tool call would be
    // interrupted as well.
    EXPECT_FALSE(common::interrupt_pending());
}

// ---- tavily_extract ----

struct ExtractCase {
    std::string name;
    Json args;
    std::optional<ScriptedAnswer> tavily;  // none: no Tavily key
    // The exact body expected at /v1/extract. It is checked in all rows, because the crawl service
    // is asked first and fails with status 500.
    std::string crawl_body;
    std::optional<std::string> tavily_body;  // none: Tavily not asked
    std::string record;
};

// Covers how addresses and options are sent to each service, how Tavily's answer is reshaped, and
// the error and hint for each kind of failure. The crawl request and the Tavily request differ for
// the same arguments.
TEST_F(WebTools, ExtractThroughTavily) {
    // One page for each place the text can come from. An empty raw_content gives way to content,
    // then text and body are tried, and a page with none of them gets "". A missing url also
    // becomes "", and an empty image list is left out.
    const Json pages =
        Json::array({Json{{"url", "https://a"}, {"raw_content", ""}, {"content", "C"}, {"images", {"i.png"}}},
                     Json{{"url", "https://b"}, {"text", "T"}, {"images", Json::array()}}, Json{{"body", "B"}},
                     Json{{"url", "https://d"}}});
    const std::string hint =
        "Tavily extract failed. This could be due to: API key issues, rate limiting, or invalid URLs. "
        "Error details above.";
    // Long enough that the dumped answer passes 500 code points, so the row that uses it shows
    // raw_response being cut.
    std::string long_reply(600, 'y');
    // A single address is wrapped in a list for both services. The crawl body always states
    // include_images, even as false or null, while Tavily gets it when it is true. A bare empty
    // list or empty object is an "Empty response", but a record with an empty results list is "No
    // content extracted" and keeps the start of the reply.
    const std::vector<ExtractCase> cases = {
        {"one address as text, list answer, images", Json{{"urls", "https://a"}, {"include_images", true}},
         ScriptedAnswer::json(200, pages), R"({"urls": ["https://a"], "include_images": true})",
         R"({"urls": ["https://a"], "include_images": true})",
         R"({"success": true, "results": [{"url": "https://a", "content": "C", "images": ["i.png"]}, )"
         R"({"url": "https://b", "content": "T"}, {"url": "", "content": "B"}, {"url": "https://d", "content": ""}], )"
         R"("count": 4, "provider": "tavily_extract"})"},
        {"record answer, depth and format, images off",
         Json{{"urls", {"https://a", "https://b"}},
              {"include_images", false},
              {"extract_depth", "advanced"},
              {"format", "text"}},
         ScriptedAnswer::json(200,
                              Json{{"results", {{{"url", "https://a"}, {"raw_content", "R"}, {"images", {"x"}}}}}}),
         R"({"urls": ["https://a", "https://b"], "include_images": false})",
         R"({"urls": ["https://a", "https://b"], "extract_depth": "advanced", "format": "text"})",
         R"({"success": true, "results": [{"url": "https://a", "content": "R"}], "count": 1, "provider": "tavily_extract"})"},
        {"null images argument", Json{{"urls", {"https://a"}}, {"include_images", nullptr}},
         ScriptedAnswer::json(200, Json::object()), R"({"urls": ["https://a"], "include_images": null})",
         R"({"urls": ["https://a"]})",
         R"({"success": false, "error": "Empty response from Tavily API", "hint": "The API returned no data. Check )"
         R"(your API credits or URL accessibility."})"},
        {"empty list", Json{{"urls", "u"}}, ScriptedAnswer::json(200, Json::array()),
         R"({"urls": ["u"], "include_images": false})", R"({"urls": ["u"]})",
         R"({"success": false, "error": "Empty response from Tavily API", "hint": "The API returned no data. Check )"
         R"(your API credits or URL accessibility."})"},
        {"no result in a record", Json{{"urls", "u"}},
         ScriptedAnswer::json(200, Json{{"results", Json::array()}, {"failed_results", {long_reply}}}),
         R"({"urls": ["u"], "include_images": false})", R"({"urls": ["u"]})",
         common::dumps(Json{{"success", false},
                            {"error", "No content extracted"},
                            {"hint",
                             "The URLs may be blocked, require authentication, or Tavily couldn't extract "
                             "content. Try different URLs or check if the page is accessible."},
                            {"raw_response", common::cp_prefix(common::dumps(Json{{"results", Json::array()},
                                                                                  {"failed_results", {long_reply}}}),
                                                               500)}})},
        {"Tavily refuses", Json{{"urls", "u"}},
         ScriptedAnswer::json(432, Json{{"detail", {{"error", "This request exceeds your plan's set usage limit."}}}}),
         R"({"urls": ["u"], "include_images": false})", R"({"urls": ["u"]})",
         R"({"success": false, "error": "Tavily API error 432: This request exceeds your plan's set usage limit.", )"
         R"("hint": ")" +
             hint + "\"}"},
        {"no Tavily key", Json{{"urls", "u"}}, std::nullopt, R"({"urls": ["u"], "include_images": false})",
         std::nullopt,
         R"({"success": false, "error": "Extract service unavailable", "hint": "Ferrolt Crawl not reachable and no )"
         R"(TAVILY_API_KEY configured"})"},
    };
    for (const ExtractCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer crawl_fake, tavily_fake;
        crawl_fake.answer_post("/v1/extract", ScriptedAnswer::json(500, Json::object()));
        if (c.tavily) tavily_fake.answer_post("/extract", *c.tavily);
        std::map<std::string, std::string> vars = {{"VANTU_LLM_URL", "http://127.0.0.1:9"},
                                                   {"FERROLT_CRAWL_URL", crawl_fake.origin()},
                                                   {"VANTU_TAVILY_URL", tavily_fake.origin()}};
        if (c.tavily) vars["TAVILY_API_KEY"] = "tavily-key";
        std::string printed;
        const Json result = run(tavily_extract, c.args, settings_for(vars), &printed);
        EXPECT_EQ(common::dumps(result), c.record);
        // Unlike a search, an extract prints nothing when Tavily refuses; the error and its hint
        // are in the record alone.
        EXPECT_EQ(printed, "");
        ASSERT_EQ(crawl_fake.request_count(), 1u);
        EXPECT_EQ(crawl_fake.requests()[0].body, c.crawl_body);
        // No row sets a key for the crawl service, yet the request must still carry an
        // authorization header.
        EXPECT_EQ(crawl_fake.requests()[0].header("authorization"), "Bearer ual-mqtxnr");
        // Comes before the requests are indexed below, and in the row without a Tavily key it
        // shows that the service was not contacted.
        ASSERT_EQ(tavily_fake.request_count(), c.tavily_body ? 1u : 0u);
        if (c.tavily_body) {
            EXPECT_EQ(tavily_fake.requests()[0].path, "/extract");
            EXPECT_EQ(tavily_fake.requests()[0].body, *c.tavily_body);
        }
    }
}

TEST_F(WebTools, ExtractThroughTheCrawlService) {
    crawl.answer_post("/v1/extract", ScriptedAnswer::json(200, Json{{"results", {{{"url", "u"}, {"text", "t"}}}}}));
    std::string printed;
    const Json result = run(tavily_extract, Json{{"urls", "u"}}, own_services(crawl.origin()), &printed);
    // Entries from the crawl service pass through as they are, so "text" isn't renamed to
    // "content" as it is for Tavily. The count is taken from the answer and not from the list, so
    // an answer without one gives 0.
    EXPECT_EQ(common::dumps(result),
              R"({"success": true, "results": [{"url": "u", "text": "t"}], "count": 0, "provider": "ferrolt-crawl"})");
    EXPECT_EQ(crawl.requests().at(0).path, "/v1/extract");
    EXPECT_EQ(tavily.request_count(), 0u);

    // With the port closed and no Tavily key, the fallback line is still printed although the
    // record then reports that no service is available.
    const Json unreachable = run(tavily_extract, Json{{"urls", "u"}}, own_services(kClosed, false), &printed);
    EXPECT_EQ(unreachable["error"], "Extract service unavailable");
    EXPECT_THAT(printed, ::testing::StartsWith("Ferrolt Crawl extract failed: "));
    EXPECT_THAT(printed, ::testing::EndsWith(", trying fallback...\n"));
}

// A JSON answer whose one text makes it `bytes` long, as a service writes a huge page.
ScriptedAnswer huge_json_answer(const char* key, std::size_t bytes) {
    // The text alone is `bytes` long, so the body comes out slightly longer once the JSON around
    // it is added.
    return ScriptedAnswer::json(200,
                                Json{{"results", {{{"url", "https://big.example/"}, {key, std::string(bytes, 'p')}}}}});
}

// A body sent in pieces, each made when the client is ready for it: the test
// process never holds a huge answer, so a measured child inherits none of it.
// `piece(n)` gives the n-th piece, nothing after the last.
void serve_in_pieces(fakes::LoopbackServer& server, const std::string& path, const std::string& content_type,
                     std::function<std::optional<std::string>(std::size_t)> piece) {
    // The handler runs long after this function has returned, so it keeps its own copies of
    // content_type and piece. Whatever `piece` refers to must outlive the server.
    server.server().Post(path, [content_type, piece](const httplib::Request&, httplib::Response& res) {
        // A chunked answer announces no length, so the client can't refuse it by its header and
        // has to count the bytes as it reads.
        res.set_chunked_content_provider(content_type, [piece](std::size_t, httplib::DataSink& sink) {
            for (std::size_t n = 0;; ++n) {
                const std::optional<std::string> bytes = piece(n);
                if (!bytes) break;
                // A write fails once the client has closed the connection, as it may do on
                // reaching its limit. Returning false ends the answer instead of producing the
                // remaining pieces.
                if (!sink.write(bytes->data(), bytes->size())) return false;
            }
            // Marks the end of the chunked body. Without it the library would call the provider
            // again, and the pieces would start over from 0.
            sink.done();
            return true;
        });
    });
}

// A DuckDuckGo page of numbered results, about `bytes` long, 200 results a piece.
std::optional<std::string> result_page_piece(std::size_t n, std::size_t bytes) {
    // Built on the first call and then shared by all later ones; the pieces put their results
    // between the two halves of this page.
    static const std::string empty_page = fakes::duckduckgo_page({}, 30);
    static const std::size_t results_at = empty_page.find("class=\"results\">\n") + 18;
    // Reckons with 170 bytes a result, or 34,000 a piece. 50 MiB gives 52,428,800 / 34,000 = 1,542
    // pieces, and 256 KiB gives 7. The real length depends on the markup, so it is near `bytes`
    // and not equal to it.
    const std::size_t pieces = bytes / (200 * 170);
    // Piece 0 is the page's head, pieces 1 to `pieces` are results, the one after them is the
    // tail, and then nullopt ends the body.
    if (n == 0) return empty_page.substr(0, results_at);
    if (n == pieces + 1) return empty_page.substr(results_at);
    if (n > pieces + 1) return std::nullopt;
    std::string html;
    // Numbers run on across pieces: piece 1 holds results 1 to 200 and piece 2 holds 201 to 400.
    // Tests can therefore tell from a title how far the page was read.
    for (std::size_t k = (n - 1) * 200 + 1; k <= n * 200; ++k) {
        const std::string number = std::to_string(k);
        html += fakes::duckduckgo_result({"Result " + number, "https://r.example/" + number, "Snippet " + number});
    }
    return html;
}

// Tavily's extract answer for one page whose text is `bytes` long, 64 KiB a piece.
std::optional<std::string> extract_answer_piece(std::size_t n, std::size_t bytes) {
    // 50 MiB makes 800 pieces: piece 0 opens the JSON, 1 to 800 carry the text and 801 closes it.
    // A remainder below 64 KiB is dropped by the division. The letter p needs no escaping, so the
    // pieces join into valid JSON.
    const std::size_t piece = 64 * 1024, pieces = bytes / piece;
    if (n == 0) return R"({"results": [{"url": "https://big.example/", "raw_content": ")";
    if (n <= pieces) return std::string(piece, 'p');
    if (n == pieces + 1) return R"("}]})";
    return std::nullopt;
}

TEST_F(WebTools, JsonAnswerLongerThanTheLimitFailsItsStage) {
    const std::size_t over = kWebBodyLimitBytes + 1024 * 1024;
    // The /extract handler reads this by reference when a request arrives, so changing it later in
    // the test changes the next answer without a new server.
    std::size_t extract_size = over;
    crawl.on_post("/v1/search", [&](const RecordedRequest&) { return huge_json_answer("content", over); });
    crawl.on_post("/v1/extract", [&](const RecordedRequest&) { return huge_json_answer("raw_content", over); });
    tavily.on_post("/search", [&](const RecordedRequest&) { return huge_json_answer("content", over); });
    tavily.on_post("/extract", [&](const RecordedRequest&) { return huge_json_answer("raw_content", extract_size); });
    const WebToolSettings settings = own_services(crawl.origin());

    std::string printed;
    const Json searched = run(web_search, Json{{"query", "q"}}, settings, &printed);
    // Both oversized answers fail their stages, and the search still succeeds through DuckDuckGo,
    // with the failures shown on screen and not in the record.
    EXPECT_EQ(common::dumps(searched), kDuckduckgoRecord);
    EXPECT_EQ(lines_of(printed),
              (std::vector<std::string>{
                  "Ferrolt Crawl failed: the answer is longer than 10 MB, trying fallback...",
                  "Tavily Search failed: Tavily API answer is longer than 10 MB, falling back to DuckDuckGo"}));

    const Json extracted = run(tavily_extract, Json{{"urls", "https://big.example/"}}, settings, &printed);
    EXPECT_EQ(
        common::dumps(extracted),
        R"({"success": false, "error": "Tavily API answer is longer than 10 MB", "hint": "Tavily extract )"
        R"(failed. This could be due to: API key issues, rate limiting, or invalid URLs. Error details above."})");
    EXPECT_EQ(printed, "Ferrolt Crawl extract failed: the answer is longer than 10 MB, trying fallback...\n");
    // The search and the extract each asked the crawl service and Tavily once. DuckDuckGo was
    // asked once, because extracting has no such stage.
    EXPECT_EQ(asked(), (std::vector<std::size_t>{2, 2, 1}));

    // An answer just within the limit is read whole.
    extract_size = 10'000'000;
    // The crawl answer is still too long, so this falls through to Tavily again. The body is
    // 10,000,000 characters of text plus the JSON around it, and it must still fit within the
    // limit.
    const Json within = run(tavily_extract, Json{{"urls", "https://big.example/"}}, settings, &printed);
    EXPECT_EQ(within["provider"], "tavily_extract");
    EXPECT_EQ(within["results"][0]["content"].get_ref<const std::string&>().size(), 10'000'000u);
}

// A page of 50 MB: the tool reads 10 MB of it at most and parses no more of it
// than the results asked for need. Each case runs in a child of its own.
TEST_F(WebTools, FiftyMegabyteAnswersAreReadInBoundedMemory) {
    // Declared before the server because the handlers hold it by reference and may use it until
    // the server is gone.
    const std::size_t fifty = 50u * 1024 * 1024;
    fakes::LoopbackServer big_pages("big pages");
    serve_in_pieces(big_pages, "/html/", "text/html", [&](std::size_t n) { return result_page_piece(n, fifty); });
    serve_in_pieces(big_pages, "/extract", "application/json",
                    [&](std::size_t n) { return extract_answer_piece(n, fifty); });
    big_pages.start();
    // One server plays both Tavily and DuckDuckGo. It is given no /search answer, so with the
    // Tavily key set a search still has to end at /html/, while an extract goes to /extract.
    const WebToolSettings settings = settings_for({{"VANTU_LLM_URL", "http://127.0.0.1:9"},
                                                   {"TAVILY_API_KEY", "tavily-key"},
                                                   {"VANTU_TAVILY_URL", big_pages.origin()},
                                                   {"VANTU_DUCKDUCKGO_URL", big_pages.origin()}});
    // `call` runs in the measured child and `check` in the test process, so a failed expectation
    // is reported where GoogleTest can see it. bound_mib is the highest peak allowed for the
    // child.
    struct Case {
        std::string name;
        std::function<Json()> call;
        std::function<void(const Json&)> check;
        std::size_t bound_mib;
    };
    // Before its first 10 MB end, the page's tags pass what a page is read for.
    const std::string note =
        "A result page held more tags than a page is read for; the results past them were not read.";
    const Case cases[] = {
        {"five results of a 50 MB result page",
         [&] {
             return web_search(Json{{"query", "q"}, {"max_results", 5}}, settings);
         },
         [&](const Json& record) {
             // Reading stops once five results are found, long before the limit on tags, so the
             // record must carry no note.
             EXPECT_EQ(record["count"], 5);
             EXPECT_EQ(record["results"][4]["title"], "Result 5");
             EXPECT_FALSE(record.contains("note"));
         },
         60},
        {"every result of a 50 MB result page",
         [&] {
             return web_search(Json{{"query", "q"}, {"max_results", 1000000}}, settings);
         },
         [&](const Json& record) {
             // As many as the 100,000 tags a page is read for hold, some twenty a result.
             const std::size_t count = record["count"].get<std::size_t>();
             // 100,000 tags at about twenty a result make about 5,000 results; 4,500 leaves room
             // for the rest of the page's markup.
             EXPECT_GT(count, 4500u);
             // The title number of the last result equals the count when the results are read from
             // the first on with none left out or repeated.
             EXPECT_EQ(record["results"][count - 1]["title"], "Result " + std::to_string(count));
             EXPECT_EQ(record["note"], note);
         },
         220},
        {"a 50 MB extracted page",
         [&] {
             return tavily_extract(Json{{"urls", "https://big.example/"}}, settings);
         },
         [&](const Json& record) {
             EXPECT_EQ(record["error"], "Tavily API answer is longer than 10 MB");
             EXPECT_EQ(record["success"], false);
         },
         90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What the child returns as text is all that comes back. Its stdout is captured inside the
        // child, so the tool's fallback lines don't mix with the test's output.
        const fakes::ChildRun run = fakes::run_measuring_memory([&] {
            ::testing::internal::CaptureStdout();
            const Json record = c.call();
            ::testing::internal::GetCapturedStdout();
            return common::dumps(record);
        });
        c.check(Json::parse(run.text));
        // The bound is in MiB and the measurement in KiB, so a bound of 60 allows 61,440 KiB.
        EXPECT_LT(run.peak_kib, c.bound_mib * 1024) << "peak resident KiB, " << run.start_kib << " at the start";
    }
}

// A result page that always offers a next one, asked for 10^9 results: the
// search stops at its page bound in bounded memory, and the record says so.
TEST_F(WebTools, EndlessPagingIsCutAndSaysSo) {
    fakes::LoopbackServer endless("endless pages");
    // Pages of some 1,400 results each, within the tags a page is read for.
    serve_in_pieces(endless, "/html/", "text/html", [&](std::size_t n) { return result_page_piece(n, 256u * 1024); });
    endless.start();
    // No Tavily key is set, so DuckDuckGo's pages are what this search reads.
    const WebToolSettings settings =
        settings_for({{"VANTU_LLM_URL", "http://127.0.0.1:9"}, {"VANTU_DUCKDUCKGO_URL", endless.origin()}});
    const fakes::ChildRun run = fakes::run_measuring_memory([&] {
        return common::dumps(web_search(Json{{"query", "q"}, {"max_results", 1000000000LL}}, settings));
    });
    const Json record = Json::parse(run.text);
    EXPECT_EQ(record["success"], true);
    EXPECT_EQ(record["truncated"], true);
    EXPECT_EQ(record["note"], "More results were offered; the search stops after 10 result pages.");
    // A page of 256 KiB has 7 pieces of 200 results, so ten pages hold 14,000. More than 10,000
    // shows that the search went on through most of its pages before stopping.
    EXPECT_GT(record["count"].get<std::size_t>(), 10000u);
    EXPECT_LT(run.peak_kib, 200u * 1024) << "peak resident KiB, " << run.start_kib << " at the start";
}

}  // namespace
}  // namespace vantu::search
