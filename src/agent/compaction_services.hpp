#pragma once
// The compaction component's operations as the agent loop calls them, in a
// header of their own so the code that binds them needs no agent loop.
#include <functional>
#include <optional>
#include <string>

#include "common/terminal_output.hpp"
#include "llm/chat_message.hpp"

namespace vantu::agent {

// The compaction component's operations, bound when the agent is built.
struct CompactionServices {
    std::function<bool(const llm::Conversation& messages)> should_compact;
    std::function<double(const llm::Conversation& messages)> get_context_percentage;
    std::function<common::StyledText(double percentage)> format_context_warning;
    // The compacted list; `summary_failed` is set when the summary request failed
    // and the list holds only a note and the recent messages. Nothing when there
    // was nothing to summarise: the list stays as it is, and is not copied.
    std::function<std::optional<llm::Conversation>(const llm::Conversation& messages, int keep_recent,
                                                   bool& summary_failed)>
        compact_conversation;
    // Long tool results cut to their head and tail; the shortening that is left
    // when a compaction could not make the list small enough.
    std::function<llm::Conversation(const llm::Conversation& messages)> truncate_tool_results;
    // False when the context gauge cannot pass half whatever the count (decided
    // without counting); unset means always ask get_context_percentage.
    std::function<bool(const llm::Conversation& messages)> gauge_may_show;
};

}  // namespace vantu::agent
