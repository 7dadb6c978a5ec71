#include "common/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>

namespace vantu::common {

namespace {

// A pattern with nested repetition can take exponential time on a short line;
// past this much backtracking (about 0.25 ms with JIT, 1.6 ms without) the
// engine gives up and the caller learns so.
constexpr uint32_t kMatchLimit = 100000;
// The interpreter keeps its backtracking frames on the heap.
constexpr uint32_t kHeapLimitKib = 4 * 1024;
// Deep enough for a group repeated over a line of some 200,000 characters.
constexpr std::size_t kJitStackBytes = 8u << 20;
// A subject longer than this is searched a stretch of start positions at a time.
// A stretch costs at most its length times the subject's on any pattern, some
// 0.1 s for a stretch of 64 over a line of a megabyte.
constexpr std::size_t kLongSubjectBytes = 64u << 10;
constexpr std::size_t kStartStretchBytes = 64;

// Match data and a JIT stack per thread: compiled patterns are shared between
// threads, the scratch space of a match is not. One ovector pair is enough
// because only the whole match is reported.
struct ThreadScratch {
    pcre2_match_data* match_data = pcre2_match_data_create(1, nullptr);
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    pcre2_jit_stack* jit_stack = pcre2_jit_stack_create(32 * 1024, kJitStackBytes, nullptr);
    // The same limits, and an offset limit that each stretch of a long subject sets.
    pcre2_match_context* stretch_context = nullptr;

    ThreadScratch() {
        if (context == nullptr) return;
        if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
        pcre2_set_match_limit(context, kMatchLimit);
        pcre2_set_heap_limit(context, kHeapLimitKib);
        stretch_context = pcre2_match_context_copy(context);
    }
    ~ThreadScratch() {
        pcre2_jit_stack_free(jit_stack);
        pcre2_match_context_free(stretch_context);
        pcre2_match_context_free(context);
        pcre2_match_data_free(match_data);
    }
};

ThreadScratch& scratch() {
    thread_local ThreadScratch instance;
    return instance;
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

}  // namespace

struct Regex::Impl {
    pcre2_code* code = nullptr;
    bool jit = false;
    bool caseless = false;
    ~Impl() { pcre2_code_free(code); }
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

    pcre2_compile_context* context = nullptr;
    if (options.any_newline) {
        context = pcre2_compile_context_create(nullptr);
        if (context == nullptr) {
            if (error) *error = "out of memory";
            return std::nullopt;
        }
        pcre2_set_newline(context, PCRE2_NEWLINE_ANY);
    }
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error_code,
                                     &error_offset, context);
    pcre2_compile_context_free(context);
    if (code == nullptr) {
        if (error) *error = error_text(error_code) + " at position " + std::to_string(error_offset);
        return std::nullopt;
    }
    auto impl = std::make_unique<Impl>();
    impl->code = code;
    // Without JIT support the interpreter runs the same pattern.
    impl->jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
    impl->caseless = options.case_insensitive;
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
    int rc = pcre2_match(impl_->code, start, subject.size(), from, 0, s.match_data, s.context);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        // Deep backtracking outgrew the JIT stack; the interpreter keeps its
        // frames on the heap and finishes the job.
        rc = pcre2_match(impl_->code, start, subject.size(), from, PCRE2_NO_JIT, s.match_data, s.context);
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
    pcre2_match_context* context = scratch().context;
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

}  // namespace

Regex::Scan Regex::scan_valid(std::string_view subject, std::size_t from) const {
    if (from > subject.size()) return Scan{};
    ThreadScratch& s = scratch();
    if (s.match_data == nullptr) return out_of_memory();
    return scan_with(impl_->code, impl_->jit, subject, from, s.match_data, s.context);
}

Regex::Scan Regex::scan_valid(std::string_view subject, std::size_t from, const std::function<void()>& between) const {
    if (from > subject.size()) return Scan{};
    ThreadScratch& s = scratch();
    if (subject.size() - from <= kLongSubjectBytes || s.stretch_context == nullptr) return scan_valid(subject, from);
    if (s.match_data == nullptr) return out_of_memory();
    // Each call tries the start positions up to its offset limit; the match it
    // finds may still run on past it, so what is found is what one call finds.
    std::size_t stretch_start = from;
    while (true) {
        const std::size_t limit = std::min(stretch_start + kStartStretchBytes, subject.size());
        pcre2_set_offset_limit(s.stretch_context, limit);
        const Scan found = scan_with(impl_->code, impl_->jit, subject, stretch_start, s.match_data, s.stretch_context);
        if (found.status != Scan::Status::NoMatch || limit == subject.size()) return found;
        between();
        stretch_start = character_start(subject, limit + 1);
    }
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

}  // namespace vantu::common
