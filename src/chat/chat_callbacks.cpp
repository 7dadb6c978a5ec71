/*
 * Runs the console end of a conversation: it prompts, reads a trimmed reply and prints messages,
 * tool progress and errors. Input is read straight from the descriptor, a byte at a time, so that
 * the wait can also watch for an interrupt. Text from the model, tool names and errors passes
 * through the terminal_safe functions before it is printed. Loading history and saving messages do
 * nothing here, so a conversation is not stored.
 */
#include "chat/chat_callbacks.hpp"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "common/interrupt.hpp"
#include "common/shown_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "ui/terminal.hpp"

namespace vantu::chat {

namespace {

// Reads one line from `fd`, waiting on it and on the interrupt pipe together so a
// second Ctrl+C ends the wait. The line end is not kept; nullopt at the end of input
// before any byte of the line.
std::optional<std::string> read_line(int fd) {
    std::string line;
    const int interrupt = common::interrupt_fd();
    for (;;) {
        common::check_interrupt();
        pollfd fds[2] = {{fd, POLLIN, 0}, {interrupt, POLLIN, 0}};
        // With no interrupt descriptor only the first entry is polled, and the second keeps its
        // initial revents of 0, so the test below is false.
        const int ready = ::poll(fds, interrupt >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("reading input failed: ") + std::strerror(errno));
        }
        if (fds[1].revents & POLLIN) {
            common::check_interrupt();
            // Readable without a pending interrupt: a stale wake; empty the pipe.
            common::clear_interrupt();
        }
        // Hang-up and error go on to read() as well, which then reports the end of input or the
        // errno.
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char byte = 0;
        // One byte per read leaves whatever follows the newline for the next call: from
        // "hi\nbye\n" this call takes only "hi" and its newline.
        const ssize_t n = ::read(fd, &byte, 1);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw std::runtime_error(std::string("reading input failed: ") + std::strerror(errno));
        }
        if (n == 0) {
            // Unterminated last text still counts as a line, so "bye" followed by the end of input
            // is returned as "bye".
            if (line.empty()) return std::nullopt;
            return line;
        }
        if (byte == '\n') return line;
        line += byte;
    }
}

}  // namespace

std::string ChatCallbacks::get_initial_task(engine::SharedStore& shared) {
    if (auto* task = shared.find<std::string>("task")) return *task;
    return "";
}

std::string ChatCallbacks::get_user_input(const std::optional<std::string>& assistant_message) {
    if (assistant_message && !assistant_message->empty())
        ui::print_out("\n" + common::terminal_safe(*assistant_message) + "\n");
    ui::print_out("You: ");
    std::optional<std::string> line = read_line(input_fd);
    if (!line) throw EndOfInput();
    return common::strip(*line);
}

bool ChatCallbacks::should_continue(const std::string& user_input) {
    const std::string lowered = common::to_lower(user_input);
    for (const char* word : {"done", "finish", "quit", "bye", "exit"}) {
        // The whole reply must match: "Quit" ends the chat, "quit now" goes on.
        if (lowered == word) return false;
    }
    return true;
}

void ChatCallbacks::display_assistant_message(const std::string& message) {
    ui::print_out("\nVantu:\n" + common::terminal_safe(message) + "\n\n");
}

void ChatCallbacks::display_tool_start(const std::string& tool_name, const Json&) {
    ui::print_out("• " + common::terminal_safe_line(tool_name) + "...\n");
}

void ChatCallbacks::display_tool_complete(const std::string&, bool success) {
    ui::print_out(success ? " ✓\n" : " ✗\n");
}

void ChatCallbacks::display_system_message(const std::string& message) {
    ui::print_out("[" + common::terminal_safe(message) + "]\n");
}

void ChatCallbacks::display_error(const std::exception& error) {
    ui::print_out("[ERROR] " + common::terminal_safe(error.what()) + "\n");
}

// An empty array makes MultiTurnChat::prep start from the initial task rather than resume.
Json ChatCallbacks::load_conversation_history(engine::SharedStore&) { return Json::array(); }

void ChatCallbacks::save_message(const Json&) {}

void ChatCallbacks::on_conversation_end(const std::string&, int, const Json&) { ui::print_out("\n"); }

}  // namespace vantu::chat
