/*
 * Turns the payloads of a streamed model reply into typed events. A decode function reads each
 * server-sent event into JSON and collects the surrogate halves found in it; both then go to an
 * assembler's feed(), which appends events to the caller's vector. The assemblers keep state
 * between calls: the text so far, the tool calls, the held halves and a running size that throws
 * once past its limit. At the end of a stream, require_complete() tells a whole reply from a cut
 * one, and finish() or, after a failure, fail() appends the closing events.
 */
#include "llm/stream_events.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "common/utf8.hpp"
#include "llm/json_fields.hpp"
#include "llm/service_error.hpp"

namespace vantu::llm {

const char* stream_event_type_name(StreamEventType type) {
    switch (type) {
        case StreamEventType::Text:
            return "text";
        case StreamEventType::Thinking:
            return "thinking";
        case StreamEventType::ToolCall:
            return "tool_call";
        case StreamEventType::Error:
            return "error";
        case StreamEventType::Done:
            return "done";
    }
    // Reached only for a value that is none of the enumerators.
    return "";
}

namespace {

StreamEvent piece_of(StreamEventType type, std::string content) {
    StreamEvent e;
    e.type = type;
    e.content = std::move(content);
    return e;
}

}  // namespace

StreamEvent StreamEvent::text(std::string content) { return piece_of(StreamEventType::Text, std::move(content)); }

StreamEvent StreamEvent::thinking(std::string content) {
    return piece_of(StreamEventType::Thinking, std::move(content));
}

StreamEvent StreamEvent::call(ToolCall call) {
    StreamEvent e;
    e.type = StreamEventType::ToolCall;
    e.tool_call = std::move(call);
    return e;
}

StreamEvent StreamEvent::failure(std::string error) {
    StreamEvent e;
    e.type = StreamEventType::Error;
    e.error = std::move(error);
    return e;
}

StreamEvent StreamEvent::done(std::string content, std::optional<std::vector<ToolCall>> calls) {
    StreamEvent e;
    e.type = StreamEventType::Done;
    e.content = std::move(content);
    e.tool_calls = std::move(calls);
    return e;
}

StreamEvent StreamEvent::failed_done(std::string content, const std::string& detail) {
    // The list is present but empty, so the record form shows "tool_calls": [] after a failure,
    // whereas a successful reply without calls leaves the key out.
    StreamEvent e = done(std::move(content), std::vector<ToolCall>{});
    e.had_error = true;
    e.error_detail = detail;
    return e;
}

Json StreamEvent::to_json() const {
    Json out = {{"type", stream_event_type_name(type)}};
    switch (type) {
        case StreamEventType::Text:
        case StreamEventType::Thinking:
            out["content"] = content;
            break;
        case StreamEventType::ToolCall:
            out["tool_call"] = tool_call.to_json();
            break;
        case StreamEventType::Error:
            out["error"] = error;
            break;
        case StreamEventType::Done:
            out["content"] = content;
            if (tool_calls) {
                Json list = Json::array();
                for (const auto& c : *tool_calls) list.push_back(c.to_json());
                out["tool_calls"] = std::move(list);
            }
            if (had_error) {
                out["had_error"] = true;
                out["error_detail"] = error_detail;
            }
            break;
    }
    return out;
}

namespace {

// Takes a null pointer too, so the result of a member lookup can be passed in unchecked.
bool is_nonempty_text(const Json* value) {
    return value && value->is_string() && !value->get_ref<const std::string&>().empty();
}

ServiceError malformed(const std::string& what) { return ServiceError("StreamFormatError", what); }

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD, which the reader put for a lone half

}  // namespace

// ---- surrogate halves cut between pieces --------------------------------------

std::string SurrogateJoiner::take(std::string piece, const std::vector<common::LoneSurrogate>& cut,
                                  std::string_view pointer) {
    std::optional<char16_t> opening_low;
    std::optional<char16_t> closing_high;
    // One payload can hold cut halves of several strings, so only those under this piece's pointer
    // count. Units from 0xDC00 up are low halves, which can only complete a character begun
    // earlier; the others are high halves, which wait for a later piece.
    for (const common::LoneSurrogate& half : cut) {
        if (half.pointer != pointer) continue;
        (half.unit >= 0xDC00 ? opening_low : closing_high) = half.unit;
    }
    // The reader wrote each lone half as U+FFFD, so each edge's half is those three bytes.
    if (closing_high && piece.ends_with(kReplacement)) piece.resize(piece.size() - kReplacement.size());
    else closing_high.reset();
    // An empty piece leaves the held half waiting. The piece is also empty here when it was
    // nothing but a closing high half, a case settled further down.
    if (held_ != 0 && !piece.empty()) {
        if (opening_low && piece.starts_with(kReplacement)) {
            // Each half carries ten bits. For 0xD83D held and 0xDE00 opening: 0x3D << 10 is
            // 0xF400, the low half adds 0x200, and with 0x10000 the sum is U+1F600.
            const char32_t joined = 0x10000 + ((char32_t(held_) - 0xD800) << 10) + (char32_t(*opening_low) - 0xDC00);
            std::string character;
            common::append_utf8(character, joined);
            piece.replace(0, kReplacement.size(), character);
        } else {
            // The text went on without the partner, so the held half becomes U+FFFD at the place
            // where it was cut, before this piece.
            piece.insert(0, kReplacement);
        }
        // Cleared before a new closing half is stored; otherwise the test below would take the
        // half just settled for one still waiting and write a second U+FFFD.
        held_ = 0;
    }
    if (closing_high) {
        // A piece that was nothing but the half keeps an earlier held half's place.
        if (held_ != 0) piece.insert(0, kReplacement);
        held_ = *closing_high;
    }
    return piece;
}

std::string SurrogateJoiner::flush() {
    if (held_ == 0) return "";
    // Reset first, so a second flush returns "" and the same half is not written twice.
    held_ = 0;
    return std::string(kReplacement);
}

// ---- the size of one reply --------------------------------------------------

void ReplySize::add(std::size_t bytes) {
    total_ += bytes;
    // A total of exactly kMaxReplyBytes still passes; one byte more throws.
    if (total_ > kMaxReplyBytes) throw ReplyTooLarge();
}

// Services may repeat an id or name in later pieces, and a repeat costs nothing. A different value
// is counted in full and the old one stays counted: "a1" twice and then "b22" makes 2 + 3 = 5
// bytes.
void ReplySize::replace(std::string& held, const std::string& incoming) {
    if (incoming == held) return;
    add(incoming.size());
    held = incoming;
}

// ---- chat-completions chunks ------------------------------------------------

void ChatStreamAssembler::take_usage(const Json& chunk) {
    const Json* usage = member(chunk, "usage");
    // A chunk without a usage object keeps the earlier counts. One that has it replaces both
    // counts and does not add to them.
    if (!usage || !usage->is_object()) return;
    input_tokens_ = usage_count(*usage, "prompt_tokens");
    output_tokens_ = usage_count(*usage, "completion_tokens");
}

namespace {

constexpr std::string_view kToolPiecesPointer = "/choices/0/delta/tool_calls/";

// The chunk's halves sorted out by the tool-call piece they belong to, in one
// pass: a chunk may hold many pieces, and each looks only at its own. Empty when
// the chunk has none.
std::vector<CutHalves> halves_by_piece(const CutHalves& cut, std::size_t pieces) {
    std::vector<CutHalves> halves;
    for (const common::LoneSurrogate& half : cut) {
        if (!half.pointer.starts_with(kToolPiecesPointer)) continue;
        // For "/choices/0/delta/tool_calls/3/function/arguments" the rest is
        // "3/function/arguments"; from_chars stops at the slash and gives 3.
        const std::string_view rest = std::string_view(half.pointer).substr(kToolPiecesPointer.size());
        std::size_t piece = 0;
        // Skipping numbers not below `pieces` keeps the index into `halves` within its size.
        if (std::from_chars(rest.data(), rest.data() + rest.size(), piece).ec != std::errc() || piece >= pieces) {
            continue;
        }
        if (halves.empty()) halves.resize(pieces);
        halves[piece].push_back(half);
    }
    return halves;
}

}  // namespace

void ChatStreamAssembler::take_tool_piece(const Json& piece, const CutHalves& cut, const std::string& pointer) {
    if (!piece.is_object()) throw malformed("Tool call piece is not an object");
    // A missing or null index counts as 0, so pieces that carry none all build the same call.
    long long index = 0;
    if (const Json* raw = member(piece, "index"); raw && !raw->is_null()) {
        if (!raw->is_number_integer()) throw malformed("Tool call index is not an integer");
        index = raw->get<long long>();
    }
    // Checked before the map is touched, so a refused index opens no entry.
    if (index < 0 || index > kMaxToolCallIndex) {
        throw malformed("Tool call index " + std::to_string(index) + " is out of range (0 to " +
                        std::to_string(kMaxToolCallIndex) + ")");
    }
    // The first piece with an index opens the call and pays its fixed cost once; later pieces find
    // the same entry and add to it.
    const auto [entry, opened] = calls_.try_emplace(index);
    if (opened) size_.add_call();
    ToolCall& call = entry->second;
    // An empty id in a later piece must not wipe the one already stored; the name below is guarded
    // likewise.
    if (const Json* id = member(piece, "id"); is_nonempty_text(id)) {
        size_.replace(call.id, id->get_ref<const std::string&>());
    }
    const Json* function = member(piece, "function");
    if (!function || !function->is_object()) return;
    if (const Json* name = member(*function, "name"); is_nonempty_text(name)) {
        size_.replace(call.function.name, name->get_ref<const std::string&>());
    }
    if (const Json* args = member(*function, "arguments"); is_nonempty_text(args)) {
        // Counted before the text is appended, so a piece that passes the limit throws without
        // growing the arguments.
        size_.add(args->get_ref<const std::string&>().size());
        // Pieces of several calls may alternate, so each call index has its own joiner. `pointer`
        // holds the piece's place in this chunk, which can differ from the call index: the piece
        // at place 0 may belong to call 2.
        call.function.arguments +=
            argument_halves_[index].take(args->get<std::string>(), cut, pointer + "/function/arguments");
    }
}

void ChatStreamAssembler::feed(const Json& chunk, std::vector<StreamEvent>& out, const CutHalves& cut) {
    // Comes before the choices check, because a chunk with an empty choices list can still carry
    // the usage.
    take_usage(chunk);
    const Json* choices = member(chunk, "choices");
    if (!choices || !choices->is_array() || choices->empty()) return;
    const Json& first = (*choices)[0];
    // With several choices the service interleaves their chunks; only choice 0 is the reply.
    if (const Json* index = member(first, "index"); index && index->is_number() && index->get<long long>() != 0) {
        return;
    }
    // Only noted here: the delta of the same chunk is still read below.
    if (const Json* reason = member(first, "finish_reason"); reason && !reason->is_null()) finish_reason_ = true;
    const Json* delta = member(first, "delta");
    if (!delta || !delta->is_object()) return;
    if (const Json* text = member(*delta, "content"); is_nonempty_text(text)) {
        size_.add(text->get_ref<const std::string&>().size());
        std::string piece = text_halves_.take(text->get<std::string>(), cut, "/choices/0/delta/content");
        // Empty when the piece was only a high half, now held for the next one; no event goes out
        // then.
        if (!piece.empty()) {
            full_text_ += piece;
            out.push_back(StreamEvent::text(std::move(piece)));
        }
    }
    // Reasoning is passed on as events and counted in the size, but it does not enter full_text_.
    if (const Json* reasoning = member(*delta, "reasoning_content"); is_nonempty_text(reasoning)) {
        size_.add(reasoning->get_ref<const std::string&>().size());
        std::string piece =
            reasoning_halves_.take(reasoning->get<std::string>(), cut, "/choices/0/delta/reasoning_content");
        if (!piece.empty()) out.push_back(StreamEvent::thinking(std::move(piece)));
    }
    const Json* pieces = member(*delta, "tool_calls");
    if (!pieces || !pieces->is_array()) return;
    const std::vector<CutHalves> halves = halves_by_piece(cut, pieces->size());
    for (std::size_t i = 0; i < pieces->size(); ++i) {
        take_tool_piece((*pieces)[i], halves.empty() ? CutHalves{} : halves[i],
                        "/choices/0/delta/tool_calls/" + std::to_string(i));
    }
}

void ChatStreamAssembler::flush_halves(std::vector<StreamEvent>& out) {
    if (std::string rest = text_halves_.flush(); !rest.empty()) {
        full_text_ += rest;
        out.push_back(StreamEvent::text(std::move(rest)));
    }
    if (std::string rest = reasoning_halves_.flush(); !rest.empty()) out.push_back(StreamEvent::thinking(rest));
    // Has to run while calls_ still holds the calls, since calls_[index] would open an empty call
    // for an index that is gone.
    for (auto& [index, halves] : argument_halves_) calls_[index].function.arguments += halves.flush();
}

void ChatStreamAssembler::require_complete() const {
    // Either sign is enough, so a service that sends no "[DONE]" passes by its finish_reason
    // alone.
    if (!finish_reason_ && !end_marker_) throw ServiceError("IncompleteReplyError", kReplyCutShort);
}

void ChatStreamAssembler::finish(std::vector<StreamEvent>& out) {
    flush_halves(out);
    // Stays unset when no call was opened. If calls were opened but none has an id, the list is
    // present and empty.
    std::optional<std::vector<ToolCall>> listed;
    if (!calls_.empty()) {
        listed.emplace();
        // Copies the calls, so it must run before the loop that moves them into events; the other
        // way round the list would hold emptied calls.
        for (const auto& [index, call] : calls_) {
            if (!call.id.empty()) listed->push_back(call);
        }
    }
    // The assembled calls move into their events: long arguments are held by the
    // events and the list alone.
    for (auto& [index, call] : calls_) {
        // An event needs a name as well as an id, while the list above asks only for the id.
        if (!call.id.empty() && !call.function.name.empty()) out.push_back(StreamEvent::call(std::move(call)));
    }
    // From here on calls() is empty, so a caller who needs it has to read it before finish().
    calls_.clear();
    out.push_back(StreamEvent::done(full_text_, std::move(listed)));
}

void ChatStreamAssembler::fail(const std::string& message, std::vector<StreamEvent>& out) {
    // Done first, so that a held half still reaches the text and its event comes before the error.
    // Calls assembled so far are not handed out.
    flush_halves(out);
    out.push_back(StreamEvent::failure(message));
    out.push_back(StreamEvent::failed_done(full_text_, message));
}

// ---- Anthropic Messages events ----------------------------------------------

namespace {

std::string required_text(const Json& object, const char* key, const char* what) {
    const Json* value = member(object, key);
    // An empty string passes; a missing field or another type throws, for example "tool_use block
    // has no text field 'id'".
    if (!value || !value->is_string()) {
        throw malformed(std::string(what) + " has no text field '" + key + "'");
    }
    return value->get<std::string>();
}

}  // namespace

void AnthropicStreamAssembler::start_block(const Json& event) {
    const Json* block = member(event, "content_block");
    if (!block || !block->is_object()) throw malformed("content_block_start without content_block");
    const Json* type = member(*block, "type");
    // Other blocks need no preparation here, because their text comes whole in the deltas.
    if (!type || *type != "tool_use") return;
    ToolCall call;
    call.id = required_text(*block, "id", "tool_use block");
    call.function.name = required_text(*block, "name", "tool_use block");
    size_.add_call();
    size_.add(call.id.size() + call.function.name.size());
    // A set current_ is what makes take_delta() accept input pieces and stop_block() hand out a
    // call.
    current_ = std::move(call);
    current_input_.clear();
    // A new joiner keeps a half from another block out of this block's input.
    input_halves_ = SurrogateJoiner();
}

void AnthropicStreamAssembler::take_delta(const Json& event, std::vector<StreamEvent>& out, const CutHalves& cut) {
    const Json* delta = member(event, "delta");
    if (!delta || !delta->is_object()) throw malformed("content_block_delta without delta");
    const Json* type = member(*delta, "type");
    // A delta without a type, or of a type not handled below, is passed over, whereas a missing
    // delta object throws.
    if (!type || !type->is_string()) return;
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "text_delta") {
        std::string raw = required_text(*delta, "text", "text_delta");
        size_.add(raw.size());
        // Tells two empty results apart: a delta that came empty still gives an empty event, while
        // one that was only a half gives none until its partner arrives.
        const bool had_text = !raw.empty();
        std::string text = text_halves_.take(std::move(raw), cut, "/delta/text");
        if (had_text && text.empty()) return;  // only a half, held for the next piece
        full_text_ += text;
        out.push_back(StreamEvent::text(std::move(text)));
    } else if (kind == "thinking_delta") {
        std::string raw = required_text(*delta, "thinking", "thinking_delta");
        size_.add(raw.size());
        const bool had_text = !raw.empty();
        std::string thinking = thinking_halves_.take(std::move(raw), cut, "/delta/thinking");
        if (had_text && thinking.empty()) return;
        out.push_back(StreamEvent::thinking(std::move(thinking)));
    } else if (kind == "input_json_delta" && current_) {
        // The pieces are fragments of one JSON text, so they are joined as strings and not parsed
        // one by one. Without an open tool_use block they are ignored.
        std::string raw = required_text(*delta, "partial_json", "input_json_delta");
        size_.add(raw.size());
        current_input_ += input_halves_.take(std::move(raw), cut, "/delta/partial_json");
    }
}

