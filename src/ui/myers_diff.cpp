/*
 * Turns two sequences of lines into blocks of equal, replaced, removed and inserted lines, and
 * cuts such a list into hunks. Each line first gets a changed flag: shared ends are trimmed, the
 * rest become ints that are equal when the lines are, and only ints found on both sides go through
 * the edit-script search. One walk over both flag lists then builds the blocks. Past the step
 * limit the flags are dropped and the caller gets nothing. Grouping needs only the finished
 * blocks.
 */
#include "ui/myers_diff.hpp"

#include <algorithm>
#include <climits>
#include <limits>
#include <unordered_map>

#include "common/interrupt.hpp"

namespace vantu::ui {
namespace {

using Index = std::ptrdiff_t;

// The point where a box of the search is cut in two. Each flag becomes the `find_minimal` of its
// half, where true keeps the cost cut-off from applying.
struct Split {
    Index xmid, ymid;
    bool lo_minimal, hi_minimal;
};

// Myers' O((N+M)D) search for the middle snake, run from both ends at once, in
// linear space. Past `too_expensive` edit steps it settles for the furthest point
// reached so far: the script stays correct but may no longer be the shortest.
class EditScript {
public:
    EditScript(const std::vector<int>& x, const std::vector<int>& y, std::size_t max_steps)
        : max_steps_(max_steps),
          xv_(x),
          yv_(y),
          x_changed_(x.size(), false),
          y_changed_(y.size(), false),
          diagonals_(x.size() + y.size() + 3) {
        // Diagonal d = x - y can be negative, so the pointers are shifted, with a spare slot at
        // each end for sentinels. With 3 and 2 lines, diagonals -2 to 3 and sentinels -3 and 4
        // fill 8 slots, and offset 3 puts -3 at index 0.
        Index offset = static_cast<Index>(y.size()) + 1;
        fwd_store_.assign(diagonals_, 0);
        bwd_store_.assign(diagonals_, 0);
        fd_ = fwd_store_.data() + offset;
        bd_ = bwd_store_.data() + offset;
        too_expensive_ = 1;
        // Doubles once per factor of four, roughly a square root. A million diagonals give ten
        // doublings, 1024, which the floor raises to 4096.
        for (std::size_t d = diagonals_; d != 0; d >>= 2) too_expensive_ <<= 1;
        too_expensive_ = std::max<Index>(4096, too_expensive_);
    }

    // Works through boxes on its own stack, so deep splitting does not use up the call stack.
    void run() {
        struct Task {
            Index xoff, xlim, yoff, ylim;
            bool minimal;
        };
        std::vector<Task> stack{{0, size(xv_), 0, size(yv_), false}};
        while (!stack.empty()) {
            Task t = stack.back();
            stack.pop_back();
            while (t.xoff < t.xlim && t.yoff < t.ylim && xv_[t.xoff] == yv_[t.yoff]) ++t.xoff, ++t.yoff;
            while (t.xoff < t.xlim && t.yoff < t.ylim && xv_[t.xlim - 1] == yv_[t.ylim - 1]) --t.xlim, --t.ylim;
            if (t.xoff == t.xlim) {
                for (Index j = t.yoff; j < t.ylim; ++j) y_changed_[j] = true;
            } else if (t.yoff == t.ylim) {
                for (Index i = t.xoff; i < t.xlim; ++i) x_changed_[i] = true;
            } else {
                Split s = middle_snake(t.xoff, t.xlim, t.yoff, t.ylim, t.minimal);
                // Must come before the pushes: a search that ran out returns the box's own corner,
                // which would put the same box back on the stack.
                if (exhausted()) return;
                stack.push_back({s.xmid, t.xlim, s.ymid, t.ylim, s.hi_minimal});
                stack.push_back({t.xoff, s.xmid, t.yoff, s.ymid, s.lo_minimal});
            }
        }
    }

    // The search went past its steps and stopped; the marks are unfinished.
    bool exhausted() const { return steps_ > max_steps_; }
    const std::vector<bool>& x_changed() const { return x_changed_; }
    const std::vector<bool>& y_changed() const { return y_changed_; }

private:
    static Index size(const std::vector<int>& v) { return static_cast<Index>(v.size()); }

