#pragma once
// The failure of a model-service request: a type name (what analytics records),
// a message and, when the service answered with an error status, that status.
#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/http.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"

namespace vantu::llm {

class ServiceError : public std::runtime_error {
public:
    ServiceError(std::string type_name, const std::string& message, std::optional<long> status_code = std::nullopt);
    const std::string& type_name() const { return type_name_; }
    std::optional<long> status_code() const { return status_code_; }

private:
    std::string type_name_;
    std::optional<long> status_code_;
};

// The most one reply may bring: its text, reasoning and tool-call arguments
// together, a whole reply's body, an error answer's body, one stream line or event
// waiting for its end. An endpoint that streams without end stops there.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{32} << 20;

// A reply that passed kMaxReplyBytes. Retrying would only fetch it again, so it
// ends the request at once (it is no rate limit) and nothing of it is kept.
class ReplyTooLarge : public ServiceError {
public:
    ReplyTooLarge();
};

// The error for a non-2xx answer: "Error code: 429 - {'error': {...}}", typed by status.
ServiceError status_error(long status, const std::string& body);
// The error for a request that got no answer (refused, reset, timed out).
ServiceError transport_error(const std::string& curl_error);

// The type name analytics records for any ordinary failure.
std::string failure_type_name(const std::exception& failure);

// Reads a reply's JSON text (a whole body or one stream payload). Bytes that are
// no UTF-8 (a character cut in two by the service or a proxy) become U+FFFD, one
// for each bad sequence, and so does a UTF-16 surrogate escape without its
// partner, so they cost a character rather than the reply. `ok` tells whether the
// text is JSON; `cut`, when given, receives the halves found at the edges of its
// strings (see common::replace_lone_surrogates), which a stream's next piece may complete.
Json parse_reply_json(const std::string& text, bool* ok, std::vector<common::LoneSurrogate>* cut = nullptr);

// Sends a request whose answer is one JSON object and returns it.
// Throws ServiceError for no answer, an error status or a body that is no object.
Json json_reply(common::HttpRequest request);
// Opens a server-sent-event stream and returns it once a 2xx status arrived.
// Throws ServiceError for no answer or an error status (with the error body).
std::unique_ptr<common::SseStream> open_event_stream(common::HttpRequest request);

// Rate limited: the message mentions "rate" anywhere, or the status is 429.
bool is_rate_limited(const std::string& message, std::optional<long> status_code);

}  // namespace vantu::llm