void AnthropicStreamAssembler::stop_block(std::vector<StreamEvent>& out) {
    // Text and thinking blocks send a stop too; they have no call to close.
    if (!current_) return;
    // Must come before the move below, or the held half would be missing from the arguments.
    current_input_ += input_halves_.flush();
    current_->function.arguments = std::move(current_input_);
    // The copy for the final list is made before the event takes the original, which is left
    // emptied.
    calls_.push_back(*current_);
    out.push_back(StreamEvent::call(std::move(*current_)));
    current_.reset();
    // A moved-from string has no specified content, so it is cleared explicitly.
    current_input_.clear();
}

void AnthropicStreamAssembler::feed(const Json& event, std::vector<StreamEvent>& out, const CutHalves& cut) {
    const Json* type = member(event, "type");
    // Events without a text type, and types not named below, change nothing and give no event.
    if (!type || !type->is_string()) return;
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "content_block_start") {
        start_block(event);
    } else if (kind == "content_block_delta") {
        take_delta(event, out, cut);
    } else if (kind == "content_block_stop") {
        stop_block(out);
    } else if (kind == "message_stop") {
        // Only a flag for require_complete(); the closing "done" event comes from finish().
        stopped_ = true;
    }
}

void AnthropicStreamAssembler::require_complete() const {
    if (!stopped_) throw ServiceError("IncompleteReplyError", kReplyCutShort);
}

