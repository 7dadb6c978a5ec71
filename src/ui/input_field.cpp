/*
 * Draws a coloured rule, reads one message from the user, and swaps large input for a placeholder
 * from the paste buffer. fancy_input runs the steps: load_input_field sets up the shared state on
 * first use, then the line editor reads the message when it was set up and both standard streams
 * are terminals, and plain byte-wise reading does so otherwise. Both readers report an interrupt
 * or the end of input by throwing, after printing a line break, so a returned string is always
 * something to process. The single InputField holds the session, the history path and the accent
 * colour for all calls.
 */
#include "ui/input_field.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "common/files.hpp"
#include "common/interrupt.hpp"
#include "common/utf8.hpp"
#include "ui/line_editor.hpp"
#include "ui/style.hpp"
#include "ui/terminal.hpp"
#include "ui/theme.hpp"

namespace vantu::ui {
namespace {

const std::vector<std::string> kSlashCommands = {"/thinking", "/help", "/clear", "/compact", "/quit"};

// session is non-null exactly when editor_available is true, and code that reaches for the session
// relies on that.
struct InputField {
    bool loaded = false;
    bool editor_available = false;
    std::filesystem::path history_file;
    std::unique_ptr<LineEditor> session;
    Style ORANGE;
};

// Created once and never destroyed, like every process-wide object here.
InputField& field() {
    static InputField* instance = new InputField();
    return *instance;
}

// "#rrggbb" as a 24-bit foreground.
Style hex_foreground(std::string_view hex) { return Style::foreground(colour_parameters(hex)); }

PromptLook prompt_look(std::string_view label) {
    const Palette& p = palette();
    PromptLook look;
    const Style prompt_colour = hex_foreground(is_light() ? "#cc6622" : "#ff8844");
    look.prompt = prompt_colour("  " + std::string(label) + " ›") + " ";
    look.text = hex_foreground(p.INPUT_TEXT);
    look.suggestion = p.MUTED;
    look.menu = p.MUTED;
    look.menu_selected = p.HIGHLIGHT.with(p.BOLD);
    return look;
}

// Carries an interrupt out of read_plain_line, whose nullopt already means the end of input;
// read_plain turns it into UserInterrupt.
struct PlainInterrupt {};

// Reads up to a line feed one byte at a time, so nothing after the line is taken
// from standard input; nullopt at its end. A trailing CR of a CR LF line is dropped.
std::optional<std::string> read_plain_line() {
    std::string line;
    while (true) {
        // Waiting on the interrupt descriptor as well lets Ctrl+C end a wait with no time limit.
        // The array is rebuilt on each turn, so revents starts at zero.
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {common::interrupt_fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return std::nullopt;
        // Checked before the input, so an interrupt wins over bytes that are ready; a partly read
        // line is then dropped.
        if (common::interrupt_pending()) {
            common::clear_interrupt();
            throw PlainInterrupt{};
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char c;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        // A last line without a line feed still counts: "abc" and then the end returns "abc", and
        // the next call returns nullopt.
        if (n == 0) {
            if (line.empty()) return std::nullopt;
            break;
        }
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            break;
        }
        line += c;
    }
    return common::decode_lossy(line);
}

[[noreturn]] void interrupted() {
    print_out("\n");
    throw common::UserInterrupt{""};
}

[[noreturn]] void input_ended() {
    print_out("\n");
    throw EndOfInput{};
}

std::string read_plain(std::string_view label);

// Call only when editor_available is true, since the session is used unchecked.
std::string read_with_editor(std::string_view label) {
    const ReadResult result = field().session->read_line(
        prompt_look(label), STDIN_FILENO, [](std::string_view bytes) { stdout_gate().write_control(bytes); },
        &stdout_gate());
    switch (result.outcome) {
        case ReadOutcome::Submitted:
            return result.text;
        case ReadOutcome::Interrupted:
        case ReadOutcome::EndOfInput:
            interrupted();
        case ReadOutcome::Hangup:
            input_ended();
        // The editor could not take over the terminal, so the same prompt is asked again as a
        // plain line.
        case ReadOutcome::NotRaw:
            return read_plain(label);
    }
    return result.text;
}

std::string read_plain(std::string_view label) {
    const InputField& f = field();
    print_out("  " + f.ORANGE(std::string(label) + " ›") + " ");
    std::optional<std::string> line;
    try {
        line = read_plain_line();
    } catch (const PlainInterrupt&) {
        interrupted();
    }
    if (line) return *line;
    // At a terminal the end of input is the user's Ctrl+D; anywhere else
    // nothing more will come, and asking again would never end.
    if (stdin_is_terminal()) interrupted();
    input_ended();
}

}  // namespace

void load_input_field() {
    InputField& f = field();
    if (f.loaded) return;
    // Set before the attempt, so a failed setup is not retried and the plain reader serves the
    // rest of the run.
    f.loaded = true;
    try {
        f.history_file = common::vantu_home() / "input_history.txt";
        common::ensure_dir(f.history_file.parent_path());
        f.session = std::make_unique<LineEditor>(f.history_file, kSlashCommands);
        f.editor_available = true;
    } catch (...) {
        f.editor_available = false;
        f.session.reset();
    }
    // Outside the try because the plain prompt needs the colour too. It is copied once, so the
    // theme must be chosen before the first load.
    f.ORANGE = palette().INPUT_ACCENT;
}

bool LINE_EDITOR_AVAILABLE() {
    load_input_field();
    return field().editor_available;
}

std::filesystem::path HISTORY_FILE() {
    load_input_field();
    return field().history_file;
}

int get_terminal_width() {
    struct winsize ws {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 80;
    return ws.ws_col;
}

std::string fancy_input(std::string_view prompt_text, PasteBuffer* paste_buffer) {
    load_input_field();
    const InputField& f = field();
    PasteBuffer own_buffer;
    if (paste_buffer == nullptr) paste_buffer = &own_buffer;

    const int width = get_terminal_width();
    // 80 columns give a rule of 76; the lower bound covers a terminal that reports fewer than 4
    // columns, even 0.
    print_out("\n\n  " + f.ORANGE(repeat("─", std::max(0, width - 4))) + "\n\n");

    // The editor needs a terminal on both sides; otherwise plain lines are read.
    const bool use_editor = f.editor_available && stdin_is_terminal() && stdout_is_terminal();
    std::string text = use_editor ? read_with_editor(prompt_text) : read_plain(prompt_text);
    print_out("\n");

    if (!should_collapse_paste(text)) return text;
    // Line feeds plus one: "a\nb" is 2 lines, and so is "a\n". Both counts must be taken before
    // the text is moved into the buffer.
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    const std::size_t chars = common::cp_length(text);
    std::string placeholder = paste_buffer->add_paste(std::move(text));
    print_out("  " + f.ORANGE("📋 Pasted " + std::to_string(chars) + " chars (" + std::to_string(lines) + " lines)") +
              "\n\n");
    return placeholder;
}

std::string smart_input(std::string_view prompt_text, PasteBuffer* paste_buffer, bool /*multiline*/) {
    return fancy_input(prompt_text, paste_buffer);
}

}  // namespace vantu::ui
