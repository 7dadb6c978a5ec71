/*
 * Answers model API requests over real HTTP with replies a test has queued beforehand, and builds
 * the event streams those replies carry. A request is recorded and takes the oldest queued reply;
 * a streamed one is then written chunk by chunk on the server's thread, where it can be gated,
 * stalled, cut off or kept going without end. The test's calls and the server threads share their
 * state under `mutex_`, and `changed_` wakes whichever side waits for the other. The builders
 * further down turn text, tool calls and errors into the chunk lists or whole bodies that go into
 * the queue.
 */
#include "fakes/fake_model_server.hpp"

#include "fakes/loopback_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vantu::fakes {

namespace {

// How often a held stream looks whether its client is still there.
constexpr auto kClientCheckInterval = 20ms;

std::string lower(std::string text) {
    // Goes through unsigned char because std::tolower is undefined for negative values, which
    // bytes above 127 can be as plain char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Invalid UTF-8 becomes U+FFFD instead of throwing. The output is compact and has its newlines
// escaped, so a payload always fits on one `data:` line.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::vector<std::pair<std::string, std::string>> direct_mode_env(const FakeModelServer& server) {
    // The swarm URL gets its /v1 here, while base_url() adds one itself for an OpenAI server; the
    // two addresses differ as intended only with an Anthropic fake.
    return {{"USE_DIRECT_API", "1"},
            {"ORCHESTRATOR_API_KEY", "sk-orchestrator"},
            {"SWARM_API_KEY", "sk-swarm"},
            {"ORCHESTRATOR_MODEL", "claude-test"},
            {"SWARM_BASE_URL", server.origin() + "/v1"},
            {"FERROLT_API_KEY", "user-key"},
            {"ANTHROPIC_BASE_URL", server.base_url()}};
}

// ---- Reply ----

Reply Reply::sse(std::vector<std::string> chunks) {
    Reply reply;
    reply.chunks = std::move(chunks);
    return reply;
}

Reply Reply::json(int status, const Json& body, Headers headers) {
    return text(status, dump(body), "application/json", std::move(headers));
}

Reply Reply::text(int status, std::string body, std::string content_type, Headers headers) {
    Reply reply;
    reply.status = status;
    reply.streamed = false;
    reply.body = std::move(body);
    reply.content_type = std::move(content_type);
    reply.headers = std::move(headers);
    return reply;
}

Reply Reply::stall(std::vector<std::string> chunks_before) {
    Reply reply = sse(std::move(chunks_before));
    reply.stall_at_end = true;
    return reply;
}

Reply& Reply::then_stall() {
    stall_at_end = true;
    return *this;
}

Reply& Reply::then_repeat(std::string chunk) {
    // A generator that ignores its index, so repeated and generated replies take the same path in
    // stream_reply().
    return then_generate([chunk = std::move(chunk)](size_t) { return chunk; });
}

Reply& Reply::then_generate(std::function<std::string(size_t)> make) {
    endless = std::move(make);
    return *this;
}

Reply& Reply::drop_after(size_t chunk_count) {
    // With 2, chunks 0 and 1 are sent and the connection then closes without the closing chunk;
    // with 0, no chunk is sent at all.
    drop_after_chunks = chunk_count;
    return *this;
}

Reply& Reply::end_cleanly_after(size_t chunk_count) {
    // Cuts the list at once and never pads it: of five chunks, 2 keeps the first two and 8 keeps
    // all five. Chunks appended later are not covered by the limit.
    if (chunks.size() > chunk_count) chunks.resize(chunk_count);
    return *this;
}

Reply& Reply::gate() {
    gated = true;
    return *this;
}

Reply& Reply::with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

// ---- RecordedRequest ----

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    // Only the wanted name needs lowering, since handle() stored the others in lower case. Of
    // repeated headers the first one counts.
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers)
        if (key == wanted) return value;
    return std::nullopt;
}

// A body that does not parse gives the library's discarded value, to be tested with
// is_discarded(), rather than an exception.
Json RecordedRequest::json() const { return Json::parse(body, nullptr, /*allow_exceptions=*/false); }

