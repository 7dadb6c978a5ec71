#pragma once
// HTTP over libcurl: blocking requests and a pull-style server-sent-event stream.
// Nothing here retries on its own: callers decide what a failure means.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantu::common {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::optional<std::string> body;  // sent as is; set Content-Type yourself
    double connect_timeout = 10.0;    // seconds
    double timeout = 60.0;            // whole request, seconds; 0 = none
    double read_timeout = 0.0;        // longest silence between received bytes, seconds; 0 = none
    bool follow_redirects = false;
    bool interruptible = true;  // a pending user interrupt (or, off the interrupt thread, the thread's
                                // cancellation) aborts and throws UserInterrupt
    // The most body bytes held at once; 0 = no limit. A whole answer (an error
    // answer of a stream too) counts whole; a 2xx stream counts the line and the
    // event being buffered. Past it the transfer ends with body_too_large set.
    std::size_t max_body_bytes = 0;
    // Past max_body_bytes, a whole answer keeps its first max_body_bytes and is no
    // failure (a page read up to a size); otherwise the transfer fails.
    bool keep_body_up_to_limit = false;
};

struct HttpResponse {
    long status = 0;  // 0 when no response arrived
    std::string body;
    HttpHeaders headers;  // names in lower case
    std::string error;    // transport error text; empty on a response
    // The body passed the request's max_body_bytes: `body` is its first
    // max_body_bytes where the request keeps them, else empty and `error` says so.
    bool body_too_large = false;
    bool ok() const { return error.empty() && status >= 200 && status < 300; }
    std::optional<std::string> header(const std::string& name) const;
};

// "Authorization: Bearer <token>" and "Content-Type: application/json", in that order.
HttpHeaders bearer_json_headers(const std::string& token);
// The same for a stored token; nullopt when there is none or it is empty.
std::optional<HttpHeaders> bearer_json_headers(const std::optional<std::string>& token);
// The token of an "Authorization: Bearer <token>" header; empty without one.
std::string bearer_token_of(const HttpHeaders& headers);
// Convenience: JSON body with Content-Type application/json.
HttpRequest json_post(const std::string& url, std::string json_body, HttpHeaders headers = {});
// Blocks until the whole answer arrived or the transfer failed (see HttpResponse::error).
// Throws UserInterrupt when the request is interruptible and the user interrupts.
HttpResponse http_request(const HttpRequest& request);

// Opens libcurl and initialises TLS (which reads the system's TLS configuration)
// on a background thread, so the first request finds them ready. Once per process;
// a request made meanwhile waits for the same opening.
void preload_http();

// RFC 3986 percent-encoding (unreserved characters stay).
std::string url_encode(const std::string& text);

struct SseEvent {
    std::string event;  // "event:" field, empty when absent
    std::string data;   // "data:" lines joined with "\n"
    std::string id;
};

// Pure parser: bytes in, whole events out. Events end at a blank line ("\n\n",
// "\r\n\r\n" or "\r\r"), never at a chunk boundary; comment lines are ignored.
class SseParser {
public:
    // `max_pending`: the most bytes a line and the event it belongs to may hold
    // while they wait for their end; 0 = no limit.
    explicit SseParser(std::size_t max_pending = 0) : max_pending_(max_pending) {}
    // Once the bytes waiting for their end passed `max_pending`, gives nothing more.
    std::vector<SseEvent> feed(std::string_view bytes);
    // Any event left without its closing blank line when the stream ends.
    std::optional<SseEvent> finish();
    bool over_limit() const { return over_limit_; }

private:
    std::size_t max_pending_ = 0;
    bool over_limit_ = false;
    std::string line_;
    bool after_cr_ = false;  // a "\r" ended the last line; a "\n" right after it belongs to it
    SseEvent current_;
    bool has_fields_ = false;
    bool has_data_ = false;
    void take_line(std::string_view line, std::vector<SseEvent>& out);
};

// A streamed response read one event at a time on the caller's thread (curl's
// multi interface; no extra thread). Destroying it closes the connection.
class SseStream {
public:
    // Starts the transfer; never throws for transport errors (they show in error()).
    static std::unique_ptr<SseStream> open(HttpRequest request);
    ~SseStream();
    SseStream(const SseStream&) = delete;
    SseStream& operator=(const SseStream&) = delete;

    // Blocks until the status line and headers arrived (or the transfer failed: 0).
    long status();
    const HttpHeaders& headers();
    std::optional<std::string> header(const std::string& name);
    // The next event; nullopt at the end of the stream or on a transport error
    // (see error()). Throws UserInterrupt when the user interrupts while waiting.
    std::optional<SseEvent> next();
    // Reads to the end and gives the whole body of an error answer, whose bytes
    // next() never parses. A 2xx body goes to the parser only and is not kept.
    std::string read_rest();
    // Transport error text; empty while the transfer is healthy or ended cleanly.
    const std::string& error() const;
    // The transfer ended because the body passed the request's max_body_bytes.
    bool body_too_large() const;
    struct Impl;

private:
    explicit SseStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantu::common
