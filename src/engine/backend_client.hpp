#pragma once
// The request layer the background uploaders (the conversation mirror and the
// memory sync) reach the backend through: the headers from the held access
// token, the exchange of a rejected token through the process's shared token
// holder, and the retries after a server error or a failed exchange. Each user
// keeps its own addresses, time-outs and log; nothing here prints.
#include <memory>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/http.hpp"
#include "engine/credentials.hpp"
#include "engine/logger.hpp"

namespace vantu::engine {

// The one rule for the answer to a token refresh: status 200 and a JSON object
// whose `access_token` is non-empty text. The new refresh token is the answer's
// `refresh_token` when it has that member (none unless it is text), else the
// one that was sent. `why` (when given) says why an answer was refused, in the
// words of the log lines: "Token refresh error: ..." or "Token refresh failed: <status>".
std::optional<TokenPair> refreshed_pair(const common::HttpResponse& answer, const std::string& sent_refresh_token,
                                        std::string* why = nullptr);

class BackendClient {
public:
    struct Options {
        std::optional<std::string> api_base;  // without a trailing "/"; none: the address was refused
        TokenHolder* tokens = nullptr;        // none: a holder of its own (tests)
        common::Clock* clock = nullptr;       // retry waits; none: the system clock
        double refresh_timeout = 10.0;        // seconds
        Logger* log = nullptr;                // refresh and retry lines at debug level; none: silent
    };
    explicit BackendClient(Options options);
    BackendClient(const BackendClient&) = delete;
    BackendClient& operator=(const BackendClient&) = delete;

    const std::optional<std::string>& api_base() const { return api_base_; }
    TokenHolder& tokens() { return tokens_; }

    // True once an access token is held or can be read (an empty one included).
    bool is_authenticated();
    // Authorization and Content-Type, or none without a non-empty token.
    std::optional<common::HttpHeaders> headers();
    // After the backend rejected `rejected_access_token` (none: the one held
    // now): true when a usable access token is held afterwards, a newer one
    // taken without a request or a refreshed one. False without an address.
    bool refresh_access_token(const std::optional<std::string>& rejected_access_token = std::nullopt);

    struct Request {
        std::string method;
        std::string url;                  // the whole address
        std::optional<std::string> body;  // JSON text; none: no body
        double timeout = 10.0;            // seconds, for the connection and the whole exchange
        int max_retries = 0;              // repeats after a 5xx answer or a failed exchange
    };
    // Sends `request` with `headers`, repeating it after a status of 500 or more
    // or a failed exchange while repeats are left, waiting 1 s, 2 s, 4 s, ...
    // between attempts. Answers the last answer; its `error` is set when no
    // answer came. A negative number of repeats counts as none.
    common::HttpResponse send(const Request& request, const common::HttpHeaders& headers);
    // The whole exchange: headers from the held token, send(), and after a 401
    // one refresh and one more send() with the headers fetched anew (a second
    // 401 is answered as it came). None when no token is held (nothing is sent)
    // or when the rejected token could not be replaced.
    std::optional<common::HttpResponse> request(Request request);
    // The same with headers the caller fetched before (an action that checked
    // them before its first step sends what it checked).
    std::optional<common::HttpResponse> request(Request request, const common::HttpHeaders& headers);

private:
    void debug(const std::string& line) const;
    common::HttpRequest http_of(Request request, const common::HttpHeaders& headers) const;
    common::HttpResponse send_with_retries(const common::HttpRequest& http, int max_retries);

    const std::optional<std::string> api_base_;
    common::Clock* clock_;
    const double refresh_timeout_;
    Logger* log_;
    std::unique_ptr<TokenHolder> own_tokens_;
    TokenHolder& tokens_;
};

}  // namespace vantu::engine
