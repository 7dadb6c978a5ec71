#include "search/piece_lines.hpp"

#include <unistd.h>
#include <algorithm>
#include <optional>
#include <string>

#include "common/file_reader.hpp"
#include "common/text_file.hpp"
#include "common/utf8.hpp"
#include "search/directory_walk.hpp"

namespace vantu::search {

namespace {

class Walker {
public:
    Walker(int fd, std::size_t reported, std::size_t limit, common::SearchBudget& budget, const LinesTaker& take)
        : fd_(fd), reported_(reported), limit_(limit), budget_(budget), take_(take) {}

    PieceWalk run() {
        if (::lseek(fd_, 0, SEEK_SET) != 0) return end(PieceWalk::End::Failed);
        for (bool at_end = false; !at_end;) {
            check_search_interrupt();
            if (walk_.bytes > reported_ && budget_.spent()) return end(PieceWalk::End::OutOfTime);
            const std::size_t piece = std::min(kPieceBytes, limit_ - walk_.bytes);
            // Reading and decoding past the reported size is work of the budget.
            std::optional<common::SearchBudget::Counting> counting;
            if (walk_.bytes + piece > reported_) counting.emplace(budget_);
            const long n = common::read_piece(fd_, buffer_, piece);
            if (n < 0) return end(PieceWalk::End::Failed);
            walk_.bytes += static_cast<std::size_t>(n);
            at_end = n == 0 || walk_.bytes >= limit_;
            std::size_t usable = buffer_.size();
            if (!at_end) {
                // A sequence cut by the piece, or a CR whose LF may follow, waits for the next one.
                usable -= common::incomplete_utf8_tail(buffer_);
                if (usable > 0 && buffer_[usable - 1] == '\r') --usable;
            }
            const std::string_view part(buffer_.data(), usable);
            if (!common::is_valid_utf8(part)) return end(PieceWalk::End::Failed);
            std::size_t done = 0;
            if (!hand_on(part, at_end, done)) return end(PieceWalk::End::Done);
            buffer_.erase(0, done);
        }
        return end(PieceWalk::End::Done);
    }

private:
    // Hands on the whole lines of `part` and the start of a line too long to
    // wait for; `done`: how much of it is dealt with. False when the taker ended
    // the walk.
    bool hand_on(std::string_view part, bool at_end, std::size_t& done) {
        if (in_long_line_) {
            const common::LineBreak found = common::next_line_break(part, 0);
            if (found.pos == std::string_view::npos) {
                done = part.size();
                return true;
            }
            done = found.pos + found.length;
            in_long_line_ = false;
        }
        std::size_t whole = part.size();  // where the last whole line ends
        if (!at_end) {
            whole = done;
            for (common::LineBreak found;
                 (found = common::next_line_break(part, whole)).pos != std::string_view::npos;) {
                whole = found.pos + found.length;
            }
        }
        if (whole > done) {
            const std::string_view lines = part.substr(done, whole - done);
            const std::size_t count = common::count_lines(lines);
            if (!take_(lines, walk_.line, count)) return false;
            walk_.line += count;
            done = whole;
        }
        if (part.size() - done > kLongLineBytes) {
            std::size_t cut = done + kLongLineBytes;
            while (cut > done && (static_cast<unsigned char>(part[cut]) & 0xC0) == 0x80) --cut;
            if (!take_(part.substr(done, cut - done), walk_.line, 1)) return false;
            ++walk_.line;
            in_long_line_ = true;
            done = part.size();
        }
        return true;
    }

    PieceWalk end(PieceWalk::End how) {
        walk_.end = how;
        // Inside a line cut short the walk is still on that line.
        if (in_long_line_ && walk_.line > 0) --walk_.line;
        return walk_;
    }

    int fd_;
    std::size_t reported_;
    std::size_t limit_;
    common::SearchBudget& budget_;
    const LinesTaker& take_;
    std::string buffer_;
    PieceWalk walk_;
    bool in_long_line_ = false;  // passing over the rest of a line cut short
};

}  // namespace

PieceWalk walk_lines(int fd, std::size_t reported, std::size_t limit, common::SearchBudget& budget,
                     const LinesTaker& take) {
    return Walker(fd, reported, limit, budget, take).run();
}

}  // namespace vantu::search