// Input halves are not handled here, since stop_block() flushes them when their block closes.
void AnthropicStreamAssembler::flush_halves(std::vector<StreamEvent>& out) {
    if (std::string rest = text_halves_.flush(); !rest.empty()) {
        full_text_ += rest;
        out.push_back(StreamEvent::text(std::move(rest)));
    }
    if (std::string rest = thinking_halves_.flush(); !rest.empty()) out.push_back(StreamEvent::thinking(rest));
}

void AnthropicStreamAssembler::finish(std::vector<StreamEvent>& out) {
    flush_halves(out);
    std::optional<std::vector<ToolCall>> listed;
    // Holds only calls whose block was closed; one still open in current_ is left out. Without
    // calls the list stays unset.
    if (!calls_.empty()) listed = std::move(calls_);
    calls_.clear();
    out.push_back(StreamEvent::done(full_text_, std::move(listed)));
}

void AnthropicStreamAssembler::fail(const std::string& message, std::vector<StreamEvent>& out) {
    flush_halves(out);
    out.push_back(StreamEvent::failure(message));
    out.push_back(StreamEvent::failed_done(full_text_, message));
}

// ---- server-sent events -----------------------------------------------------

namespace {

ServiceError refused_payload(const std::string& why, const std::string& data) {
    // At most the first 200 bytes of the payload are quoted, which keeps the message short for a
    // huge one.
    return ServiceError("JSONDecodeError", "Stream payload " + why + ": " + data.substr(0, 200));
}

Json parse_payload(const std::string& data, CutHalves* cut) {
    // Counted before anything is read, so a refused payload costs no tree at all.
    if (common::holds_more_values_than(data, kMaxStreamPayloadValues)) {
        throw refused_payload("holds more than " + std::to_string(kMaxStreamPayloadValues) + " values", data);
    }
    bool ok = false;
    Json parsed = parse_reply_json(data, &ok, cut);
    if (!ok) {
        // Depth is looked at only after the read has failed, to choose the message; the type name
        // is the same for both.
        throw common::nests_deeper_than(data)
            ? refused_payload("nests deeper than " + std::to_string(common::kMaxJsonDepth) + " levels", data)
            : refused_payload("is not JSON", data);
    }
    return parsed;
}

}  // namespace

