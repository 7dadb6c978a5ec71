/*
 * Reads one input from a terminal with in-place editing. read_line() sets up raw mode and
 * bracketed paste, then Session::run() polls for input, resizes and interrupts; bytes go through
 * KeyDecoder into apply(), which edits text_ and cursor_, and draw() lays the result out with
 * Screen and writes it. The loop ends once finish() has filled result_. With an OutputGate the
 * open prompt is an overlay drawn through the gate, otherwise it goes straight to the writer; both
 * ways rely on the cursor row of the last drawing to find the prompt's first row again.
 */
#include "ui/line_editor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>

#include "common/interrupt.hpp"
#include "common/shown_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "ui/key_decoder.hpp"
#include "ui/terminal.hpp"
#include "ui/terminal_controls.hpp"

namespace vantu::ui {
namespace {

// Ends any style the editor set: the editor draws its own lines, styles included.
constexpr const char* kReset = "\x1b[0m";

// How long run() waits for the rest of an unfinished sequence before it calls flush(). The Escape
// key and an arrow key begin with the same byte, so only the pause tells them apart.
constexpr int kEscapeWaitMs = 50;

// ---------------------------------------------------------------------------
// Text helpers. The buffer is held as code points; combining marks travel with
// the character before them.

bool is_combining(char32_t cp) { return cp > 0x7f && common::shown_width(cp) == 0; }

// Steps over one code point and then over the marks attached to it: with "e" followed by U+0301
// and at = 2, the result is 0, so the pair is moved over or erased as one.
std::size_t previous_boundary(const std::u32string& text, std::size_t at) {
    if (at == 0) return 0;
    --at;
    while (at > 0 && is_combining(text[at])) --at;
    return at;
}

std::size_t next_boundary(const std::u32string& text, std::size_t at) {
    if (at >= text.size()) return text.size();
    ++at;
    while (at < text.size() && is_combining(text[at])) ++at;
    return at;
}

// Gives the index just after the previous newline, or 0. line_end() gives the index of the next
// newline itself, or the text's size, so the two enclose the line without its break.
std::size_t line_start(const std::u32string& text, std::size_t at) {
    while (at > 0 && text[at - 1] != U'\n') --at;
    return at;
}

std::size_t line_end(const std::u32string& text, std::size_t at) {
    while (at < text.size() && text[at] != U'\n') ++at;
    return at;
}

bool is_blank(char32_t cp) { return cp == U' ' || cp == U'\t' || cp == U'\n'; }

// Starts from the first word and shortens it against each of the others; `words` must not be
// empty. Comparing code points rather than bytes keeps the cut from falling inside a UTF-8
// character.
std::u32string common_prefix(const std::vector<std::string>& words) {
    std::u32string prefix = common::to_u32(words.front());
    for (const std::string& word : words) {
        std::u32string w = common::to_u32(word);
        std::size_t n = 0;
        while (n < prefix.size() && n < w.size() && prefix[n] == w[n]) ++n;
        prefix.resize(n);
    }
    return prefix;
}

// ---------------------------------------------------------------------------
// Lays styled text out in rows of the terminal's width, never relying on the
// terminal's own wrapping, and remembers where the cursor belongs.

class Screen {
public:
    Screen(int width, std::string reset) : width_(std::max(1, width)), reset_(std::move(reset)) {}

    // The style is remembered as well as written, because break_row() closes each row with the
    // reset and opens the next with style_. Rows therefore stand on their own, which lets draw()
    // show just some of them.
    void style(const std::string& escape) {
        style_ = escape;
        rows_.back() += reset_ + escape;
    }

    void text(std::u32string_view text) {
        for (char32_t cp : text) put(cp);
    }

