/*
 * Checks the path from a create_pdf request to a PDF on disk. The first tests call the pure steps
 * directly: building the HTML document, resolving the output path and replacing inline markers.
 * The CreatePdf tests run the whole call, and the programs they put on the search path decide
 * which renderer answers: with `which` alone it is the basic writer, with wkhtmltopdf added it is
 * the command. Results are judged by the JSON record, the text and page data read back from the
 * PDF, and what is left in the folders. The root check and the library name are overridden for the
 * whole process, so tests that change them put them back.
 */
#include "search/pdf.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/browser_engine.hpp"
#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "fakes/small_file_system.hpp"
#include "search/markdown_html.hpp"
#include "search/pdf_basic_renderer.hpp"
#include "search/pdf_basic_writer.hpp"
#include "search/pdf_document.hpp"
#include "search/pdf_fixture.hpp"

namespace vantu::search {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PdfFixture;

// The part of the document that does not depend on the request. It ends right at "<style>", so
// each expected tail starts with the stylesheet.
const std::string kHead = "<!DOCTYPE html>\n<html><head>\n<meta charset=\"UTF-8\">\n<style>";

TEST(PdfDocument, FullHtmlForEachStylesheet) {
    struct Case {
        const char* name;
        PdfRequest request;
        std::string_view css;
        std::string expected_tail;  // everything after "<style>"
    };
    // Made with the same converter that the document builder is expected to use, so the cases pin
    // the wrapping around the body and not the details of Markdown conversion.
    const std::string md_html = markdown_to_html("# Hi\n\n*x*");
    // The request fields are content, output path, title, content type and css, in that order. A
    // missing or empty title leaves an empty line where the heading would stand, hence the two
    // line feeds after "<body>" in the second and third cases.
    const std::vector<Case> cases = {
        {"markdown, title unescaped, css after a line feed",
         {"# Hi\n\n*x*", "/o.pdf", "A & <i>B</i>", "markdown", "h1 { color: red; }"},
         kBrowserCss,
         std::string(kBrowserCss) + "\nh1 { color: red; }</style>\n</head><body>\n<h1>A & <i>B</i></h1>\n" + md_html +
             "\n</body></html>"},
        {"command stylesheet, no title, no css",
         {"# Hi\n\n*x*", "/o.pdf", std::nullopt, "markdown", std::nullopt},
         kCommandCss,
         std::string(kCommandCss) + "</style>\n</head><body>\n\n" + md_html + "\n</body></html>"},
        {"\"Markdown\" is taken as HTML; empty title and css add nothing",
         {"# not converted", "/o.pdf", "", "Markdown", ""},
         kBrowserCss,
         std::string(kBrowserCss) + "</style>\n</head><body>\n\n# not converted\n</body></html>"},
        {"null content type is HTML",
         {"<p>as is</p>", "/o.pdf", "T", std::nullopt, std::nullopt},
         kCommandCss,
         std::string(kCommandCss) + "</style>\n</head><body>\n<h1>T</h1>\n<p>as is</p>\n</body></html>"},
    };
    for (const Case& c : cases) EXPECT_EQ(full_html_of(c.request, c.css), kHead + c.expected_tail) << c.name;
}

TEST(PdfDocument, StylesheetsHoldTheirRulesInOrder) {
    const std::vector<std::string> browser_selectors = {"@page {",
                                                        "@media print {",
                                                        "body {",
                                                        "h1 {",
                                                        "h2 {",
                                                        "h3 {",
                                                        "code {",
                                                        "pre {",
                                                        "pre code {",
                                                        "table {",
                                                        "th, td {",
                                                        "th {",
                                                        "tr:nth-child(even) {",
                                                        "blockquote {",
                                                        "ul, ol {",
                                                        "li {",
                                                        "a {",
                                                        "hr {",
                                                        "img {"};
    // A rule is recognised by a line that starts in the first column. A closing brace in the first
    // column would be counted too, so the size check also holds the stylesheet to indented or
    // same-line closing braces.
    std::vector<std::string> rule_lines;
    for (const std::string& line : common::split(kBrowserCss, "\n")) {
        if (!line.empty() && line[0] != ' ') rule_lines.push_back(line);
    }
    // Must stop the test on a mismatch: the loop below indexes browser_selectors by the position
    // in rule_lines and would read past its end if there were more lines than selectors.
    ASSERT_EQ(rule_lines.size(), browser_selectors.size());
    for (std::size_t i = 0; i < rule_lines.size(); ++i)
        EXPECT_THAT(rule_lines[i], ::testing::StartsWith(browser_selectors[i]));
    EXPECT_THAT(std::string(kBrowserCss), HasSubstr("color: #333; max-width: 100%; }"));
    EXPECT_THAT(std::string(kBrowserCss), HasSubstr("'SF Mono', Monaco, 'Consolas', monospace; font-size: 0.9em;"));

    const std::string command(kCommandCss);
    // These fragments belong to the browser stylesheet only. The command gets a smaller set of
    // rules, so a rule copied from one stylesheet to the other shows up here.
    for (const char* absent : {"@media print", "max-width: 100%", "a {", "hr {", "img {", "Consolas",
                               "margin-top: 1.5em", "overflow-x: auto; font-size: 0.85em"}) {
        EXPECT_THAT(command, Not(HasSubstr(absent))) << absent;
    }
    // The line feeds on both sides pin the whole rule: a declaration added to h3, such as a
    // margin, would break the match.
    EXPECT_THAT(command, HasSubstr("\nh3 { color: #3a3a3a; }\n"));
    EXPECT_THAT(command, HasSubstr("font-family: 'SF Mono', Monaco, monospace; font-size: 0.9em;"));
    EXPECT_THAT(command, HasSubstr("\nli { margin: 0.3em 0; }"));
}

// Resolution works on the text of the path. Doubled slashes and "." parts go, while ".." and "~"
// stay as ordinary parts: "../c.pdf" in /work/app gives "/work/app/../c.pdf". Folding ".." away
// could name another file when the folder before it is a link.
TEST(PdfOutputPath, ResolvedAgainstTheSessionFolder) {
    struct Case {
        const char* given;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"reports/q1.pdf", "/work/app/reports/q1.pdf"},
        {"~/out.pdf", "/work/app/~/out.pdf"},
        {"a//b/./c.pdf", "/work/app/a/b/c.pdf"},
        {"../c.pdf", "/work/app/../c.pdf"},
        {"notes", "/work/app/notes"},
        {"/abs//x/./y.pdf", "/abs/x/y.pdf"},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve_pdf_output(c.given, "/work/app").string(), c.expected) << c.given;
}