// ---- FakeModelServer ----

FakeModelServer::FakeModelServer(ModelApi api) : api_(api), http_("fake model server") {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    if (api_ == ModelApi::OpenAI) {
        http_.server().Post("/v1/chat/completions", handler);
        http_.server().Post("/chat/completions", handler);
    } else {
        http_.server().Post("/v1/messages", handler);
    }
    // An idle kept-alive connection is given up after a second, so it does not occupy a server
    // thread for long.
    http_.server().set_keep_alive_timeout(1);
    // A client busy drawing may leave a reply without end unread for a while; the
    // write waits for it rather than taking it for gone.
    http_.server().set_write_timeout(60, 0);
    // Comes last, because requests may arrive from here on and the routes and timeouts must be in
    // place by then.
    http_.start();
}

FakeModelServer::~FakeModelServer() {
    {
        std::lock_guard lock(mutex_);
        // Handlers waiting at the gate, in a stall or in an endless reply look at this flag, so it
        // is set and announced before the server is stopped.
        stopping_ = true;
    }
    changed_.notify_all();
    http_.stop();
}

std::string FakeModelServer::origin() const { return http_.origin(); }

std::string FakeModelServer::base_url() const { return api_ == ModelApi::OpenAI ? origin() + "/v1" : origin(); }

void FakeModelServer::push(Reply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
}

size_t FakeModelServer::replies_left() const {
    std::lock_guard lock(mutex_);
    return replies_.size();
}

std::vector<RecordedRequest> FakeModelServer::requests() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the test can look through it while further requests are being recorded.
    return requests_;
}

RecordedRequest FakeModelServer::request(size_t index) const {
    std::lock_guard lock(mutex_);
    return requests_.at(index);
}

size_t FakeModelServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool FakeModelServer::wait_for_requests(size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // `count` is a total since the server started, not since this call: after one request, waiting
    // for 2 needs just one more, and waiting for 1 returns at once.
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void FakeModelServer::release(size_t chunks) {
    std::lock_guard lock(mutex_);
    // Permits add up and are shared by all gated streams. They may be given ahead: release(2)
    // before the request lets its first two chunks straight through.
    permits_ += chunks;
    changed_.notify_all();
}

void FakeModelServer::release_all() {
    std::lock_guard lock(mutex_);
    // Nothing closes the gate again, and from now on chunks pass without using up permits.
    gate_open_ = true;
    changed_.notify_all();
}

size_t FakeModelServer::chunks_sent() const {
    std::lock_guard lock(mutex_);
    // A total over all streamed replies. It can include a last chunk whose write failed; bodies
    // sent whole are not counted.
    return chunks_sent_;
}

bool FakeModelServer::wait_for_chunks_sent(size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return chunks_sent_ >= count; });
}

bool FakeModelServer::client_closed() const {
    std::lock_guard lock(mutex_);
    // Nothing resets this, so after several replies it may stem from an earlier connection.
    return client_closed_;
}

bool FakeModelServer::wait_for_client_close(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return client_closed_; });
}

void FakeModelServer::note_client_closed() {
    // Takes the mutex, so it must not be called with the lock held; the two waiting loops below
    // set the flag themselves for that reason.
    std::lock_guard lock(mutex_);
    client_closed_ = true;
    changed_.notify_all();
}

void FakeModelServer::note_chunk_sent() {
    std::lock_guard lock(mutex_);
    ++chunks_sent_;
    changed_.notify_all();
}