    void put(char32_t cp) {
        if (cp == U'\n') {
            // A full row has col_ equal to width_, one past the last column, so a cursor waiting
            // at a line's end is held on the last column instead.
            resolve_cursor(std::min(col_, width_ - 1));
            break_row();
            return;
        }
        std::string glyph;
        int w;
        if (cp == U'\t') {
            w = 8 - col_ % 8;
            // A tab that does not fit moves to the next row and is measured from column 0 there.
            // With width 20 and col_ 18, w is first 6, then 8, and the check below breaks the row
            // before the spaces are drawn.
            if (col_ + w > width_) w = std::min(8, width_);
            glyph.assign(static_cast<std::size_t>(w), ' ');
        } else {
            // A pasted control shows in its visible form (^X, ^[X for C1) instead of acting.
            common::append_utf8(glyph, cp);
            glyph = common::terminal_safe(glyph);
            w = common::shown_width(cp);
        }
        // A glyph without width joins the one before it, even on a full row: it neither wraps nor
        // takes the waiting cursor.
        if (w == 0) {
            rows_.back() += glyph;
            return;
        }
        // Wrapping is put off until a glyph needs the room, so a row that is exactly full adds no
        // empty row. Testing col_ > 0 keeps a glyph wider than the whole row from leaving a blank
        // one above it.
        if (col_ + w > width_ && col_ > 0) break_row();
        // Comes after the wrap, so the cursor follows its glyph to the new row.
        resolve_cursor(col_);
        rows_.back() += glyph;
        col_ += w;
    }

    void break_row() {
        rows_.back() += reset_;
        rows_.push_back(style_);
        col_ = 0;
    }

    // The cursor goes where the next glyph will be drawn.
    void mark_cursor() { cursor_pending_ = true; }

    // Places a cursor still waiting for a glyph at the current position.
    void settle_cursor() {
        if (!cursor_pending_) return;
        // With no glyph to follow, a cursor behind a full row needs a fresh row of its own.
        if (col_ >= width_) break_row();
        resolve_cursor(col_);
    }

    void finish() {
        settle_cursor();
        rows_.back() += reset_;
    }

    const std::vector<std::string>& rows() const { return rows_; }
    int cursor_row() const { return cursor_row_; }
    int cursor_col() const { return cursor_col_; }

private:
    void resolve_cursor(int col) {
        if (!cursor_pending_) return;
        cursor_pending_ = false;
        cursor_row_ = static_cast<int>(rows_.size()) - 1;
        cursor_col_ = col;
    }

    int width_;
    std::string reset_;
    std::string style_;
    std::vector<std::string> rows_{""};
    int col_ = 0;
    bool cursor_pending_ = false;
    int cursor_row_ = 0, cursor_col_ = 0;
};

// Empty for 0, because terminals read a count of 0 in this sequence as 1 and would still move.
// cursor_right() has the same need.
std::string cursor_up(int rows) { return rows > 0 ? "\x1b[" + std::to_string(rows) + "A" : ""; }
std::string cursor_right(int cols) { return cols > 0 ? "\x1b[" + std::to_string(cols) + "C" : ""; }

// ---------------------------------------------------------------------------
// One prompt: the buffer, history browsing, completion and drawing.

// What the gate needs to move the open prompt out of the way and back. Written
// only under the gate's lock (inside OutputGate::redraw), read under it too.
class PromptOverlay : public OutputGate::Overlay {
public:
    // Assumes the terminal's cursor is still where the last drawing left it, cursor_row_ rows
    // below the first row shown.
    std::string erase_sequence() override { return cursor_up(cursor_row_) + "\r" + std::string(kEraseDown); }
    std::string draw_sequence() override { return body_; }
    void drawn(std::string body, int cursor_row) {
        body_ = std::move(body);
        cursor_row_ = cursor_row;
    }

private:
    std::string body_;
    int cursor_row_ = 0;
};

class Session {
public:
    Session(const PromptLook& look, int in_fd, const LineEditor::Writer& write, InputHistory& history,
            const std::vector<std::string>& words, OutputGate* gate)
        : look_(look), in_fd_(in_fd), write_(write), history_(history), words_(words), gate_(gate) {
        // Browsing works on copies, one slot per history entry and a last one for the new input,
        // so editing a recalled entry leaves the history itself unchanged.
        for (const std::string& entry : history_.entries()) browsing_.push_back(common::to_u32(entry));
        browsing_.emplace_back();
        browse_at_ = browsing_.size() - 1;
    }

