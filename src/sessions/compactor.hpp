#pragma once
// Keeping a conversation inside the model's context: its size in estimated
// tokens, the gauge of the context used, and compaction of older messages into a
// model-written summary.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json.hpp"
#include "common/terminal_output.hpp"
#include "llm/chat_message.hpp"

namespace vantu::llm {
class ChatCompletionsClient;
}

namespace vantu::sessions {

class Cl100kTokenizer;

inline constexpr std::int64_t kDefaultCompactLimit = 180000;
inline constexpr double kCompactFactor = 0.85;
inline constexpr std::int64_t kDefaultGaugeScale = 256000;
inline constexpr int kDefaultKeepRecent = 20;
inline constexpr std::size_t kDefaultToolResultMax = 5000;

// True when the cl100k_base ranks could be loaded (on first use; never retried).
// No leading underscore: C++ reserves one before a capital.
bool TOKENIZER_AVAILABLE();

// Estimated tokens of the messages' "content" and "tool_calls": counted by the
// cl100k_base encoding when it is available, otherwise by characters (2 per token
// for a text with a CJK ideograph, else 4). Counts of texts already seen are
// remembered, so asking again at every turn costs little.
std::int64_t estimate_tokens(const llm::Conversation& messages);
// The same with the given encoding; nullptr means the character rule.
std::int64_t estimate_tokens(const llm::Conversation& messages, const Cl100kTokenizer* encoding);

// Whether the estimate exceeds kCompactFactor x `max_tokens`. A text of n UTF-8
// bytes takes at most n tokens, so a small conversation is answered without
// loading the ranks; a text too long to fit is answered without counting it.
bool should_compact(const llm::Conversation& messages, std::int64_t max_tokens = kDefaultCompactLimit);
// The estimate as a fraction of `max_tokens`, at most 1.0. Throws std::invalid_argument
// unless `max_tokens` is positive.
double get_context_percentage(const llm::Conversation& messages, std::int64_t max_tokens = kDefaultGaugeScale);
// False when the fraction cannot exceed `fraction` whatever the count, decided
// from the texts' sizes alone; true when it may.
bool context_may_exceed(const llm::Conversation& messages, double fraction,
                        std::int64_t max_tokens = kDefaultGaugeScale);
// "  " + bar of 20 cells + " " + whole percent, coloured by how full it is; no line end.
common::StyledText format_context_warning(double percentage);

enum class CompactionOutcome {
    Unchanged,      // no more than keep_recent messages: nothing was done
    Summarized,     // older messages replaced by the summary message
    SummaryFailed,  // the model gave no summary: only the retained messages are left
};

struct CompactionResult {
    llm::Conversation messages;  // the conversation to continue with
    std::string summary;         // the summary, "" when unchanged, the fallback note after a failure
    CompactionOutcome outcome = CompactionOutcome::Unchanged;
    std::string error;  // why the summary failed
};

// Whether compact_conversation has older messages to summarise: more than
// `keep_recent` of them. Without, it gives the list back as it is.
bool can_summarize(const llm::Conversation& messages, int keep_recent);

// Splits off the newest `keep_recent` messages (moved back so no retained tool
// result loses the assistant message that called it), asks `llm_client` for a
// summary of the older ones and returns the summary message followed by the
// retained messages, long tool results shortened. When the request fails the
// retained messages come back alone, as they were, with outcome summary_failed:
// the older messages were not summarized, so a caller must not let them replace
// what is stored. A user interrupt is not caught.
CompactionResult compact_conversation(const llm::Conversation& messages, const llm::ChatCompletionsClient& llm_client,
                                      const std::string& model = "ferrolt-swarm", int keep_recent = kDefaultKeepRecent);

// Copies of the tool messages whose content is longer than `max_size` characters,
// cut to their head and tail around a note of what was left out; every other
// message as it is.
llm::Conversation truncate_tool_results(const llm::Conversation& messages,
                                        std::size_t max_size = kDefaultToolResultMax);

}  // namespace vantu::sessions
