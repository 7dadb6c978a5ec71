#include "search/duckduckgo_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "fakes/duckduckgo_pages.hpp"
#include "fakes/scripted_http_server.hpp"

namespace vantu::search {
namespace {

using fakes::FakeResult;
using fakes::ScriptedAnswer;
using fakes::ScriptedHttpServer;
using ::testing::HasSubstr;

const std::vector<FakeResult> kPageOne = {
    {"Sponsored <b>thing</b>", "https://ads.example/buy", "Buy now", true},
    {"First <b>result</b>", "//duckduckgo.com/l/?uddg=https%3A%2F%2Fone.example%2Fa%3Fx%3D1%26y%3D2&rut=abc",
     "The   first\n snippet <b>bold</b>"},
    {"Second", "https://two.example/", std::nullopt},
};
const std::vector<FakeResult> kPageTwo = {
    {"Third", "https://three.example/", "third snippet"},
    {"Fourth", "https://four.example/", "fourth snippet"},
};

// Answers page one, then page two for the form's offset; `second_status` replaces page two.
void serve_two_pages(ScriptedHttpServer& server, int second_status = 200) {
    server.on_post("/html/", [second_status](const fakes::RecordedRequest& request) {
        if (request.body.find("s=10") != std::string::npos) {
            if (second_status != 200) return ScriptedAnswer::html(second_status, fakes::duckduckgo_challenge_page());
            return ScriptedAnswer::html(200, fakes::duckduckgo_page(kPageTwo));
        }
        return ScriptedAnswer::html(200, fakes::duckduckgo_page(kPageOne, 10));
    });
}

TEST(DuckDuckGoClient, ReadsResultsAcrossPagesWithoutAdvertisements) {
    ScriptedHttpServer server;
    serve_two_pages(server);
    const std::vector<DuckDuckGoResult> results = DuckDuckGoClient(server.origin()).text("rust async", 3).results;
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].title, "First result");
    EXPECT_EQ(results[0].href, "https://one.example/a?x=1&y=2");
    EXPECT_EQ(results[0].body, "The first snippet bold");
    EXPECT_EQ(results[1].title, "Second");
    EXPECT_EQ(results[1].href, "https://two.example/");
    EXPECT_EQ(results[1].body, "");
    EXPECT_EQ(results[2].title, "Third");

    const std::vector<fakes::RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/html/");
    EXPECT_EQ(requests[0].body, "q=rust%20async");
    EXPECT_THAT(requests[0].header("user-agent").value_or(""), ::testing::StartsWith("Mozilla/5.0 ("));
    EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[1].body, "q=q&s=10&nextParams=&v=l&o=json&dc=11&api=d.js&vqd=4-1234");
}

TEST(DuckDuckGoClient, HowManyPagesMaxResultsAsksFor) {
    struct Case {
        std::optional<long long> max_results;
        std::size_t results;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 2, 1}, {0, 0, 0}, {-3, 0, 0}, {1, 1, 1}, {2, 2, 1}, {4, 4, 2}, {50, 4, 2},
    };
    for (const Case& c : cases) {
        ScriptedHttpServer server;
        serve_two_pages(server);
        const auto results = DuckDuckGoClient(server.origin()).text("q", c.max_results).results;
        const std::string name = c.max_results ? std::to_string(*c.max_results) : "null";
        EXPECT_EQ(results.size(), c.results) << name;
        EXPECT_EQ(server.request_count(), c.requests) << name;
    }
}

TEST(DuckDuckGoClient, RefusalsAndEmptyPages) {
    {
        ScriptedHttpServer server;
        server.answer_post("/html/", ScriptedAnswer::html(202, fakes::duckduckgo_challenge_page()));
        try {
            DuckDuckGoClient(server.origin()).text("q", 5);
            FAIL() << "a bot challenge must not pass as an empty success";
        } catch (const DuckDuckGoError& error) {
            EXPECT_STREQ(error.what(), "DuckDuckGo refused the search (status 202)");
        }
    }
    {
        // The challenge page with status 200 is a refusal too.
        ScriptedHttpServer server;
        server.answer_post("/html/", ScriptedAnswer::html(200, fakes::duckduckgo_challenge_page()));
        EXPECT_THROW(DuckDuckGoClient(server.origin()).text("q", 5), DuckDuckGoError);
    }
    {
        ScriptedHttpServer server;
        server.answer_post("/html/", ScriptedAnswer::html(200, fakes::duckduckgo_no_results_page()));
        EXPECT_TRUE(DuckDuckGoClient(server.origin()).text("q", 5).results.empty());
    }
    {
        ScriptedHttpServer server;
        serve_two_pages(server, 202);
        const auto results = DuckDuckGoClient(server.origin()).text("q", 10).results;
        EXPECT_EQ(results.size(), 2u);
        EXPECT_EQ(server.request_count(), 2u);
    }
    EXPECT_THROW(DuckDuckGoClient("http://127.0.0.1:9").text("q", 5), DuckDuckGoError);
}

