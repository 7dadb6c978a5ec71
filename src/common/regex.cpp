#include "common/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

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

// Match data and a JIT stack per thread: compiled patterns are shared between
// threads, the scratch space of a match is not. One ovector pair is enough
// because only the whole match is reported.
struct ThreadScratch {
    pcre2_match_data* match_data = pcre2_match_data_create(1, nullptr);
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    pcre2_jit_stack* jit_stack = pcre2_jit_stack_create(32 * 1024, kJitStackBytes, nullptr);

    ThreadScratch() {
        if (context == nullptr) return;
        if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
        pcre2_set_match_limit(context, kMatchLimit);
        pcre2_set_heap_limit(context, kHeapLimitKib);
    }
    ~ThreadScratch() {
        pcre2_jit_stack_free(jit_stack);
        pcre2_match_context_free(context);
        pcre2_match_data_free(match_data);
    }
};

ThreadScratch& scratch() {
    thread_local ThreadScratch instance;
    return instance;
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
    uint32_t flags = 0;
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

Regex::Scan Regex::scan_valid(std::string_view subject, std::size_t from) const {
    Scan result;
    if (from > subject.size()) return result;
    ThreadScratch& s = scratch();
    if (s.match_data == nullptr) {
        result.status = Scan::Status::Failed;
        result.error_code = PCRE2_ERROR_NOMEMORY;
        return result;
    }
    static const char empty = '\0';
    const auto* start = reinterpret_cast<PCRE2_SPTR>(subject.data() != nullptr ? subject.data() : &empty);
    // The JIT entry point skips the argument and UTF checks of pcre2_match: the
    // subject is valid by contract, and these calls run once per line or piece.
    int rc = impl_->jit
                 ? pcre2_jit_match(impl_->code, start, subject.size(), from, 0, s.match_data, s.context)
                 : pcre2_match(impl_->code, start, subject.size(), from, PCRE2_NO_UTF_CHECK, s.match_data, s.context);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        rc = pcre2_match(impl_->code, start, subject.size(), from, PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, s.match_data,
                         s.context);
    }
    if (rc == PCRE2_ERROR_NOMATCH) return result;
    if (rc < 0) {
        result.status = Scan::Status::Failed;
        result.error_code = rc;
        return result;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(s.match_data);
    result.status = Scan::Status::Found;
    result.match = RegexMatch{ovector[0], ovector[1]};
    return result;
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
