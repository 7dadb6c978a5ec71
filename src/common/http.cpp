/*
 * Performs HTTP requests and reads server-sent event streams through libcurl, whose functions are
 * looked up at run time. A whole exchange and a stream both run on SseStream::Impl: start()
 * prepares the curl handles, then pump() is called on the caller's thread until `finished` is set.
 * While pump() runs, curl calls back into the Impl, which records status and headers and sends
 * body bytes either to raw_body or through SseParser into a queue of events. Transfer failures end
 * up in error_text instead of being thrown, while an interrupt or a cancellation leaves pump() as
 * UserInterrupt.
 */
#include "common/http.hpp"

// Only the declarations: libcurl (and its long chain of libraries) is loaded on the
// first request, so commands that never talk to a server start without it.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "common/cancellation.hpp"
#include "common/interrupt.hpp"

#include <openssl/crypto.h>

namespace vantu::common {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The longest single wait inside the transfer loop; it bounds how late a user
// interrupt that did not wake the poll (no self-pipe yet) is noticed.
constexpr int kPollSliceMs = 100;

// The types come from curl's own declarations through decltype, which is not evaluated and so
// creates no link-time need for the library. A curl function added here also needs its bind_symbol
// line in load_curl, or its pointer stays null.
struct CurlApi {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
};

// When `error` is set, some or all pointers in `api` are null, so it must be checked before the
// first call through them.
struct CurlLoad {
    CurlApi api{};
    std::string error;  // empty when every entry point was found
};

// Keeps the first missing name in `error` and lets later lookups go on without overwriting it.
// load_curl ignores the result and tests `error` once at the end.
template <typename Fn>
bool bind_symbol(void* library, const char* name, Fn& slot, std::string& error) {
    slot = reinterpret_cast<Fn>(::dlsym(library, name));
    if (!slot && error.empty()) error = std::string("libcurl lacks ") + name;
    return slot != nullptr;
}

CurlLoad load_curl() {
    CurlLoad load;
    // RTLD_NOW resolves the library's functions here, so an unusable one is reported as a load
    // error and not in the middle of a transfer. RTLD_LOCAL keeps its symbols, and those of the
    // OpenSSL it brings, from serving later lookups by the rest of the program.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        // dlerror may return null, from which a std::string must not be built.
        const char* reason = ::dlerror();
        load.error = std::string("cannot load libcurl: ") + (reason ? reason : "unknown error");
        return load;
    }
    CurlApi& a = load.api;
    std::string& e = load.error;
    bind_symbol(library, "curl_global_init", a.global_init, e);
    bind_symbol(library, "curl_easy_init", a.easy_init, e);
    bind_symbol(library, "curl_easy_setopt", a.easy_setopt, e);
    bind_symbol(library, "curl_easy_getinfo", a.easy_getinfo, e);
    bind_symbol(library, "curl_easy_cleanup", a.easy_cleanup, e);
    bind_symbol(library, "curl_easy_strerror", a.easy_strerror, e);
    bind_symbol(library, "curl_multi_init", a.multi_init, e);
    bind_symbol(library, "curl_multi_add_handle", a.multi_add_handle, e);
    bind_symbol(library, "curl_multi_remove_handle", a.multi_remove_handle, e);
    bind_symbol(library, "curl_multi_perform", a.multi_perform, e);
    bind_symbol(library, "curl_multi_poll", a.multi_poll, e);
    bind_symbol(library, "curl_multi_info_read", a.multi_info_read, e);
    bind_symbol(library, "curl_multi_cleanup", a.multi_cleanup, e);
    bind_symbol(library, "curl_slist_append", a.slist_append, e);
    bind_symbol(library, "curl_slist_free_all", a.slist_free_all, e);
    if (e.empty()) {
        // OpenSSL's exit-time clean-up would pull its state from under a detached
        // background request (a session title, a mirror upload) still running at exit.
        // It is libcurl's OpenSSL (the shared one it loads), not the copy linked
        // into the program, so it is looked up among libcurl's own libraries.
        // A libcurl built on another TLS library has none to set.
        auto init_crypto = reinterpret_cast<decltype(&::OPENSSL_init_crypto)>(::dlsym(library, "OPENSSL_init_crypto"));
        // Has to come before global_init: the option counts only if it is given before OpenSSL is
        // first initialised, which curl's own set-up may do.
        if (init_crypto) init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        a.global_init(CURL_GLOBAL_DEFAULT);
    }
    return load;
}

