#pragma once
// The link reference definitions of a whole Markdown text ("[label]: url
// "title""), gathered in one reading, so a text laid out a piece at a time
// resolves "[text][label]" in every piece as it would laid out whole. Each is
// held once; a piece is given only those its own brackets may name.
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantu::ui {

class LinkDefinitions {
public:
    LinkDefinitions() = default;
    // Reads `markdown` line by line once, as the block parser does: definitions
    // stand at the start of a paragraph, in quotes and list items too, and the
    // first of a label is the one that counts.
    explicit LinkDefinitions(std::string_view markdown);

    bool empty() const { return by_label_.empty(); }
    std::size_t size() const { return by_label_.size(); }
    // The definitions of the labels that the brackets of `piece` may name, as
    // Markdown to put before it (ending in a blank line), or "" when none.
    std::string used_by(std::string_view piece) const;

    // A label as the parser matches it: case folded, its blanks and line ends
    // as one space, none at either end.
    static std::string normalized(std::string_view label);

private:
    void add(std::string_view label, std::string definition);

    std::unordered_map<std::string, std::string> by_label_;
    std::size_t held_bytes_ = 0;
    bool full_ = false;
};

}  // namespace vantu::ui