    // fd[d] holds the largest x reached forwards on diagonal d, bd[d] the smallest reached
    // backwards; the paths meet where these touch or cross. The box must be trimmed at both ends
    // and have neither side empty. All boxes share the arrays without clearing, because each call
    // seeds its middle diagonals and writes sentinels as it widens.
    Split middle_snake(Index xoff, Index xlim, Index yoff, Index ylim, bool find_minimal) {
        Index* fd = fd_;
        Index* bd = bd_;
        const Index dmin = xoff - ylim, dmax = xlim - yoff;
        const Index fmid = xoff - yoff, bmid = xlim - ylim;
        Index fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
        // The difference of the two lengths has the parity of the edit count: when odd, the paths
        // first meet in a forward pass, otherwise in a backward one.
        const bool odd = ((fmid - bmid) & 1) != 0;
        fd[fmid] = xoff;
        bd[bmid] = xlim;

        for (Index c = 1;; ++c) {
            // Each round widens the range by a diagonal per side, with a sentinel outside it that
            // loses the comparison below. At the box's edge the range narrows instead, which keeps
            // the parity that stepping by two relies on.
            if (fmin > dmin) fd[--fmin - 1] = -1;
            else ++fmin;
            if (fmax < dmax) fd[++fmax + 1] = -1;
            else --fmax;
            for (Index d = fmax; d >= fmin; d -= 2) {
                Index tlo = fd[d - 1], thi = fd[d + 1];
                // Takes the neighbour that gets further: d + 1 with x unchanged (an insertion) or
                // d - 1 with x one more (a removal). Neighbours 4 and 6 give 6 by insertion; 5 and
                // 5 give 6 by removal.
                Index x = tlo < thi ? thi : tlo + 1;
                Index y = x - d;
                const Index x0 = x;
                while (x < xlim && y < ylim && xv_[x] == yv_[y]) ++x, ++y;
                steps_ += static_cast<std::size_t>(x - x0) + 1;
                if (odd && bmin <= d && d <= bmax && bd[d] <= x) return {x, y, true, true};
                fd[d] = x;
            }

            // The same walk from the far corner, where smaller is further, so the sentinel is the
            // largest value.
            if (bmin > dmin) bd[--bmin - 1] = PTRDIFF_MAX;
            else ++bmin;
            if (bmax < dmax) bd[++bmax + 1] = PTRDIFF_MAX;
            else --bmax;
            for (Index d = bmax; d >= bmin; d -= 2) {
                Index tlo = bd[d - 1], thi = bd[d + 1];
                Index x = tlo < thi ? tlo : thi - 1;
                Index y = x - d;
                const Index x0 = x;
                while (xoff < x && yoff < y && xv_[x - 1] == yv_[y - 1]) --x, --y;
                steps_ += static_cast<std::size_t>(x0 - x) + 1;
                if (!odd && fmin <= d && d <= fmax && x <= fd[d]) return {x, y, true, true};
                bd[d] = x;
            }

            if (!find_minimal && c >= too_expensive_)
                return best_partial(xoff, xlim, yoff, ylim, fmin, fmax, bmin, bmax);
            if (exhausted()) return {xoff, yoff, true, true};
            if (steps_ >= next_check_) {
                next_check_ = steps_ + kStepsPerCheck;
                common::check_own_interrupt();
            }
        }
    }

