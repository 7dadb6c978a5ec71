/*
 * Keeps long pasted text under numbered ids and swaps it for one-line placeholders, which are
 * turned back into the text at the end. The ids tie both directions together: a placeholder
 * expands only while its paste is in the buffer.
 */
#include "ui/paste_handler.hpp"

#include <algorithm>

#include "common/text_forms.hpp"
#include "common/utf8.hpp"

namespace vantu::ui {
namespace {

std::size_t line_count(std::string_view text) {
    // Empty text counts as one line, and a final newline adds one: "a\n" gives 2.
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// The closing colon keeps #1 from matching the start of #12.
std::string expansion_prefix(int id) { return "[📋 Pasted text #" + std::to_string(id) + ":"; }

}  // namespace

std::string PasteBuffer::add_paste(std::string content) {
    const int id = next_id_++;
    // Both counts must be taken before content is moved into the map.
    const std::size_t lines = line_count(content);
    const std::size_t chars = common::cp_length(content);
    pastes_[id] = std::move(content);
    return "[📋 Pasted text #" + std::to_string(id) + ": " + std::to_string(chars) + " chars / " +
           std::to_string(lines) + " lines]";
}

std::string PasteBuffer::expand_placeholders(std::string_view text) const {
    std::string working(text);
    for (const auto& [id, content] : pastes_) {
        std::size_t start = working.find(expansion_prefix(id));
        if (start == std::string::npos) continue;
        // A shortened placeholder without its closing bracket is left as typed.
        std::size_t close = working.find(']', start);
        if (close == std::string::npos) continue;
        // The match runs to the first bracket, so a placeholder with altered counts still expands.
        working = common::replace_all(working, working.substr(start, close - start + 1), content);
    }
    return working;
}

void PasteBuffer::clear() {
    pastes_.clear();
    // Ids restart, so a placeholder kept from before the clear would match the new paste with its
    // number.
    next_id_ = 1;
}

bool should_collapse_paste(std::string_view text) {
    if (line_count(text) > 50) return true;
    return common::cp_length(text) > 5000;
}

std::string get_final_input(std::string_view displayed_input, const PasteBuffer& paste_buffer) {
    return paste_buffer.expand_placeholders(displayed_input);
}

}  // namespace vantu::ui