// Loaded once, never unloaded: detached threads may use it until the process ends.
const CurlLoad& curl_library() {
    // Initialisation of a local static runs once even when threads race for it: a request that
    // arrives while the preload is still loading waits here for the result.
    static const CurlLoad* load = new CurlLoad(load_curl());
    return *load;
}

// Use it only after curl_library().error was found empty. start() makes that check, and the Impl
// destructor calls curl just for handles that start() created.
const CurlApi& curl() { return curl_library().api; }

}  // namespace

// Loads libcurl on a detached thread, so that a later request finds it ready or waits for what
// remains. Repeated calls do nothing, and a load error stays in the shared CurlLoad until start()
// reports it.
void preload_http() {
    static std::once_flag started;
    std::call_once(started, [] { std::thread([] { curl_library(); }).detach(); });
}

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F may have.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Line ends are stripped at the back only, as header lines arrive with them: " text/html\r\n"
// becomes "text/html", and a bare "\r\n" becomes empty, which take_header_line reads as the end of
// the headers.
std::string trim(std::string_view text) {
    size_t start = 0, end = text.size();
    while (start < end && (text[start] == ' ' || text[start] == '\t')) ++start;
    while (end > start &&
           (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' || text[end - 1] == '\n'))
        --end;
    return std::string(text.substr(start, end - start));
}

// "%g" drops needless zeros: 30.0 gives "30" and 0.5 gives "0.5".
std::string seconds_text(double seconds) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", seconds);
    return buffer;
}

// Lowers the wanted name but not the stored keys, so it relies on take_header_line having stored
// them in lower case. Of repeated headers the first one is returned.
std::optional<std::string> find_header(const HttpHeaders& headers, const std::string& name) {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers)
        if (key == wanted) return value;
    return std::nullopt;
}

}  // namespace

// One transfer driven through curl's multi interface on the caller's thread.
// Both the blocking request and the event stream run on it, so both honour the
// user's interrupt and the silence limit the same way.
struct SseStream::Impl {
    // A stream owns its request; a whole exchange reads the caller's, which
    // outlives it, so a large body is never copied.
    std::optional<HttpRequest> owned;
    // Refers to `owned` or to the caller's object, so `owned` must stay declared before it. The
    // members initialised from it (interruptible, then cancellation, and parser) depend on the
    // declaration order in the same way.
    const HttpRequest& request;
    bool interruptible;
    // Off the interrupt thread, the thread's cancellation ends the request as Ctrl+C does.
    std::shared_ptr<Cancellation> cancellation;
    // The handles stay null until start() creates them, which lets the destructor handle an Impl
    // that failed at any point of its set-up.
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    // curl writes into this buffer during the transfer, so it has to live as long as the easy
    // handle.
    char error_buffer[CURL_ERROR_SIZE] = {};

    long status_code = 0;
    HttpHeaders response_headers;
    // Set by the blank line after a final answer's headers, by the first body bytes, or at the end
    // of the transfer if a status code is known.
    bool headers_complete = false;
    bool finished = false;
    // Makes next() ask the parser for its leftover event at most once.
    bool parser_finished = false;
    std::string error_text;
    // A stream hands a 2xx body to the parser and keeps only an error answer's body.
    bool streaming = false;
    // Also set when the body was cut at the limit on request; error_text is then left empty, so
    // this flag is the sign that raw_body is incomplete.
    bool body_too_large = false;

    SseParser parser;
    // Events already parsed but not yet handed out; one piece of body may complete several.
    std::deque<SseEvent> events;
    std::string raw_body;
    SteadyClock::time_point last_activity = SteadyClock::now();
    unsigned long activity = 0;  // bumped by every header line and body piece

    explicit Impl(HttpRequest r) : Impl(std::move(r), nullptr) {}
    explicit Impl(const HttpRequest* borrowed) : Impl(std::nullopt, borrowed) {}
    // One of the two must be given: without a borrowed request, `owned` is dereferenced and has to
    // hold a value.
    Impl(std::optional<HttpRequest> r, const HttpRequest* borrowed)
        : owned(std::move(r)),
          request(borrowed ? *borrowed : *owned),
          interruptible(request.interruptible && on_interrupt_thread()),
          cancellation(request.interruptible && !interruptible ? thread_cancellation() : nullptr),
          parser(request.max_body_bytes) {}

    // The easy handle leaves the multi handle before either is cleaned up, as curl requires. The
    // header list goes last because curl uses it without copying it.
    ~Impl() {
        if (multi && easy) curl().multi_remove_handle(multi, easy);
        if (easy) curl().easy_cleanup(easy);
        if (multi) curl().multi_cleanup(multi);
        if (header_list) curl().slist_free_all(header_list);
    }

