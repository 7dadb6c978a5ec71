#pragma once
// Our own line editor: raw-mode input with UTF-8 and wide characters, the usual
// editing keys, history in a file, Tab completion over a fixed word list, a dim
// suggestion from the history, and bracketed pastes kept whole.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/input_history.hpp"

#include "ui/style.hpp"
#include "ui/terminal.hpp"

namespace vantu::ui {

struct PromptLook {
    // The prompt as runs of text in a style.
    Line prompt;
    Style text;           // the typed text
    Style suggestion;     // the suggested rest after the cursor
    Style menu;           // listed completions
    Style menu_selected;  // the chosen completion
};

enum class ReadOutcome {
    Submitted,
    Interrupted,  // Ctrl+C, or SIGINT from elsewhere
    EndOfInput,   // Ctrl+D on an empty line
    Hangup,       // the terminal went away
    NotRaw,       // the terminal refused raw mode; nothing was read
};

struct ReadResult {
    ReadOutcome outcome;
    std::string text;
};

// Words of `words` that begin with `typed` (letter case counts); all when empty.
std::vector<std::string> complete_words(const std::vector<std::string>& words, std::string_view typed);
// The rest of the most recent entry that begins with `typed`; empty when none
// does or when `typed` is blank.
std::string suggest_from_history(const std::vector<std::string>& entries, std::string_view typed);

class LineEditor {
public:
    using Writer = std::function<void(std::string_view)>;

    LineEditor(std::filesystem::path history_file, std::vector<std::string> completion_words);

    // Reads one input from `in_fd`, which must be a terminal, drawing through
    // `write`. The terminal is put back as it was on every way out, including
    // SIGTERM, SIGHUP and SIGQUIT while the prompt is open.
    // With a `gate`, the open prompt is the gate's overlay: text that other threads
    // print meanwhile (a background warning) appears above it and the prompt is
    // drawn again below, instead of the two overwriting each other. The prompt's own
    // drawing then goes through the gate too.
    ReadResult read_line(const PromptLook& look, int in_fd, const Writer& write, OutputGate* gate = nullptr);

    InputHistory& history() { return history_; }

private:
    InputHistory history_;
    std::vector<std::string> words_;
};

}  // namespace vantu::ui
