/*
 * Runs the browser manager's page actions in a real headless Chromium against a small local site
 * and compares the JSON records they return. The tests share one manager, one site and one page,
 * created once for the suite, so a test that depends on the page's content navigates first. A
 * table covers exact records; the tests after it mostly look at the effect inside the page, read
 * back through evaluate, since a correct record alone does not prove that a click or key arrived.
 * Effects that may come after the action has returned are polled.
 */
#include "browser/browser_manager.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"
#include "test_site.hpp"

namespace vantu::browser {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::TestSite;

// Width and height from a PNG's header; nothing when it is no PNG.
std::optional<std::pair<int, int>> png_size(const std::string& path) {
    // The first 24 bytes suffice: 8 of signature, 4 of chunk length, 4 of chunk type, then the
    // width at 16 and the height at 20. A shorter file fails the read and gives nothing.
    std::ifstream in(path, std::ios::binary);
    std::string head(24, '\0');
    if (!in.read(head.data(), 24) || head.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
    // PNG numbers are big-endian: 720 is 00 00 02 D0, that is 2 * 256 + 208. The casts matter
    // because where char is signed, D0 would be read as -48 and spoil the result.
    auto be32 = [&](int at) {
        return (static_cast<unsigned char>(head[at]) << 24) | (static_cast<unsigned char>(head[at + 1]) << 16) |
               (static_cast<unsigned char>(head[at + 2]) << 8) | static_cast<unsigned char>(head[at + 3]);
    };
    return std::make_pair(be32(16), be32(20));
}

// One headless browser for the whole table, against one site, in a home of its own.
class PageActions : public ::testing::Test {
protected:
    // The display variables and the home come before the manager, because the browser it launches
    // works with what they set. The manager gets the address of the timeouts, not just their
    // values, so they must outlive it.
    static void SetUpTestSuite() {
        display_ = new fakes::ScopedEnv("DISPLAY", std::nullopt);
        wayland_display_ = new fakes::ScopedEnv("WAYLAND_DISPLAY", std::nullopt);
        home_ = new fakes::TempHome("vantu-browser");
        site_ = new TestSite();
        timeouts_ = new BrowserTimeouts{30000, 1000, 30000, 60000};
        manager_ = new BrowserManager(timeouts_);
    }
    static void TearDownTestSuite() {
        // Reverse order of creation: the manager goes first, while the timeouts it points to, the
        // site and the home still exist.
        delete manager_;
        delete timeouts_;
        delete site_;
        delete home_;
        delete wayland_display_;
        delete display_;
    }

    static BrowserManager& m() { return *manager_; }
    static const TestSite& site() { return *site_; }
    // For scripts expected to succeed. A failed evaluation has no "result", which reads as null
    // here, so a comparison with a real value fails or, under eventually, is tried again.
    Json eval(const std::string& script) { return m().evaluate(script)["result"]; }

    static inline fakes::ScopedEnv* display_ = nullptr;
    static inline fakes::ScopedEnv* wayland_display_ = nullptr;
    static inline fakes::TempHome* home_ = nullptr;
    static inline TestSite* site_ = nullptr;
    static inline BrowserTimeouts* timeouts_ = nullptr;
    static inline BrowserManager* manager_ = nullptr;
};

struct ActionCase {
    std::string name;
    std::string start_page;  // visited first (with "load") unless empty
    std::function<Json(BrowserManager&)> action;
    std::function<Json(const TestSite&)> expected;  // the exact record
};

TEST_F(PageActions, AnswerExactRecords) {
    const std::vector<ActionCase> cases = {
        {"goto 200", "", [&](BrowserManager& b) { return b.goto_url(site().url("/")); },
         [](const TestSite& s) {
             return Json{{"success", true}, {"url", s.url("/")}, {"title", "Form"}, {"status", 200}};
         }},
        {"goto 404", "", [&](BrowserManager& b) { return b.goto_url(site().url("/missing"), "load"); },
         [](const TestSite& s) {
             // An error status is still a completed navigation, so success stays true and the
             // status carries the 404.
             return Json{{"success", true}, {"url", s.url("/missing")}, {"title", "Missing"}, {"status", 404}};
         }},
        {"goto without a scheme gets http://", "",
         [&](BrowserManager& b) {
             return b.goto_url("127.0.0.1:" + std::to_string(site().port()) + "/tall", "domcontentloaded");
         },
         [](const TestSite& s) {
             return Json{{"success", true}, {"url", s.url("/tall")}, {"title", "Tall"}, {"status", 200}};
         }},
        {"goto within the page has no response", "/",
         [&](BrowserManager& b) { return b.goto_url(site().url("/#part")); },
         [](const TestSite& s) {
             // The case starts on / because a move to a fragment of the page already open sends no
             // HTTP request; from another page this would load the document and have a status.
             return Json{{"success", true}, {"url", s.url("/#part")}, {"title", "Form"}, {"status", nullptr}};
         }},
        {"click by selector", "/", [](BrowserManager& b) { return b.click("#flag"); },
         [](const TestSite&) {
             return Json{{"success", true}, {"clicked", "#flag"}};
         }},
        {"click falls back to the text", "/", [](BrowserManager& b) { return b.click("flag ME"); },
         [](const TestSite&) {
             // As CSS, "flag ME" is valid but asks for a ME element inside a flag element, which
             // finds nothing. The text search then ignores case, and the prefix text: in the
             // record tells this route from a selector.
             return Json{{"success", true}, {"clicked", "text:flag ME"}};
         }},
        {"click with a selector ignores the point", "/",
         [](BrowserManager& b) { return b.click("#flag", 5, 5, "middle"); },
         [](const TestSite&) {
             return Json{{"success", true}, {"clicked", "#flag"}};
         }},
        {"click at 0, 0", "/", [](BrowserManager& b) { return b.click("", 0, 0); },
         [](const TestSite&) {
             // An empty selector counts as none, and 0 is a real coordinate, not a missing one.
             return Json{{"success", true}, {"clicked", "(0, 0)"}};
         }},
        {"click with nothing", "/", [](BrowserManager& b) { return b.click(); },
         [](const TestSite&) {
             return Json{{"success", false}, {"error", "Must provide selector or coordinates"}};
         }},
        {"click with only x", "/", [](BrowserManager& b) { return b.click(std::nullopt, 3); },
         [](const TestSite&) {
             return Json{{"success", false}, {"error", "Must provide selector or coordinates"}};
         }},
        {"click on a text shown nowhere", "/", [](BrowserManager& b) { return b.click("Nowhere at all"); },
         [](const TestSite&) {
             // The selector in the message has gained text=, so the failure reported is that of
             // the text fallback, after the 1000 ms set for the suite.
             return Json{
                 {"success", false},
                 {"error", "Timeout 1000ms exceeded waiting for selector \"text=Nowhere at all\" to be clickable"}};
         }},
        {"type fills", "/", [](BrowserManager& b) { return b.type_text("#name", "He said \"hi\", it's ünïcode ✓"); },
         [](const TestSite&) {
             return Json{{"success", true}, {"typed", "He said \"hi\", it's ünïcode ✓"}, {"selector", "#name"}};
         }},
        {"type into nothing fillable", "/", [](BrowserManager& b) { return b.type_text("#flag", "x"); },
         [](const TestSite&) {
             return Json{{"success", false},
                         {"error", "Element is not an <input>, <textarea> or [contenteditable] element"}};
         }},
        {"press an unknown key", "/", [](BrowserManager& b) { return b.press_key("Hyper"); },
         [](const TestSite&) {
             return Json{{"success", false}, {"error", "Unknown key: \"Hyper\""}};
         }},
        {"scroll by default", "/tall", [](BrowserManager& b) { return b.scroll(); },
         [](const TestSite&) {
             return Json{{"success", true}, {"scrolled", {{"x", 0}, {"y", 500}}}};
         }},
        {"evaluate a number", "/", [](BrowserManager& b) { return b.evaluate("1 + 2"); },
         [](const TestSite&) {
             return Json{{"success", true}, {"result", 3}};
         }},
        {"evaluate an object", "/", [](BrowserManager& b) { return b.evaluate("({b: [true, null, 'x'], a: 1.5})"); },
         [](const TestSite&) {
             return Json{{"success", true}, {"result", {{"b", {true, nullptr, "x"}}, {"a", 1.5}}}};
         }},
        {"evaluate calls a function", "/",
         [](BrowserManager& b) { return b.evaluate("async () => document.title + '!';"); },
         [](const TestSite&) {
             // A script whose value is a function gets called and its promise awaited. The
             // trailing semicolon is part of the case: simply putting parentheses around the
             // script would make it a syntax error.
             return Json{{"success", true}, {"result", "Form!"}};
         }},
        {"evaluate what JSON cannot hold", "/",
         [](BrowserManager& b) { return b.evaluate("[NaN, -Infinity, 2n ** 70n]"); },
         [](const TestSite&) {
             // JSON has no NaN, infinity or BigInt, so these come back as strings. 2 to the 70th
             // also exceeds 64 bits; its digits survive in full, with JavaScript's n suffix.
             return Json{{"success", true}, {"result", {"NaN", "-Infinity", "1180591620717411303424n"}}};
         }},
        {"evaluate NaN alone", "/", [](BrowserManager& b) { return b.evaluate("0/0"); },
         [](const TestSite&) {
             return Json{{"success", true}, {"result", "NaN"}};
         }},
        {"evaluate undefined", "/", [](BrowserManager& b) { return b.evaluate("undefined"); },
         [](const TestSite&) {
             return Json{{"success", true}, {"result", nullptr}};
         }},
        {"wait for a late element", "/", [](BrowserManager& b) { return b.wait_for_selector("#late", 10000); },
         [](const TestSite&) {
             return Json{{"success", true}, {"selector", "#late"}, {"found", true}};
         }},
        {"wait for what never comes", "/", [](BrowserManager& b) { return b.wait_for_selector("#never", 300); },
         [](const TestSite&) {
             // Unlike a failed click, a failed wait repeats the selector as a field of its own.
             // The 300 is the limit passed in the call.
             return Json{{"success", false},
                         {"error", "Timeout 300ms exceeded waiting for selector \"#never\" to be visible"},
                         {"selector", "#never"}};
         }},
        {"wait for a hidden element", "/", [](BrowserManager& b) { return b.wait_for_selector("#hidden", 300); },
         [](const TestSite&) {
             // An element that is present but not shown gives the same answer as an absent one,
             // because the wait is for visibility.
             return Json{{"success", false},
                         {"error", "Timeout 300ms exceeded waiting for selector \"#hidden\" to be visible"},
                         {"selector", "#hidden"}};
         }},
        // Quotes and a backslash stay inside the script's string literal: the page
        // looks for exactly this selector.
        {"wait for a selector with quotes", "/",
         [](BrowserManager& b) { return b.wait_for_selector(R"([title="it's \"q\""])", 300); },
         [](const TestSite&) {
             // These are raw strings, so the backslashes belong to the selector. The message puts
             // it between quotes without further escaping.
             return Json{
                 {"success", false},
                 {"error", R"(Timeout 300ms exceeded waiting for selector "[title="it's \"q\""]" to be visible)"},
                 {"selector", R"([title="it's \"q\""])"}};
         }},
    };
    // Opening the start page again undoes what the case before did, such as a filled field. A
    // start page that fails ends the whole table, as ASSERT leaves the test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.start_page.empty()) {
            ASSERT_EQ(m().goto_url(site().url(c.start_page), "load")["success"], true);
        }
        EXPECT_EQ(c.action(m()), c.expected(site()));
    }
}

TEST_F(PageActions, ClicksLandWhereTheyShould) {
    ASSERT_EQ(m().goto_url(site().url("/"), "load")["success"], true);
    EXPECT_EQ(m().click("#flag", std::nullopt, std::nullopt, "left")["success"], true);
    EXPECT_EQ(eval("document.title"), "clicked 0");
    // The text picks the innermost visible element, so the button, not its wrapper
    // and not the hidden twin.
    ASSERT_EQ(m().goto_url(site().url("/"), "load")["success"], true);
    // With the prefix given by the caller, the record repeats the selector as it is, not in the
    // text: form of the fallback.
    EXPECT_EQ(m().click("text=FLAG me")["clicked"], "text=FLAG me");
    EXPECT_EQ(eval("document.title"), "clicked 0");
    EXPECT_EQ(m().click("", 0, 0, "right")["clicked"], "(0, 0)");
    // The point comes first, then the DOM's button number, in which 0 is left, 1 middle and 2
    // right.
    EXPECT_EQ(eval("window.lastDown"), Json({0, 0, 2}));
    EXPECT_EQ(m().click("", 7, 9, "sideways"),
              Json({{"success", false}, {"error", "button: expected one of (left|right|middle)"}}));
}

TEST_F(PageActions, TypingFillsAppendsAndEnterSubmits) {
    ASSERT_EQ(m().goto_url(site().url("/"), "load")["success"], true);
    const std::string text = "He said \"hi\", it's ünïcode ✓";
    ASSERT_EQ(m().type_text("#name", text)["success"], true);
    EXPECT_EQ(eval("document.querySelector('#name').value"), text);
    // Typing replaces the field's content by default; false as the third argument appends instead.
    // The text ends in a single backslash, which would break a script literal that did not escape
    // it.
    ASSERT_EQ(m().type_text("#name", " + more ✓\\", false)["success"], true);
    EXPECT_EQ(eval("document.querySelector('#name').value"), text + " + more ✓\\");
    ASSERT_EQ(m().type_text("#notes", "")["success"], true);
    EXPECT_EQ(eval("document.querySelector('#notes').value"), "");

    EXPECT_EQ(m().press_key("Enter", "#name"), Json({{"success", true}, {"key", "Enter"}}));
    ASSERT_TRUE(eventually([&] { return !site().posts().empty(); }));
    // Form encoding turns the space into +, so "He said" begins as He+s; name= and those four
    // characters make the 9 compared.
    EXPECT_EQ(site().posts().front().substr(0, 9), "name=He+s");
    EXPECT_TRUE(eventually([&] { return eval("document.title") == "Thanks"; }));
}

TEST_F(PageActions, KeysGoToTheFocusedElement) {
    ASSERT_EQ(m().goto_url(site().url("/"), "load")["success"], true);
    ASSERT_EQ(m().type_text("#notes", "abc")["success"], true);
    // No selector is given, so the keys depend on the focus that type_text left in #notes. abc
    // becomes ab, Control+a selects it and X replaces it; were the selection lost, abX would
    // remain.
    EXPECT_EQ(m().press_key("Backspace")["success"], true);
    EXPECT_EQ(m().press_key("Control+a")["success"], true);
    EXPECT_EQ(m().press_key("X")["success"], true);
    EXPECT_EQ(eval("document.querySelector('#notes').value"), "X");
}

TEST_F(PageActions, ScrollTurnsTheWheel) {
    ASSERT_EQ(m().goto_url(site().url("/tall"), "load")["success"], true);
    ASSERT_EQ(m().scroll(0, 700)["success"], true);
    // The browser may apply the wheel event after scroll has returned.
    EXPECT_TRUE(eventually([&] { return eval("window.scrollY") == 700; }));
}

TEST_F(PageActions, GetDomCountsCodePoints) {
    ASSERT_EQ(m().goto_url(site().url("/"), "load")["success"], true);
    const Json dom = m().get_dom();
    ASSERT_EQ(dom["success"], true);
    const std::string html = dom["html"];
    EXPECT_EQ(html.rfind("<!DOCTYPE html><html><head><title>Form</title>", 0), 0u) << html.substr(0, 80);
    EXPECT_NE(html.find("Héllo wörld ✓"), std::string::npos);
    // "Héllo wörld ✓" is 13 code points but 17 bytes in UTF-8: é and ö take two each and ✓ three.
    // A length in bytes would thus fail here.
    EXPECT_EQ(dom["html_length"], common::cp_length(html));
    EXPECT_LT(dom["html_length"].get<std::size_t>(), html.size());
    EXPECT_EQ(dom["url"], site().url("/"));
    EXPECT_EQ(dom["title"], "Form");
    // The order of the keys is checked too, not just their presence.
    std::vector<std::string> keys;
    for (const auto& item : dom.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"success", "url", "title", "html", "html_length"}));
}

TEST_F(PageActions, EvaluateReportsWhatTheScriptThrows) {
    const Json thrown = m().evaluate("(() => { throw new Error('boom'); })()");
    EXPECT_EQ(thrown["success"], false);
    // Only the beginning is compared, since a stack trace may follow the message.
    EXPECT_EQ(thrown["error"].get<std::string>().rfind("Error: boom", 0), 0u) << thrown.dump();
    EXPECT_EQ(m().evaluate("async () => { throw new TypeError('late'); }")["error"].get<std::string>().rfind(
                  "TypeError: late", 0),
              0u);
    // A script that does not even parse gives a failed record too, not a C++ exception.
    EXPECT_EQ(m().evaluate("this is not javascript")["success"], false);
}

TEST_F(PageActions, FailedNavigationsAnswerWhereThePageIs) {
    const Json refused = m().goto_url("http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/");
    EXPECT_EQ(refused["success"], false);
    EXPECT_NE(refused["error"].get<std::string>().find("net::ERR_CONNECTION_REFUSED"), std::string::npos)
        << refused.dump();
    // Only the type is checked, since the address may depend on where earlier tests left the
    // shared page.
    EXPECT_TRUE(refused["current_url"].is_string());
    std::vector<std::string> keys;
    for (const auto& item : refused.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"success", "error", "current_url"}));

