#pragma once
// Line alignment for diffs: a linear-space Myers shortest edit script with the
// cost cut-off GNU diff uses, so large and very different inputs stay fast.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace vantu::ui {

enum class OpTag { Equal, Replace, Remove, Insert };

// One block of the alignment, as half-open ranges: a[i1, i2) becomes b[j1, j2).
struct Opcode {
    OpTag tag;
    std::size_t i1, i2, j1, j2;
    bool operator==(const Opcode&) const = default;
};

// Blocks covering both sequences in order. Every change between two equal lines is
// one block, with its removed lines before its added ones. Equal inputs give one
// equal block; two empty inputs give none.
std::vector<Opcode> diff_opcodes(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);
// The same blocks, or nothing once the search has taken more than `max_steps`
// steps (a step: one diagonal looked at, or one line pair compared).
std::optional<std::vector<Opcode>> diff_opcodes_within(const std::vector<std::string_view>& a,
                                                       const std::vector<std::string_view>& b, std::size_t max_steps);

// Splits the blocks into hunks with at most `context` equal lines around each
// change; runs of more than 2 * context equal lines separate hunks.
std::vector<std::vector<Opcode>> group_opcodes(std::vector<Opcode> codes, std::size_t context);

}  // namespace vantu::ui
