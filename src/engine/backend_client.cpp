/*
 * Sends backend requests with the held access token, repeating them after server errors and
 * replacing a rejected token once. request() builds the message, send_with_retries() carries it
 * out, and a 401 leads through refresh_access_token() to a second round with new headers. The
 * token holder is the shared state: it is handed the exchange to run, and refreshed_pair() judges
 * the answer. Callers therefore see either a final answer or none when no token could be used.
 */
#include "engine/backend_client.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/printed_form.hpp"

namespace vantu::engine {

std::optional<TokenPair> refreshed_pair(const common::HttpResponse& answer, const std::string& sent_refresh_token,
                                        std::string* why) {
    const auto refuse = [why](std::string reason) -> std::optional<TokenPair> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    if (!answer.error.empty()) return refuse("Token refresh error: " + answer.error);
    // Also used for a 200 answer without a usable access_token, which is then logged as "Token
    // refresh failed: 200".
    const std::string failed = "Token refresh failed: " + std::to_string(answer.status);
    if (answer.status != 200) return refuse(failed);
    bool ok = false;
    const Json body = common::try_parse_json(answer.body, &ok);
    if (!ok || !body.is_object()) return refuse("Token refresh error: the refresh answer is not a JSON object");
    const Json& access = common::member_or_null(body, "access_token");
    if (!access.is_string() || access.get_ref<const std::string&>().empty()) return refuse(failed);
    // Starts from the token that was sent, so an answer without a refresh_token member keeps it,
    // while a null one clears it.
    TokenPair fresh{access.get<std::string>(), sent_refresh_token};
    if (const auto rotated = body.find("refresh_token"); rotated != body.end()) {
        fresh.refresh_token =
            rotated->is_string() ? std::optional<std::string>(rotated->get<std::string>()) : std::nullopt;
    }
    return fresh;
}

// tokens_ may refer to *own_tokens_, so own_tokens_ must stay declared before it in the class:
// members are initialised in declaration order. A holder passed in through the options stays the
// caller's and must outlive this client.
BackendClient::BackendClient(Options options)
    : api_base_(std::move(options.api_base)),
      clock_(options.clock),
      refresh_timeout_(options.refresh_timeout),
      log_(options.log),
      own_tokens_(options.tokens ? nullptr : std::make_unique<TokenHolder>()),
      tokens_(options.tokens ? *options.tokens : *own_tokens_) {}

void BackendClient::debug(const std::string& line) const {
    if (log_) log_->debug(line);
}

bool BackendClient::is_authenticated() { return tokens_.access_token().has_value(); }

std::optional<common::HttpHeaders> BackendClient::headers() {
    return common::bearer_json_headers(tokens_.access_token());
}

bool BackendClient::refresh_access_token(const std::optional<std::string>& rejected_access_token) {
    if (!api_base_) return false;
    const std::string url = *api_base_ + "/auth/refresh";
    // Captures by reference, so it is valid only during this call. The refresh token comes from
    // the holder as an argument rather than being read here beforehand.
    const auto exchange = [&](const std::string& refresh_token) -> std::optional<TokenPair> {
        common::HttpRequest request = common::json_post(url, common::dumps(Json{{"refresh_token", refresh_token}}));
        request.timeout = refresh_timeout_;
        request.connect_timeout = refresh_timeout_;
        request.interruptible = false;  // the user's Ctrl+C is meant for the conversation
        std::string why;
        auto fresh = refreshed_pair(common::http_request(request), refresh_token, &why);
        if (!fresh) debug(why);
        return fresh;
    };
    const std::string rejected =
        rejected_access_token ? *rejected_access_token : tokens_.held().access_token.value_or("");
    const TokenHolder::RefreshResult result = tokens_.refresh(rejected, exchange);
    if (result.outcome == TokenHolder::Refresh::SaveFailed) debug("Failed to save tokens: " + result.error);
    // A failed save still means that the backend issued a new token, so that case logs both lines.
    if (result.outcome == TokenHolder::Refresh::Saved || result.outcome == TokenHolder::Refresh::SaveFailed) {
        debug("Token refreshed successfully");
    }
    return result.ok();
}

// Takes the request by value: request() moves a large body in, while send() passes a const
// reference and so pays for a copy.
common::HttpRequest BackendClient::http_of(Request request, const common::HttpHeaders& headers) const {
    common::HttpRequest http;
    http.method = std::move(request.method);
    http.url = std::move(request.url);
    http.headers = headers;
    http.body = std::move(request.body);
    http.connect_timeout = request.timeout;
    http.timeout = request.timeout;
    http.interruptible = false;  // the user's Ctrl+C is meant for the conversation
    return http;
}

common::HttpResponse BackendClient::send(const Request& request, const common::HttpHeaders& headers) {
    return send_with_retries(http_of(request, headers), request.max_retries);
}

// `attempt` counts from 0, so max_retries = 2 allows three exchanges with waits of 1 s and 2 s
// between them. An exchange that failed may still have reached the server, so a request given
// repeats must bear being carried out twice.
common::HttpResponse BackendClient::send_with_retries(const common::HttpRequest& http, int max_retries) {
    common::Clock& clock = clock_ ? *clock_ : common::system_clock();
    for (int attempt = 0;; ++attempt) {
        common::HttpResponse answer = common::http_request(http);
        const bool failed = !answer.error.empty();
        // Statuses below 500, 401 included, return at once; replacing the token is left to
        // request().
        if ((!failed && answer.status < 500) || attempt >= max_retries) return answer;
        clock.sleep(std::pow(2.0, attempt));
        debug(failed ? "Retrying after error: " + answer.error + " (attempt " + std::to_string(attempt + 1) + ")"
                     : "Retrying after " + std::to_string(answer.status) + " (attempt " + std::to_string(attempt + 1) +
                           ")");
    }
}

std::optional<common::HttpResponse> BackendClient::request(Request request) {
    const std::optional<common::HttpHeaders> first = headers();
    if (!first) return std::nullopt;
    return this->request(std::move(request), *first);
}

std::optional<common::HttpResponse> BackendClient::request(Request request, const common::HttpHeaders& headers) {
    // Read before the move below, since `request` is not to be used after it.
    const int max_retries = request.max_retries;
    // Built once: the body, which may be large, is sent again after a refresh, not copied.
    common::HttpRequest http = http_of(std::move(request), headers);
    common::HttpResponse answer = send_with_retries(http, max_retries);
    if (!answer.error.empty() || answer.status != 401) return answer;
    // Names the token that was actually sent, not the one held now, which another user of the
    // shared holder may have replaced in the meantime.
    if (!refresh_access_token(common::bearer_token_of(headers))) return std::nullopt;
    std::optional<common::HttpHeaders> fresh = this->headers();
    if (!fresh) return std::nullopt;
    http.headers = std::move(*fresh);
    // The repeats start afresh here: with max_retries = 2 the two rounds together can send up to
    // six requests, the refresh not counted.
    return send_with_retries(http, max_retries);
}

}  // namespace vantu::engine
