#pragma once
// A small drawing layer over libharu in millimetres: A4 portrait pages with left,
// top and right margins of 10 mm, one-line cells, wrapped blocks, line breaks,
// straight lines and automatic page breaks, in the PDF core fonts (Helvetica,
// Helvetica-Bold, Courier) with the WinAnsi encoding.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantu::search {

// A character the core fonts' encoding cannot show, libharu missing, or libharu failing.
class PdfWriterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The text in the WinAnsi (Windows-1252) encoding of the core fonts. Throws
// PdfWriterError naming the first character it has no code for.
std::string to_win_ansi(std::string_view utf8, std::string_view font_name);

// Test access: the file name libharu is opened by on first use ("" for the
// installed one), so a test can name a library that is not there.
void set_pdf_library_for_test(const std::string& name);

enum class CellAlign { Left, Center, Right };

class BasicPdfWriter {
public:
    BasicPdfWriter();
    ~BasicPdfWriter();
    BasicPdfWriter(const BasicPdfWriter&) = delete;
    BasicPdfWriter& operator=(const BasicPdfWriter&) = delete;

    void set_auto_page_break(bool on, double bottom_margin);
    void add_page();
    // `family` "Helvetica" or "Courier"; `style` "" or "B"; size in points.
    void set_font(std::string_view family, std::string_view style, double size_points);
    void set_fill_color(int red, int green, int blue);

    // A one-line cell at the current position: width 0 reaches the right margin.
    // Afterwards the position moves right by the width, or with `new_line` to the
    // left margin of the next line. A cell that would cross the page-break line
    // starts a new page first.
    void cell(double width, double height, std::string_view text = {}, bool new_line = false,
              CellAlign align = CellAlign::Left, bool fill = false);
    // Text wrapped at blanks (a word wider than the line is cut) into one-line
    // cells of `line_height`; drawing goes on at the left margin below it.
    void multi_cell(double width, double line_height, std::string_view text);
    void line_break(double height);
    void line(double x1, double y1, double x2, double y2);
    double get_y() const { return y_; }

    // The whole document's bytes; throws PdfWriterError when it cannot be made.
    std::string output();

    static constexpr double kPageWidth = 210.0;
    static constexpr double kPageHeight = 297.0;
    static constexpr double kMargin = 10.0;
    static constexpr double kCellMargin = 1.0;  // inner margin left and right of cell text

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    double x_ = kMargin;
    double y_ = kMargin;
    bool auto_page_break_ = true;
    double bottom_margin_ = 20.0;
    double font_size_ = 12.0 / 72.0 * 25.4;  // millimetres

    double text_width(const std::string& encoded) const;
    void draw_text(double x, double baseline, const std::string& encoded);
    void break_page_if_needed(double height);
};

}  // namespace vantu::search