void FakeModelServer::handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded;
    recorded.method = req.method;
    recorded.path = req.path;
    recorded.target = req.target;
    recorded.body = req.body;
    for (const auto& [name, value] : req.headers) recorded.headers.emplace_back(lower(name), value);

    std::optional<Reply> reply;
    {
        // Recording the request and taking its reply are one step, so simultaneous requests get
        // their replies in the order in which they were recorded. Once wait_for_requests() sees a
        // request, its reply has already left the queue.
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(recorded));
        if (!replies_.empty()) {
            reply = std::move(replies_.front());
            replies_.pop_front();
        }
        changed_.notify_all();
    }
    if (!reply) {
        reply = Reply::json(
            500, Json{{"error", {{"message", "fake model server: no reply scripted"}, {"type", "server_error"}}}});
    }

    res.status = reply->status;
    for (const auto& [name, value] : reply->headers) res.set_header(name, value);
    // A whole body ends here: the gate, stall, drop and endless settings are read only by
    // stream_reply() and have no effect on it.
    if (!reply->streamed) {
        res.set_content(reply->body, reply->content_type);
        return;
    }
    // The provider runs after handle() has returned, when the local reply is gone, so the lambda
    // shares ownership of it.
    auto shared = std::make_shared<Reply>(std::move(*reply));
    // One call writes the entire stream, so the offset is of no use here.
    res.set_chunked_content_provider(shared->content_type, [this, shared](size_t, httplib::DataSink& sink) {
        if (stream_reply(*shared, sink)) {
            sink.done();
            return true;
        }
        return false;  // closes the connection without the closing chunk
    });
}

// Returns true only when the body is to end cleanly. False makes the provider break off the
// connection, be it scripted, because the client left or because the server is stopping.
bool FakeModelServer::stream_reply(const Reply& reply, httplib::DataSink& sink) {
    for (size_t i = 0; i < reply.chunks.size(); ++i) {
        // Checked before the gate, so a scripted drop happens without waiting for a permit.
        if (reply.drop_after_chunks && i >= *reply.drop_after_chunks) return false;
        if (reply.gated && !wait_for_permit(sink)) return false;
        const std::string& chunk = reply.chunks[i];
        // Counted before the write, so a client that got the bytes always sees the count.
        note_chunk_sent();
        if (!sink.write(chunk.data(), chunk.size())) {
            note_client_closed();
            return false;
        }
    }
    // Reached when the limit is not below the number of chunks: drop_after(5) on three chunks
    // sends all three and still breaks off. This also takes precedence over a stall or an endless
    // tail.
    if (reply.drop_after_chunks) return false;
    // Tested before `endless`, so a reply with both set stalls and never calls its generator.
    if (reply.stall_at_end) {
        hold_until_gone(sink);
        return false;
    }
    if (reply.endless) {
        // These chunks ignore the gate. The flag is checked on every round because a client that
        // keeps reading would otherwise keep this loop, and with it the server thread, running for
        // good.
        for (size_t n = 0;; ++n) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return false;
            }
            note_chunk_sent();
            const std::string chunk = reply.endless(n);
            if (!sink.write(chunk.data(), chunk.size())) {
                note_client_closed();
                return false;
            }
        }
    }
    return true;
}

bool FakeModelServer::wait_for_permit(httplib::DataSink& sink) {
    std::unique_lock lock(mutex_);
    // A loop, since a wakeup may be meant for someone else: `changed_` also announces requests and
    // sent chunks, and another gated stream may have taken the permit first.
    while (!gate_open_ && permits_ == 0) {
        if (stopping_) return false;
        if (!sink.is_writable()) {
            // Set directly, as note_client_closed() would lock the mutex that is already held
            // here.
            client_closed_ = true;
            changed_.notify_all();
            return false;
        }
        // A release wakes this at once, but a client that leaves notifies nobody, so the wait is
        // limited and the connection is looked at again after each interval.
        changed_.wait_for(lock, kClientCheckInterval);
    }
    // Each chunk uses up one permit, unless the gate has been opened for good.
    if (!gate_open_) --permits_;
    return true;
}

void FakeModelServer::hold_until_gone(httplib::DataSink& sink) {
    std::unique_lock lock(mutex_);
    // Ends when the client goes or the server stops; stream_reply() breaks off the connection in
    // both cases.
    while (!stopping_) {
        if (!sink.is_writable()) {
            client_closed_ = true;
            changed_.notify_all();
            return;
        }
        changed_.wait_for(lock, kClientCheckInterval);
    }
}

// ---- chunk lists ----

