#include "ui/line_counts.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "common/interrupt.hpp"
#include "common/utf8.hpp"

namespace vantu::ui {
namespace {

// Lines between two looks at the user's interrupt: a few milliseconds of work.
constexpr std::size_t kLinesPerCheck = 1u << 16;

// The lines of a text one at a time, each with a 64-bit hash of its bytes (never
// 0, which marks an empty slot of the table below).
class LineCursor {
public:
    explicit LineCursor(std::string_view text) : text_(text) { next(); }

    bool at_end() const { return at_end_; }
    std::string_view line() const { return line_; }
    std::uint64_t hash() const { return hash_; }

    void next() {
        if (pos_ >= text_.size()) {
            at_end_ = true;
            return;
        }
        const common::LineBreak found = common::next_line_break(text_, pos_);
        const std::size_t end = found.pos == std::string_view::npos ? text_.size() : found.pos + found.length;
        line_ = text_.substr(pos_, end - pos_);
        pos_ = end;
        const std::uint64_t hash = std::hash<std::string_view>{}(line_);
        hash_ = hash != 0 ? hash : 1;
        if (++lines_ % kLinesPerCheck == 0) common::check_own_interrupt();
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::string_view line_;
    std::uint64_t hash_ = 0;
    std::size_t lines_ = 0;
    bool at_end_ = false;
};

// The distinct lines of both texts by hash, each with how many lines of each text
// that carry it are still ahead. Open addressing, at most half full.
class LineTable {
public:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t old_left = 0, new_left = 0;
    };

    explicit LineTable(std::size_t max_bytes) : max_bytes_(max_bytes), slots_(kFirstCapacity) {}

    // The slot of `hash`, made when it is new; nullptr once the table would take
    // more than its bytes.
    Slot* add(std::uint64_t hash) {
        Slot* slot = &slots_[index_of(hash)];
        if (slot->hash == hash) return slot;
        if (2 * (used_ + 1) > slots_.size()) {
            if (!grow()) return nullptr;
            slot = &slots_[index_of(hash)];
        }
        slot->hash = hash;
        ++used_;
        return slot;
    }

    // The slot of a hash added before.
    Slot& at(std::uint64_t hash) { return slots_[index_of(hash)]; }

    const std::vector<Slot>& slots() const { return slots_; }

private:
    static constexpr std::size_t kFirstCapacity = 64;

    std::size_t index_of(std::uint64_t hash) const {
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = static_cast<std::size_t>(hash) & mask;
        while (slots_[at].hash != 0 && slots_[at].hash != hash) at = (at + 1) & mask;
        return at;
    }

    bool grow() {
        const std::size_t capacity = 2 * slots_.size();
        if (capacity * sizeof(Slot) > max_bytes_) return false;
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(capacity, Slot{});
        for (const Slot& slot : old)
            if (slot.hash != 0) slots_[index_of(slot.hash)] = slot;
        return true;
    }

    std::size_t max_bytes_;
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// Enters every line of `text` on its side of the table; false when the table is full.
bool tally(LineTable& table, std::string_view text, std::uint32_t LineTable::Slot::*side) {
    for (LineCursor line(text); !line.at_end(); line.next()) {
        LineTable::Slot* slot = table.add(line.hash());
        if (slot == nullptr || slot->*side == kMaxCount) return false;
        ++(slot->*side);
    }
    return true;
}

ChangeCounts unmatched(const LineTable& table) {
    ChangeCounts counts;
    for (const LineTable::Slot& slot : table.slots()) {
        if (slot.new_left > slot.old_left) counts.additions += slot.new_left - slot.old_left;
        else counts.deletions += slot.old_left - slot.new_left;
    }
    return counts;
}

// One pass over both texts at once. Where their lines differ, the old line goes
// when no line ahead in the new text can match it, the new line comes when none
// ahead in the old text can, else whichever line the other text has fewer of
// ahead (an added blank line before a blank line further on); a line that both
// have as many of ahead has moved, and its old place is counted removed.
ChangeCounts edit_script(LineTable& table, std::string_view old_text, std::string_view new_text) {
    ChangeCounts counts;
    LineCursor a(old_text), b(new_text);
    while (!a.at_end() && !b.at_end()) {
        LineTable::Slot& old_line = table.at(a.hash());
        if (a.hash() == b.hash() && a.line() == b.line()) {
            --old_line.old_left;
            --old_line.new_left;
            a.next();
            b.next();
            continue;
        }
        LineTable::Slot& new_line = table.at(b.hash());
        const bool add = old_line.new_left > 0 && (new_line.old_left == 0 || (new_line.new_left > new_line.old_left &&
                                                                              old_line.old_left <= old_line.new_left));
        if (add) {
            --new_line.new_left;
            ++counts.additions;
            b.next();
        } else {
            --old_line.old_left;
            ++counts.deletions;
            a.next();
        }
    }
    for (; !a.at_end(); a.next()) ++counts.deletions;
    for (; !b.at_end(); b.next()) ++counts.additions;
    return counts;
}

}  // namespace

std::optional<LinearCounts> linear_change_counts(std::string_view old_text, std::string_view new_text,
                                                 std::size_t max_bytes) {
    LineTable table(max_bytes);
    if (!tally(table, old_text, &LineTable::Slot::old_left) || !tally(table, new_text, &LineTable::Slot::new_left)) {
        return std::nullopt;
    }
    LinearCounts counts;
    counts.floor = unmatched(table);
    counts.script = edit_script(table, old_text, new_text);
    return counts;
}

}  // namespace vantu::ui