    ASSERT_EQ(m().goto_url(site().url("/tall"), "load")["success"], true);
    // The manager reads the limit through the pointer it was given, so the change works for this
    // one call without a new browser. It has to be put back, as later tests share the timeouts.
    timeouts_->navigation_ms = 1500;
    const Json never = m().goto_url(site().url("/never"));
    timeouts_->navigation_ms = 30000;
    // No response came, so the page was not replaced and current_url is still /tall, not the
    // address asked for.
    EXPECT_EQ(never, Json({{"success", false},
                           {"error", "Timeout 1500ms exceeded navigating to " + site().url("/never")},
                           {"current_url", site().url("/tall")}}));
    // The page still answers afterwards.
    EXPECT_EQ(m().goto_url(site().url("/"), "domcontentloaded")["title"], "Form");
    EXPECT_EQ(m().goto_url(site().url("/"), "soon")["error"],
              "wait_until: expected one of (load|domcontentloaded|networkidle|commit)");
}

TEST_F(PageActions, ScreenshotsAreViewportOrWholePagePngs) {
    ASSERT_EQ(m().goto_url(site().url("/tall"), "load")["success"], true);
    const std::string shot = m().screenshot();
    EXPECT_EQ(fs::path(shot).parent_path(), home_->vantu() / "screenshots");
    EXPECT_EQ(fs::path(shot).filename().string().rfind("screenshot_", 0), 0u);
    EXPECT_EQ(fs::path(shot).extension(), ".png");
    EXPECT_EQ(png_size(shot), std::make_pair(1280, 720));
    const auto full = png_size(m().screenshot(true));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->first, 1280);
    EXPECT_GE(full->second, 3000);
    // Asked after the whole-page shot, so it also shows that the viewport is 1280 by 720 again
    // afterwards.
    EXPECT_EQ(eval("[innerWidth, innerHeight, navigator.userAgent]"), Json({1280, 720, kUserAgent}));
}