TEST(DuckDuckGoClient, ResultLinkWithoutAddress) {
    const DuckDuckGoPage page = parse_duckduckgo_page(fakes::duckduckgo_page({{"No link", std::nullopt, "text"}}));
    ASSERT_EQ(page.results.size(), 1u);
    EXPECT_EQ(page.results[0].title, "No link");
    EXPECT_FALSE(page.results[0].href);
    EXPECT_FALSE(page.next_form);
}

// A page of `count` results numbered from 1, several fronts long.
// Each snippet ends in `padding` dots.
std::vector<FakeResult> numbered_results(int count, std::size_t padding = 0) {
    std::vector<FakeResult> results;
    for (int n = 1; n <= count; ++n) {
        const std::string number = std::to_string(n);
        results.push_back({"Title " + number, "https://site.example/" + number,
                           "Snippet of result " + number + std::string(padding, '.')});
    }
    return results;
}

// The first `count` results, one line each.
std::string first_results(const std::vector<DuckDuckGoResult>& results, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < std::min(count, results.size()); ++i)
        out += results[i].title + "|" + results[i].href.value_or("-") + "|" + results[i].body + "\n";
    return out;
}

// Asked for a few results, the parse stops at the first front that holds them,
// and they are the whole page's first results exactly.
TEST(DuckDuckGoClient, WantedResultsAreTheWholePagesFirst) {
    // Long snippets keep the page's tags within what a page of its size is read for.
    const std::string html = fakes::duckduckgo_page(numbered_results(2000, 400), 10);
    ASSERT_GT(html.size(), 1024u * 1024);
    const DuckDuckGoPage whole = parse_duckduckgo_page(html);
    ASSERT_EQ(whole.results.size(), 2000u);
    ASSERT_TRUE(whole.next_form);
    for (const std::size_t wanted : {0, 1, 5, 150, 151, 600, 1500, 1999, 2000, 2001, 100000}) {
        const DuckDuckGoPage page = parse_duckduckgo_page(html, wanted);
        const std::size_t expected = std::min<std::size_t>(wanted, 2000);
        EXPECT_GE(page.results.size(), expected) << wanted;
        EXPECT_EQ(first_results(page.results, expected), first_results(whole.results, expected)) << wanted;
        // A page that holds fewer than were wanted was read to its end, next-page form and all.
        if (wanted >= 2000) {
            EXPECT_EQ(page.results.size(), 2000u) << wanted;
            EXPECT_EQ(page.next_form, whole.next_form) << wanted;
        }
    }
    // A cut page: a last result cut short is not taken, one whose block ends in
    // the text is; the next-page form of a cut page is not taken either.
    const std::string_view text(html);
    const std::size_t in_block = html.find("Title 1500<");
    const std::size_t block_end = html.find("<div class=\"result ", in_block);
    const std::pair<std::size_t, std::size_t> cuts[] = {
        {in_block + 3, 1499}, {block_end - 2, 1499}, {block_end, 1500}, {html.size() - 1, 2000}};
    for (const auto& [length, results] : cuts) {
        const DuckDuckGoPage cut = parse_duckduckgo_page(text.substr(0, length), std::nullopt, true);
        EXPECT_EQ(first_results(cut.results, 5000), first_results(whole.results, results)) << length;
        EXPECT_FALSE(cut.next_form) << length;
    }
}

// A page longer than the limit is read up to it: results short of the ones
// wanted tell that the page was cut. Long snippets keep its tags under their
// own limit.
TEST(DuckDuckGoClient, PageLongerThanTheLimitIsReadUpToIt) {
    const std::size_t padding = 2000;
    const std::string html = fakes::duckduckgo_page(numbered_results(5200, padding), 10);
    ASSERT_GT(html.size(), kWebBodyLimitBytes + 1024 * 1024);
    // The results whose block ends (its last "</div>" and the line feed after it)
    // within the limit; the one across it is left out.
    std::size_t whole_before_limit = 0;
    for (std::size_t next = html.find("<div class=\"result ");
         next != std::string::npos && next <= kWebBodyLimitBytes + 1;
         next = html.find("<div class=\"result ", next + 1)) {
        if (next > html.find("<div class=\"result ")) ++whole_before_limit;
    }
    ScriptedHttpServer server;
    server.answer_post("/html/", ScriptedAnswer::html(200, html));
    struct Case {
        std::optional<long long> max_results;
        std::size_t results;
        bool cut;
    };
    const Case cases[] = {
        {5, 5, false},
        {static_cast<long long>(whole_before_limit), whole_before_limit, false},
        {static_cast<long long>(whole_before_limit) + 1, whole_before_limit, true},
        {std::nullopt, whole_before_limit, true},
    };
    for (const Case& c : cases) {
        const DuckDuckGoSearch search = DuckDuckGoClient(server.origin()).text("q", c.max_results);
        const std::string name = c.max_results ? std::to_string(*c.max_results) : "null";
        ASSERT_EQ(search.results.size(), c.results) << name;
        EXPECT_EQ(search.page_cut, c.cut) << name;
        EXPECT_EQ(search.results.back().title, "Title " + std::to_string(c.results)) << name;
        EXPECT_EQ(search.results.back().body,
                  "Snippet of result " + std::to_string(c.results) + std::string(padding, '.'))
            << name;
        EXPECT_FALSE(search.page_tags_cut) << name;
    }
    // A cut page ends the paging: its next-page form is not trusted.
    EXPECT_EQ(server.request_count(), 4u);
}

