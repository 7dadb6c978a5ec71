/*
 * Goes through a conversation message by message, mending tool calls and dropping those that
 * cannot be mended, along with their results. A call message sets up the state (ids kept, ids
 * dropped as repeats, whether calls were lost) by which the tool messages right after it are
 * judged, so messages must be taken in file order by one object. Other messages end that run. The
 * counters and line numbers add up over the whole conversation and feed the final warning.
 */
#include "sessions/stored_calls.hpp"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "sessions/session_scan.hpp"

namespace vantu::sessions {

namespace {

bool is_given_text(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// A whole number becomes its decimal text ("7" for 7 and for 7.0); true when it
// was changed.
bool mend_id(Json& id) {
    // Any integer is turned to text here, negative ones included; a string id falls through both
    // tests unchanged.
    if (id.is_number_integer()) {
        id = id.dump();
        return true;
    }
    if (!id.is_number_float()) return false;
    const double value = id.get<double>();
    constexpr double kLimit = 9007199254740992.0;  // 2^53: every whole double below it is exact
    // Written as a negated comparison so that NaN is refused too. 7.0 passes and becomes "7"; 7.5
    // is left a number, which the callers then treat as no usable id. The bound also keeps the
    // cast to int64 in range.
    if (!(std::fabs(value) <= kLimit) || value != std::trunc(value)) return false;
    id = std::to_string(static_cast<std::int64_t>(value));
    return true;
}

enum class CallState { WellFormed, Mended, Unusable };

// Name and id are checked before anything else is filled in, so an unusable call comes back
// unaltered.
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
    // A later tool message, after a user message for instance, is no longer matched against
    // dropped calls, though its id is still mended.
    in_results_ = false;
    if (!is_role(message, "assistant")) return true;
    return take_calls(message);
}

bool StoredCallMender::take_calls(Json& message) {
    const auto calls = message.find("tool_calls");
    if (calls == message.end() || calls->is_null()) return true;
    in_results_ = true;
    // Only the state of one call message is reset; mended_, dropped_, repeats_ and lines_ keep
    // counting.
    kept_ids_.clear();
    repeated_ids_.clear();
    kept_answers_.clear();
    calls_dropped_ = false;
    bool mended = false;
    if (calls->is_array()) {
        take_call_list(*calls, mended);
    } else {
        ++dropped_;  // calls that are no list cannot be told apart
        calls_dropped_ = true;
    }
    if (mended || calls_dropped_ || !repeated_ids_.empty()) note(line_);
    // Worked out before the erase below, which invalidates `calls`. Repeats need no test here: the
    // call whose id they repeat is kept, so they cannot empty the list by themselves.
    const bool calls_left = calls->is_array() && !calls->empty();
    if (!calls_dropped_ || calls_left) return true;
    // Nothing left to call: what the message said stays, an empty one goes.
    message.erase("tool_calls");
    return common::is_truthy(message.value("content", Json()));
}

// Works in two passes, because a text id wins over a number even when it comes later. With ids 7
// and then "7", the first call is dropped as a repeat; with 7 and then 7.0, the first is kept as
// "7" and the second dropped.
void StoredCallMender::take_call_list(Json& calls, bool& mended) {
    std::vector<Json> written_ids;
    std::vector<CallState> states;
    std::set<std::string> text_ids;
    for (Json& call : calls) {
        // Taken before mend_call overwrites the id, since results are matched by the id as
        // written.
        written_ids.push_back(call.is_object() ? call.value("id", Json()) : Json());
        states.push_back(mend_call(call));
        if (states.back() != CallState::Unusable && written_ids.back().is_string()) {
            text_ids.insert(written_ids.back().get<std::string>());
        }
    }
    Json kept = Json::array();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (states[i] == CallState::Unusable) {
            ++dropped_;
            calls_dropped_ = true;
            continue;
        }
        const std::string id = calls[i]["id"].get<std::string>();
        // An id written as text stays as it is; one made text here must not take
        // the id of another call, or two calls and their results would share it.
        const std::string written = common::dumps(written_ids[i]);
        if (!written_ids[i].is_string() && (text_ids.count(id) > 0 || kept_ids_.count(id) > 0)) {
            ++repeats_;
            repeated_ids_.insert(written);
            continue;
        }
        if (states[i] == CallState::Mended) {
            ++mended_;
            mended = true;
        }
        kept_ids_.insert(id);
        // Counts calls, not ids: two calls both written 7 leave one kept, so one result written 7
        // still belongs to it.
        ++kept_answers_[written];
        kept.push_back(std::move(calls[i]));
    }
    calls = std::move(kept);
}

// A result written with the id of a call left out as a repeat goes with it, once
// the kept calls written with the same id have each had theirs.
bool StoredCallMender::answers_a_repeat(const Json& written_id) {
    if (repeated_ids_.empty()) return false;
    const std::string written = common::dumps(written_id);
    // With two calls written 7, the first result written 7 uses up the kept call's share and
    // stays; the next finds the count at 0 and goes with the repeat.
    if (auto kept = kept_answers_.find(written); kept != kept_answers_.end() && kept->second > 0) {
        --kept->second;
        return false;
    }
    return repeated_ids_.count(written) > 0;
}

bool StoredCallMender::take_result(Json& message) {
    const auto id = message.find("tool_call_id");
    // Without an id there is no telling which call it answers, so it stays only if no call of the
    // message was dropped as unusable.
    if (id == message.end()) return !(in_results_ && calls_dropped_);
    // Must see the id as written: once mended, 7 and 7.0 would both be "7" and the repeat's result
    // could not be told from the kept one's.
    if (in_results_ && answers_a_repeat(*id)) return false;
    // Mending a copy leaves a result that is then dropped unchanged and uncounted.
    Json answered = *id;
    const bool mended = mend_id(answered);
    if (in_results_ && calls_dropped_) {
        // When the calls were no list, kept_ids_ is empty and each result that follows goes.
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
    // Comparing with the last line is enough to avoid doubles as long as lines arrive in file
    // order.
    if (lines_.empty() || lines_.back() != line) lines_.push_back(line);
}

std::string StoredCallMender::warning(const std::filesystem::path& file) const {
    // Each counter that rises also gets its line noted, so past this point at least one count is
    // above zero and `what` is not empty. Dropped results have no count of their own.
    if (lines_.empty()) return "";
    std::string what;
    if (mended_ > 0) what = std::to_string(mended_) + " mended";
    if (dropped_ > 0) {
        if (!what.empty()) what += ", ";
        what += std::to_string(dropped_) + " without an id or a name left out with their results";
    }
    if (repeats_ > 0) {
        if (!what.empty()) what += ", ";
        what += std::to_string(repeats_) + " whose mended id repeats another call's left out with their results";
    }
    return "⚠ The tool calls on " + line_numbers_text(lines_) + " of " + file.string() +
           " were not well-formed: " + what + "; the file is left as it is.";
}

}  // namespace vantu::sessions