// A marker goes only when it has a partner with something between them. In "a*b*c*d" the first two
// stars pair around "b" and vanish, and the third has none left to pair with, which gives "abc*d".
// "``" and "**" enclose nothing and stay, while the single space in "** **" is enough to make a
// pair. Code keeps a visible sign of itself as square brackets.
TEST(PdfBasicWriter, InlineMarkers) {
    struct Case {
        const char* line;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"a **bold** b", "a bold b"},
        {"an *it* word", "an it word"},
        {"run `code` now", "run [code] now"},
        {"***both***", "both"},
        {"** **", " "},
        {"**", "**"},
        {"a*b*c*d", "abc*d"},
        {"``", "``"},
        {"`a` and `b`", "[a] and [b]"},
        {"  lead *x*", "  lead x"},
    };
    for (const Case& c : cases) EXPECT_EQ(replace_inline_markers(c.line), c.expected) << c.line;
}

class CreatePdf : public PdfFixture {
protected:
    // Most cases narrow the search path to leave the browser out; not being root
    // keeps the chain from trying to install it. Browser cases put root back.
    void SetUp() override {
        // The base fixture is set up first and torn down last, so the root override lives strictly
        // inside its lifetime.
        PdfFixture::SetUp();
        common::set_running_as_root_for_tests([] { return false; });
    }
    void TearDown() override {
        // Replaces the lambda with an empty function, since the override is process-wide and would
        // otherwise reach later tests.
        common::set_running_as_root_for_tests({});
        PdfFixture::TearDown();
    }
};

