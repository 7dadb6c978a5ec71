// Reading what the private browser's page scripts give back: protocol values,
// exception texts and our own scripts' error messages. The scripts themselves
// run against Chromium in the browser manager tests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "browser/page_scripts.hpp"

namespace vantu::browser {
namespace {

Json j(const char* text) { return Json::parse(text); }

TEST(PageScripts, ValuesByValue) {
    // Numbers that JSON can't hold, and bigints, come back as their text, except -0, which becomes
    // a plain 0. A remote object with no value at all, such as undefined or a function, gives
    // null.
    const struct {
        const char* remote;
        const char* value;
    } cases[] = {
        {R"({"type": "number", "value": 3})", "3"},
        {R"({"type": "object", "value": {"a": [1, "x"]}})", R"({"a":[1,"x"]})"},
        {R"({"type": "number", "unserializableValue": "NaN"})", R"("NaN")"},
        {R"({"type": "number", "unserializableValue": "-Infinity"})", R"("-Infinity")"},
        {R"({"type": "bigint", "unserializableValue": "12n"})", R"("12n")"},
        {R"({"type": "number", "unserializableValue": "-0"})", "0"},
        {R"({"type": "undefined"})", "null"},
        {R"({"type": "object", "subtype": "null", "value": null})", "null"},
        {R"({"type": "function", "objectId": "1"})", "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_of(j(c.remote)).dump(), c.value) << c.remote;
}

TEST(PageScripts, ExceptionTexts) {
    // The sources are tried in order: the exception's description, its value, then the general
    // text, and last a fixed message. A thrown 42 is turned into text, and the description keeps
    // its stack lines.
    const struct {
        const char* details;
        const char* text;
    } cases[] = {
        {R"({"text": "Uncaught", "exception": {"description": "Error: boom\n    at <anonymous>:1:7"}})",
         "Error: boom\n    at <anonymous>:1:7"},
        {R"({"text": "Uncaught", "exception": {"value": "thrown text"}})", "thrown text"},
        {R"({"text": "Uncaught", "exception": {"value": 42}})", "42"},
        {R"({"text": "Uncaught", "exception": {"type": "object"}})", "Uncaught"},
        {R"({})", "Script failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(exception_text(j(c.details)), c.text) << c.details;
}

TEST(PageScripts, OwnScriptErrorsKeepTheirFirstLineWithoutThePrefix) {
    EXPECT_EQ(own_script_error("Error: Timeout 5ms exceeded\n    at __waitVisible"), "Timeout 5ms exceeded");
    // The prefix is removed only at the very start. "TypeError: " contains "Error: " further in
    // and stays whole.
    EXPECT_EQ(own_script_error("TypeError: x is not a function"), "TypeError: x is not a function");
    EXPECT_EQ(own_script_error("Error: "), "");
}

TEST(PageScripts, TextsEnterScriptsAsAsciiLiterals) {
    // The result includes its own quotes, so it can be placed in a script as it is.
    EXPECT_EQ(js_text("a\"b\\c\nd"), R"("a\"b\\c\nd")");
    // Characters outside ASCII are escaped. U+2028 matters most, as older JavaScript treats it as
    // a line end inside a string.
    EXPECT_EQ(js_text("caf\xC3\xA9 \xE2\x80\xA8"), R"("caf\u00e9 \u2028")");
    // The async wrapper lets the body use both `await` and `return`, with the helper functions
    // placed ahead of it.
    const std::string script = page_script("return 1;");
    EXPECT_EQ(script.rfind("(async () => {", 0), 0u);
    EXPECT_NE(script.find("const __waitVisible"), std::string::npos);
    // 14 is the length of the expected ending: 9 for the statement, 1 for the newline and 4 for
    // the closing call.
    EXPECT_EQ(script.substr(script.size() - 14), "return 1;\n})()");
}

}  // namespace
}  // namespace vantu::browser