std::vector<std::string> cut_into_chunks(std::string_view bytes, const std::vector<size_t>& sizes) {
    std::vector<std::string> chunks;
    size_t at = 0, turn = 0;
    while (at < bytes.size()) {
        // Ten bytes with sizes {3, 1} give pieces of 3, 1, 3, 1 and 2, where substr shortens the
        // last one. Without sizes all bytes form one piece. A size of 0 counts as 1, or the loop
        // would never advance. Empty input gives no chunks.
        size_t size = sizes.empty() ? bytes.size() : std::max<size_t>(1, sizes[turn++ % sizes.size()]);
        chunks.emplace_back(bytes.substr(at, size));
        at += size;
    }
    return chunks;
}

std::vector<std::string> split_text(std::string_view text, size_t piece_size) {
    std::vector<std::string> pieces;
    // Zero is raised to 1, so that every piece holds at least one code point.
    piece_size = std::max<size_t>(1, piece_size);
    std::string piece;
    size_t points = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // UTF-8 continuation bytes have the form 10xxxxxx, and any other byte starts a code point.
        // A cut is made only before such a start: "aéb" with size 2 gives "aé", which is three
        // bytes, and then "b".
        const bool starts_code_point = (byte & 0xC0) != 0x80;
        if (starts_code_point && points == piece_size) {
            pieces.push_back(std::move(piece));
            // A moved-from string has an unspecified value, so it is cleared before it is filled
            // again.
            piece.clear();
            points = 0;
        }
        if (starts_code_point) ++points;
        piece.push_back(text[i]);
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
}

std::string fixture_path(const std::string& name) { return std::string(VANTU_FIXTURES_DIR) + "/sse/" + name; }