    // The search got too costly: split at whichever end has advanced furthest.
    Split best_partial(Index xoff, Index xlim, Index yoff, Index ylim, Index fmin, Index fmax, Index bmin,
                       Index bmax) const {
        // Points are pulled back into the box before x + y is compared. With ylim 10, d 3 and x
        // 15, y would be 12, so the point slides to (13, 10).
        Index fxybest = -1, fxbest = 0;
        for (Index d = fmax; d >= fmin; d -= 2) {
            Index x = std::min(fd_[d], xlim), y = x - d;
            if (ylim < y) x = ylim + d, y = ylim;
            if (fxybest < x + y) fxybest = x + y, fxbest = x;
        }
        Index bxybest = PTRDIFF_MAX, bxbest = 0;
        for (Index d = bmax; d >= bmin; d -= 2) {
            Index x = std::max(xoff, bd_[d]), y = x - d;
            if (y < yoff) x = yoff + d, y = yoff;
            if (x + y < bxybest) bxybest = x + y, bxbest = x;
        }
        // Compares the distance covered from each corner. In a box from 0 to 100 on both sides, a
        // forward best of 120 beats a backward best of 90, which covered 110. The half already
        // crossed is searched minimally; the other may be cut off again.
        if ((xlim + ylim) - bxybest < fxybest - (xoff + yoff)) return {fxbest, fxybest - fxbest, true, false};
        return {bxbest, bxybest - bxbest, false, true};
    }

    // Steps between two looks at the user's interrupt: about a millisecond.
    static constexpr std::size_t kStepsPerCheck = 1u << 20;