    // A prompt left without its final drawing (the terminal hung up) still leaves the gate.
    ~Session() {
        if (attached_) gate_->detach(&overlay_, /*erase=*/false);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    ReadResult run(int resize_fd) {
        draw(false);
        while (!result_) {
            pollfd fds[3] = {{in_fd_, POLLIN, 0}, {resize_fd, POLLIN, 0}, {common::interrupt_fd(), POLLIN, 0}};
            // The timeout applies only while the decoder holds an unfinished sequence; otherwise
            // poll() sleeps until something happens, and ready == 0 cannot occur.
            const int ready = ::poll(fds, 3, decoder_.pending() ? kEscapeWaitMs : -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                finish(ReadOutcome::Hangup);
                break;
            }
            if (ready == 0) {
                handle(decoder_.flush());
                continue;
            }
            if (fds[1].revents & POLLIN) {
                // The descriptor has to be emptied, or poll() would report it again at once. The
                // redraw then asks for the new terminal size.
                TerminalSignalGuard::drain(resize_fd);
                draw(false);
            }
            // Looked at before the input, so an interrupt wins over keys that became readable in
            // the same round.
            if (common::interrupt_pending()) {
                common::clear_interrupt();
                finish(ReadOutcome::Interrupted);
                break;
            }
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) read_keys();
        }
        return *result_;
    }

private:
    void read_keys() {
        char buffer[4096];
        const ssize_t n = ::read(in_fd_, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) {
            finish(ReadOutcome::Hangup);
            return;
        }
        handle(decoder_.feed(std::string_view(buffer, static_cast<std::size_t>(n))));
    }

    void handle(const std::vector<Key>& keys) {
        if (keys.empty()) return;
        for (const Key& key : keys) {
            apply(key);
            // The final drawing has been made by now; going on to draw(false) would put the open
            // prompt back on the screen.
            if (result_) return;
        }
        draw(false);
    }

    void apply(const Key& key) {
        const bool completing = key.kind == KeyKind::Tab || key.kind == KeyKind::BackTab;
        // Keys other than Tab and BackTab close the menu before they act. For Right and End this
        // matters, since suggestion() is empty while a menu is open.
        if (!completing) menu_.clear();
        switch (key.kind) {
            case KeyKind::Character:
            case KeyKind::Paste:
                insert(common::to_u32(key.text));
                break;
            case KeyKind::Enter:
                submit();
                break;
            case KeyKind::Tab:
                complete(+1);
                break;
            case KeyKind::BackTab:
                complete(-1);
                break;
            case KeyKind::Backspace:
                if (cursor_ > 0) erase(previous_boundary(text_, cursor_), cursor_);
                break;
            case KeyKind::DeleteForward:
                erase(cursor_, next_boundary(text_, cursor_));
                break;
            case KeyKind::Left:
                cursor_ = previous_boundary(text_, cursor_);
                break;
            case KeyKind::Right:
                if (cursor_ == text_.size()) accept_suggestion();
                else cursor_ = next_boundary(text_, cursor_);
                break;
            case KeyKind::Home:
                cursor_ = line_start(text_, cursor_);
                break;
            case KeyKind::End:
                if (cursor_ == text_.size()) accept_suggestion();
                else cursor_ = line_end(text_, cursor_);
                break;
            case KeyKind::Up:
                move_vertically(-1);
                break;
            case KeyKind::Down:
                move_vertically(+1);
                break;
            case KeyKind::KillToEnd: {
                std::size_t end = line_end(text_, cursor_);
                // At the end of a line the newline itself goes, joining the next line: in "ab\ncd"
                // with the cursor at 2, the range 2 to 3 is erased and "abcd" is left.
                erase(cursor_, end == cursor_ && end < text_.size() ? end + 1 : end);
                break;
            }
            case KeyKind::KillToStart:
                erase(line_start(text_, cursor_), cursor_);
                break;
            case KeyKind::KillWord: {
                // Blanks before the cursor go first, then the word: "foo bar  " with the cursor at
                // 9 moves start to 7, then 4, leaving "foo ". Newlines count as blanks, so this
                // can reach into the line above.
                std::size_t start = cursor_;
                while (start > 0 && is_blank(text_[start - 1])) --start;
                while (start > 0 && !is_blank(text_[start - 1])) --start;
                erase(start, cursor_);
                break;
            }
            case KeyKind::Interrupt:
                finish(ReadOutcome::Interrupted);
                break;
            case KeyKind::EndOfInput:
                if (text_.empty()) finish(ReadOutcome::EndOfInput);
                else erase(cursor_, next_boundary(text_, cursor_));
                break;
            case KeyKind::ShowThinking:
                // Alone at the prompt it reaches the caller, which answers it with a hint.
                if (text_.empty()) {
                    // finish() must run first, since it creates the result whose text is replaced
                    // next. submit() is bypassed, so nothing enters the history.
                    finish(ReadOutcome::Submitted);
                    result_->text = "\x0f";
                }
                break;
            case KeyKind::Escape:
            case KeyKind::Ignored:
                break;
        }
    }