// ---- the basic writer alone (only `which` on the search path) ----

TEST_F(CreatePdf, BasicWriterDrawsTheMarkdownSubsetInOrder) {
    // `which` has to stay: the lookup of other renderers runs it, and without it the call fails
    // instead of falling back to the basic writer, as FailuresBecomeRecords shows.
    use_programs({"which"});
    // Each line probes one rule of the subset. One to three hashes followed by a space make a
    // heading, but "#hashword" and four hashes are plain text. A star item is drawn with a dash,
    // inline markers are replaced in paragraphs but kept in list items, and fenced lines are drawn
    // raw. The last fence is never closed, and its line must still appear.
    const std::string content =
        "# Main heading\n"
        "#hashword stays\n"
        "#### four hashes\n"
        "### Three\n"
        "## Two\n"
        "* star item\n"
        "- dash item\n"
        "1. first\n"
        "10. tenth\n"
        "Para **bold** and *it* and `code`.\n"
        "- **kept** in a list\n"
        "\n"
        "   \n"
        "```python\n"
        "*raw* # not a heading\n"
        "```\n"
        "<b>html as text</b>\n"
        "```\n"
        "unclosed fence line";
    std::string printed;
    const common::Json result =
        call({{"content", content}, {"output_path", "doc.pdf"}, {"title", "The Title"}, {"css", "h1 { color: red; }"}},
             &printed);
    const fs::path pdf = work() / "doc.pdf";
    // Compares the serialized record as a whole, so an extra key or a changed value fails as well
    // as a missing one.
    EXPECT_EQ(common::dumps(result), testing::success_text(pdf, "The Title", "basic-pdf"));
    EXPECT_THAT(printed, HasSubstr("[PDF] Created: " + pdf.string() + "\n"));
    // The basic writer adds no renderer name to the line, whereas the command path ends it with
    // "(html-to-pdf)".
    EXPECT_THAT(printed, Not(HasSubstr("(")));

    const testing::PdfInfo info = testing::pdf_info(pdf);
    EXPECT_EQ(info.pages, 1);
    EXPECT_EQ(info.page_size, "595.276 x 841.89 pts (A4)");
    const std::string fonts = testing::pdf_fonts(pdf);
    EXPECT_THAT(fonts, HasSubstr("Helvetica-Bold"));
    // The trailing space tells the regular face from "Helvetica-Bold", which would otherwise
    // satisfy this check by itself.
    EXPECT_THAT(fonts, HasSubstr("Helvetica "));
    EXPECT_THAT(fonts, HasSubstr("Courier"));

    const std::string text = testing::pdf_text(pdf);
    const std::vector<std::string> in_order = {"The Title",
                                               "Main heading",
                                               "#hashword stays",
                                               "#### four hashes",
                                               "Three",
                                               "Two",
                                               "- star item",
                                               "- dash item",
                                               "1. first",
                                               "10. tenth",
                                               "Para bold and it and [code].",
                                               "- **kept** in a list",
                                               "*raw* # not a heading",
                                               "<b>html as text</b>",
                                               "unclosed fence line"};
    // Each search starts where the previous match ended, so the pieces must appear in this order
    // and without overlap, not just somewhere in the text.
    std::size_t at = 0;
    for (const std::string& piece : in_order) {
        const std::size_t found = text.find(piece, at);
        // Has to end the test when a piece is missing: npos plus the piece's size wraps round to a
        // small offset, and the following searches would start near the beginning again.
        ASSERT_NE(found, std::string::npos) << piece << "\n" << text;
        at = found + piece.size();
    }
    EXPECT_THAT(text, Not(HasSubstr("### Three")));
    EXPECT_THAT(text, Not(HasSubstr("```")));
}

