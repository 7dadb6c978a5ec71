/*
 * Tests how key names and typed text become the key events sent to a page. Each list of events is
 * flattened into short lines, so a case shows order, modifiers and text at a glance.
 */
#include "browser/keyboard.hpp"

#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vantu::browser {
namespace {

// "type key modifiers text" of each event, for compact comparison.
std::vector<std::string> outline(const std::vector<Json>& events) {
    std::vector<std::string> lines;
    for (const Json& e : events) {
        std::string line = e["type"].get<std::string>() + " " + e["key"].get<std::string>() + " " +
                           std::to_string(e["modifiers"].get<int>());
        // Text is shown only when the event carries it: "keyDown a 0 [a]" enters a character,
        // "rawKeyDown a 2" does not.
        if (e.contains("text")) line += " [" + e["text"].get<std::string>() + "]";
        lines.push_back(line);
    }
    return lines;
}

TEST(KeyboardTest, CombinationsPressModifiersFirstAndReleaseThemLast) {
    struct Case {
        std::string combination;
        std::vector<std::string> events;
    };
    // Control is 2 and Shift is 8. A modifier's own release already shows 0, since it no longer
    // counts as held. Control takes the text away from the key, while Shift+A keeps its "A". In
    // "Control++" the first plus separates and the second is the key.
    const std::vector<Case> cases = {
        {"Enter", {"keyDown Enter 0 [\r]", "keyUp Enter 0"}},
        {"a", {"keyDown a 0 [a]", "keyUp a 0"}},
        {"é", {"keyDown é 0 [é]", "keyUp é 0"}},
        {"ArrowLeft", {"rawKeyDown ArrowLeft 0", "keyUp ArrowLeft 0"}},
        {"Control+a", {"rawKeyDown Control 2", "rawKeyDown a 2", "keyUp a 2", "keyUp Control 0"}},
        {"Shift+Tab", {"rawKeyDown Shift 8", "rawKeyDown Tab 8", "keyUp Tab 8", "keyUp Shift 0"}},
        {"Control++", {"rawKeyDown Control 2", "rawKeyDown + 2", "keyUp + 2", "keyUp Control 0"}},
        {"+", {"keyDown + 0 [+]", "keyUp + 0"}},
        {"Shift+A", {"rawKeyDown Shift 8", "keyDown A 8 [A]", "keyUp A 8", "keyUp Shift 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.combination);
        EXPECT_EQ(outline(key_press_events(c.combination)), c.events);
    }
    // The first event is the press. 13 is the Windows virtual-key code of Enter.
    const Json enter = key_press_events("Enter")[0];
    EXPECT_EQ(enter["windowsVirtualKeyCode"], 13);
    EXPECT_EQ(enter["code"], "Enter");
}

TEST(KeyboardTest, UnknownNamesFail) {
    // What stands before a plus must be a modifier, so "a+b" and "Enter+a" fail although their
    // parts are valid keys alone.
    for (const std::string name : {"Hyper", "Control+Hyper", "a+b", "Enter+a", ""}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(key_press_events(name), std::invalid_argument);
    }
}

TEST(KeyboardTest, TypingUsesKeysForPlainCharactersAndTextForTheRest) {
    EXPECT_EQ(outline(typing_events("x")), (std::vector<std::string>{"keyDown x 0 [x]", "keyUp x 0"}));
    // A newline is typed as the Enter key, whose text is a carriage return.
    EXPECT_EQ(outline(typing_events("\n")), (std::vector<std::string>{"keyDown Enter 0 [\r]", "keyUp Enter 0"}));
    // An empty list is no error: it says that this character has no key events.
    EXPECT_TRUE(typing_events("✓").empty());
    EXPECT_TRUE(typing_events("\x01").empty());
}

}  // namespace
}  // namespace vantu::browser