    std::size_t max_steps_;
    std::size_t steps_ = 0;
    std::size_t next_check_ = kStepsPerCheck;
    const std::vector<int>& xv_;
    const std::vector<int>& yv_;
    std::vector<bool> x_changed_, y_changed_;
    std::size_t diagonals_;
    // fd_ and bd_ point into these, so they must not be resized after the constructor.
    std::vector<Index> fwd_store_, bwd_store_;
    Index* fd_ = nullptr;
    Index* bd_ = nullptr;
    Index too_expensive_ = 4096;
};

// True means changed. Unchanged lines of a and b pair up in order, so both lists hold equally many
// false flags.
struct ChangeMarks {
    std::vector<bool> a, b;
};

// A line that never occurs on the other side can match nothing, so it is marked
// changed up front and left out of the search; very different inputs then cost
// almost nothing.
std::optional<ChangeMarks> mark_changes(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                                        std::size_t max_steps) {
    // Lines shared at both ends stay unchanged and never reach the search; an edit
    // in a large file then costs about what its changed region costs.
    std::size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
    // Bounded by what the head left, so no line counts twice: for x x x against x x the head takes
    // 2 and the tail 0.
    std::size_t tail = 0;
    while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
    // Recurses once at most, as the middle has no shared end left.
    if (head > 0 || tail > 0) {
        const std::vector<std::string_view> a_mid(a.begin() + head, a.end() - tail);
        const std::vector<std::string_view> b_mid(b.begin() + head, b.end() - tail);
        std::optional<ChangeMarks> mid = mark_changes(a_mid, b_mid, max_steps);
        if (!mid) return std::nullopt;
        ChangeMarks marks{std::vector<bool>(a.size(), false), std::vector<bool>(b.size(), false)};
        std::copy(mid->a.begin(), mid->a.end(), marks.a.begin() + head);
        std::copy(mid->b.begin(), mid->b.end(), marks.b.begin() + head);
        return marks;
    }
    std::unordered_map<std::string_view, int> ids;
    ids.reserve(a.size() + b.size());
    std::vector<int> a_ids(a.size()), b_ids(b.size());
    std::vector<std::size_t> in_a, in_b;
    auto id_of = [&](std::string_view line) {
        // Ids count up from 0 in order of first sight, so an id also indexes in_a and in_b.
        auto [it, added] = ids.try_emplace(line, static_cast<int>(ids.size()));
        if (added) {
            in_a.push_back(0);
            in_b.push_back(0);
        }
        return it->second;
    };
    for (std::size_t i = 0; i < a.size(); ++i) ++in_a[a_ids[i] = id_of(a[i])];
    for (std::size_t j = 0; j < b.size(); ++j) ++in_b[b_ids[j] = id_of(b[j])];

    // All lines start as changed and only searched ones are overwritten. For a = p q p and b = q,
    // xv holds id 1 and x_at index 1, so both p lines stay changed.
    ChangeMarks marks{std::vector<bool>(a.size(), true), std::vector<bool>(b.size(), true)};
    std::vector<int> xv, yv;
    std::vector<std::size_t> x_at, y_at;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (in_b[a_ids[i]] > 0) xv.push_back(a_ids[i]), x_at.push_back(i);
    for (std::size_t j = 0; j < b.size(); ++j)
        if (in_a[b_ids[j]] > 0) yv.push_back(b_ids[j]), y_at.push_back(j);

    EditScript script(xv, yv, max_steps);
    script.run();
    if (script.exhausted()) return std::nullopt;
    for (std::size_t k = 0; k < xv.size(); ++k) marks.a[x_at[k]] = script.x_changed()[k];
    for (std::size_t k = 0; k < yv.size(); ++k) marks.b[y_at[k]] = script.y_changed()[k];
    return marks;
}

}  // namespace

std::vector<Opcode> diff_opcodes(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    // The step count cannot exceed the largest size_t, so there is always a result to dereference.
    return *diff_opcodes_within(a, b, std::numeric_limits<std::size_t>::max());
}

std::optional<std::vector<Opcode>> diff_opcodes_within(const std::vector<std::string_view>& a,
                                                       const std::vector<std::string_view>& b, std::size_t max_steps) {
    const std::optional<ChangeMarks> found = mark_changes(a, b, max_steps);
    if (!found) return std::nullopt;
    const ChangeMarks& marks = *found;
    std::vector<Opcode> codes;
    std::size_t i = 0, j = 0;
    const std::size_t n = a.size(), m = b.size();
    while (i < n || j < m) {
        if (i < n && j < m && !marks.a[i] && !marks.b[j]) {
            std::size_t i0 = i, j0 = j;
            while (i < n && j < m && !marks.a[i] && !marks.b[j]) ++i, ++j;
            codes.push_back({OpTag::Equal, i0, i, j0, j});
            continue;
        }
        // At least one loop moves: unchanged lines are equally many on both sides, so once one
        // side runs out the other has only changed lines left.
        std::size_t i0 = i, j0 = j;
        while (i < n && marks.a[i]) ++i;
        while (j < m && marks.b[j]) ++j;
        OpTag tag = i > i0 && j > j0 ? OpTag::Replace : i > i0 ? OpTag::Remove : OpTag::Insert;
        codes.push_back({tag, i0, i, j0, j});
    }
    return codes;
}

std::vector<std::vector<Opcode>> group_opcodes(std::vector<Opcode> codes, std::size_t context) {
    // Stands in for empty input and is dropped at the end as a lone equal block, so no hunks come
    // out.
    if (codes.empty()) codes.push_back({OpTag::Equal, 0, 1, 0, 1});
    if (codes.front().tag == OpTag::Equal) {
        Opcode& c = codes.front();
        // Keeps the last `context` lines: with 3, an equal block 0 to 10 becomes 7 to 10. The
        // comparison stops the unsigned subtraction from wrapping.
        c.i1 = std::max(c.i1, c.i2 > context ? c.i2 - context : 0);
        c.j1 = std::max(c.j1, c.j2 > context ? c.j2 - context : 0);
    }
    if (codes.back().tag == OpTag::Equal) {
        Opcode& c = codes.back();
        c.i2 = std::min(c.i2, c.i1 + context);
        c.j2 = std::min(c.j2, c.j1 + context);
    }
    std::vector<std::vector<Opcode>> groups;
    std::vector<Opcode> group;
    for (Opcode c : codes) {
        if (c.tag == OpTag::Equal && c.i2 - c.i1 > 2 * context) {
            group.push_back({OpTag::Equal, c.i1, std::min(c.i2, c.i1 + context), c.j1, std::min(c.j2, c.j1 + context)});
            groups.push_back(std::move(group));
            group.clear();
            c.i1 = std::max(c.i1, c.i2 - context);
            c.j1 = std::max(c.j1, c.j2 - context);
        }
        group.push_back(c);
    }
    if (!group.empty() && !(group.size() == 1 && group.front().tag == OpTag::Equal)) groups.push_back(std::move(group));
    return groups;
}

}  // namespace vantu::ui
