// Runs the input prompt a number of times with one paste buffer, as the agent
// loop does, and prints what each prompt returned and what the expanded input is.
// The terminal tests run it in a pseudo-terminal and read its screen.
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <pthread.h>

#include "common/interrupt.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "ui/input_field.hpp"
#include "ui/terminal.hpp"
#include "ui/theme.hpp"

namespace {

// Line feeds as "\n" and other controls as "\xNN": the terminal shows controls in
// a visible form of its own, which would not tell them apart from typed text.
std::string visible(const std::string& text) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') out += "\\n";
        else if (byte < 0x20 || byte == 0x7f) out += std::string("\\x") + hex[byte >> 4] + hex[byte & 0xf];
        else out += c;
    }
    return out;
}

std::string summary(const std::string& text) {
    if (text.size() <= 120) return visible(text);
    return std::to_string(vantu::common::cp_length(text)) + " chars, " +
           std::to_string(vantu::common::split_lines_lf(text).size()) + " lines, ending " +
           visible(text.substr(text.size() - 20));
}

}  // namespace

// Each SIGUSR1 makes a background thread print one line, as a session-title
// warning would while the user is typing.
void start_background_printer() {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    std::thread([usr1] {
        for (int n = 1;; ++n) {
            int signo = 0;
            if (sigwait(&usr1, &signo) == 0) vantu::ui::print_out("background line " + std::to_string(n) + "\n");
        }
    }).detach();
}

int main(int argc, char** argv) {
    using namespace vantu;
    const int prompts = argc > 1 ? std::atoi(argv[1]) : 1;
    const std::string label = argc > 2 ? argv[2] : "You";
    start_background_printer();
    common::install_signal_handlers();
    ui::load_theme();
    ui::load_input_field();
    ui::PasteBuffer buffer;
    for (int n = 0; n < prompts; ++n) {
        ui::print_out("ASK " + std::to_string(n + 1) + "\n");
        try {
            std::string shown = ui::smart_input(label, &buffer);
            ui::print_out("RETURNED[" + visible(shown) + "]\n");
            ui::print_out("EXPANDED[" + summary(ui::get_final_input(shown, buffer)) + "]\n");
        } catch (const common::UserInterrupt& interrupt) {
            ui::print_out("INTERRUPTED[" + interrupt.message + "]\n");
        } catch (const ui::EndOfInput&) {
            ui::print_out("END OF INPUT\n");
            return 3;
        }
    }
    ui::print_out("DONE\n");
    return 0;
}