TEST(DuckDuckGoClient, RedirectsUnwrapped) {
    EXPECT_EQ(unwrap_duckduckgo_redirect("//duckduckgo.com/l/?uddg=https%3A%2F%2Fx.org%2Fp%20q&rut=1"),
              "https://x.org/p q");
    EXPECT_EQ(unwrap_duckduckgo_redirect("https://duckduckgo.com/l/?kh=-1&uddg=http%3A%2F%2Fy.net"), "http://y.net");
    EXPECT_EQ(unwrap_duckduckgo_redirect("https://plain.example/?uddg=1"), "https://plain.example/?uddg=1");
}

}  // namespace
}  // namespace vantu::search

namespace vantu::search {
namespace {

// A page nested 2,000,000 elements deep, as long as a page may be: its results
// before the nesting are read, and the parser never sees more than a few
// hundred levels of it.
TEST(DuckDuckGoClient, PageNestedMillionsDeepIsRead) {
    std::string html = fakes::duckduckgo_page(numbered_results(3));
    html.insert(html.find("</body>"), std::string(2000000 * 5, ' '));
    for (std::size_t at = html.find("</body>") - 2000000 * 5, i = 0; i < 2000000; ++i, at += 5)
        html.replace(at, 5, i % 2 == 0 ? "<div>" : "<em>x");
    ASSERT_LE(html.size(), kWebBodyLimitBytes);
    ScriptedHttpServer server;
    server.answer_post("/html/", ScriptedAnswer::html(200, html));
    const DuckDuckGoSearch search = DuckDuckGoClient(server.origin()).text("q", 10);
    ASSERT_EQ(search.results.size(), 3u);
    EXPECT_EQ(search.results[2].title, "Title 3");
    EXPECT_FALSE(search.page_cut);
}

// A page that always offers a next one: the paging stops at the page bound.
TEST(DuckDuckGoClient, PagingStopsAtThePageBound) {
    ScriptedHttpServer server;
    server.answer_post("/html/", ScriptedAnswer::html(200, fakes::duckduckgo_page(numbered_results(30), 30)));
    const DuckDuckGoSearch search = DuckDuckGoClient(server.origin()).text("q", 1000000000LL);
    EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kMaxDuckduckgoPages));
    EXPECT_EQ(search.results.size(), 30u * kMaxDuckduckgoPages);
    EXPECT_TRUE(search.page_limit_reached);
    EXPECT_FALSE(search.results_cut);
    // Asked for no more than the pages hold, the paging ends as before.
    const DuckDuckGoSearch enough = DuckDuckGoClient(server.origin()).text("q", 30 * kMaxDuckduckgoPages);
    EXPECT_EQ(enough.results.size(), 30u * kMaxDuckduckgoPages);
    EXPECT_FALSE(enough.page_limit_reached);
}

// Results with long snippets: the collected bytes stop at their bound, counted
// as they are collected, whatever count was asked for.
TEST(DuckDuckGoClient, CollectedResultsStopAtTheByteBound) {
    std::vector<FakeResult> results = numbered_results(90);
    for (FakeResult& result : results) result.snippet = std::string(100 * 1024, 's');
    ScriptedHttpServer server;
    server.answer_post("/html/", ScriptedAnswer::html(200, fakes::duckduckgo_page(results, 30)));
    const DuckDuckGoSearch search = DuckDuckGoClient(server.origin()).text("q", 1000000000LL);
    EXPECT_TRUE(search.results_cut);
    EXPECT_FALSE(search.page_limit_reached);
    std::size_t bytes = 0;
    for (const DuckDuckGoResult& result : search.results)
        bytes += result.title.size() + result.href->size() + result.body.size() + kDuckduckgoResultOverheadBytes;
    EXPECT_LE(bytes, kMaxDuckduckgoResultBytes);
    EXPECT_GT(bytes, kMaxDuckduckgoResultBytes - 101 * 1024);
    EXPECT_EQ(server.request_count(), 2u);
}

}  // namespace
}  // namespace vantu::search