    void insert(const std::u32string& piece) {
        text_.insert(cursor_, piece);
        cursor_ += piece.size();
    }

    void erase(std::size_t from, std::size_t to) {
        if (to <= from) return;
        text_.erase(from, to - from);
        cursor_ = from;
    }

    std::string suggestion() const {
        // A suggestion continues the text, so it makes sense only with the cursor at the very end.
        // Being empty elsewhere, it also makes accept_suggestion() harmless when there is nothing
        // to accept.
        if (cursor_ != text_.size() || !menu_.empty()) return "";
        return suggest_from_history(history_.entries(), common::to_utf8(text_));
    }

    void accept_suggestion() { insert(common::to_u32(suggestion())); }

    // Matches everything before the cursor, not just the last word. With "help" and "helm" to
    // choose from, Tab after "h" fills in "hel" and opens the menu with nothing chosen; the next
    // Tab takes "help", and another takes "helm".
    void complete(int step) {
        if (menu_.empty()) {
            std::vector<std::string> found = complete_words(words_, common::to_utf8(text_.substr(0, cursor_)));
            if (found.empty()) return;
            if (found.size() == 1) {
                replace_before_cursor(common::to_u32(found.front()));
                return;
            }
            std::u32string shared = common_prefix(found);
            if (shared.size() > cursor_) replace_before_cursor(shared);
            menu_ = std::move(found);
            chosen_ = -1;
            return;
        }
        const int count = static_cast<int>(menu_.size());
        // Adding count keeps the remainder from going negative: stepping back from 0 among 3
        // entries gives (0 - 1 + 3) % 3 = 2.
        chosen_ = chosen_ < 0 ? (step > 0 ? 0 : count - 1) : (chosen_ + step + count) % count;
        replace_before_cursor(common::to_u32(menu_[static_cast<std::size_t>(chosen_)]));
    }

    // Replaces from the start of the text, and text after the cursor stays. The cursor ends up
    // behind the replacement, so the next menu step swaps out exactly the word put in by this one.
    void replace_before_cursor(const std::u32string& replacement) {
        text_.replace(0, cursor_, replacement);
        cursor_ = replacement.size();
    }