    bool is_success() const { return status_code >= 200 && status_code < 300; }

    // The bytes are not null-terminated, so the length travels with them. Returning the full
    // length tells curl to go on.
    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const size_t length = size * count;
        self->take_header_line(std::string_view(data, length));
        return length;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const size_t length = size * count;
        // Fewer bytes than given make curl end the transfer; collect_finished_transfer knows why.
        return self->take_body(std::string_view(data, length)) ? length : 0;
    }

    void take_header_line(std::string_view line) {
        last_activity = SteadyClock::now();
        ++activity;
        // rfind with position 0 tests just the start of the line.
        if (line.rfind("HTTP/", 0) == 0) {
            // A new response starts (after a 100 Continue or a redirect): forget the last one.
            response_headers.clear();
            headers_complete = false;
            return;
        }
        const std::string text = trim(line);
        // The blank line closes a header block. After an interim code such as 100 nothing is
        // marked complete, so status() keeps waiting; after 200 the code is stored and the wait
        // ends.
        if (text.empty()) {
            long code = 0;
            curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
            if (code >= 200) {
                status_code = code;
                headers_complete = true;
            }
            return;
        }
        // Splits at the first colon, so later ones stay in the value: "Date: 10:20" is stored as
        // "date" and "10:20". A line without a colon is skipped.
        const size_t colon = text.find(':');
        if (colon == std::string::npos) return;
        response_headers.emplace_back(lower(trim(std::string_view(text).substr(0, colon))),
                                      trim(std::string_view(text).substr(colon + 1)));
    }

    // False once the body passed the request's limit: the transfer ends there.
    bool take_body(std::string_view bytes) {
        last_activity = SteadyClock::now();
        ++activity;
        // The status must be known before is_success() chooses where the bytes go.
        if (!headers_complete) {
            curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status_code);
            headers_complete = true;
        }
        if (streaming && is_success()) {
            // Events completed before the parser hit its limit are queued first, so next() still
            // delivers them when this piece ends the transfer.
            for (auto& event : parser.feed(bytes)) events.push_back(std::move(event));
            return !parser.over_limit() || refuse_body();
        }
        // A limit of 0 means none. The subtraction cannot wrap, since raw_body never grows past
        // the limit. With a limit of 10 and 8 bytes held, a piece of 5 exceeds the 2 left: either
        // those 2 are kept and the transfer stops, or the whole body is refused.
        const std::size_t limit = request.max_body_bytes;
        if (limit > 0 && bytes.size() > limit - raw_body.size()) {
            if (!request.keep_body_up_to_limit) return refuse_body();
            raw_body.append(bytes.substr(0, limit - raw_body.size()));
            body_too_large = true;
            return false;
        }
        raw_body.append(bytes);
        return true;
    }

    // Records the error before curl sees the short count, so this message is kept and not curl's
    // general write error. The bytes held so far are dropped; the false result travels through
    // take_body to on_body, which then returns 0.
    bool refuse_body() {
        fail("The answer passed the limit of " + std::to_string(request.max_body_bytes) +
             " bytes held at once; the transfer was ended");
        body_too_large = true;
        raw_body.clear();
        raw_body.shrink_to_fit();
        return false;
    }

    // On failure fail() has already set `finished`, so a caller that ignores the result, as open()
    // does, will not drive curl through missing handles.
    bool start() {
        if (!curl_library().error.empty()) {
            fail(curl_library().error);
            return false;
        }
        multi = curl().multi_init();
        easy = curl().easy_init();
        if (!multi || !easy) {
            fail("could not start an HTTP transfer");
            return false;
        }
        configure();
        if (curl().multi_add_handle(multi, easy) != CURLM_OK) {
            fail("could not start an HTTP transfer");
            return false;
        }
        // Restarts the silence clock, as loading libcurl above may have taken time that must not
        // count against the server.
        last_activity = SteadyClock::now();
        return true;
    }

    void configure() {
        curl().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        // Keeps curl from using signals for its timeouts, which is needed when transfers run on
        // several threads.
        curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
        curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
        // curl keeps this pointer, so the Impl must not change its address while the transfer
        // exists; it lives on the stack of http_request or behind the stream's unique_ptr.
        curl().easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_body);
        curl().easy_setopt(easy, CURLOPT_WRITEDATA, this);
        // Seconds become whole milliseconds, so 2.5 gives 2500, and negative values become 0. To
        // curl, 0 means its default limit for connecting and no limit at all for the whole
        // transfer below.
        curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                           static_cast<long>(std::max(0.0, request.connect_timeout) * 1000));
        curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(0.0, request.timeout) * 1000));
        curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
        // One connection per transfer: closing this handle must close the socket.
        curl().easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);

        const std::string method = request.method.empty() ? "GET" : request.method;
        // Without NOBODY curl would wait for a body that an answer to HEAD does not carry. A body
        // set on a HEAD request is not sent.
        if (method == "HEAD") {
            curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (request.body) {
            // curl does not copy these bytes: the request's body must stay alive and unchanged
            // until the transfer ends. The explicit size lets the body contain zero bytes.
            curl().easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
            curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        } else if (method == "POST") {
            // An empty body still has to be set, because POSTFIELDS is also what turns curl's
            // default GET into a POST.
            curl().easy_setopt(easy, CURLOPT_POSTFIELDS, "");
            curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        }
        // Setting POSTFIELDS made the request a POST, so another method, or a GET with a body,
        // needs its own name put back. PUT with a body thus keeps the POST way of sending but goes
        // out as "PUT".
        if (method != "GET" && method != "POST" && method != "HEAD")
            curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        else if (method == "GET" && request.body) curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");

        for (const auto& [name, value] : request.headers) {
            // curl takes "Name:" without a value as an order to leave that header out; "Name;"
            // sends it with an empty value.
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            header_list = curl().slist_append(header_list, line.c_str());
        }
        // curl would otherwise wait for "100 Continue" before sending a large body.
        header_list = curl().slist_append(header_list, "Expect:");
        curl().easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
    }

    // The first error wins, and a transfer that has already finished does not gain one afterwards.
    void fail(std::string text) {
        if (!finished && error_text.empty()) error_text = std::move(text);
        finished = true;
    }

    void collect_finished_transfer() {
        int queued = 0;
        while (CURLMsg* message = curl().multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE || message->easy_handle != easy) continue;
            const CURLcode result = message->data.result;
            // A write error caused by our own limit is not reported as curl's failure: refuse_body
            // has already set its message, and a body kept up to the limit counts as no error.
            if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && body_too_large)) {
                std::string text =
                    error_buffer[0] ? std::string(error_buffer) : std::string(curl().easy_strerror(result));
                fail(std::move(text));
            }
            finished = true;
            // Covers a transfer that ended without a complete header block. A code of 0 means no
            // answer came, and then `finished` alone ends the wait in status().
            if (!headers_complete) {
                curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status_code);
                headers_complete = status_code > 0;
            }
        }
    }

    // Received header lines and body pieces reset the clock; time spent connecting or sending
    // counts as silence. A read_timeout of 0 or less turns the check off.
    void check_silence() {
        if (request.read_timeout <= 0 || finished) return;
        const auto silence = std::chrono::duration<double>(SteadyClock::now() - last_activity);
        if (silence.count() >= request.read_timeout)
            fail("Read timed out: no data received for " + seconds_text(request.read_timeout) + " seconds");
    }

    int wait_slice_ms() const {
        int slice = kPollSliceMs;
        if (request.read_timeout > 0) {
            const auto silence = std::chrono::duration<double>(SteadyClock::now() - last_activity);
            const double left_ms = (request.read_timeout - silence.count()) * 1000.0;
            // Adding 1 rounds up, so the poll does not wake just short of the limit: 40.3 ms left
            // gives 41, 5000 gives 100, and an overdue limit gives 1.
            slice = std::clamp(static_cast<int>(left_ms) + 1, 1, kPollSliceMs);
        }
        return slice;
    }

    // Drives the transfer until something new happened (bytes, headers, the end)
    // or one poll slice passed. Throws UserInterrupt when the user interrupts.
    void pump() {
        if (finished) return;
        check_stop();
        const unsigned long seen = activity;
        int running = 0;
        curl().multi_perform(multi, &running);
        collect_finished_transfer();
        // Returns before waiting if anything arrived, or fresh events could sit unread for a whole
        // poll slice.
        if (finished || activity != seen) return;

        curl_waitfd extra{};
        unsigned extra_count = 0;
        // Adds the matching wake-up descriptor to curl's own sockets, so an interrupt or a
        // cancellation ends the poll at once. With -1 there is none, and the poll slice bounds the
        // delay.
        const int fd = interruptible ? interrupt_fd() : cancellation ? cancellation->fd() : -1;
        if (fd >= 0) {
            extra.fd = fd;
            extra.events = CURL_WAIT_POLLIN;
            extra_count = 1;
        }
        int ready = 0;
        curl().multi_poll(multi, extra_count ? &extra : nullptr, extra_count, wait_slice_ms(), &ready);
        // Checked again straight after the poll, since a stop may be what woke it.
        check_stop();
        curl().multi_perform(multi, &running);
        collect_finished_transfer();
        check_silence();
    }

    // At most one branch applies, as the constructor looks up a cancellation only when the
    // transfer is not interruptible. Both stop a transfer with the same exception type, so callers
    // need a single handler.
    void check_stop() {
        if (interruptible) check_interrupt();
        if (cancellation && cancellation->cancelled()) throw UserInterrupt{};
    }

    // Ends at once if start() failed. Otherwise each round waits at most one poll slice, which
    // keeps the stop and silence checks running.
    void run_to_end() {
        while (!finished) pump();
    }
};