TEST_F(CreatePdf, BasicWriterLongContentBreaksPagesAndEmptyContentGivesOnePage) {
    use_programs({"which"});
    std::string long_content;
    for (int i = 0; i < 150; ++i) long_content += "Line number " + std::to_string(i) + "\n";
    ASSERT_EQ(call({{"content", long_content}, {"output_path", "long.pdf"}})["success"], true);
    EXPECT_GE(testing::pdf_info(work() / "long.pdf").pages, 3);
    const std::string long_text = testing::pdf_text(work() / "long.pdf");
    EXPECT_LT(long_text.find("Line number 10\n"), long_text.find("Line number 149"));

    // Empty content still needs a page, because the title is drawn on it.
    const common::Json empty = call({{"content", ""}, {"output_path", "empty.pdf"}, {"title", "Only"}});
    ASSERT_EQ(empty["success"], true);
    EXPECT_EQ(testing::pdf_info(work() / "empty.pdf").pages, 1);
    EXPECT_THAT(testing::pdf_text(work() / "empty.pdf"), HasSubstr("Only"));
}

TEST_F(CreatePdf, BasicWriterWrapsLongParagraphs) {
    use_programs({"which"});
    std::string words;
    // Builds 410 characters without a single line feed: ten words of six characters with their
    // space, and fifty of seven. Line feeds between the words in the extracted text therefore come
    // from wrapping, and the last word shows that nothing was cut at the margin.
    for (int i = 0; i < 60; ++i) words += "word" + std::to_string(i) + " ";
    ASSERT_EQ(call({{"content", words}, {"output_path", "wrap.pdf"}})["success"], true);
    const std::string text = testing::pdf_text(work() / "wrap.pdf");
    EXPECT_THAT(text, HasSubstr("word0"));
    EXPECT_THAT(text, HasSubstr("word59"));
    EXPECT_GE(std::count(text.begin(), text.end(), '\n'), 3);
}

TEST_F(CreatePdf, BasicWriterFailsOnACharacterOutsideTheCoreFontsAndWritesNothing) {
    use_programs({"which"});
    common::write_file_atomic(work() / "keep.pdf", "old");
    // The error must name the first character that cannot be drawn. As "é" and "€" come earlier in
    // the text and are not named, this also shows that the writer accepts them.
    const common::Json result = call({{"content", "Latin é € fine\n漢字 not"}, {"output_path", "keep.pdf"}});
    EXPECT_EQ(result["success"], false);
    EXPECT_THAT(result["error"].get<std::string>(), HasSubstr("\"漢\""));
    EXPECT_EQ(result.size(), 2u);
    // The failed call leaves the earlier file as it was, and the folder listing after it shows
    // that no partly written file stays behind.
    EXPECT_EQ(common::read_file(work() / "keep.pdf", common::kStoreFileBytes), "old");
    EXPECT_THAT(testing::folder_entries(work()), ::testing::ElementsAre("keep.pdf"));
}

// libharu is opened when the basic writer is first used: a missing library is a
// plain failure record naming it, nothing is written, and the next call with the
// library in place writes a valid file.
TEST_F(CreatePdf, BasicWriterWithoutItsLibraryFailsClearlyThenWorksOnceItIsThere) {
    use_programs({"which"});
    set_pdf_library_for_test("libhpdf-missing-for-test.so");
    const common::Json missing = call({{"content", "# Title\ntext"}, {"output_path", "none.pdf"}});
    // Put back before the checks, because the second call below has to load the real library.
    set_pdf_library_for_test("");
    EXPECT_EQ(missing["success"], false);
    EXPECT_EQ(missing.size(), 2u);
    EXPECT_THAT(missing["error"].get<std::string>(), HasSubstr("The basic PDF writer needs libharu"));
    EXPECT_THAT(missing["error"].get<std::string>(), HasSubstr("libhpdf-missing-for-test.so"));
    EXPECT_THAT(testing::folder_entries(work()), ::testing::IsEmpty());

    const common::Json written = call({{"content", "# Title\ntext"}, {"output_path", "doc.pdf"}});
    ASSERT_EQ(written["success"], true) << common::dumps(written);
    EXPECT_EQ(testing::pdf_info(work() / "doc.pdf").pages, 1);
    EXPECT_THAT(testing::pdf_text(work() / "doc.pdf"), HasSubstr("Title"));
}

