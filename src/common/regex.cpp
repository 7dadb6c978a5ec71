#include "common/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>

namespace vantu::common {

namespace {

// A pattern from outside with nested repetition can take exponential time on a
// short line; past this much backtracking at one start position (about 0.3 ms
// with JIT, 1.6 ms without) the engine gives up and the caller learns so.
constexpr uint32_t kMatchLimit = 100000;
// A finder gives up at a tenth of that.
constexpr uint32_t kFinderMatchLimit = kMatchLimit / 10;
// The interpreter keeps its backtracking frames on the heap.
constexpr uint32_t kHeapLimitKib = 4 * 1024;
// Deep enough for a group repeated over a line of some 200,000 characters.
constexpr std::size_t kJitStackBytes = 8u << 20;
// A caller's scan of a pattern from outside goes a stretch of start positions
// at a time, asking between stretches whether to go on. Each start position may
// cost the bound on backtracking, so a stretch holds no more than kWidestStretch
// of them (some 100 ms at that bound; a finder's, at its lower bound, as long).
// It may also read on to the subject's end once for each construct that can
// (see reading_constructs), which the bound on backtracking does not count: a
// start position whose rest of the subject times those constructs passes
// kStretchWork bytes (some 50 ms where each byte is only read, up to about 0.9 s
// where each is backtracked over with Unicode classes) may already take too
// long, so the subject is then searched with the engine's callouts asking the caller.
constexpr std::size_t kStretchWork = 32u << 20;
constexpr std::size_t kWidestStretch = 256;
constexpr std::size_t kWidestFinderStretch = 2048;
// A pattern searched in one call asks its caller after this many steps of the
// engine (each one item of the pattern tried at one place).
constexpr unsigned kStepsPerCheck = 16;
// Stretches start at one start position and double while each takes less than
// this; once one takes longer, the pattern costs more at each position than its
// constructs tell, and the rest of the subject is searched with the engine's
// callouts asking the caller between its steps, as however long one position takes.
constexpr std::chrono::steady_clock::duration kFastStretch = std::chrono::milliseconds(20);

pcre2_match_context* outside_pattern_context(uint32_t match_limit) {
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    if (context == nullptr) return nullptr;
    pcre2_set_match_limit(context, match_limit);
    pcre2_set_heap_limit(context, kHeapLimitKib);
    return context;
}

// vantu's own patterns run in linear time, so nothing stops them early.
pcre2_match_context* own_pattern_context() {
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    if (context == nullptr) return nullptr;
    pcre2_set_match_limit(context, UINT32_MAX);
    pcre2_set_depth_limit(context, UINT32_MAX);
    pcre2_set_heap_limit(context, UINT32_MAX);
    return context;
}

// Match data and a JIT stack per thread: compiled patterns are shared between
// threads, the scratch space of a match is not. One ovector pair is enough
// because only the whole match is reported.
struct ThreadScratch {
    pcre2_match_data* match_data = pcre2_match_data_create(1, nullptr);
    pcre2_jit_stack* jit_stack = pcre2_jit_stack_create(32 * 1024, kJitStackBytes, nullptr);
    pcre2_match_context* outside = outside_pattern_context(kMatchLimit);
    pcre2_match_context* finder = outside_pattern_context(kFinderMatchLimit);
    pcre2_match_context* own = own_pattern_context();
    // The outside limits (a finder's), and an offset limit that each stretch of a subject sets.
    pcre2_match_context* stretch = nullptr;
    pcre2_match_context* finder_stretch = nullptr;
    // The outside limits (a finder's), and the function that asks the caller from inside a call.
    pcre2_match_context* checked = nullptr;
    pcre2_match_context* finder_checked = nullptr;

    ThreadScratch() {
        for (pcre2_match_context* context : {outside, finder, own}) {
            if (context != nullptr && jit_stack != nullptr) pcre2_jit_stack_assign(context, nullptr, jit_stack);
        }
        if (outside != nullptr) {
            stretch = pcre2_match_context_copy(outside);
            checked = pcre2_match_context_copy(outside);
        }
        if (finder != nullptr) {
            finder_stretch = pcre2_match_context_copy(finder);
            finder_checked = pcre2_match_context_copy(finder);
        }
    }
    ~ThreadScratch() {
        pcre2_match_context_free(finder_checked);
        pcre2_match_context_free(checked);
        pcre2_match_context_free(finder_stretch);
        pcre2_match_context_free(stretch);
        pcre2_match_context_free(finder);
        pcre2_match_context_free(own);
        pcre2_match_context_free(outside);
        pcre2_jit_stack_free(jit_stack);
        pcre2_match_data_free(match_data);
    }
    ThreadScratch(const ThreadScratch&) = delete;
    ThreadScratch& operator=(const ThreadScratch&) = delete;

