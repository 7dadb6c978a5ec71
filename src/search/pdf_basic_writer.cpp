/*
 * Draws text cells, filled boxes and lines on A4 pages through libharu and returns the finished
 * document as bytes. The writer keeps its position in millimetres from the top left corner, and
 * each drawing call converts to libharu's points measured from the bottom left. Text is turned
 * into single WinAnsi bytes before it is measured or drawn. Errors from libharu are noted by a
 * callback and thrown as PdfWriterError at the next check, so calls into the library are followed
 * by one.
 */
#include "search/pdf_basic_writer.hpp"

// Only the declarations: libharu is opened on first use (see hpdf_library).
#include <hpdf.h>

#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "common/shared_library.hpp"
#include "common/utf8.hpp"

namespace vantu::search {

namespace {

// An inch is 72 points or 25.4 mm, so 1 mm is about 2.835 points and the 297 mm height of A4 about
// 842.
constexpr double kPointsPerMm = 72.0 / 25.4;
constexpr const char* kHpdfLibrary = "libhpdf-2.3.0.so";

// Windows-1252 codes 0x80-0x9F; the rest of the single-byte range is Latin-1.
constexpr std::array<std::pair<char32_t, unsigned char>, 27> kWinAnsiExtra = {{
    {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86}, {0x2021, 0x87},
    {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C}, {0x017D, 0x8E}, {0x2018, 0x91},
    {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95}, {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98},
    {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B}, {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F},
}};

int win_ansi_code(char32_t cp) {
    // U+0080 to U+009F are left out, because WinAnsi uses those codes for other characters: U+00E9
    // stays 0xE9, U+20AC becomes 0x80 through the table, and U+0100 gives -1.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
    for (const auto& [from, code] : kWinAnsiExtra) {
        if (from == cp) return code;
    }
    return -1;
}

std::string core_font_name(std::string_view family, std::string_view style) {
    // Any family other than "Courier" ends as Helvetica, and any style other than exactly "B" as
    // the plain face.
    if (family == "Courier") return style == "B" ? "Courier-Bold" : "Courier";
    return style == "B" ? "Helvetica-Bold" : "Helvetica";
}

// The libharu entry points the writer calls, looked up when the writer is
// first used: the library and libpng, which it needs, stay out of start-up.
struct HpdfApi {
    // decltype reads just the declaration in hpdf.h, so the program refers to no libharu symbol at
    // link time, while each pointer still has the exact signature.
    decltype(&::HPDF_New) New;
    decltype(&::HPDF_Free) Free;
    decltype(&::HPDF_SetCompressionMode) SetCompressionMode;
    decltype(&::HPDF_AddPage) AddPage;
    decltype(&::HPDF_Page_SetSize) Page_SetSize;
    decltype(&::HPDF_Page_SetLineWidth) Page_SetLineWidth;
    decltype(&::HPDF_Page_SetFontAndSize) Page_SetFontAndSize;
    decltype(&::HPDF_GetFont) GetFont;
    decltype(&::HPDF_Font_TextWidth) Font_TextWidth;
    decltype(&::HPDF_Page_SetRGBFill) Page_SetRGBFill;
    decltype(&::HPDF_Page_BeginText) Page_BeginText;
    decltype(&::HPDF_Page_TextOut) Page_TextOut;
    decltype(&::HPDF_Page_EndText) Page_EndText;
    decltype(&::HPDF_Page_Rectangle) Page_Rectangle;
    decltype(&::HPDF_Page_Fill) Page_Fill;
    decltype(&::HPDF_Page_SetRGBStroke) Page_SetRGBStroke;
    decltype(&::HPDF_Page_MoveTo) Page_MoveTo;
    decltype(&::HPDF_Page_LineTo) Page_LineTo;
    decltype(&::HPDF_Page_Stroke) Page_Stroke;
    decltype(&::HPDF_SaveToStream) SaveToStream;
    decltype(&::HPDF_GetStreamSize) GetStreamSize;
    decltype(&::HPDF_ReadFromStream) ReadFromStream;
};

// A failed load is a value too: its error text is kept beside the pointers, which must not be
// called unless that text is empty.
struct HpdfLoad {
    HpdfApi api{};
    std::string error;  // empty when every entry point was found
};

HpdfLoad* load_hpdf(const std::string& name) {
    auto* load = new HpdfLoad;
    // Never closed: a writer may be in use on another thread.
    auto* library = new common::SharedLibrary({name.c_str()});
    HpdfApi& a = load->api;
    library->bind("HPDF_New", a.New);
    library->bind("HPDF_Free", a.Free);
    library->bind("HPDF_SetCompressionMode", a.SetCompressionMode);
    library->bind("HPDF_AddPage", a.AddPage);
    library->bind("HPDF_Page_SetSize", a.Page_SetSize);
    library->bind("HPDF_Page_SetLineWidth", a.Page_SetLineWidth);
    library->bind("HPDF_Page_SetFontAndSize", a.Page_SetFontAndSize);
    library->bind("HPDF_GetFont", a.GetFont);
    library->bind("HPDF_Font_TextWidth", a.Font_TextWidth);
    library->bind("HPDF_Page_SetRGBFill", a.Page_SetRGBFill);
    library->bind("HPDF_Page_BeginText", a.Page_BeginText);
    library->bind("HPDF_Page_TextOut", a.Page_TextOut);
    library->bind("HPDF_Page_EndText", a.Page_EndText);
    library->bind("HPDF_Page_Rectangle", a.Page_Rectangle);
    library->bind("HPDF_Page_Fill", a.Page_Fill);
    library->bind("HPDF_Page_SetRGBStroke", a.Page_SetRGBStroke);
    library->bind("HPDF_Page_MoveTo", a.Page_MoveTo);
    library->bind("HPDF_Page_LineTo", a.Page_LineTo);
    library->bind("HPDF_Page_Stroke", a.Page_Stroke);
    library->bind("HPDF_SaveToStream", a.SaveToStream);
    library->bind("HPDF_GetStreamSize", a.GetStreamSize);
    library->bind("HPDF_ReadFromStream", a.ReadFromStream);
    // Read after the last bind, so that it covers all the entry points above.
    load->error = library->error();
    return load;
}

// Guards both the library name and the map of loads in hpdf_library.
std::mutex g_hpdf_lock;
std::string g_hpdf_name = kHpdfLibrary;

// Loaded once per library name and kept for the life of the process.
const HpdfLoad& hpdf_library() {
    // Allocated and never deleted, so the references handed out stay valid even while static
    // objects are destroyed at exit.
    static std::map<std::string, HpdfLoad*>* loads = new std::map<std::string, HpdfLoad*>;
    std::lock_guard lock(g_hpdf_lock);
    // A name seen for the first time gets a null entry, which the next line fills through this
    // reference. Failed loads are stored as well, so a missing library is not searched for again
    // under the same name.
    HpdfLoad*& load = (*loads)[g_hpdf_name];
    if (load == nullptr) load = load_hpdf(g_hpdf_name);
    return *load;
}

const HpdfApi& hpdf_api() {
    const HpdfLoad& load = hpdf_library();
    if (!load.error.empty()) throw PdfWriterError("The basic PDF writer needs libharu: " + load.error);
    return load.api;
}

}  // namespace

void set_pdf_library_for_test(const std::string& name) {
    std::lock_guard lock(g_hpdf_lock);
    // Affects writers created afterwards; an existing writer holds a reference to the entry points
    // it started with. An empty name brings back the default.
    g_hpdf_name = name.empty() ? kHpdfLibrary : name;
}

std::string to_win_ansi(std::string_view utf8, std::string_view font_name) {
    std::string out;
    // Each code point gives exactly one byte, so byte i of the result is character i of the text.
    // multi_cell depends on this when it measures.
    for (char32_t cp : common::to_u32(utf8)) {
        const int code = win_ansi_code(cp);
        if (code < 0) {
            char number[16];
            std::snprintf(number, sizeof number, "U+%04X", static_cast<unsigned>(cp));
            std::string shown;
            common::append_utf8(shown, cp);
            throw PdfWriterError("Character \"" + shown + "\" (" + number +
                                 ") is outside the WinAnsi encoding of the " + "core font \"" + std::string(font_name) +
                                 "\"; the basic PDF writer cannot draw it");
        }
        out += static_cast<char>(code);
    }
    return out;
}

struct BasicPdfWriter::Impl {
    // Initialised first, so when the library cannot be used the constructor throws before any
    // document exists.
    const HpdfApi& api = hpdf_api();
    HPDF_Doc doc = nullptr;
    HPDF_Page page = nullptr;
    HPDF_Font font = nullptr;
    std::string font_name = "Helvetica";
    double font_points = 12.0;
    std::array<float, 3> fill{0.0f, 0.0f, 0.0f};
    HPDF_STATUS error = HPDF_OK;
    HPDF_STATUS detail = 0;

