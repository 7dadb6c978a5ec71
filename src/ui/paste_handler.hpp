#pragma once
// Large inputs (as a rule pastes) are shown as one-line placeholders and kept here
// until the input is sent, when every placeholder is expanded back.
#include <map>
#include <string>
#include <string_view>

namespace vantu::ui {

class PasteBuffer {
public:
    // Stores the text under the next id and returns its placeholder,
    // e.g. "[📋 Pasted text #3: 900 chars / 60 lines]".
    std::string add_paste(std::string content);
    // Replaces each stored paste's placeholder by its text; pastes are kept.
    std::string expand_placeholders(std::string_view text) const;
    void clear();

    const std::map<int, std::string>& pastes() const { return pastes_; }
    int next_id() const { return next_id_; }

private:
    std::map<int, std::string> pastes_;  // ascending id is insertion order
    int next_id_ = 1;
};

// True for more than 50 lines or more than 5000 characters (code points).
bool should_collapse_paste(std::string_view text);

std::string get_final_input(std::string_view displayed_input, const PasteBuffer& paste_buffer);

}  // namespace vantu::ui