TEST_F(PageActions, DialogsAreAnsweredAndTheActionThatRaisedThemCompletes) {
    struct Case {
        std::string button;
        std::string title;  // what the page saw the dialog answer
    };
    // These are the values a page gets when a dialog is dismissed: undefined for alert, false for
    // confirm, null for prompt.
    const std::vector<Case> cases = {
        {"alert", "alert undefined"},
        {"confirm", "confirm false"},
        {"prompt", "prompt null"},
    };
    ASSERT_EQ(m().goto_url(site().url("/"), "load")["success"], true);
    // Adds one button per kind, with window[kind] picking the dialog function by name. The title
    // is set only after the dialog call returns, so reading it proves that the dialog was answered
    // and the page's script ran on.
    ASSERT_EQ(m().evaluate(R"JS(for (const kind of ['alert', 'confirm', 'prompt']) {
  const b = document.createElement('button');
  b.id = kind;
  b.textContent = kind;
  b.onclick = () => { document.title = kind + ' ' + window[kind]('Sure?'); };
  document.body.prepend(b);
})JS")["success"],
              true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        EXPECT_EQ(m().click("#" + c.button), Json({{"success", true}, {"clicked", "#" + c.button}}));
        EXPECT_EQ(eval("document.title"), c.title);
    }
    // Here the evaluation itself is held up by the dialog, so it can return only because the
    // dialog is answered meanwhile.
    EXPECT_EQ(m().evaluate("confirm('Really?')"), Json({{"success", true}, {"result", false}}));
    EXPECT_EQ(m().type_text("#name", "after")["success"], true);
    EXPECT_EQ(eval("document.querySelector('#name').value"), "after");
}