    pcre2_match_context* context_for(bool own_pattern, bool finder_pattern) const {
        return own_pattern ? own : finder_pattern ? finder : outside;
    }
};

ThreadScratch& scratch() {
    thread_local ThreadScratch instance;
    return instance;
}

// Whether searching from a later starting offset can find what one call from
// the first would not: \G asserts the starting offset, a backtracking verb such
// as (*COMMIT) or (*SKIP) ends or moves the whole search, and a callout sees
// every start. Anything that looks like one of them counts (a "(*" inside a
// class, a leading option such as (*UTF) too): such a pattern is searched in one
// call, with the engine's automatic callouts letting its caller in.
bool starting_offset_matters(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
        if (pattern[i] == '\\') {
            if (next == 'G') return true;
            ++i;
            continue;
        }
        if (pattern[i] == '(' && next == '*') return true;
        if (pattern.substr(i).starts_with("(?C")) return true;
    }
    return false;
}

// How many constructs of the pattern may read the rest of the subject from one
// start position: repeats, which may run to its end and back (one after another,
// each does so again: `(?:\w*1)?` repeated), a grapheme cluster, lookarounds
// (the non-atomic forms too; the alpha forms such as (*pla: start with "(*", so
// such a pattern is searched in one call), backreferences, recursion and
// subroutine calls. Anything that looks
// like one counts (inside a class, an inline option such as (?-i), a lazy or
// possessive mark): counting too many only makes stretches narrower.
std::size_t reading_constructs(std::string_view pattern) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const std::string_view rest = pattern.substr(i);
        if (rest[0] == '\\') {
            const char next = rest.size() > 1 ? rest[1] : '\0';
            if ((next >= '1' && next <= '9') || next == 'g' || next == 'k' || next == 'X') ++count;
            ++i;
            continue;
        }
        if (rest[0] == '*' || rest[0] == '+' || rest[0] == '{') {
            ++count;
            continue;
        }
        if (!rest.starts_with("(?") || rest.size() < 3) continue;
        const char kind = rest[2];
        if (kind == '=' || kind == '!' || kind == '&' || kind == 'R' || kind == '+' || kind == '-' || kind == '*' ||
            (kind >= '0' && kind <= '9') || rest.starts_with("(?<=") || rest.starts_with("(?<!") ||
            rest.starts_with("(?<*") || rest.starts_with("(?P=") || rest.starts_with("(?P>")) {
            ++count;
        }
    }
    return count;
}

// The first character boundary at or after `offset` of valid UTF-8 text.
std::size_t character_start(std::string_view text, std::size_t offset) {
    while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) ++offset;
    return offset;
}

std::string error_text(int code) {
    PCRE2_UCHAR buffer[256];
    const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
    return length < 0 ? "unknown error " + std::to_string(code) : std::string(reinterpret_cast<char*>(buffer));
}

// The compiled pattern, or null with PCRE2's message in *error.
pcre2_code* compile_code(std::string_view pattern, uint32_t flags, bool any_newline, std::string* error) {
    pcre2_compile_context* context = nullptr;
    if (any_newline) {
        context = pcre2_compile_context_create(nullptr);
        if (context == nullptr) {
            if (error) *error = "out of memory";
            return nullptr;
        }
        pcre2_set_newline(context, PCRE2_NEWLINE_ANY);
    }
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error_code,
                                     &error_offset, context);
    pcre2_compile_context_free(context);
    if (code == nullptr && error) *error = error_text(error_code) + " at position " + std::to_string(error_offset);
    return code;
}

}  // namespace

struct Regex::Impl {
    pcre2_code* code = nullptr;
    bool jit = false;
    bool caseless = false;
    bool own = false;
    bool stretchable = false;  // a later starting offset finds what one call finds
    bool checked = false;      // compiled with a callout before each item
    bool finder = false;
    // A stretchable pattern: how many of its constructs may read the rest of the
    // subject from one start position, and the same pattern with a callout
    // before each item, for the rest of a subject once a stretch is slow,
    // compiled the first time one is (from the pattern and flags kept for it).
    std::size_t readers = 0;
    std::string pattern;
    uint32_t flags = 0;
    bool any_newline = false;
    std::once_flag callout_compiled;
    pcre2_code* callout_code = nullptr;
    bool callout_jit = false;