    // Up and down move between the lines of a multi-line input first, then
    // through the history; an edited entry keeps its edits until the prompt ends.
    void move_vertically(int direction) {
        const std::size_t start = line_start(text_, cursor_);
        const std::size_t column = cursor_ - start;
        if (direction < 0 && start > 0) {
            const std::size_t above = line_start(text_, start - 1);
            // start - 1 is the newline that ends the line above, so a shorter line stops the
            // cursor at its end. In "ab\ncdef" with the cursor at 7, column is 4 and the result is
            // min(0 + 4, 2) = 2.
            cursor_ = std::min(above + column, start - 1);
            return;
        }
        const std::size_t end = line_end(text_, cursor_);
        if (direction > 0 && end < text_.size()) {
            const std::size_t below = end + 1;
            cursor_ = std::min(below + column, line_end(text_, below));
            return;
        }
        if ((direction < 0 && browse_at_ == 0) || (direction > 0 && browse_at_ + 1 >= browsing_.size())) return;
        browsing_[browse_at_] = text_;
        browse_at_ = direction < 0 ? browse_at_ - 1 : browse_at_ + 1;
        text_ = browsing_[browse_at_];
        // Landing at the end means that Up in a recalled multi-line entry first climbs through its
        // lines before it reaches an older one.
        cursor_ = text_.size();
    }

    void submit() {
        std::string text = common::to_utf8(text_);
        history_.add(text);
        finish(ReadOutcome::Submitted);
    }

    void finish(ReadOutcome outcome) {
        menu_.clear();
        // After a hangup nothing more is drawn; an attached overlay is then left to the
        // destructor, which detaches without erasing.
        if (outcome != ReadOutcome::Hangup) draw(true);
        result_ = ReadResult{outcome, common::to_utf8(text_)};
    }

    Screen layout(int width, bool final) const {
        Screen screen(width, kReset);
        for (const Span& span : look_.prompt) {
            screen.style(span.style.sgr());
            screen.text(common::to_u32(span.text));
        }
        screen.style(look_.text.sgr());
        screen.text(std::u32string_view(text_).substr(0, cursor_));
        // Marked between the two halves of the text, so the cursor lands on the glyph after it, or
        // on the first glyph of a suggestion.
        screen.mark_cursor();
        screen.text(std::u32string_view(text_).substr(cursor_));
        if (!final) {
            if (std::string rest = suggestion(); !rest.empty()) {
                screen.style(look_.suggestion.sgr());
                screen.text(common::to_u32(rest));
            }
            // Must come before the menu, or a cursor still waiting at the end of the text would
            // settle on the first menu entry.
            screen.settle_cursor();
            if (!menu_.empty()) {
                screen.style(kReset);
                screen.break_row();
                for (std::size_t i = 0; i < menu_.size(); ++i) {
                    screen.style((static_cast<int>(i) == chosen_ ? look_.menu_selected : look_.menu).sgr());
                    screen.text(common::to_u32(" " + menu_[i] + " "));
                    screen.style(kReset);
                    screen.text(U" ");
                }
            }
        }
        screen.finish();
        return screen;
    }

