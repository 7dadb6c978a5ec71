/*
 * Sends search and extract requests to the Tavily API and turns the ways they can fail into
 * TavilyError. Both public methods go through post(), which differs between them only in the last
 * part of the address. The client keeps just its key and base address and changes neither after
 * construction.
 */
#include "search/tavily_client.hpp"

#include <nlohmann/json.hpp>

#include "common/http.hpp"
#include "common/json_read.hpp"
#include "common/printed_form.hpp"
#include "search/web_limits.hpp"

namespace vantu::search {

namespace {

// The service explains a refusal in {"detail": {"error": "..."}}; anything else is shown whole.
std::string error_detail(const std::string& body) {
    bool ok = false;
    const common::Json answer = common::try_parse_json(body, &ok);
    // Each level is checked before it is indexed, because the parsed value is const and a missing
    // key may not be looked up with operator[].
    if (ok && answer.is_object() && answer.contains("detail") && answer["detail"].is_object() &&
        answer["detail"].contains("error")) {
        return common::str_of(answer["detail"]["error"]);
    }
    return body;
}

}  // namespace

TavilyClient::TavilyClient(std::string api_key, std::string base_url)
    : api_key_(std::move(api_key)), base_url_(std::move(base_url)) {}

common::Json TavilyClient::search(const common::Json& parameters) const { return post("search", parameters); }

common::Json TavilyClient::extract(const common::Json& parameters) const { return post("extract", parameters); }

common::Json TavilyClient::post(const std::string& operation, const common::Json& parameters) const {
    common::HttpRequest request;
    request.method = "POST";
    // The slash is added here, so the base address is expected without one at its end.
    request.url = base_url_ + "/" + operation;
    request.headers = common::bearer_json_headers(api_key_);
    request.body = common::dumps(parameters);
    request.timeout = kTavilyTimeoutSeconds;
    request.max_body_bytes = kWebBodyLimitBytes;
    request.keep_body_up_to_limit = true;
    const common::HttpResponse response = common::http_request(request);
    // The order of the checks decides the message: a transport error comes first, as there is then
    // no answer to judge. An overlong body comes before the status, so a 500 with such a body is
    // reported by its length.
    if (!response.error.empty()) throw TavilyError(response.error);
    if (response.body_too_large)
        throw TavilyError(std::string("Tavily API answer is longer than ") + kWebBodyLimitText);
    if (response.status < 200 || response.status >= 300) {
        throw TavilyError("Tavily API error " + std::to_string(response.status) + ": " + error_detail(response.body));
    }
    bool ok = false;
    common::Json answer = common::try_parse_json(response.body, &ok);
    // Quotes at most 200 bytes, enough to recognise an HTML error page; a shorter body is quoted
    // whole.
    if (!ok) throw TavilyError("Tavily API answered with no JSON: " + response.body.substr(0, 200));
    return answer;
}

}  // namespace vantu::search