std::string read_fixture(const std::string& name) {
    std::ifstream in(fixture_path(name), std::ios::binary);
    // Fails with the path in the message, where an unreadable file would otherwise pass for an
    // empty stream.
    if (!in) throw std::runtime_error("missing fixture " + fixture_path(name));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> fixture_chunks(const std::string& name, const std::vector<size_t>& sizes) {
    return cut_into_chunks(read_fixture(name), sizes);
}

// ---- OpenAI ----

namespace openai {

std::string data_chunk(const Json& payload) { return "data: " + dump(payload) + "\n\n"; }

std::string done_chunk() { return "data: [DONE]\n\n"; }

Stream::Stream(std::string model, std::string id) : model_(std::move(model)), id_(std::move(id)) {}

Json Stream::choice_chunk(const Json& delta, const Json& finish_reason) const {
    // `finish_reason` is a Json so that one function serves both cases: null while the reply runs
    // and a string in its finishing chunk.
    Json choice = {{"index", 0}, {"delta", delta}, {"logprobs", nullptr}, {"finish_reason", finish_reason}};
    return Json{{"id", id_},       {"object", "chat.completion.chunk"}, {"created", 1700000000},
                {"model", model_}, {"system_fingerprint", "fp_fake"},   {"choices", Json::array({choice})}};
}

Stream& Stream::delta(const Json& delta) {
    chunks_.push_back(data_chunk(choice_chunk(delta, nullptr)));
    return *this;
}

Stream& Stream::role() { return delta(Json{{"role", "assistant"}, {"content", ""}, {"refusal", nullptr}}); }

Stream& Stream::text(const std::vector<std::string>& pieces) {
    for (const auto& piece : pieces) delta(Json{{"content", piece}});
    return *this;
}

Stream& Stream::reasoning(const std::vector<std::string>& pieces) {
    // Content is sent as null beside the reasoning, so a client must cope with the key being there
    // without a string.
    for (const auto& piece : pieces) delta(Json{{"content", nullptr}, {"reasoning_content", piece}});
    return *this;
}

Stream& Stream::tool_call_start(int index, const std::string& id, const std::string& name) {
    // Starts with empty arguments. The pieces that follow carry only the index, so a client has to
    // use it to find the call they belong to.
    Json call = {{"index", index}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", ""}}}};
    return delta(Json{{"tool_calls", Json::array({call})}});
}

Stream& Stream::tool_call_arguments(int index, const std::string& piece) {
    Json call = {{"index", index}, {"function", {{"arguments", piece}}}};
    return delta(Json{{"tool_calls", Json::array({call})}});
}

Stream& Stream::tool_call(int index, const std::string& id, const std::string& name,
                          const std::vector<std::string>& argument_pieces) {
    tool_call_start(index, id, name);
    for (const auto& piece : argument_pieces) tool_call_arguments(index, piece);
    return *this;
}

Stream& Stream::finish(const std::string& reason) {
    chunks_.push_back(data_chunk(choice_chunk(Json::object(), reason)));
    return *this;
}

Stream& Stream::usage(int prompt_tokens, int completion_tokens) {
    // Built by hand because choice_chunk() always puts in one choice, and this chunk has an empty
    // list. The total is derived: 12 and 7 give 19.
    Json chunk = {{"id", id_},
                  {"object", "chat.completion.chunk"},
                  {"created", 1700000000},
                  {"model", model_},
                  {"system_fingerprint", "fp_fake"},
                  {"choices", Json::array()},
                  {"usage",
                   {{"prompt_tokens", prompt_tokens},
                    {"completion_tokens", completion_tokens},
                    {"total_tokens", prompt_tokens + completion_tokens}}}};
    chunks_.push_back(data_chunk(chunk));
    return *this;
}

Stream& Stream::raw(std::string chunk) {
    // Goes out as it is, without framing: the caller supplies the `data: ` prefix and the blank
    // line, or leaves them out to send a broken event.
    chunks_.push_back(std::move(chunk));
    return *this;
}

std::vector<std::string> Stream::chunks() const {
    // The end marker is added to a copy, so the builder can be extended afterwards and still has
    // just one marker, at the end.
    std::vector<std::string> all = chunks_;
    all.push_back(done_chunk());
    return all;
}

std::vector<std::string> text_reply(std::string_view text, size_t piece_size) {
    // "Hello world" in pieces of 4 becomes "Hell", "o wo" and "rld", which makes seven chunks with
    // role, finish, usage and the end marker. Such counts matter for drop_after() and release().
    return Stream().role().text(split_text(text, piece_size)).finish("stop").usage(12, 7).chunks();
}

std::vector<std::string> tool_call_reply(const std::string& id, const std::string& name, const Json& arguments,
                                         size_t piece_size) {
    // The serialized arguments are cut as plain text, so a piece need not be valid JSON: {"a":1}
    // in pieces of 5 arrives as {"a": and then 1}.
    return Stream()
        .role()
        .tool_call(0, id, name, split_text(dump(arguments), piece_size))
        .finish("tool_calls")
        .usage(12, 7)
        .chunks();
}

Reply error_reply(int status, const std::string& message, const std::string& type, const std::string& code,
                  Headers headers) {
    // An empty `code` is sent as null, not as an empty string.
    Json error = {
        {"message", message}, {"type", type}, {"param", nullptr}, {"code", code.empty() ? Json(nullptr) : Json(code)}};
    return Reply::json(status, Json{{"error", error}}, std::move(headers));
}

}  // namespace openai

// ---- Anthropic ----

namespace anthropic {

std::string event_chunk(const std::string& type, const Json& payload) {
    // The event line and the payload each name the type; nothing here compares them, so callers
    // must pass the same one twice.
    return "event: " + type + "\ndata: " + dump(payload) + "\n\n";
}

Stream::Stream(std::string model, std::string id) : model_(std::move(model)), id_(std::move(id)) {}

Stream& Stream::message_start(int input_tokens) {
    Json message = {{"id", id_},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"model", model_},
                    {"content", Json::array()},
                    {"stop_reason", nullptr},
                    {"stop_sequence", nullptr},
                    {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 1}}}};
    chunks_.push_back(event_chunk("message_start", Json{{"type", "message_start"}, {"message", message}}));
    return *this;
}

// Start, deltas and stop of a block all take their number from `index_`, which only block_stop()
// advances. A block therefore has to be stopped before the next one starts, or both get the same
// index.
Stream& Stream::block_start(const Json& content_block) {
    chunks_.push_back(
        event_chunk("content_block_start",
                    Json{{"type", "content_block_start"}, {"index", index_}, {"content_block", content_block}}));
    return *this;
}