    void compile_callout_build() {
        std::call_once(callout_compiled, [this] {
            callout_code = compile_code(pattern, flags | PCRE2_AUTO_CALLOUT, any_newline, nullptr);
            if (callout_code != nullptr) callout_jit = pcre2_jit_compile(callout_code, PCRE2_JIT_COMPLETE) == 0;
        });
    }
    ~Impl() {
        pcre2_code_free(callout_code);
        pcre2_code_free(code);
    }
};

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::optional<Regex> Regex::compile(std::string_view pattern, const Options& options, std::string* error) {
    // Lets a long subject be searched a stretch of start positions at a time.
    uint32_t flags = PCRE2_USE_OFFSET_LIMIT;
    if (options.utf) flags |= PCRE2_UTF | PCRE2_UCP;
    if (options.case_insensitive) flags |= PCRE2_CASELESS;
    if (options.multiline) flags |= PCRE2_MULTILINE;
    if (options.dotall) flags |= PCRE2_DOTALL;

    const bool stretchable = !options.own && !starting_offset_matters(pattern);
    // A pattern from outside searched in one call gets a callout before each of
    // its items, which let a caller in however long the call; callouts change no match.
    const bool checked = !options.own && !stretchable;
    if (checked) flags |= PCRE2_AUTO_CALLOUT;
    pcre2_code* code = compile_code(pattern, flags, options.any_newline, error);
    if (code == nullptr) return std::nullopt;
    auto impl = std::make_unique<Impl>();
    impl->code = code;
    // Without JIT support the interpreter runs the same pattern.
    impl->jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
    impl->caseless = options.case_insensitive;
    impl->own = options.own;
    impl->stretchable = stretchable;
    impl->checked = checked;
    impl->finder = options.finder && !options.own;
    if (stretchable) {
        impl->readers = reading_constructs(pattern);
        impl->pattern = pattern;
        impl->flags = flags;
        impl->any_newline = options.any_newline;
    }
    return Regex(std::move(impl));
}

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t from) const {
    if (from > subject.size()) return std::nullopt;
    ThreadScratch& s = scratch();
    if (s.match_data == nullptr) return std::nullopt;
    // Bad UTF-8 in the subject, or `from` inside a character, is an error
    // code here, which counts as no match.
    static const char empty = '\0';
    const char* bytes = subject.data() != nullptr ? subject.data() : &empty;
    const auto* start = reinterpret_cast<PCRE2_SPTR>(bytes);
    pcre2_match_context* context = s.context_for(impl_->own, impl_->finder);
    int rc = pcre2_match(impl_->code, start, subject.size(), from, 0, s.match_data, context);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        // Deep backtracking outgrew the JIT stack; the interpreter keeps its
        // frames on the heap and finishes the job.
        rc = pcre2_match(impl_->code, start, subject.size(), from, PCRE2_NO_JIT, s.match_data, context);
    }
    if (rc < 0) return std::nullopt;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(s.match_data);
    return RegexMatch{ovector[0], ovector[1]};
}

std::optional<std::vector<std::optional<RegexMatch>>> Regex::find_groups(std::string_view subject,
                                                                         std::size_t from) const {
    if (from > subject.size()) return std::nullopt;
    // Match data sized for this pattern's groups; rare enough not to keep per thread.
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
    if (data == nullptr) return std::nullopt;
    pcre2_match_context* context = scratch().context_for(impl_->own, impl_->finder);
    static const char empty = '\0';
    const auto* start = reinterpret_cast<PCRE2_SPTR>(subject.data() != nullptr ? subject.data() : &empty);
    int rc = pcre2_match(impl_->code, start, subject.size(), from, 0, data, context);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
        rc = pcre2_match(impl_->code, start, subject.size(), from, PCRE2_NO_JIT, data, context);
    std::optional<std::vector<std::optional<RegexMatch>>> groups;
    if (rc >= 0) {
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
        const uint32_t count = pcre2_get_ovector_count(data);
        groups.emplace();
        for (uint32_t i = 0; i < count; ++i) {
            if (ovector[2 * i] == PCRE2_UNSET) {
                groups->push_back(std::nullopt);
            } else {
                groups->push_back(RegexMatch{ovector[2 * i], ovector[2 * i + 1]});
            }
        }
    }
    pcre2_match_data_free(data);
    return groups;
}