// None of the folders "reports", "~" and "a/b" exists beforehand, so the call has to create them
// under the session folder.
TEST_F(CreatePdf, OutputFolderIsCreatedAndPathsKeptAsWritten) {
    use_programs({"which"});
    struct Case {
        std::string given;
        fs::path expected;
    };
    fs::create_directories(work() / "sub");
    // The session folder is one level below the work folder, so that "../c.pdf" still lands inside
    // the test's own tree.
    tools::set_session_cwd(work() / "sub");
    const std::vector<Case> cases = {
        {"reports/q1.pdf", work() / "sub/reports/q1.pdf"}, {"~/out.pdf", work() / "sub/~/out.pdf"},
        {"a//b/./c.pdf", work() / "sub/a/b/c.pdf"},        {"../c.pdf", fs::path(work().string() + "/sub/../c.pdf")},
        {"plain-name", work() / "sub/plain-name"},
    };
    for (const Case& c : cases) {
        const common::Json result = call({{"content", "x"}, {"output_path", c.given}});
        EXPECT_EQ(result["path"], c.expected.string()) << c.given;
        EXPECT_TRUE(fs::is_regular_file(c.expected)) << c.given;
    }
    // The record keeps ".." as it was written, but the file system resolves it, so the file itself
    // sits in the work folder.
    EXPECT_TRUE(fs::exists(work() / "c.pdf"));
}

TEST_F(CreatePdf, FailuresBecomeRecords) {
    use_programs({"which"});
    // A plain file stands where the output needs a folder, so the folder cannot be created and the
    // error has to name the obstacle.
    common::write_file_atomic(work() / "blocker", "a file");
    const common::Json blocked = call({{"content", "x"}, {"output_path", "blocker/x.pdf"}});
    EXPECT_EQ(blocked["success"], false);
    EXPECT_THAT(blocked["error"].get<std::string>(), HasSubstr("blocker"));

    // Now the lookup program itself cannot be started. That is reported as a failure record and
    // not taken as "no renderer found", so the basic writer is not tried.
    fs::remove(bin() / "which");
    const common::Json no_which = call({{"content", "x"}, {"output_path", "y.pdf"}});
    EXPECT_EQ(
        common::dumps(no_which),
        common::dumps(common::Json{{"success", false}, {"error", "[Errno 2] No such file or directory: 'which'"}}));
    EXPECT_FALSE(fs::exists(work() / "y.pdf"));
}

// A key given as null differs from one left out: null is handed on and returned, while an absent
// content_type becomes "markdown". In the same way an empty title stays "" and an absent one is
// null.
TEST_F(CreatePdf, ContentTypeGivenAsNullStaysNull) {
    use_programs({"which"});
    const common::Json result =
        call({{"content", "x"}, {"output_path", "n.pdf"}, {"content_type", nullptr}, {"title", ""}});
    EXPECT_EQ(result["content_type"], nullptr);
    EXPECT_EQ(result["title"], "");
    const common::Json absent = call({{"content", "x"}, {"output_path", "n.pdf"}});
    EXPECT_EQ(absent["content_type"], "markdown");
    EXPECT_EQ(absent["title"], nullptr);
}

// An answer a model stuck on one character writes: quotes, items and emphasis
// nested 100,000 deep.
std::string deeply_nested_markdown() {
    std::string text = "# Deep\n\n";
    // Each round opens four levels, a quote, a dash item, a numbered item and an emphasis, so
    // 25,000 rounds give the 100,000.
    for (int i = 0; i < 25000; ++i) text += "> - 1. *";
    text += "end\n\n";
    for (int i = 0; i < 100000; ++i) text += "- ";
    return text + "last\n";
}

TEST_F(CreatePdf, DeeplyNestedMarkdownBecomesAPdf) {
    use_programs({"which"});
    // Code that uses a stack frame for each level can overflow the stack at this depth and end the
    // whole test process, so getting a record back at all is part of the check.
    const common::Json result = call({{"content", deeply_nested_markdown()}, {"output_path", "deep.pdf"}});
    ASSERT_EQ(result["success"], true) << common::dumps(result);
    EXPECT_THAT(testing::pdf_text(work() / "deep.pdf"), HasSubstr("end"));
}

