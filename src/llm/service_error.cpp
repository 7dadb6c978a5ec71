/*
 * Sends model requests and turns failed ones into errors with a type name, a message and, where
 * known, a status. A plain request returns its parsed JSON object, while a streamed one returns
 * the open stream once its status is checked; both build their errors with the same helpers for
 * error statuses and for requests without an answer. Reply text that fails to parse gets one more
 * try after repair.
 */
#include "llm/service_error.hpp"

#include <nlohmann/json.hpp>

#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "common/program_end.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"

namespace vantu::llm {

ServiceError::ServiceError(std::string type_name, const std::string& message, std::optional<long> status_code)
    : std::runtime_error(message), type_name_(std::move(type_name)), status_code_(status_code) {}

// The shift turns bytes into MiB, so a limit of 32 << 20 bytes prints as 32.
ReplyTooLarge::ReplyTooLarge()
    : ServiceError("ReplyTooLargeError",
                   "The reply passed the limit of " + std::to_string(kMaxReplyBytes >> 20) +
                       " MiB for one reply (its text, reasoning and tool-call arguments together) and was dropped") {}

namespace {

std::string status_type_name(long status) {
    switch (status) {
        case 400:
            return "BadRequestError";
        case 401:
            return "AuthenticationError";
        case 403:
            return "PermissionDeniedError";
        case 404:
            return "NotFoundError";
        case 409:
            return "ConflictError";
        case 422:
            return "UnprocessableEntityError";
        case 429:
            return "RateLimitError";
        default:
            // A 503 becomes InternalServerError, while a 418 or an unfollowed 302 becomes
            // APIStatusError.
            return status >= 500 ? "InternalServerError" : "APIStatusError";
    }
}

}  // namespace

ServiceError status_error(long status, const std::string& body) {
    const std::string text = common::strip(body);
    std::string message = "Error code: " + std::to_string(status);
    // A body that is empty or only whitespace leaves the bare "Error code: 502"; a body that is no
    // JSON is appended as stripped text.
    if (!text.empty()) {
        bool ok = false;
        const common::Json parsed = common::try_parse_json(text, &ok);
        message += " - " + (ok ? common::printed_form(parsed) : text);
    }
    return ServiceError(status_type_name(status), message, status);
}

ServiceError transport_error(const std::string& curl_error) {
    const std::string lower = common::to_lower(curl_error);
    const bool timed_out = lower.find("timed out") != std::string::npos || lower.find("timeout") != std::string::npos;
    return ServiceError(
        timed_out ? "APITimeoutError" : "APIConnectionError",
        timed_out ? "Request timed out. (" + curl_error + ")" : "Connection error. (" + curl_error + ")");
}

std::string failure_type_name(const std::exception& failure) {
    if (auto* service = dynamic_cast<const ServiceError*>(&failure)) return service->type_name();
    if (dynamic_cast<const Json::parse_error*>(&failure)) return "JSONDecodeError";
    if (dynamic_cast<const Json::type_error*>(&failure)) return "TypeError";
    // The JSON library's out_of_range does not derive from std::out_of_range, so the two need
    // separate tests and can have different names.
    if (dynamic_cast<const Json::out_of_range*>(&failure)) return "KeyError";
    if (dynamic_cast<const std::out_of_range*>(&failure)) return "IndexError";
    if (dynamic_cast<const std::invalid_argument*>(&failure)) return "ValueError";
    return "Exception";
}

Json parse_reply_json(const std::string& text, bool* ok, std::vector<common::LoneSurrogate>* cut) {
    if (cut) cut->clear();
    bool parsed_ok = false;
    common::Json parsed = common::try_parse_json(text, &parsed_ok);
    // Valid text is read once; only a failed read is worth the checks and the copies.
    if (!parsed_ok) {
        std::string repaired = common::is_valid_utf8(text) ? text : common::decode_lossy(text);
        if (repaired.find("\\u") != std::string::npos) repaired = common::replace_lone_surrogates(repaired, cut);
        // Text that the repair left unchanged would fail in the same way, so it is not read again.
        if (repaired != text) parsed = common::try_parse_json(repaired, &parsed_ok);
        // Halves found in a text that still does not parse belong to no value the caller will get.
        if (!parsed_ok && cut) cut->clear();
    }
    if (ok) *ok = parsed_ok;
    return parsed;
}

Json json_reply(common::HttpRequest request) {
    common::stop_if_exiting();  // no model request once an exit signal ends the program
    const common::HttpResponse response = common::http_request(std::move(request));
    // Tested before the error text and the status, so an oversized reply is reported as such
    // whatever else the response says.
    if (response.body_too_large) throw ReplyTooLarge();
    if (!response.error.empty()) throw transport_error(response.error);
    if (response.status < 200 || response.status >= 300) throw status_error(response.status, response.body);
    bool ok = false;
    common::Json reply = parse_reply_json(response.body, &ok);
    if (!ok || !reply.is_object()) {
        throw ServiceError("APIResponseValidationError", "The reply is not a JSON object", response.status);
    }
    return reply;
}

std::unique_ptr<common::SseStream> open_event_stream(common::HttpRequest request) {
    common::stop_if_exiting();  // no model request once an exit signal ends the program
    std::unique_ptr<common::SseStream> stream = common::SseStream::open(std::move(request));
    const long status = stream->status();
    // Status 0 stands for no answer. An empty error text then gives "Connection error. (no
    // response)".
    if (status == 0) throw transport_error(stream->error().empty() ? "no response" : stream->error());
    if (status < 200 || status >= 300) {
        // The error body is read before the size flag is checked, so an oversized error answer
        // throws ReplyTooLarge and not a status error.
        std::string body = stream->read_rest();
        if (stream->body_too_large()) throw ReplyTooLarge();
        throw status_error(status, body);
    }
    return stream;
}

bool is_rate_limited(const std::string& message, std::optional<long> status_code) {
    if (common::to_lower(message).find("rate") != std::string::npos) return true;
    return status_code && *status_code == 429;
}

}  // namespace vantu::llm