std::optional<std::string> HttpResponse::header(const std::string& name) const { return find_header(headers, name); }

HttpHeaders bearer_json_headers(const std::string& token) {
    return {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
}

// An empty token counts as a missing one, so no "Bearer " header without a token is built.
std::optional<HttpHeaders> bearer_json_headers(const std::optional<std::string>& token) {
    if (!token || token->empty()) return std::nullopt;
    return bearer_json_headers(*token);
}

// Matches the header name in any case but the "Bearer " prefix exactly; {"authorization", "Bearer
// abc"} gives "abc". Headers with another scheme are passed over, and an empty string means none
// was found.
std::string bearer_token_of(const HttpHeaders& headers) {
    static const std::string prefix = "Bearer ";
    for (const auto& [name, value] : headers) {
        if (lower(name) == "authorization" && value.compare(0, prefix.size(), prefix) == 0)
            return value.substr(prefix.size());
    }
    return "";
}

HttpRequest json_post(const std::string& url, std::string json_body, HttpHeaders headers) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.body = std::move(json_body);
    bool has_content_type = false;
    for (const auto& header : headers)
        if (lower(header.first) == "content-type") has_content_type = true;
    // Added only if the caller gave none in any spelling, as a second one would be sent beside it.
    if (!has_content_type) headers.emplace_back("Content-Type", "application/json");
    request.headers = std::move(headers);
    return request;
}