// A page with a typed draft asks before it is left; the private browser always
// leaves, whichever way the model goes: a navigation, a link, a script.
TEST_F(PageActions, LeavingAPageThatAsksFirstGoesWhereTheActionSays) {
    struct Case {
        std::string name;
        std::function<void()> leave;
    };
    const std::vector<Case> cases = {
        {"browser_goto",
         [] {
             const Json left = m().goto_url(site().url("/tall"), "load");
             EXPECT_EQ(left,
                       Json({{"success", true}, {"url", site().url("/tall")}, {"title", "Tall"}, {"status", 200}}));
         }},
        {"a link", [] { EXPECT_EQ(m().click("#away")["success"], true); }},
        {"a script", [] { EXPECT_EQ(m().evaluate("location.href = '/tall'; 1")["success"], true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(m().goto_url(site().url("/guarded"), "load")["success"], true);
        // Typed key by key, so the page has had the user's gesture it needs to ask.
        ASSERT_EQ(m().type_text("#draft", "half a thought", false)["success"], true);
        // Chromium asks only on a page that the user has interacted with and that has a handler.
        // Checking both here keeps the test from passing on a page that would not have asked.
        ASSERT_EQ(eval("[navigator.userActivation.hasBeenActive, typeof window.onbeforeunload]"),
                  Json({true, "function"}));
        c.leave();
        // A link or script only starts the navigation, and the action may return before the new
        // page is there. An evaluation that fails during the change just counts as not yet.
        EXPECT_TRUE(eventually([&] { return eval("location.pathname") == "/tall"; }, 15))
            << eval("location.href").dump();
        EXPECT_EQ(eval("document.title"), "Tall");
    }
    // Questions stay declined meanwhile.
    EXPECT_EQ(m().evaluate("confirm('Leave?')"), Json({{"success", true}, {"result", false}}));
}

}  // namespace
}  // namespace vantu::browser