    // Redraws the whole prompt from its first row. Content taller than the
    // terminal is shown through a window that follows the cursor, so the way
    // back up to the first row never leaves the screen. The final drawing shows
    // everything and leaves the cursor on a fresh line.
    void draw(bool final) {
        const TerminalSize size = terminal_size(in_fd_);
        const Screen screen = layout(size.columns, final);
        const auto& rows = screen.rows();
        const int total = static_cast<int>(rows.size());
        const int cursor_row = screen.cursor_row();

        int first = 0, last = total;
        if (!final) {
            const int height = std::max(1, size.rows - 1);
            if (total > height) {
                // Moves the window no further than the cursor requires. With 30 rows, height 10,
                // the cursor on row 25 and top_ 0, this gives 16, so rows 16 to 25 show. The
                // second clamp keeps the window from running past the last row.
                top_ = std::clamp(top_, cursor_row - height + 1, cursor_row);
                top_ = std::clamp(top_, 0, total - height);
                first = top_;
                last = top_ + height;
            } else {
                top_ = 0;
            }
        }

        std::string body = "\r";
        for (int row = first; row < last; ++row) {
            body += rows[static_cast<std::size_t>(row)];
            // No break after the last row, so the cursor stays on it and the upward move below can
            // count from last - 1.
            if (row + 1 < last) body += "\r\n";
        }
        const int drawn_row = final ? 0 : cursor_row - first;
        body +=
            final ? std::string("\r\n") : cursor_up(last - 1 - cursor_row) + "\r" + cursor_right(screen.cursor_col());

        if (gate_ != nullptr && !final) {
            if (!attached_) {
                gate_->attach(&overlay_);  // nothing drawn yet: attaching writes nothing
                attached_ = true;
            }
            gate_->redraw(&overlay_, [&] {
                // The erase sequence has to be built before drawn() replaces the row it is based
                // on, and inside the callback so that both happen under the gate's lock.
                std::string out = overlay_.erase_sequence() + body;
                overlay_.drawn(body, drawn_row);
                return out;
            });
            return;
        }
        if (attached_) {
            // The overlay leaves the gate before the final text is written, which turns the prompt
            // into ordinary output. Clearing attached_ keeps the destructor from detaching a
            // second time.
            gate_->detach(&overlay_, /*erase=*/true);
            attached_ = false;
            write_(body);
            return;
        }
        // substr(1) drops the "\r" that opens body, since one has already been written before the
        // erase.
        write_(cursor_up(drawn_cursor_row_) + "\r" + std::string(kEraseDown) + body.substr(1));
        drawn_cursor_row_ = drawn_row;
    }

    const PromptLook& look_;
    int in_fd_;
    const LineEditor::Writer& write_;
    InputHistory& history_;
    const std::vector<std::string>& words_;

    std::u32string text_;
    // An index into text_ in code points, from 0 to its size, not a screen column; Screen works
    // out the column.
    std::size_t cursor_ = 0;
    std::vector<std::u32string> browsing_;
    std::size_t browse_at_ = 0;
    std::vector<std::string> menu_;
    int chosen_ = -1;
    KeyDecoder decoder_;
    int drawn_cursor_row_ = 0;
    int top_ = 0;
    OutputGate* gate_;
    // The gate holds a pointer to this member while attached_ is true, so the Session must neither
    // move nor end without detaching.
    PromptOverlay overlay_;
    bool attached_ = false;
    std::optional<ReadResult> result_;
};

}  // namespace

std::vector<std::string> complete_words(const std::vector<std::string>& words, std::string_view typed) {
    std::vector<std::string> found;
    for (const std::string& word : words)
        if (common::starts_with(word, typed)) found.push_back(word);
    return found;
}

std::string suggest_from_history(const std::vector<std::string>& entries, std::string_view typed) {
    if (common::strip(typed).empty()) return "";
    // Searches from the last entry back. The size test skips an entry equal to what was typed, so
    // a match always has something to add: "git s" with "git status" gives "tatus".
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry)
        if (entry->size() > typed.size() && common::starts_with(*entry, typed)) return entry->substr(typed.size());
    return "";
}

LineEditor::LineEditor(std::filesystem::path history_file, std::vector<std::string> completion_words)
    : history_(std::move(history_file)), words_(std::move(completion_words)) {}

ReadResult LineEditor::read_line(const PromptLook& look, int in_fd, const Writer& write, OutputGate* gate) {
    // The order of these objects matters, as they are undone in reverse: the session lets go of
    // the gate, paste mode is switched off, and then the raw mode and signal guards end. Returning
    // early when raw mode fails happens before any byte is written here.
    TerminalSignalGuard signals(in_fd, kPasteModeOff);
    RawMode raw(in_fd, TerminalMode::Raw, TCSADRAIN);
    if (!raw.active()) return {ReadOutcome::NotRaw, ""};
    struct PasteMode {
        const Writer& write;
        explicit PasteMode(const Writer& w) : write(w) { write(kPasteModeOn); }
        ~PasteMode() { write(kPasteModeOff); }
    } paste_mode(write);
    Session session(look, in_fd, write, history_, words_, gate);
    return session.run(signals.resize_fd());
}

}  // namespace vantu::ui
