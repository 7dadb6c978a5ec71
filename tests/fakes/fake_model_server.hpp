#pragma once
// Fake model services on 127.0.0.1 for tests: an OpenAI-compatible chat-completions
// service and an Anthropic Messages service. Each test scripts the replies in a
// queue; the server streams them as real server-sent events (one chunked write per
// chunk), records every request and lets the test wait for them without sleeping.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "fakes/loopback_server.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
class DataSink;
}

namespace vantu::fakes {

using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// One scripted answer.
struct Reply {
    int status = 200;
    Headers headers;  // extra response headers
    std::string content_type = "text/event-stream; charset=utf-8";
    bool streamed = true;  // chunks as separate chunked writes; else `body` whole
    std::vector<std::string> chunks;
    std::string body;
    std::optional<size_t> drop_after_chunks;  // close the connection after that many chunks
    bool stall_at_end = false;                // after the chunks keep the connection open and silent
    // After the chunks, the chunks this makes (given 0, 1, 2, ...) without end until the client goes.
    std::function<std::string(size_t)> endless;
    bool gated = false;  // every chunk waits for FakeModelServer::release()

    static Reply sse(std::vector<std::string> chunks);
    static Reply json(int status, const Json& body, Headers headers = {});
    static Reply text(int status, std::string body, std::string content_type, Headers headers = {});
    // Headers and the given chunks, then silence until the client goes or the test ends.
    static Reply stall(std::vector<std::string> chunks_before = {});

    Reply& then_stall();
    // A reply that never ends: after its chunks, `chunk` again and again while the
    // client reads, as an endpoint gone wrong streams.
    Reply& then_repeat(std::string chunk);
    // A reply that never ends: after its chunks, make(0), make(1), ... while the client reads.
    Reply& then_generate(std::function<std::string(size_t)> make);
    Reply& drop_after(size_t chunk_count);
    // Sends only the first `chunk_count` chunks and then ends the body cleanly, as a
    // server does whose upstream went away: no error, just no end marker.
    Reply& end_cleanly_after(size_t chunk_count);
    Reply& gate();
    Reply& with_header(std::string name, std::string value);
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string target;  // the request target as sent, query and escapes kept
    Headers headers;     // names in lower case
    std::string body;
    std::optional<std::string> header(const std::string& name) const;
    Json json() const;  // the body parsed; null when it is no JSON
};

enum class ModelApi { OpenAI, Anthropic };

class FakeModelServer;
// The environment of direct mode against `server` (an Anthropic fake): the
// conversation there, the swarm and the titles at its /v1, and every key it needs.
std::vector<std::pair<std::string, std::string>> direct_mode_env(const FakeModelServer& server);

// Serves POST /v1/chat/completions and /chat/completions (OpenAI) or POST
// /v1/messages (Anthropic) on 127.0.0.1 with a free port, in a background thread.
// A request arriving with no reply queued gets a 500 JSON error.
class FakeModelServer {
public:
    explicit FakeModelServer(ModelApi api = ModelApi::OpenAI);
    ~FakeModelServer();
    FakeModelServer(const FakeModelServer&) = delete;
    FakeModelServer& operator=(const FakeModelServer&) = delete;

    int port() const { return http_.port(); }
    std::string origin() const;  // http://127.0.0.1:<port>
    // What a client takes as its base: origin + "/v1" for OpenAI (it appends
    // "/chat/completions"), the origin for Anthropic (it appends "/v1/messages").
    std::string base_url() const;

    void push(Reply reply);
    void push_sse(std::vector<std::string> chunks) { push(Reply::sse(std::move(chunks))); }
    size_t replies_left() const;

    std::vector<RecordedRequest> requests() const;
    RecordedRequest request(size_t index) const;  // throws std::out_of_range
    size_t request_count() const;
    // Waits until at least `count` requests arrived; false when the time ran out.
    bool wait_for_requests(size_t count, std::chrono::milliseconds limit = 10s) const;

    // Gate for replies marked gated(): lets `chunks` more chunks through, or all for good.
    void release(size_t chunks = 1);
    void release_all();
    size_t chunks_sent() const;
    bool wait_for_chunks_sent(size_t count, std::chrono::milliseconds limit = 10s) const;

    // Set once the server noticed a client closing a connection it was still
    // streaming to (while stalled, gated or writing).
    bool client_closed() const;
    bool wait_for_client_close(std::chrono::milliseconds limit = 10s) const;

private:
    void handle(const httplib::Request& request, httplib::Response& response);
    bool stream_reply(const Reply& reply, httplib::DataSink& sink);
    bool wait_for_permit(httplib::DataSink& sink);
    void hold_until_gone(httplib::DataSink& sink);
    void note_client_closed();
    void note_chunk_sent();