Stream& Stream::block_delta(const Json& delta) {
    chunks_.push_back(
        event_chunk("content_block_delta", Json{{"type", "content_block_delta"}, {"index", index_}, {"delta", delta}}));
    return *this;
}

Stream& Stream::block_stop() {
    chunks_.push_back(event_chunk("content_block_stop", Json{{"type", "content_block_stop"}, {"index", index_}}));
    ++index_;
    return *this;
}

Stream& Stream::text_block(const std::vector<std::string>& pieces) {
    block_start(Json{{"type", "text"}, {"text", ""}});
    for (const auto& piece : pieces) block_delta(Json{{"type", "text_delta"}, {"text", piece}});
    return block_stop();
}

Stream& Stream::thinking_block(const std::vector<std::string>& pieces, const std::string& signature) {
    block_start(Json{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}});
    for (const auto& piece : pieces) block_delta(Json{{"type", "thinking_delta"}, {"thinking", piece}});
    // The signature comes as a delta of its own, after the thinking text and before the block
    // closes.
    block_delta(Json{{"type", "signature_delta"}, {"signature", signature}});
    return block_stop();
}

Stream& Stream::tool_use_block(const std::string& id, const std::string& name,
                               const std::vector<std::string>& json_pieces) {
    // The input starts as an empty object and its real content follows as JSON text. Without
    // pieces, no delta is sent and the input stays {}.
    block_start(Json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", Json::object()}});
    for (const auto& piece : json_pieces) block_delta(Json{{"type", "input_json_delta"}, {"partial_json", piece}});
    return block_stop();
}

Stream& Stream::ping() {
    // Carries no index and leaves `index_` alone, so it can be put anywhere, even in the middle of
    // a block.
    chunks_.push_back(event_chunk("ping", Json{{"type", "ping"}}));
    return *this;
}

Stream& Stream::message_delta(const std::string& stop_reason, int output_tokens) {
    chunks_.push_back(
        event_chunk("message_delta", Json{{"type", "message_delta"},
                                          {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                                          {"usage", {{"output_tokens", output_tokens}}}}));
    return *this;
}

Stream& Stream::message_stop() {
    // chunks() adds no end marker in this builder, unlike the OpenAI one, so a complete reply has
    // to call this itself.
    chunks_.push_back(event_chunk("message_stop", Json{{"type", "message_stop"}}));
    return *this;
}

Stream& Stream::raw(std::string chunk) {
    chunks_.push_back(std::move(chunk));
    return *this;
}

std::vector<std::string> text_reply(std::string_view text, size_t piece_size) {
    // "Hello" in pieces of 4 gives two deltas and seven chunks in all. An empty text still opens
    // and closes its block, with no delta in between.
    return Stream()
        .message_start()
        .text_block(split_text(text, piece_size))
        .message_delta("end_turn", 7)
        .message_stop()
        .chunks();
}

std::vector<std::string> tool_use_reply(const std::string& id, const std::string& name, const Json& input,
                                        size_t piece_size) {
    return Stream()
        .message_start()
        .tool_use_block(id, name, split_text(dump(input), piece_size))
        .message_delta("tool_use", 7)
        .message_stop()
        .chunks();
}

// Takes `type` before `message`, the reverse of openai::error_reply(); both are strings, so the
// compiler does not notice a swap.
Reply error_reply(int status, const std::string& type, const std::string& message, Headers headers) {
    return Reply::json(status, Json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}},
                       std::move(headers));
}

}  // namespace anthropic

