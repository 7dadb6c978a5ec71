/*
 * Answers chat-completion posts by passing each parsed body to a responder function, and tracks
 * how many requests are being answered at once. The mutex guards the log, the counters, the
 * responder and the gate, but is not held while a responder runs, so responders can overlap, wait
 * for each other or block on the gate. Each change in the number of running requests wakes the
 * waiting tests.
 */
#include "fakes/fake_chat_service.hpp"

#include "fakes/loopback_server.hpp"

#include <httplib.h>

#include <stdexcept>

namespace vantu::fakes {

FakeChatService::FakeChatService(Responder responder, int threads)
    : http_("fake chat service"), responder_(std::move(responder)) {
    // Must be set before start(). The server takes ownership of the returned pool, and a request
    // occupies one of its threads while its responder waits, so `threads` limits how many can be
    // in flight.
    http_.server().new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        const Json body = Json::parse(req.body, nullptr, /*allow_exceptions=*/false);
        Responder responder;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(body);
            ++in_flight_;
            most_in_flight_ = std::max(most_in_flight_, in_flight_);
            // Copied under the lock and called outside it: set_responder() may swap the function
            // meanwhile, and a responder may call the locking methods of this class without
            // deadlock.
            responder = responder_;
        }
        changed_.notify_all();
        Answer answer{500, Json{{"error", {{"message", "fake chat service: no responder"}}}}};
        if (responder) answer = responder(body);
        res.status = answer.status;
        res.set_content(answer.body.dump(), "application/json");
        {
            std::lock_guard lock(mutex_);
            --in_flight_;
        }
        changed_.notify_all();
    };
    http_.server().Post("/v1/chat/completions", handler);
    http_.server().Post("/chat/completions", handler);
    http_.start();
}

// Opens the gate first, because hold_until_opened() has no time limit and a responder waiting
// there would not finish.
FakeChatService::~FakeChatService() {
    open_gate();
    http_.stop();
}

std::string FakeChatService::origin() const { return http_.origin(); }
std::string FakeChatService::base_url() const { return origin() + "/v1"; }

void FakeChatService::set_responder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

std::vector<Json> FakeChatService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeChatService::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

std::size_t FakeChatService::in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
}

std::size_t FakeChatService::most_in_flight() const {
    std::lock_guard lock(mutex_);
    return most_in_flight_;
}

bool FakeChatService::wait_for_in_flight(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return most_in_flight_ >= count; });
}

bool FakeChatService::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

// Meant for a responder's thread. Returns at once if the gate is already open, and the gate stays
// open for later requests until close_gate().
void FakeChatService::hold_until_opened() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return gate_open_; });
}

void FakeChatService::open_gate() {
    {
        std::lock_guard lock(mutex_);
        gate_open_ = true;
    }
    changed_.notify_all();
}

// Needs no signal, as nobody waits for a closed gate. A waiter that has not yet rechecked after
// open_gate() goes back to waiting if this comes first.
void FakeChatService::close_gate() {
    std::lock_guard lock(mutex_);
    gate_open_ = false;
}

Json FakeChatService::tool_call(const std::string& id, const std::string& name, const std::string& arguments) {
    return Json{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

// Null tool calls mean a plain text reply that finishes with "stop". Any other value, even an
// empty array, is attached and finishes with "tool_calls".
Json FakeChatService::completion(const Json& content, const Json& tool_calls) {
    Json message = {{"role", "assistant"}, {"content", content}};
    if (!tool_calls.is_null()) message["tool_calls"] = tool_calls;
    return Json{
        {"id", "chatcmpl-fake"},
        {"object", "chat.completion"},
        {"created", 1765862400},
        {"model", "fake-model"},
        {"choices",
         Json::array(
             {{{"index", 0}, {"message", message}, {"finish_reason", tool_calls.is_null() ? "stop" : "tool_calls"}}})},
        {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
}

}  // namespace vantu::fakes
