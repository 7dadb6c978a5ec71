// The answer as the answer view prints it once it has streamed: a long one is
// laid out in pieces of a bounded weight, cut between blocks, and reads row for
// row as the whole laid out at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/interrupt.hpp"
#include "ui/markdown_render.hpp"
#include "ui/rich_output.hpp"

namespace vantu::ui {
namespace {

// A renderer printing to `out` through a console 80 columns wide that is not a
// terminal (no colours), calling `after` after each write.
struct Printed {
    std::string out;
    std::function<void()> after = [] {};
    OutputGate gate{[this](std::string_view bytes) {
        out.append(bytes);
        after();
    }};
    RichRenderer renderer{std::make_shared<Console>(
                              gate, -1, ConsoleOptions{.width = 80, .height = 24, .terminal = false, .colour = false}),
                          gate, 24};
};

// `make(i)` for i = 0, 1, ... joined while the text is under `bytes`, then `tail`.
std::string made_up_to(std::size_t bytes, const std::function<std::string(int)>& make, const std::string& tail = "") {
    std::string text;
    for (int i = 0; text.size() < bytes; ++i) text += make(i);
    return text + tail;
}

std::string reference_links(std::size_t bytes) {
    std::string definitions;
    for (int i = 0; i < 40; ++i)
        definitions += "[r" + std::to_string(i) + "]: https://example.com/" + std::to_string(i) + "\n";
    return made_up_to(
        bytes,
        [](int i) {
            return "See [the guide][guide] and [item " + std::to_string(i) + "][r" + std::to_string(i % 40) +
                   "] for the words on it.\n\n";
        },
        "\n" + definitions + "[guide]: https://example.com/guide\n");
}

// Answers of ordinary shapes, tens of kilobytes each, as the answer view prints
// them: row for row the rows of the whole laid out in one parse.
TEST(RichOutputConsole, OrdinaryLongAnswersPrintAsLaidOutWhole) {
    const std::string words = "alpha beta gamma delta epsilon zeta eta theta iota kappa ";
    const struct {
        const char* name;
        std::string markdown;
    } cases[] = {
        {"a list inside a quote", made_up_to(24000,
                                             [](int i) {
                                                 return "> - quoted item " + std::to_string(i) +
                                                        " alpha beta gamma delta epsilon\n>   continued zeta eta\n";
                                             })},
        {"reference links, 32 KB", reference_links(32000)},
        {"reference links, 80 KB", reference_links(80000)},
        {"a paragraph on one line", made_up_to(21000, [&](int) { return words; }) + "\n"},
        {"a hard-wrapped paragraph", made_up_to(24000, [&](int i) { return words + std::to_string(i) + "\n"; })},
        {"1,200 numbered items",
         [] {
             std::string items;
             for (int i = 0; i < 1200; ++i) items += std::to_string(i + 1) + ". item **" + std::to_string(i) + "**\n";
             return items;
         }()},
        {"a table", "| name | kind | text |\n|---|:---:|---:|\n" +
                        made_up_to(40000,
                                   [](int i) {
                                       return "| row " + std::to_string(i) + " | some | cell text " +
                                              std::string(static_cast<std::size_t>(i % 17), 'x') + " |\n";
                                   })},
        {"a code block",
         "```cpp\n" +
             made_up_to(45000, [](int i) { return "int value_" + std::to_string(i) + " = [x] * 2; // **note**\n"; }) +
             "```\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Printed printed;
        printed.renderer.start_streaming();
        printed.renderer.append_text(c.markdown);
        printed.renderer.stop_streaming();
        const std::string& out = printed.out;
        std::string whole;
        for (const Line& line : render_markdown(c.markdown, 78, SIZE_MAX, SIZE_MAX)) {
            std::string row = "  " + plain_text(line);
            row.erase(row.find_last_not_of(' ') + 1);
            whole += row + "\n";
        }
        ASSERT_GT(whole.size(), 20000u);
        EXPECT_TRUE(out == whole) << "first difference at byte "
                                  << std::mismatch(out.begin(), out.end(), whole.begin(), whole.end()).first -
                                         out.begin();
    }
}

// An answer heavy enough to be laid out in many pieces: a Ctrl+C pressed once
// some of it shows ends the printing at the next piece, the rest left unprinted.
TEST(RichOutputConsole, ACtrlCPartWayThroughAHeavyAnswerEndsItsPrinting) {
    std::string answer;
    while (answer.size() < 600 * 1000) answer += "[a] ";
    std::string shown;
    bool pressed = false;
    OutputGate gate{[&](std::string_view bytes) {
        shown.append(bytes);
        if (!pressed && shown.size() > 10000) {
            pressed = true;
            common::request_interrupt();
        }
    }};
    RichRenderer renderer(std::make_shared<Console>(
                              gate, -1, ConsoleOptions{.width = 80, .height = 24, .terminal = false, .colour = false}),
                          gate, 24);
    renderer.start_streaming();
    renderer.append_text(answer);
    EXPECT_THROW(renderer.stop_streaming(), common::UserInterrupt);
    common::clear_interrupt();
    EXPECT_TRUE(pressed);
    EXPECT_LT(shown.size(), answer.size() / 2);
}

}  // namespace
}  // namespace vantu::ui
