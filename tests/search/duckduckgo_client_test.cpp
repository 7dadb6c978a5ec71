#include "search/duckduckgo_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
    const std::vector<DuckDuckGoResult> results = DuckDuckGoClient(server.origin()).text("rust async", 3);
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
        const auto results = DuckDuckGoClient(server.origin()).text("q", c.max_results);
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
        EXPECT_TRUE(DuckDuckGoClient(server.origin()).text("q", 5).empty());
    }
    {
        ScriptedHttpServer server;
        serve_two_pages(server, 202);
        const auto results = DuckDuckGoClient(server.origin()).text("q", 10);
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

TEST(DuckDuckGoClient, RedirectsUnwrapped) {
    EXPECT_EQ(unwrap_duckduckgo_redirect("//duckduckgo.com/l/?uddg=https%3A%2F%2Fx.org%2Fp%20q&rut=1"),
              "https://x.org/p q");
    EXPECT_EQ(unwrap_duckduckgo_redirect("https://duckduckgo.com/l/?kh=-1&uddg=http%3A%2F%2Fy.net"), "http://y.net");
    EXPECT_EQ(unwrap_duckduckgo_redirect("https://plain.example/?uddg=1"), "https://plain.example/?uddg=1");
}

}  // namespace
}  // namespace vantu::search