// A failed transfer comes back as a response with `error` set, and its status is 0 if no answer
// arrived. The status can also be set together with an error, when the body broke off after the
// headers. UserInterrupt passes through, and the transfer's destructor then closes the connection.
HttpResponse http_request(const HttpRequest& request) {
    SseStream::Impl transfer(&request);
    HttpResponse response;
    if (transfer.start()) transfer.run_to_end();
    response.status = transfer.status_code;
    response.headers = std::move(transfer.response_headers);
    response.body = std::move(transfer.raw_body);
    response.error = transfer.error_text;
    response.body_too_large = transfer.body_too_large;
    return response;
}

// Works byte by byte and keeps only letters, digits and "-._~", so "a b/c" gives "a%20b%2Fc". A
// slash is encoded too, which makes this fit for single components and not for whole URLs.
std::string url_encode(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // The unsigned type keeps c >> 4 within 0 to 15, the valid indexes into kHex.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

// ---- SseParser ----

std::vector<SseEvent> SseParser::feed(std::string_view bytes) {
    // Pieces may be cut anywhere: line_, after_cr_ and current_ carry an unfinished line, line end
    // and event over to the next call. The result holds the events this piece completed.
    std::vector<SseEvent> out;
    if (over_limit_) return out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        // A "\r" ends its line at once, so a "\n" after it must be skipped, even when it opens the
        // next piece. For "data: x\r" followed by "\n\r\n", taking that first "\n" as a blank line
        // would end the event too early.
        if (after_cr_) {
            after_cr_ = false;
            if (bytes[at] == '\n') {  // the "\n" of a "\r\n" pair
                ++at;
                continue;
            }
        }
        const std::size_t end = bytes.find_first_of("\r\n", at);
        if (end == std::string_view::npos) {
            line_.append(bytes.substr(at));
            break;
        }
        line_.append(bytes.substr(at, end - at));
        after_cr_ = bytes[end] == '\r';
        take_line(line_, out);
        line_.clear();
        at = end + 1;
    }
    // Counted as it is held: a line or an event that never ends cannot grow without bound.
    const std::size_t pending = line_.size() + current_.data.size() + current_.event.size() + current_.id.size();
    if (max_pending_ > 0 && pending > max_pending_) {
        over_limit_ = true;
        // Assigning a new string lets go of the buffer, which clear() would usually keep. Events
        // already in `out` are still returned.
        line_ = std::string();
        current_ = SseEvent{};
        has_fields_ = has_data_ = false;
    }
    return out;
}