namespace {

Regex::Scan scan_with(const pcre2_code* code, bool jit, std::string_view subject, std::size_t from,
                      pcre2_match_data* match_data, pcre2_match_context* context) {
    using Status = Regex::Scan::Status;
    Regex::Scan result;
    static const char empty = '\0';
    const auto* start = reinterpret_cast<PCRE2_SPTR>(subject.data() != nullptr ? subject.data() : &empty);
    // The JIT entry point skips the argument and UTF checks of pcre2_match: the
    // subject is valid by contract, and these calls run once per line or piece.
    int rc = jit ? pcre2_jit_match(code, start, subject.size(), from, 0, match_data, context)
                 : pcre2_match(code, start, subject.size(), from, PCRE2_NO_UTF_CHECK, match_data, context);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        rc = pcre2_match(code, start, subject.size(), from, PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, match_data, context);
    }
    if (rc == PCRE2_ERROR_NOMATCH) return result;
    if (rc < 0) {
        result.status = Status::Failed;
        result.error_code = rc;
        return result;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match_data);
    result.status = Status::Found;
    result.match = RegexMatch{ovector[0], ovector[1]};
    return result;
}

Regex::Scan out_of_memory() {
    Regex::Scan result;
    result.status = Regex::Scan::Status::Failed;
    result.error_code = PCRE2_ERROR_NOMEMORY;
    return result;
}

Regex::Scan stopped_at(std::size_t start) {
    Regex::Scan stopped;
    stopped.status = Regex::Scan::Status::Stopped;
    stopped.match.start = start;
    return stopped;
}

// What the callouts of one call share: the caller's question, and what it
// answered. An exception of the caller cannot pass through the engine's frames,
// so it is held and thrown again once the call has returned.
struct CalloutCheck {
    const std::function<bool()>* keep_going = nullptr;
    unsigned steps = 0;
    std::size_t start_match = 0;  // the start position being tried
    bool stopped = false;
    std::exception_ptr thrown;
};

// Called by the engine before each item of a checked pattern (and at the
// pattern's own callouts, which then change nothing either): asks the caller
// every kStepsPerCheck steps, and abandons the call when it says to stop.
int ask_between_steps(pcre2_callout_block* block, void* data) {
    auto& check = *static_cast<CalloutCheck*>(data);
    check.start_match = block->start_match;
    if (++check.steps % kStepsPerCheck != 0) return 0;
    try {
        if ((*check.keep_going)()) return 0;
    } catch (...) {
        check.thrown = std::current_exception();
    }
    check.stopped = true;
    return PCRE2_ERROR_CALLOUT;
}

// A finder keeps its lower bound on backtracking in the callout build too, so it
// still gives up where the line-by-line search it stands in for would.
Regex::Scan scan_checked(const pcre2_code* code, bool jit, bool finder, std::string_view subject, std::size_t from,
                         const std::function<bool()>& keep_going) {
    ThreadScratch& s = scratch();
    pcre2_match_context* context = finder ? s.finder_checked : s.checked;
    if (code == nullptr || s.match_data == nullptr || context == nullptr) return out_of_memory();
    CalloutCheck check;
    check.keep_going = &keep_going;
    check.start_match = from;
    pcre2_set_callout(context, ask_between_steps, &check);
    const Regex::Scan found = scan_with(code, jit, subject, from, s.match_data, context);
    if (check.thrown) std::rethrow_exception(check.thrown);
    if (check.stopped && found.status == Regex::Scan::Status::Failed && found.error_code == PCRE2_ERROR_CALLOUT) {
        return stopped_at(check.start_match);
    }
    return found;
}

// Start positions that reading the subject's rest once from each of them, for
// each construct that may read it and for the pattern itself, keeps within
// kStretchWork: a subject with no more positions left is tried in one call, and
// none means one start position may already read more, so the rest goes to the
// callouts at once.
std::size_t stretch_cap(std::size_t remaining, std::size_t readers, std::size_t widest) {
    const std::size_t per_start = std::max<std::size_t>(remaining, 1) * (readers + 1);
    if (per_start / (readers + 1) != std::max<std::size_t>(remaining, 1) || per_start > kStretchWork) return 0;
    return std::min(kStretchWork / per_start, widest);
}