Reply endless_text_reply(ModelApi api, bool one_line) {
    // Whole 46-byte sentences are added until 16 KiB is reached, which gives 16422 bytes. The text
    // has no quotes, backslashes or newlines, so it can go into a JSON string unescaped, as the
    // one-line form needs.
    std::string text;
    while (text.size() < 16 * 1024) text += "All work and no play makes a very long reply. ";
    if (api == ModelApi::OpenAI) {
        // Only the role chunk is taken, because chunks() also appends [DONE], which would end the
        // stream before the endless part.
        Reply reply = Reply::sse({openai::Stream().role().chunks().front()});
        if (one_line) {
            // Leaves the JSON string and the line open. Each repetition then lengthens the same
            // line, so the client never gets a complete event from it.
            reply.chunks.push_back("data: {\"choices\": [{\"index\": 0, \"delta\": {\"content\": \"");
            return reply.then_repeat(text);
        }
        return reply.then_repeat(
            openai::data_chunk(Json{{"choices", Json::array({{{"index", 0}, {"delta", {{"content", text}}}}})}}));
    }
    // This builder adds no end marker, so its whole list can be used. The block stays open, and
    // the endless deltas belong to its index 0.
    Reply reply =
        Reply::sse(anthropic::Stream().message_start().block_start({{"type", "text"}, {"text", ""}}).chunks());
    if (one_line) {
        reply.chunks.push_back(
            "event: content_block_delta\ndata: {\"type\": \"content_block_delta\", \"index\": 0, \"delta\": "
            "{\"type\": \"text_delta\", \"text\": \"");
        return reply.then_repeat(text);
    }
    return reply.then_repeat(anthropic::event_chunk(
        "content_block_delta",
        Json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}}));
}

Reply endless_empty_deltas_reply(ModelApi api, bool thinking) {
    std::string chunk;
    if (api == ModelApi::OpenAI) {
        const Json piece = {
            {"choices", Json::array({{{"index", 0}, {"delta", {{thinking ? "reasoning_content" : "content", ""}}}}})}};
        // A hundred complete events are joined into one chunk, so a single write brings many
        // events and no text at all.
        for (int i = 0; i < 100; ++i) chunk += openai::data_chunk(piece);
        return Reply::sse({openai::Stream().role().chunks().front()}).then_repeat(chunk);
    }
    const Json delta =
        thinking ? Json{{"type", "thinking_delta"}, {"thinking", ""}} : Json{{"type", "text_delta"}, {"text", ""}};
    // The opened block has to be of the same kind as the deltas that follow it.
    const Json block = thinking ? Json{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}
                                : Json{{"type", "text"}, {"text", ""}};
    for (int i = 0; i < 100; ++i) {
        chunk += anthropic::event_chunk("content_block_delta",
                                        Json{{"type", "content_block_delta"}, {"index", 0}, {"delta", delta}});
    }
    return Reply::sse(anthropic::Stream().message_start().block_start(block).chunks()).then_repeat(chunk);
}

Reply endless_tool_calls_reply(ModelApi api, size_t label_bytes) {
    const std::string label(label_bytes, 'n');
    // The number in front keeps the ids apart: with a label of "nnn", call 7 gets "7nnn", so an id
    // is longer than `label_bytes` by its digits. With an empty label all ids are empty.
    const auto id = [label](size_t n) { return label.empty() ? std::string() : std::to_string(n) + label; };
    if (api == ModelApi::OpenAI) {
        // The generator runs on a server thread after this function has returned, so it captures
        // copies, not references.
        return Reply::sse({openai::Stream().role().chunks().front()}).then_generate([label, id](size_t n) {
            Json piece = {{"index", n}};
            // Without a label the piece is just its index. As the index grows with each chunk,
            // every piece still refers to a new call.
            if (!label.empty()) piece.update({{"id", id(n)}, {"type", "function"}, {"function", {{"name", label}}}});
            return openai::data_chunk(
                Json{{"choices", Json::array({{{"index", 0}, {"delta", {{"tool_calls", Json::array({piece})}}}}})}});
        });
    }
    // Only message_start comes before, so block numbers can begin at 0 with `n`. Each chunk opens
    // a block and closes it at once, with no input delta between.
    return Reply::sse(anthropic::Stream().message_start().chunks()).then_generate([label, id](size_t n) {
        const Json block = {{"type", "tool_use"}, {"id", id(n)}, {"name", label}, {"input", Json::object()}};
        return anthropic::event_chunk("content_block_start",
                                      Json{{"type", "content_block_start"}, {"index", n}, {"content_block", block}}) +
               anthropic::event_chunk("content_block_stop", Json{{"type", "content_block_stop"}, {"index", n}});
    });
}

}  // namespace vantu::fakes