// Treats leftover text as a full line and returns the event still being built: input that ends in
// "data: bye" without a line end yields an event with that data. `out` stays empty, because
// take_line pushes events for blank lines only.
std::optional<SseEvent> SseParser::finish() {
    std::vector<SseEvent> out;
    if (!line_.empty()) {
        take_line(line_, out);
        line_.clear();
    }
    after_cr_ = false;
    if (!has_fields_) return std::nullopt;
    SseEvent event = std::move(current_);
    current_ = SseEvent{};
    has_fields_ = has_data_ = false;
    return event;
}

void SseParser::take_line(std::string_view line, std::vector<SseEvent>& out) {
    if (line.empty()) {
        // An event needs a known field but not data, so "event: ping" and a blank line yield an
        // event with empty data. Repeated blank lines yield nothing.
        if (has_fields_) out.push_back(std::move(current_));
        current_ = SseEvent{};
        has_fields_ = has_data_ = false;
        return;
    }
    if (line.front() == ':') return;  // comment, e.g. a keep-alive
    const size_t colon = line.find(':');
    // Without a colon the whole line is the field name and the value is empty.
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
    // Removes a single space, so further ones belong to the value: "data:  x" gives " x".
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
        // Data lines are joined by "\n": "a" and "b" give "a\nb". The flag is used instead of
        // testing for empty data, so that an empty first line still counts and "data:" before
        // "data: x" gives "\nx".
        if (has_data_) current_.data.push_back('\n');
        current_.data.append(value);
        has_data_ = true;
    } else if (field == "event") {
        current_.event = std::string(value);
    } else if (field == "id") {
        current_.id = std::string(value);
    } else {
        return;  // "retry" and unknown fields carry nothing we use
    }
    has_fields_ = true;
}

// ---- SseStream ----

SseStream::SseStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because destroying the unique_ptr needs the complete Impl. Destroying a stream
// early ends its transfer and closes the connection.
SseStream::~SseStream() = default;

// Sends nothing yet; the first call that pumps does. A failed start is not thrown but shows as
// status 0 and a text in error(). `streaming` must be set before the first pump, as take_body
// depends on it.
std::unique_ptr<SseStream> SseStream::open(HttpRequest request) {
    auto impl = std::make_unique<Impl>(std::move(request));
    impl->streaming = true;
    impl->start();
    return std::unique_ptr<SseStream>(new SseStream(std::move(impl)));
}

// Blocks until the headers are in or the transfer ended, and returns 0 if no answer came. Body
// bytes that arrive meanwhile are queued or kept for next() and read_rest().
long SseStream::status() {
    while (!impl_->headers_complete && !impl_->finished) impl_->pump();
    return impl_->status_code;
}

const HttpHeaders& SseStream::headers() {
    status();
    return impl_->response_headers;
}

std::optional<std::string> SseStream::header(const std::string& name) { return find_header(headers(), name); }

// Hands out queued events before looking at the end, so those that arrived ahead of a failure are
// not lost. An empty result means the end, an error or an answer outside 2xx; error() and status()
// tell them apart.
std::optional<SseEvent> SseStream::next() {
    for (;;) {
        if (!impl_->events.empty()) {
            SseEvent event = std::move(impl_->events.front());
            impl_->events.pop_front();
            return event;
        }
        if (impl_->finished) {
            if (impl_->parser_finished || !impl_->is_success()) return std::nullopt;
            impl_->parser_finished = true;
            // A clean end may leave a last event without its blank line; a broken
            // or cut transfer's half event is not trusted.
            if (!impl_->error_text.empty() || impl_->body_too_large) return std::nullopt;
            return impl_->parser.finish();
        }
        impl_->pump();
    }
}

// Meant for the body of an error answer: the bytes of a streamed 2xx answer went to the parser, so
// the result is then empty. It returns a copy, so a second call gives the same text.
std::string SseStream::read_rest() {
    impl_->run_to_end();
    return impl_->raw_body;
}

const std::string& SseStream::error() const { return impl_->error_text; }

bool SseStream::body_too_large() const { return impl_->body_too_large; }

}  // namespace vantu::common