ChunkKind decode_chat_event(const common::SseEvent& event, Json& chunk, CutHalves* cut) {
    // Cleared before the early returns, so a skipped event does not leave the halves of the one
    // before.
    if (cut) cut->clear();
    // Must come before the parse, as the marker is not JSON and would be refused. Only the start
    // is compared, so text after "[DONE]" does no harm.
    if (event.data.rfind("[DONE]", 0) == 0) return ChunkKind::End;
    if (event.data.empty()) return ChunkKind::Skip;
    chunk = parse_payload(event.data, cut);
    // A falsy error, such as null, lets the chunk through as a normal one.
    if (const Json* error = member(chunk, "error"); error && common::is_truthy(*error)) {
        const Json* message = member(*error, "message");
        throw ServiceError(
            "APIError", is_nonempty_text(message) ? message->get<std::string>() : "An error occurred during streaming");
    }
    return ChunkKind::Chunk;
}

bool decode_anthropic_event(const common::SseEvent& event, Json& data, CutHalves* cut) {
    if (cut) cut->clear();
    if (event.data.empty()) return false;
    data = parse_payload(event.data, cut);
    // Some servers leave out the "event:" line; the data's own type names the event then.
    std::string name = event.event;
    if (name.empty()) {
        const Json* type = member(data, "type");
        if (type && type->is_string()) name = type->get<std::string>();
    }
    // Tested after the parse, so even a ping must carry valid JSON if it has data.
    if (name == "ping") return false;
    // The whole payload becomes the message. No status is attached, because the error came inside
    // a stream that had already been accepted.
    if (name == "error") throw ServiceError("APIStatusError", common::printed_form(data));
    return true;
}

}  // namespace vantu::llm
