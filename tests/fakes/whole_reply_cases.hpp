#pragma once
// Whole chat-completions replies answered with success that hold no usable
// text, or text in an unusual shape. Every caller of the whole-reply call is
// checked against the same table, so they all sort replies by one rule.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace vantu::fakes {

enum class ReplyShape { NoChoices, EmptyChoices, ErrorBody, NoMessage, NoContent, ContentParts, Refusal };

struct WholeReplyCase {
    ReplyShape shape;
    std::string name;
    Json body;  // answered with status 200
};

inline Json one_choice(const Json& choice) {
    return Json{{"id", "chatcmpl-1"}, {"object", "chat.completion"}, {"choices", Json::array({choice})}};
}

inline Json content_parts() {
    return Json::array({Json{{"type", "text"}, {"text", "Part one. "}}, Json{{"type", "text"}, {"text", "Part two."}}});
}

inline std::vector<WholeReplyCase> whole_reply_cases() {
    return {
        {ReplyShape::NoChoices, "no choices", Json{{"id", "chatcmpl-1"}, {"object", "chat.completion"}}},
        {ReplyShape::EmptyChoices, "empty choices", Json{{"id", "chatcmpl-1"}, {"choices", Json::array()}}},
        {ReplyShape::ErrorBody, "error body", Json{{"error", {{"message", "overloaded"}, {"type", "server_error"}}}}},
        {ReplyShape::NoMessage, "choice without message", one_choice(Json{{"index", 0}, {"finish_reason", "stop"}})},
        {ReplyShape::NoContent, "message without content",
         one_choice(Json{{"index", 0}, {"message", {{"role", "assistant"}}}, {"finish_reason", "stop"}})},
        {ReplyShape::ContentParts, "content parts",
         one_choice(Json{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content_parts()}}}})},
        {ReplyShape::Refusal, "refusal",
         one_choice(Json{{"index", 0},
                         {"message", {{"role", "assistant"}, {"content", nullptr}, {"refusal", "I can't help."}}}})},
    };
}

// Whether the reply has no message at all: no choices, none in the list, an
// error body, or a first choice without a message.
inline bool holds_no_message(ReplyShape shape) {
    return shape == ReplyShape::NoChoices || shape == ReplyShape::EmptyChoices || shape == ReplyShape::ErrorBody ||
           shape == ReplyShape::NoMessage;
}

inline bool holds_no_choices(ReplyShape shape) {
    return shape == ReplyShape::NoChoices || shape == ReplyShape::EmptyChoices || shape == ReplyShape::ErrorBody;
}

}  // namespace vantu::fakes
