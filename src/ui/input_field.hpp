#pragma once
// The prompt where the user types every message: a coloured rule, a labelled
// prompt with history, completion and suggestions, and the collapsing of large
// pastes into placeholders.
#include <filesystem>
#include <string>
#include <string_view>

#include "ui/paste_handler.hpp"

namespace vantu::ui {

// Standard input ended while it is not a terminal (a pipe, a file, /dev/null):
// there is nothing more to read, so the caller should end rather than ask again.
// Like UserInterrupt it is not derived from std::exception.
struct EndOfInput {};

// Creates ~/.vantu and the line-editor session, once; later calls do nothing.
// main calls it after the theme; the first prompt calls it otherwise.
void load_input_field();

// True when the line editor was set up; fixed by load_input_field().
bool LINE_EDITOR_AVAILABLE();
// No leading underscore: C++ reserves one before a capital.
std::filesystem::path HISTORY_FILE();

// One prompt. Returns the submitted text unchanged, or for a collapsed input
// the placeholder from `paste_buffer` (a buffer of its own when none is given).
// Ctrl+C, and Ctrl+D on an empty line, print an empty line and throw
// common::UserInterrupt with an empty message. When standard input is not a
// terminal a plain line is read, and its end throws EndOfInput.
std::string fancy_input(std::string_view prompt_text = "You", PasteBuffer* paste_buffer = nullptr);
// The entry point for the rest of the system; `multiline` has no effect.
std::string smart_input(std::string_view prompt_text = "You", PasteBuffer* paste_buffer = nullptr,
                        bool multiline = true);

// Columns of the terminal on standard output; 80 when that cannot be asked.
int get_terminal_width();

}  // namespace vantu::ui