// ---- the HTML-to-PDF command ----

TEST_F(CreatePdf, RealHtmlToPdfCommandRendersMarkdown) {
    use_programs({"which", "wkhtmltopdf"});
    std::string content = "# Report\n\nIntro paragraph.\n\n| Item | Count |\n|---|---|\n";
    // Eighty table rows are there to push the document past one page, which the page count below
    // relies on.
    for (int i = 0; i < 80; ++i) content += "| row" + std::to_string(i) + " | " + std::to_string(i) + " |\n";
    content += "\n```cpp\nint main() { return 0; }\n```\n";
    std::string printed;
    const common::Json result =
        call({{"content", content}, {"output_path", "out/report.pdf"}, {"title", "Quarter"}}, &printed);
    const fs::path pdf = work() / "out/report.pdf";
    EXPECT_EQ(common::dumps(result), testing::success_text(pdf, "Quarter", "html-to-pdf-cli"));
    EXPECT_THAT(printed, HasSubstr("[PDF] Created: " + pdf.string() + " (html-to-pdf)\n"));
    const testing::PdfInfo info = testing::pdf_info(pdf);
    EXPECT_EQ(info.page_size, "595 x 842 pts (A4)");
    EXPECT_GE(info.pages, 2);
    const std::string text = testing::pdf_text(pdf);
    EXPECT_LT(text.find("Quarter"), text.find("Intro paragraph."));
    EXPECT_LT(text.find("row0"), text.find("row79"));
    EXPECT_THAT(text, HasSubstr("int main()"));
    // The command may leave its own runtime folder there; our HTML file is gone.
    EXPECT_THAT(testing::folder_entries(temp()), ::testing::Each(Not(::testing::EndsWith(".html"))));
    EXPECT_THAT(testing::folder_entries(work() / "out"), ::testing::ElementsAre("report.pdf"));
}

TEST_F(CreatePdf, CommandGetsOneArgumentPerPathAndFailuresCarryItsStandardError) {
    use_programs({"which"});
    const fs::path args_file = temp() / "args";
    // Records its arguments one per line, then writes a warning to standard error in every mode.
    // MODE "fail" adds a second line and exits with 1, "silent" exits with 1 at once, and without
    // MODE it writes a small file to its second argument, where "%%" prints as a single percent
    // sign.
    add_script("wkhtmltopdf", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args_file.string() +
                                  "'\n"
                                  "echo 'warning: something' >&2\n"
                                  "case \"$MODE\" in fail) echo 'Exit with code 1 due to network error' >&2; exit 1;;\n"
                                  "  silent) exit 1;; esac\n"
                                  "printf '%%PDF-1.4 stand-in' > \"$2\"");
    // A shell given this path as command text would split it at the spaces and try to run the part
    // inside "$( )". The checks on the arguments and on "pwned" show that it travels as one plain
    // argument.
    const std::string folder = "odd dir $(touch pwned)";
    fs::create_directories(work() / folder);
    common::write_file_atomic(work() / folder / "out.pdf", "previous");

    {
        fakes::ScopedEnv mode("MODE", "fail");
        const common::Json result = call({{"content", "x"}, {"output_path", folder + "/out.pdf"}});
        EXPECT_EQ(common::dumps(result),
                  common::dumps(common::Json{
                      {"success", false}, {"error", "warning: something\nExit with code 1 due to network error\n"}}));
    }
    {
        // The warning comes before the exit, so it is the whole error text here, and the log line
        // for a created file must not appear.
        fakes::ScopedEnv mode("MODE", "silent");
        std::string printed;
        const common::Json result = call({{"content", "x"}, {"output_path", folder + "/out.pdf"}}, &printed);
        EXPECT_EQ(common::dumps(result),
                  common::dumps(common::Json{{"success", false}, {"error", "warning: something\n"}}));
        EXPECT_EQ(printed, "");
    }
    EXPECT_EQ(common::read_file(work() / folder / "out.pdf", common::kStoreFileBytes), "previous");
    EXPECT_THAT(testing::folder_entries(work() / folder), ::testing::ElementsAre("out.pdf"));

    // Both MODE scopes have ended, so the script succeeds this time. It overwrites its argument
    // file on each run, and the arguments read below are those of this call.
    const common::Json result = call({{"content", "x"}, {"output_path", folder + "/out.pdf"}});
    EXPECT_EQ(result["success"], true);
    EXPECT_EQ(common::read_file(work() / folder / "out.pdf", common::kStoreFileBytes), "%PDF-1.4 stand-in");
    const std::vector<std::string> args = common::split(*common::read_file(args_file, common::kStoreFileBytes), "\n");
    ASSERT_EQ(args.size(), 3u);  // two arguments and the final line feed
    EXPECT_EQ(fs::path(args[0]).parent_path(), temp());
    EXPECT_THAT(args[0], ::testing::EndsWith(".html"));
    EXPECT_EQ(fs::path(args[1]).parent_path(), work() / folder);
    // The command is pointed at a hidden sibling of the output, not at the output itself, which is
    // why the two failures above left the old bytes alone. Being in the same folder also keeps it
    // on the same file system, where a rename can replace a file in one step.
    EXPECT_THAT(fs::path(args[1]).filename().string(), ::testing::StartsWith(".out.pdf."));
    EXPECT_FALSE(fs::exists(work() / "pwned"));
    EXPECT_FALSE(fs::exists(work() / folder / "pwned"));
    EXPECT_TRUE(testing::folder_entries(temp()) == std::vector<std::string>{"args"});
}