    ModelApi api_;
    LoopbackServer http_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Reply> replies_;
    std::vector<RecordedRequest> requests_;
    size_t permits_ = 0;
    bool gate_open_ = false;
    size_t chunks_sent_ = 0;
    bool client_closed_ = false;
    bool stopping_ = false;
};

// ---- building chunk lists ----

// Cuts bytes into pieces of the given sizes, cycling through them (the rest in the last piece).
std::vector<std::string> cut_into_chunks(std::string_view bytes, const std::vector<size_t>& sizes);
// Splits text into pieces of `piece_size` code points (never inside a UTF-8 sequence).
std::vector<std::string> split_text(std::string_view text, size_t piece_size);

// Recorded streams and error bodies under VANTU_FIXTURES_DIR/sse/.
std::string fixture_path(const std::string& name);
std::string read_fixture(const std::string& name);
// A fixture's bytes unchanged, cut at odd sizes so events straddle chunk boundaries.
std::vector<std::string> fixture_chunks(const std::string& name,
                                        const std::vector<size_t>& sizes = {7, 1, 13, 31, 2, 64});

namespace openai {

std::string data_chunk(const Json& payload);  // "data: {...}\n\n"
std::string done_chunk();                     // "data: [DONE]\n\n"

// Builds a chat.completion.chunk stream; chunks() ends with "data: [DONE]".
class Stream {
public:
    explicit Stream(std::string model = "fake-model", std::string id = "chatcmpl-fake");
    Stream& role();                                             // delta {role: assistant, content: ""}
    Stream& text(const std::vector<std::string>& pieces);       // one content delta per piece
    Stream& reasoning(const std::vector<std::string>& pieces);  // reasoning_content deltas
    // The first chunk of a tool call (id, name, arguments "") and then its argument pieces.
    Stream& tool_call(int index, const std::string& id, const std::string& name,
                      const std::vector<std::string>& argument_pieces);
    Stream& tool_call_start(int index, const std::string& id, const std::string& name);
    Stream& tool_call_arguments(int index, const std::string& piece);
    Stream& finish(const std::string& reason);                // delta {}, finish_reason
    Stream& usage(int prompt_tokens, int completion_tokens);  // choices [] and usage
    Stream& delta(const Json& delta);                         // any other delta
    Stream& raw(std::string chunk);
    std::vector<std::string> chunks() const;
    Reply reply() const { return Reply::sse(chunks()); }

private:
    Json choice_chunk(const Json& delta, const Json& finish_reason) const;
    std::string model_;
    std::string id_;
    std::vector<std::string> chunks_;
};

// Role, the text in pieces, finish "stop", usage, [DONE].
std::vector<std::string> text_reply(std::string_view text, size_t piece_size = 4);
// Role, one tool call whose JSON arguments arrive in pieces, finish "tool_calls", usage, [DONE].
std::vector<std::string> tool_call_reply(const std::string& id, const std::string& name, const Json& arguments,
                                         size_t piece_size = 5);
// {"error": {"message", "type", "param": null, "code"}} with the status.
Reply error_reply(int status, const std::string& message, const std::string& type, const std::string& code = "",
                  Headers headers = {});

}  // namespace openai

namespace anthropic {

std::string event_chunk(const std::string& type, const Json& payload);  // "event: t\ndata: {...}\n\n"

// Builds a Messages stream; content block indices count up by themselves.
class Stream {
public:
    explicit Stream(std::string model = "fake-claude", std::string id = "msg_fake");
    Stream& message_start(int input_tokens = 10);
    Stream& text_block(const std::vector<std::string>& pieces);
    Stream& thinking_block(const std::vector<std::string>& pieces, const std::string& signature = "sig");
    Stream& tool_use_block(const std::string& id, const std::string& name, const std::vector<std::string>& json_pieces);
    Stream& block_start(const Json& content_block);
    Stream& block_delta(const Json& delta);
    Stream& block_stop();
    Stream& ping();
    Stream& message_delta(const std::string& stop_reason, int output_tokens);
    Stream& message_stop();
    Stream& raw(std::string chunk);
    std::vector<std::string> chunks() const { return chunks_; }
    Reply reply() const { return Reply::sse(chunks()); }

private:
    std::string model_;
    std::string id_;
    int index_ = 0;
    std::vector<std::string> chunks_;
};

// message_start, one text block in pieces, message_delta end_turn, message_stop.
std::vector<std::string> text_reply(std::string_view text, size_t piece_size = 4);
// message_start, one tool_use block whose input arrives as input_json_delta pieces,
// message_delta tool_use, message_stop.
std::vector<std::string> tool_use_reply(const std::string& id, const std::string& name, const Json& input,
                                        size_t piece_size = 5);
// {"type": "error", "error": {"type", "message"}} with the status.
Reply error_reply(int status, const std::string& type, const std::string& message, Headers headers = {});

}  // namespace anthropic

// A reply that never ends, in the protocol of `api`, as an endpoint gone wrong
// streams: text deltas of 16 KiB each without end or, with `one_line`, one data
// line of text that never ends.
Reply endless_text_reply(ModelApi api, bool one_line);
// A reply that opens new tool calls without end, in the protocol of `api`: each
// call's id and name are `label_bytes` long, or, with 0, tiny ones (a
// chat-completions piece without id or name, a Messages block with empty ones);
// no call has arguments.
Reply endless_tool_calls_reply(ModelApi api, size_t label_bytes);
// A reply that never ends, made of empty pieces only: empty thinking deltas
// or, without `thinking`, empty text deltas (in the protocol of `api`), a
// hundred to a chunk.
Reply endless_empty_deltas_reply(ModelApi api, bool thinking);

}  // namespace vantu::fakes