    static void on_error(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user_data) {
        auto* self = static_cast<Impl*>(user_data);
        // Keeps the first error, since later calls on the failed document could otherwise hide the
        // cause. It records instead of throwing because it is called from inside the C library.
        if (self->error == HPDF_OK) {
            self->error = error_no;
            self->detail = detail_no;
        }
    }

    // libharu reports through the handler; the first error ends the document.
    void check(const char* step) {
        // The error is never cleared, so after one failure every later check throws as well. One
        // check can therefore stand for several calls before it.
        if (error == HPDF_OK) return;
        char text[96];
        std::snprintf(text, sizeof text, "libharu error 0x%04X (detail %u) while %s", static_cast<unsigned>(error),
                      static_cast<unsigned>(detail), step);
        throw PdfWriterError(text);
    }
};

BasicPdfWriter::BasicPdfWriter() : impl_(std::make_unique<Impl>()) {
    // libharu keeps the Impl's address for its error callback; the Impl is on the heap, so that
    // address holds for the life of the document.
    impl_->doc = impl_->api.New(&Impl::on_error, impl_.get());
    if (impl_->doc == nullptr) throw PdfWriterError("libharu could not create a PDF document");
    impl_->api.SetCompressionMode(impl_->doc, HPDF_COMP_ALL);
    impl_->check("creating the document");
}

BasicPdfWriter::~BasicPdfWriter() {
    // Runs before impl_ itself is destroyed, so the callback's target still exists while the
    // document is freed.
    if (impl_->doc != nullptr) impl_->api.Free(impl_->doc);
}

void BasicPdfWriter::set_auto_page_break(bool on, double bottom_margin) {
    auto_page_break_ = on;
    bottom_margin_ = bottom_margin;
}

void BasicPdfWriter::add_page() {
    impl_->page = impl_->api.AddPage(impl_->doc);
    impl_->check("adding a page");
    impl_->api.Page_SetSize(impl_->page, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
    // Lines are 0.2 mm wide, as thin rules under headings look best.
    impl_->api.Page_SetLineWidth(impl_->page, 0.2 * kPointsPerMm);
    impl_->check("setting up a page");
    x_ = kMargin;
    y_ = kMargin;
    // libharu keeps the current font per page, so a new page needs it set again; otherwise text
    // after a page break would have no font.
    if (impl_->font != nullptr) {
        impl_->api.Page_SetFontAndSize(impl_->page, impl_->font, static_cast<HPDF_REAL>(impl_->font_points));
        impl_->check("setting the font");
    }
}

void BasicPdfWriter::set_font(std::string_view family, std::string_view style, double size_points) {
    impl_->font_name = core_font_name(family, style);
    // The encoding has to match the bytes to_win_ansi produces, or accented letters and
    // typographic marks would come out as other characters.
    impl_->font = impl_->api.GetFont(impl_->doc, impl_->font_name.c_str(), "WinAnsiEncoding");
    impl_->check("loading a core font");
    impl_->font_points = size_points;
    // The same size in millimetres, for placing baselines: 11 points are about 3.88 mm. Without a
    // page the font is just remembered, and add_page applies it.
    font_size_ = size_points / kPointsPerMm;
    if (impl_->page != nullptr) {
        impl_->api.Page_SetFontAndSize(impl_->page, impl_->font, static_cast<HPDF_REAL>(size_points));
        impl_->check("setting the font");
    }
}

void BasicPdfWriter::set_fill_color(int red, int green, int blue) {
    // Just remembered as fractions of 1, so 240 becomes about 0.94; cell applies it when it is
    // asked to fill.
    impl_->fill = {static_cast<float>(red) / 255.0f, static_cast<float>(green) / 255.0f,
                   static_cast<float>(blue) / 255.0f};
}

double BasicPdfWriter::text_width(const std::string& encoded) const {
    if (encoded.empty() || impl_->font == nullptr) return 0.0;
    const HPDF_TextWidth width = impl_->api.Font_TextWidth(
        impl_->font, reinterpret_cast<const HPDF_BYTE*>(encoded.data()), static_cast<HPDF_UINT>(encoded.size()));
    // libharu gives widths in thousandths of the font size: a total of 2500 at 12 points is 30
    // points, or about 10.6 mm.
    return static_cast<double>(width.width) / 1000.0 * impl_->font_points / kPointsPerMm;
}

void BasicPdfWriter::draw_text(double x, double baseline, const std::string& encoded) {
    if (encoded.empty()) return;
    HPDF_Page page = impl_->page;
    impl_->api.Page_SetRGBFill(page, 0.0f, 0.0f, 0.0f);  // text is black whatever the cell's fill
    impl_->api.Page_BeginText(page);
    // The vertical axis is flipped here: a baseline 20 mm from the top of a 297 mm page lies 277
    // mm above the bottom, about 785 points.
    impl_->api.Page_TextOut(page, static_cast<HPDF_REAL>(x * kPointsPerMm),
                            static_cast<HPDF_REAL>((kPageHeight - baseline) * kPointsPerMm), encoded.c_str());
    impl_->api.Page_EndText(page);
    impl_->check("drawing text");
}

void BasicPdfWriter::break_page_if_needed(double height) {
    // With a page height of 297 and a bottom margin of 15, a 6 mm cell at y 276 ends at 282 and
    // stays, while one at 277 moves to a new page.
    if (!auto_page_break_ || y_ + height <= kPageHeight - bottom_margin_) return;
    // add_page sets x back to the margin; restoring it keeps an indented cell indented on the new
    // page.
    const double x = x_;
    add_page();
    x_ = x;
}

void BasicPdfWriter::cell(double width, double height, std::string_view text, bool new_line, CellAlign align,
                          bool fill) {
    if (impl_->page == nullptr) add_page();
    // Encoded before the page break and the fill, so a character the font lacks throws before this
    // cell has drawn anything.
    const std::string encoded = to_win_ansi(text, impl_->font_name);
    break_page_if_needed(height);
    // Zero means up to the right margin, measured from the current x, so a cell after an indent is
    // narrower by that indent.
    if (width == 0) width = kPageWidth - kMargin - x_;
    HPDF_Page page = impl_->page;
    if (fill) {
        impl_->api.Page_SetRGBFill(page, impl_->fill[0], impl_->fill[1], impl_->fill[2]);
        // The box is drawn before the text so that the text lies on top. PDF rectangles start at
        // their lower left corner, hence the height is subtracted as well.
        impl_->api.Page_Rectangle(page, static_cast<HPDF_REAL>(x_ * kPointsPerMm),
                                  static_cast<HPDF_REAL>((kPageHeight - y_ - height) * kPointsPerMm),
                                  static_cast<HPDF_REAL>(width * kPointsPerMm),
                                  static_cast<HPDF_REAL>(height * kPointsPerMm));
        impl_->api.Page_Fill(page);
        impl_->check("filling a cell");
    }
    if (!encoded.empty()) {
        double text_x = x_ + kCellMargin;
        if (align == CellAlign::Center) text_x = x_ + (width - text_width(encoded)) / 2.0;
        if (align == CellAlign::Right) text_x = x_ + width - kCellMargin - text_width(encoded);
        // A cell is one line: what would start past the page's edge is not
        // drawn, which also keeps a line of any length within what the
        // library takes in one string.
        std::size_t shown = 0;
        // The edge is the left side of the next character, so one that straddles the page's edge
        // is still drawn. The limit is the page, not the cell's own width.
        for (double edge = text_x; shown < encoded.size() && edge < kPageWidth; ++shown)
            edge += text_width(encoded.substr(shown, 1));
        // The baseline lies 0.3 of the font size below the cell's middle, which makes the letters
        // look centred: in a 6 mm cell at 11 points it is about 4.16 mm from the top.
        draw_text(text_x, y_ + 0.5 * height + 0.3 * font_size_, encoded.substr(0, shown));
    }
    if (new_line) {
        x_ = kMargin;
        y_ += height;
    } else {
        x_ += width;
    }
}

void BasicPdfWriter::multi_cell(double width, double line_height, std::string_view text) {
    if (impl_->page == nullptr) add_page();
    if (width == 0) width = kPageWidth - kMargin - x_;
    // cell insets left-aligned text by kCellMargin, so wrapping leaves that much free on both
    // sides.
    const double usable = width - 2.0 * kCellMargin;
    // One byte per character: a character the font cannot show fails here,
    // before anything is drawn, and widths are measured on the encoded bytes.
    const std::string encoded = to_win_ansi(text, impl_->font_name);
    const std::u32string chars = common::to_u32(text);
    std::size_t line_start = 0;
    std::size_t last_blank = std::u32string::npos;
    double used = 0.0;
    for (std::size_t i = 0; i < chars.size();) {
        // Noted before the width test, so a blank that itself overflows can be the break. If seven
        // equally wide characters fit, "one two three" overflows at the blank at index 7 and gives
        // "one two" and "three".
        if (chars[i] == U' ') last_blank = i;
        used += text_width(encoded.substr(i, 1));
        if (used <= usable) {
            ++i;
            continue;
        }
        std::size_t line_end = i;
        // Without a blank to break at, the word is cut before the character that overflowed, and
        // that character starts the next line.
        std::size_t next = i;
        if (last_blank != std::u32string::npos && last_blank >= line_start) {
            line_end = last_blank;
            next = last_blank + 1;
        } else if (i == line_start) {
            line_end = next = i + 1;  // a single character wider than the line still moves on
        }
        // Each line goes through cell, which moves to the left margin and may start a new page, so
        // a paragraph can run across pages.
        cell(width, line_height, common::to_utf8(chars.substr(line_start, line_end - line_start)), true);
        // Goes back to the start of the next line; characters after the blank that were already
        // measured are measured again for it.
        line_start = i = next;
        last_blank = std::u32string::npos;
        used = 0.0;
    }
    // Drawn even when nothing is left, so empty text still takes up one line's height.
    cell(width, line_height, common::to_utf8(chars.substr(line_start)), true);
    x_ = kMargin;
}

void BasicPdfWriter::line_break(double height) {
    x_ = kMargin;
    // Does not start a page itself; when y ends up too low, the next cell breaks the page before
    // drawing.
    y_ += height;
}

void BasicPdfWriter::line(double x1, double y1, double x2, double y2) {
    if (impl_->page == nullptr) add_page();
    HPDF_Page page = impl_->page;
    impl_->api.Page_SetRGBStroke(page, 0.0f, 0.0f, 0.0f);
    // Takes page positions in millimetres from the top, like the rest of the writer, and leaves
    // the current x and y alone.
    impl_->api.Page_MoveTo(page, static_cast<HPDF_REAL>(x1 * kPointsPerMm),
                           static_cast<HPDF_REAL>((kPageHeight - y1) * kPointsPerMm));
    impl_->api.Page_LineTo(page, static_cast<HPDF_REAL>(x2 * kPointsPerMm),
                           static_cast<HPDF_REAL>((kPageHeight - y2) * kPointsPerMm));
    impl_->api.Page_Stroke(page);
    impl_->check("drawing a line");
}

std::string BasicPdfWriter::output() {
    // A document on which nothing was drawn still gets one page.
    if (impl_->page == nullptr) add_page();
    impl_->api.SaveToStream(impl_->doc);
    impl_->check("saving the document");
    // The stream's size is fixed once the document is saved, so the buffer is allocated whole and
    // filled by as many reads as it takes.
    std::string bytes(impl_->api.GetStreamSize(impl_->doc), '\0');
    std::size_t done = 0;
    while (done < bytes.size() && impl_->error == HPDF_OK) {
        // Passed in as the room left and changed by the call to the number of bytes read, so it is
        // set anew for each read.
        auto size = static_cast<HPDF_UINT32>(bytes.size() - done);
        // Reading up to the stream's end reports its end as well.
        const HPDF_STATUS read =
            impl_->api.ReadFromStream(impl_->doc, reinterpret_cast<HPDF_BYTE*>(bytes.data() + done), &size);
        done += size;
        // A read that brings nothing ends the loop, which would otherwise never finish. A short
        // total then fails the test below, so a truncated PDF is not returned.
        if (size == 0 || (read != HPDF_OK && read != HPDF_STREAM_EOF)) break;
    }
    if (done != bytes.size()) throw PdfWriterError("libharu could not hand over the PDF document");
    return bytes;
}

}  // namespace vantu::search
