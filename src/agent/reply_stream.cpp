// One streamed reply: the request with the system message in front, the model's
// events consumed as they arrive (text drawn live, thinking and tool calls kept),
// and the retries after stream errors, empty replies and rate limits.
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "common/interrupt.hpp"
#include "common/shown_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "llm/service_error.hpp"

namespace vantu::agent {

using common::UserInterrupt;

namespace {

// Counts the retries after the first attempt, so one reply can take up to six requests
// (retry_count 0 to 5).
constexpr int kMaxRetries = 5;
constexpr double kBaseDelay = 2;
constexpr int kMaxTokens = 16384;
// Compared with a lowercased error text, so new entries must be lower case to match.
constexpr const char* kRateLimitWords[] = {"rate limit",     "ratelimit", "too many requests",
                                           "quota exceeded", "429",       "throttle"};

std::string whole_number(double value) { return std::to_string(static_cast<long long>(value)); }

}  // namespace

// Runs attempts until one yields text or tool calls, and returns that reply. Interrupts, and
// failures that handle_rate_limit does not take, leave as exceptions. When the attempts run out,
// the result is an empty message, with stream_failed set if the last attempt ended in a stream
// error.
Message InteractiveChatAgent::stream_response(llm::Conversation& messages, const std::string& system_prompt,
                                              const Json& tools, EscKeyListener& esc_listener,
                                              InterruptHandler& interrupt_handler, ThinkingViewer& thinking_viewer) {
    const std::string model_name = llm::model_route_name(orchestrator_type_);
    const std::string selected_model = llm::model_route_model(orchestrator_type_);

    view_->start_spinner("Thinking...", model_name);
    esc_listener.start();

    // Lives outside the loop because the code after it reads the last attempt's error.
    AttemptResult attempt;
    for (int retry_count = 0; retry_count <= kMaxRetries; ++retry_count) {
        Message message;
        try {
            attempt = do_stream(messages, system_prompt, tools, esc_listener, interrupt_handler);
            stop_thinking_indicator();
            // Thinking is kept even when the stream failed afterwards, although the reply's text
            // and calls are then discarded.
            if (attempt.had_thinking) thinking_viewer.store(std::move(attempt.thinking));
            // A reply whose stream failed was taken off the screen: the part that came
            // is no answer and no call to run, and the attempt counts as failed.
            message = attempt.had_stream_error
                          ? build_message("", {})
                          : build_message(attempt.message_content, std::move(attempt.message_tool_calls));
        } catch (const UserInterrupt&) {
            // An interrupt is no failed attempt: it skips the rate-limit check and the retries and
            // goes straight to the caller.
            stop_thinking_indicator();
            throw;
        } catch (const std::exception& failure) {
            stop_thinking_indicator();
            // A reply past its size bound is dropped whole: it leaves the screen too,
            // rather than being laid out and printed there at its full size.
            view_->stop_streaming(dynamic_cast<const llm::ReplyTooLarge*>(&failure) == nullptr);
            // True means the wait is over and the spinner runs again, so the next attempt can
            // start at once. On false the original exception goes on with its type intact.
            if (handle_rate_limit(failure.what(), retry_count, kMaxRetries, kBaseDelay, selected_model, model_name)) {
                continue;
            }
            throw;
        }
        // A reply that held nothing but thinking counts as empty here and is retried.
        if (!message.content.empty() || message.has_tool_calls()) {
            esc_listener.stop();
            return message;
        }
        // Leaves before the warning and the wait, since no further attempt would follow them.
        if (retry_count == kMaxRetries) break;
        if (attempt.had_stream_error) {
            // Doubles with each retry: 2 s at retry_count 0, 4 s at 1, up to 32 s at 4.
            const double delay = kBaseDelay * std::pow(2.0, retry_count);
            print("\n[WARNING] Stream error: " +
                  common::terminal_safe(common::cp_prefix(attempt.last_stream_error, 150)) + ". Retrying in " +
                  whole_number(delay) + "s...");
            clock->sleep(delay);
        } else {
            print("\n[WARNING] Model returned empty response. Retrying in 2s...");
            clock->sleep(2);
        }
    }

    esc_listener.stop();
    Message empty = build_message("", {});
    if (attempt.had_stream_error) {
        view_->print_error_panel("Stream Error",
                                 "Failed after " + std::to_string(kMaxRetries + 1) +
                                     " attempts.\nLast error: " + common::cp_prefix(attempt.last_stream_error, 200) +
                                     "\n\nThis may be a transient issue — try again.");
        // Plain empty replies leave this false, which lets the caller tell them from a failed
        // request.
        empty.stream_failed = true;
    }
    return empty;
}

// Makes one request and drains its events inside the interrupt guard. Error events do not throw:
// they are recorded in the result and reading goes on until the stream ends, which leaves the
// decision to retry to stream_response.
InteractiveChatAgent::AttemptResult InteractiveChatAgent::do_stream(llm::Conversation& messages,
                                                                    const std::string& system_prompt, const Json& tools,
                                                                    EscKeyListener& esc_listener,
                                                                    InterruptHandler& interrupt_handler) {
    AttemptResult result;
    bool first_chunk = true;
    // The system message goes into the caller's own list, which avoids copying the conversation.
    messages.insert(messages.begin(), llm::ChatMessage::system(system_prompt));
    struct DropSystemMessage {
        llm::Conversation& request;
        // Runs on a normal return and on an exception alike, so a retry never stacks a second
        // system message. It erases whatever stands first, so nothing else may be put in front
        // during the request.
        ~DropSystemMessage() { request.erase(request.begin()); }
    } restore{messages};
    interrupt_handler.run([&] {
        llm::EventStream stream = model_stream_(messages, tools, use_self_hosted_ ? 0.7 : 1.0, kMaxTokens);
        while (std::optional<llm::StreamEvent> event = stream.next()) {
            // The first event of any type, even thinking or an error, swaps the spinner for the
            // live stream.
            if (first_chunk) {
                view_->stop_spinner();
                view_->start_streaming();
                first_chunk = false;
            }
            // Polled once per event, so a press takes effect when the next event arrives, and that
            // event is dropped.
            if (esc_listener.check_and_reset()) throw UserInterrupt{"ESC pressed"};
            switch (event->type) {
                case llm::StreamEventType::Text:
                    view_->append_text(event->content);
                    result.message_content += event->content;
                    break;
                case llm::StreamEventType::Thinking:
                    result.thinking += event->content;
                    result.had_thinking = true;
                    break;
                case llm::StreamEventType::ToolCall:
                    result.message_tool_calls.push_back(std::move(event->tool_call));
                    break;
                case llm::StreamEventType::Error:
                    result.had_stream_error = true;
                    result.last_stream_error = event->error;
                    break;
                case llm::StreamEventType::Done:
                    // This break leaves the switch alone; the loop ends when next() returns
                    // nothing.
                    if (!event->had_error) break;
                    result.had_stream_error = true;
                    // A "done" without its own detail keeps what the "error" event said.
                    if (!event->error_detail.empty()) result.last_stream_error = event->error_detail;
                    break;
            }
        }
        // An exception skips this line, which is why the handler for failures in stream_response
        // ends the stream itself.
        view_->stop_streaming(!result.had_stream_error);
    });
    return result;
}

// Needed after each attempt because a stream that ends or throws before its first event leaves the
// spinner running.
void InteractiveChatAgent::stop_thinking_indicator() { view_->stop_spinner(); }

bool InteractiveChatAgent::handle_rate_limit(const std::string& error_text, int retry_count, int max_retries,
                                             double base_delay, const std::string& selected_model,
                                             const std::string& model_name) {
    const std::string error_str = common::to_lower(error_text);
    bool is_rate_limit = false;
    for (const char* word : kRateLimitWords) {
        if (error_str.find(word) != std::string::npos) is_rate_limit = true;
    }
    if (!is_rate_limit) return false;
    // Reached with retry_count 5 of 5, on the sixth attempt; false makes the caller rethrow.
    if (retry_count >= max_retries) {
        view_->print_error_panel("Rate Limit Exhausted", "Model: " + selected_model +
                                                             "\nMax retries exceeded: " + std::to_string(max_retries) +
                                                             "\nError: " + common::cp_prefix(error_text, 200) +
                                                             "\n\nSuggestion: Wait a few minutes and try again");
        return false;
    }
    // At retry_count 3 this gives 2 * 8 = 16 s, and the panel shows attempt 4/5.
    const double delay = base_delay * std::pow(2.0, retry_count);
    view_->print_error_panel("Rate Limit Detected",
                             "Model: " + selected_model + "\nAttempt: " + std::to_string(retry_count + 1) + "/" +
                                 std::to_string(max_retries) + "\nError: " + common::cp_prefix(error_text, 150) +
                                 "...\nRetry delay: " + whole_number(delay) + "s");
    clock->sleep(delay);
    // stream_response stopped the spinner before calling here, so it is started again for the next
    // attempt.
    view_->start_spinner("Thinking...", model_name);
    return true;
}

}  // namespace vantu::agent
