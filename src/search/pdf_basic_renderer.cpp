/*
 * Draws the content one line at a time through BasicPdfWriter and stores the resulting bytes as
 * the output file. create_pdf_basic feeds each line to a BasicDocument, which picks a layout from
 * the line's first characters and holds back code lines until their block ends. finish must come
 * after the last line and before output, or an open code block would be missing from the PDF.
 */
#include "search/pdf_basic_renderer.hpp"

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "search/pdf_basic_writer.hpp"

namespace vantu::search {

namespace fs = std::filesystem;

namespace {

// Every non-overlapping `marker run marker`, run as short as possible and never empty.
std::string replace_enclosed(const std::string& line, std::string_view marker, std::string_view open,
                             std::string_view close) {
    std::string out;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line.compare(i, marker.size(), marker) == 0) {
            const std::size_t run_start = i + marker.size();
            // Searching from one past the run's start keeps the run non-empty: "**a**" finds its
            // end at index 3 and yields "a", while "****" finds none and is copied unchanged.
            const std::size_t end = run_start < line.size() ? line.find(marker, run_start + 1) : std::string::npos;
            if (end != std::string::npos) {
                out += open;
                out += line.substr(run_start, end - run_start);
                out += close;
                // Jumps past the closing marker, so that it cannot also open the next run.
                i = end + marker.size();
                continue;
            }
        }
        out += line[i++];
    }
    return out;
}

// Body text relies on the regular font already being set, so each branch that changes the font
// calls regular() before it ends.
class BasicDocument {
public:
    explicit BasicDocument(const PdfRequest& request) {
        pdf_.set_auto_page_break(true, 15);
        pdf_.add_page();
        if (request.title && !request.title->empty()) {
            pdf_.set_font("Helvetica", "B", 16);
            pdf_.cell(0, 10, *request.title, true, CellAlign::Center);
            pdf_.line_break(5);
        }
        regular();
    }

    void draw_line(const std::string& line) {
        // Tested before everything else, so that inside a block "# x" stays code. Text after the
        // backticks, such as a language name, is not drawn.
        if (common::starts_with(line, "```")) {
            if (in_code_block_) draw_code_block();
            else in_code_block_ = true;
        } else if (in_code_block_) {
            code_buffer_.push_back(line);
        } else if (common::starts_with(line, "### ")) {
            // The blank is part of each heading prefix, so "#x" and "#### x" match none of them
            // and are drawn as paragraphs with their hashes.
            pdf_.set_font("Helvetica", "B", 12);
            pdf_.cell(0, 8, line.substr(4), true);
            regular();
        } else if (common::starts_with(line, "## ")) {
            pdf_.line_break(3);
            pdf_.set_font("Helvetica", "B", 13);
            pdf_.cell(0, 8, line.substr(3), true);
            regular();
        } else if (common::starts_with(line, "# ")) {
            pdf_.line_break(5);
            pdf_.set_font("Helvetica", "B", 15);
            pdf_.cell(0, 10, line.substr(2), true);
            // The heading's cell has already moved y down by its height, so the rule runs along
            // its lower edge.
            pdf_.line(10, pdf_.get_y(), 200, pdf_.get_y());
            pdf_.line_break(3);
            regular();
        } else if (common::starts_with(line, "- ") || common::starts_with(line, "* ")) {
            // An empty cell draws nothing but moves x, which indents the item by 5 mm.
            pdf_.cell(5, 6);
            pdf_.cell(0, 6, "- " + line.substr(2), true);
        } else if (is_numbered_item(line)) {
            pdf_.cell(5, 6);
            pdf_.cell(0, 6, line, true);
        } else if (!common::strip(line).empty()) {
            pdf_.multi_cell(0, 6, replace_inline_markers(line));
        } else {
            pdf_.line_break(3);
        }
    }

    // A code block whose closing fence never came is drawn as if it had closed
    // at the end, rather than dropped from a document reported as written.
    void finish() {
        if (in_code_block_) draw_code_block();
    }

    std::string output() { return pdf_.output(); }

private:
    static bool is_numbered_item(const std::string& line) {
        // The length test comes first and guards the two index reads. Just one digit is
        // recognised: "1. x" is an item, "10. x" is a paragraph.
        return common::cp_length(line) > 2 && line[0] >= '0' && line[0] <= '9' && line[1] == '.';
    }

    void regular() { pdf_.set_font("Helvetica", "", 11); }

    void draw_code_block() {
        pdf_.set_font("Courier", "", 9);
        pdf_.set_fill_color(240, 240, 240);
        // Empty code lines get a cell too, which keeps the grey background unbroken.
        for (const std::string& code_line : code_buffer_) pdf_.cell(0, 5, code_line, true, CellAlign::Left, true);
        pdf_.line_break(3);
        regular();
        code_buffer_.clear();
        in_code_block_ = false;
    }

    BasicPdfWriter pdf_;
    bool in_code_block_ = false;
    std::vector<std::string> code_buffer_;
};

}  // namespace

std::string replace_inline_markers(const std::string& line) {
    // Double markers must go first: the single-star pass alone would pair the first star of
    // "**a**" with the fourth character and leave "*a*".
    std::string out = replace_enclosed(line, "**", "", "");
    out = replace_enclosed(out, "*", "", "");
    return replace_enclosed(out, "`", "[", "]");
}

common::Json create_pdf_basic(const PdfRequest& request) {
    BasicDocument document(request);
    for (const std::string& line : common::split(request.content, "\n")) {
        // Checked once per line, so a line already being drawn is finished first.
        check_pdf_deadline(request, "drawing the lines");
        document.draw_line(line);
    }
    document.finish();
    // Created after the lines are drawn, so a character the fonts cannot show ends the call before
    // any output is started.
    PendingOutput pending(request.output_file);
    pending.write(document.output());
    pending.commit();
    print_created_line(request.output_file);
    return pdf_success_record(request, "basic-pdf");
}

}  // namespace vantu::search