// An output file that is a link stays a link, its target replaced in its own
// folder; the replaced file keeps its mode.
TEST_F(CreatePdf, AReplacedOutputKeepsItsModeAndStaysALink) {
    use_programs({"which"});
    add_script("wkhtmltopdf", "printf '%%PDF-1.4 stand-in' > \"$2\"");
    const fs::path target = work() / "archive" / "report.pdf";
    fs::create_directories(target.parent_path());
    common::write_file_atomic(target, "previous", 0640);
    // The link target is relative and is resolved from the folder of the link, not from the
    // current folder of the process.
    fs::create_symlink("archive/report.pdf", work() / "report.pdf");

    const common::Json result = call({{"content", "x"}, {"output_path", "report.pdf"}});
    EXPECT_EQ(result["success"], true) << common::dumps(result);
    EXPECT_TRUE(fs::is_symlink(work() / "report.pdf"));
    EXPECT_EQ(common::read_file(target, common::kStoreFileBytes), "%PDF-1.4 stand-in");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
    EXPECT_THAT(testing::folder_entries(work()), ::testing::UnorderedElementsAre("archive", "report.pdf"));
    EXPECT_THAT(testing::folder_entries(target.parent_path()), ::testing::ElementsAre("report.pdf"));
}

// On a full disk the renderers fail naming the output file, never the file that
// stands in for it until the PDF is whole; the output keeps its bytes, though
// the HTML-to-PDF command ends with status 0 when it cannot write.
TEST_F(CreatePdf, OnAFullDiskTheErrorNamesTheOutputFile) {
    fakes::SmallFileSystem disk(8);
    if (!disk.refusal().empty()) GTEST_SKIP() << disk.refusal();
    const fs::path output = disk.path() / "out.pdf";
    // Written before the disk is filled, as there would be no room for it afterwards.
    common::write_file_atomic(output, "previous");
    disk.fill();
    // The basic writer has to come first: programs add up from case to case, and once wkhtmltopdf
    // can be found it is chosen instead.
    const struct {
        const char* renderer;
        std::vector<std::string> programs;  // added to those of the cases before
    } cases[] = {{"basic", {"which"}}, {"html-to-pdf", {"wkhtmltopdf"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.renderer);
        use_programs(c.programs);
        const common::Json result = call({{"content", "# Report\n\nSome text."}, {"output_path", output.string()}});
        EXPECT_EQ(result["success"], false);
        EXPECT_EQ(result.value("error", ""), "[Errno 28] No space left on device: '" + output.string() + "'");
        EXPECT_EQ(common::read_file(output, common::kStoreFileBytes), "previous");
        EXPECT_EQ(fakes::names_in(disk.path()), (std::vector<std::string>{"filler", "out.pdf"}));
    }
}

// 40,000 headings of one name: each anchor takes its suffix from where the name
// left off, and the call ends well within a minute with the anchors as given
// when every heading tried every suffix from 1.
TEST_F(CreatePdf, RepeatedHeadingsAreConvertedInLinearTime) {
    use_programs({"which", "cp"});
    // The script copies its HTML input here because the call removes its own temporary file before
    // it returns.
    const fs::path handed = temp() / "handed.html";
    add_script("wkhtmltopdf", "cp \"$1\" '" + handed.string() + "'\nprintf '%%PDF-1.4 stand-in' > \"$2\"");
    std::string content;
    // The first heading takes the bare name, so the last suffix is 39,999. Trying every suffix
    // from 1 for each heading would cost about 40,000 × 40,000 / 2, or 800 million lookups.
    for (int i = 0; i < 40000; ++i) content += "# a\n\n";
    const auto started = std::chrono::steady_clock::now();
    const common::Json result = call({{"content", content}, {"output_path", "many.pdf"}});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(result["success"], true) << common::dumps(result);
    EXPECT_LT(took, std::chrono::seconds(60));
    // If the script never ran, the empty text gives a count of 0 and an ordinary failed check.
    const std::string html = common::read_file(handed, common::kStoreFileBytes).value_or("");
    EXPECT_EQ(common::count_occurrences(html, "<h1 id="), 40000u);
    for (const char* heading : {"<h1 id=\"a\">a</h1>", "<h1 id=\"a_1\">a</h1>", "<h1 id=\"a_39999\">a</h1>"})
        EXPECT_THAT(html, HasSubstr(heading));
}

// The time-out bounds the whole call: a conversion that passes it, and a
// renderer given what is left of it, end in a failure naming it.
TEST_F(CreatePdf, ACallPastItsTimeOutFailsNamingIt) {
    use_programs({"which", "sleep"});
    // With exec, sleep takes the place of the shell, so ending the started process ends the sleep
    // too and leaves no child running.
    add_script("wkhtmltopdf", "exec sleep 60");
    // A time-out of 0 is already used up at the first stage, the conversion. One second is ample
    // for this short text, so the call gets as far as the command, which sleeps much longer than
    // what is left.
    const struct {
        double timeout;
        std::string error;
    } cases[] = {
        {0.0, "create_pdf did not finish within its time-out of 0 seconds; it was converting the Markdown to HTML"},
        {1.0, "create_pdf did not finish within its time-out of 1 seconds; it was running wkhtmltopdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout);
        const auto started = std::chrono::steady_clock::now();
        const common::Json result =
            create_pdf("# Report\n\nSome text.\n", "late.pdf", std::nullopt, "markdown", std::nullopt, c.timeout);
        // Half of the script's 60 seconds: staying below it proves that the command was stopped
        // and not waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        EXPECT_EQ(common::dumps(result), common::dumps(common::Json{{"success", false}, {"error", c.error}}));
        EXPECT_FALSE(fs::exists(work() / "late.pdf"));
    }
}

// A command that fails without a word still gives a record with both keys, the error being an
// empty string. The two folder checks show that the HTML input and the unfinished output are
// removed on this path as well.
TEST_F(CreatePdf, SilentCommandFailureGivesEmptyError) {
    use_programs({"which"});
    add_script("wkhtmltopdf", "exit 1");
    const common::Json result = call({{"content", "x"}, {"output_path", "e.pdf"}});
    EXPECT_EQ(common::dumps(result), common::dumps(common::Json{{"success", false}, {"error", ""}}));
    EXPECT_TRUE(testing::folder_entries(temp()).empty());
    EXPECT_TRUE(testing::folder_entries(work()).empty());
}

}  // namespace
}  // namespace vantu::search
