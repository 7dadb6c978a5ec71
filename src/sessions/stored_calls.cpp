#include "sessions/stored_calls.hpp"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "sessions/session_scan.hpp"

namespace vantu::sessions {

namespace {

bool is_given_text(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// A whole number becomes its decimal text ("7" for 7 and for 7.0); true when it
// was changed.
bool mend_id(Json& id) {
    if (id.is_number_integer()) {
        id = id.dump();
        return true;
    }
    if (!id.is_number_float()) return false;
    const double value = id.get<double>();
    constexpr double kLimit = 9007199254740992.0;  // 2^53: every whole double below it is exact
    if (!(std::fabs(value) <= kLimit) || value != std::trunc(value)) return false;
    id = std::to_string(static_cast<std::int64_t>(value));
    return true;
}

enum class CallState { WellFormed, Mended, Unusable };

CallState mend_call(Json& call) {
    if (!call.is_object()) return CallState::Unusable;
    const auto function = call.find("function");
    if (function == call.end() || !function->is_object() || !is_given_text(function->value("name", Json()))) {
        return CallState::Unusable;
    }
    const auto id = call.find("id");
    if (id == call.end()) return CallState::Unusable;
    bool mended = mend_id(*id);
    if (!is_given_text(*id)) return CallState::Unusable;

    const auto arguments = function->find("arguments");
    if (arguments == function->end()) {
        (*function)["arguments"] = "{}";
        mended = true;
    } else if (!arguments->is_string()) {
        *arguments = common::dumps(*arguments);
        mended = true;
    }
    const auto type = call.find("type");
    if (type == call.end() || *type != "function") {
        call["type"] = "function";
        mended = true;
    }
    return mended ? CallState::Mended : CallState::WellFormed;
}

bool is_role(const Json& message, const char* role) {
    const auto found = message.find("role");
    return found != message.end() && *found == role;
}

}  // namespace

bool StoredCallMender::take(Json& message, std::size_t line) {
    line_ = line;
    if (!message.is_object()) return true;
    if (is_role(message, "tool")) return take_result(message);
    in_results_ = false;
    if (!is_role(message, "assistant")) return true;
    return take_calls(message);
}

bool StoredCallMender::take_calls(Json& message) {
    const auto calls = message.find("tool_calls");
    if (calls == message.end() || calls->is_null()) return true;
    in_results_ = true;
    kept_ids_.clear();
    calls_dropped_ = false;
    Json kept = Json::array();
    bool mended = false;
    if (calls->is_array()) {
        for (Json& call : *calls) {
            const CallState state = mend_call(call);
            if (state == CallState::Unusable) {
                ++dropped_;
                calls_dropped_ = true;
                continue;
            }
            if (state == CallState::Mended) {
                ++mended_;
                mended = true;
            }
            kept_ids_.insert(call["id"].get<std::string>());
            kept.push_back(std::move(call));
        }
    } else {
        ++dropped_;  // calls that are no list cannot be told apart
        calls_dropped_ = true;
    }
    if (mended || calls_dropped_) note(line_);
    const bool calls_left = !kept.empty();
    if (calls->is_array()) *calls = std::move(kept);
    if (!calls_dropped_ || calls_left) return true;
    // Nothing left to call: what the message said stays, an empty one goes.
    message.erase("tool_calls");
    return common::is_truthy(message.value("content", Json()));
}

bool StoredCallMender::take_result(Json& message) {
    const auto id = message.find("tool_call_id");
    if (id == message.end()) return !(in_results_ && calls_dropped_);
    Json answered = *id;
    const bool mended = mend_id(answered);
    if (in_results_ && calls_dropped_) {
        if (!answered.is_string() || kept_ids_.count(answered.get<std::string>()) == 0) return false;
    }
    if (mended) {
        *id = std::move(answered);
        ++mended_;
        note(line_);
    }
    return true;
}

void StoredCallMender::note(std::size_t line) {
    if (lines_.empty() || lines_.back() != line) lines_.push_back(line);
}

std::string StoredCallMender::warning(const std::filesystem::path& file) const {
    if (lines_.empty()) return "";
    std::string what;
    if (mended_ > 0) what = std::to_string(mended_) + " mended";
    if (dropped_ > 0) {
        if (!what.empty()) what += ", ";
        what += std::to_string(dropped_) + " without an id or a name left out with their results";
    }
    return "⚠ The tool calls on " + line_numbers_text(lines_) + " of " + file.string() +
           " were not well-formed: " + what + "; the file is left as it is.";
}

}  // namespace vantu::sessions