// Each call tries the start positions up to its offset limit; the match it finds
// may still run on past it, so what is found is what one call finds.
Regex::Scan scan_stretched(Regex::Impl& impl, std::string_view subject, std::size_t from,
                           const std::function<bool()>& keep_going) {
    ThreadScratch& s = scratch();
    const std::size_t widest = impl.finder ? kWidestFinderStretch : kWidestStretch;
    pcre2_match_context* stretch = impl.finder ? s.finder_stretch : s.stretch;
    if (s.match_data == nullptr || stretch == nullptr) return out_of_memory();
    const std::size_t cap = stretch_cap(subject.size() - from, impl.readers, widest);
    // A short subject whose every start position may read to its end within the
    // stretch's work is tried in one call.
    if (cap >= subject.size() - from)
        return scan_with(impl.code, impl.jit, subject, from, s.match_data, s.context_for(impl.own, impl.finder));
    std::size_t stretch_start = from;
    std::size_t width = 1;
    while (cap > 0) {
        const std::size_t limit = std::min(stretch_start + width, subject.size());
        pcre2_set_offset_limit(stretch, limit);
        const auto started = std::chrono::steady_clock::now();
        const Regex::Scan found = scan_with(impl.code, impl.jit, subject, stretch_start, s.match_data, stretch);
        const bool fast = std::chrono::steady_clock::now() - started < kFastStretch;
        if (found.status != Regex::Scan::Status::NoMatch || limit == subject.size()) return found;
        stretch_start = character_start(subject, limit + 1);
        if (!keep_going()) return stopped_at(stretch_start);
        if (!fast) break;
        // Doubling up to the widest stretch, not to the worst-case width: that
        // width shrinks as the line grows, and so many more calls would make a
        // long line cost the square of its length. A stretch that stays fast
        // shows the positions read little; one that does not hands over.
        width = std::min(width * 2, widest);
    }
    impl.compile_callout_build();
    return scan_checked(impl.callout_code, impl.callout_jit, impl.finder, subject, stretch_start, keep_going);
}

}  // namespace

Regex::Scan Regex::scan_valid(std::string_view subject, std::size_t from) const {
    if (from > subject.size()) return Scan{};
    ThreadScratch& s = scratch();
    if (s.match_data == nullptr) return out_of_memory();
    return scan_with(impl_->code, impl_->jit, subject, from, s.match_data, s.context_for(impl_->own, impl_->finder));
}

Regex::Scan Regex::scan_valid(std::string_view subject, std::size_t from,
                              const std::function<bool()>& keep_going) const {
    if (from > subject.size()) return Scan{};
    if (impl_->checked) return scan_checked(impl_->code, impl_->jit, impl_->finder, subject, from, keep_going);
    if (!impl_->stretchable) return scan_valid(subject, from);
    return scan_stretched(*impl_, subject, from, keep_going);
}

std::optional<unsigned char> Regex::required_byte() const {
    if (impl_->caseless) return std::nullopt;
    uint32_t type = 0, unit = 0;
    if (pcre2_pattern_info(impl_->code, PCRE2_INFO_LASTCODETYPE, &type) == 0 && type == 1 &&
        pcre2_pattern_info(impl_->code, PCRE2_INFO_LASTCODEUNIT, &unit) == 0) {
        return static_cast<unsigned char>(unit);
    }
    if (pcre2_pattern_info(impl_->code, PCRE2_INFO_FIRSTCODETYPE, &type) == 0 && type == 1 &&
        pcre2_pattern_info(impl_->code, PCRE2_INFO_FIRSTCODEUNIT, &unit) == 0) {
        return static_cast<unsigned char>(unit);
    }
    return std::nullopt;
}

bool Regex::search(std::string_view subject) const { return find(subject).has_value(); }

std::size_t pattern_space_length(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    const auto byte = [&](std::size_t i) {
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
    };
    const unsigned char lead = byte(0);
    if (lead == ' ' || (lead >= '\t' && lead <= '\r')) return 1;
    if (lead == 0xC2) return byte(1) == 0x85 || byte(1) == 0xA0 ? 2 : 0;  // U+0085, U+00A0
    if (lead == 0xE1) {
        // U+1680 and U+180E
        return (byte(1) == 0x9A && byte(2) == 0x80) || (byte(1) == 0xA0 && byte(2) == 0x8E) ? 3 : 0;
    }
    if (lead == 0xE3) return byte(1) == 0x80 && byte(2) == 0x80 ? 3 : 0;  // U+3000
    if (lead != 0xE2) return 0;
    const unsigned char second = byte(1), third = byte(2);
    if (second == 0x80) {
        // U+2000 to U+200A, U+2028, U+2029 and U+202F
        return (third >= 0x80 && third <= 0x8A) || third == 0xA8 || third == 0xA9 || third == 0xAF ? 3 : 0;
    }
    return second == 0x81 && third == 0x9F ? 3 : 0;  // U+205F
}

}  // namespace vantu::common
