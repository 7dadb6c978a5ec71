#include "sessions/compactor.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/utf8.hpp"
#include "llm/chat_completions_client.hpp"
#include "sessions/tokenizer.hpp"
#include "ui/style.hpp"
#include "ui/terminal.hpp"
#include "ui/theme.hpp"

namespace vantu::sessions {

namespace {

constexpr char32_t kIdeographLow = 19968;   // U+4E00, itself not counted
constexpr char32_t kIdeographHigh = 40959;  // U+9FFF, itself not counted
constexpr std::size_t kTranscriptToolExcerpt = 200;
constexpr int kSummaryMaxTokens = 2000;
constexpr double kSummaryTemperature = 0.3;
constexpr int kGaugeCells = 20;

constexpr const char* kSummarizerPrompt =
    "You are a conversation summarizer. Create a concise summary of the conversation history that preserves:\n"
    "1. Key decisions and conclusions\n"
    "2. Important code changes or file modifications\n"
    "3. Critical context needed to continue the work\n"
    "4. Problems encountered and solutions found\n"
    "\n"
    "Additionally, include a [Session Highlights] section at the end with memory-worthy facts discovered during "
    "the conversation:\n"
    "- Project architecture or stack details\n"
    "- Build/test/deploy commands that work\n"
    "- Gotchas, bugs, and their solutions\n"
    "- User preferences or corrections\n"
    "- Important file paths or patterns\n"
    "\n"
    "Be concise but preserve essential information. Use bullet points for clarity.";

// ---- token estimate ---------------------------------------------------------

std::int64_t character_estimate(std::string_view text, bool ideograph_rule) {
    const std::u32string code_points = common::to_u32(text);
    const auto length = static_cast<std::int64_t>(code_points.size());
    if (ideograph_rule) {
        for (char32_t cp : code_points) {
            if (cp > kIdeographLow && cp < kIdeographHigh) return length / 2;
        }
    }
    return length / 4;
}

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// Token counts of whole texts. A conversation is re-measured at every turn while
// only its newest messages are new, so the counts of the others are looked up.
// Bounded: past the limit the cache starts over.
class TokenCountCache {
public:
    static constexpr std::size_t kMaxBytes = 64u << 20;

    std::int64_t count(const Cl100kTokenizer& encoding, std::string_view text) {
        {
            std::lock_guard lock(mutex_);
            const auto it = counts_.find(text);
            if (it != counts_.end()) return it->second;
        }
        const auto tokens = static_cast<std::int64_t>(encoding.count_tokens(text));
        std::lock_guard lock(mutex_);
        if (bytes_ + text.size() > kMaxBytes) {
            counts_.clear();
            bytes_ = 0;
        }
        if (text.size() <= kMaxBytes && counts_.emplace(std::string(text), tokens).second) bytes_ += text.size();
        return tokens;
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>> counts_;
    std::size_t bytes_ = 0;
};

TokenCountCache& token_cache() {
    static TokenCountCache* const cache = new TokenCountCache();
    return *cache;
}

std::int64_t measure(std::string_view text, const Cl100kTokenizer* encoding, bool ideograph_rule) {
    if (text.empty()) return 0;
    if (encoding == nullptr) return character_estimate(text, ideograph_rule);
    try {
        // Only the process-wide encoding's counts are shared; any other (tests) counts afresh.
        if (encoding == cl100k_encoding()) return token_cache().count(*encoding, text);
        return static_cast<std::int64_t>(encoding->count_tokens(text));
    } catch (const std::exception&) {
        // Counting tokens never ends a conversation: a text the encoding fails on
        // (short of memory, say) is measured by the character rule instead.
        return character_estimate(text, ideograph_rule);
    }
}

std::string tool_calls_text(const std::vector<llm::ToolCall>& tool_calls) {
    const Json records = llm::tool_calls_to_json(tool_calls);
    try {
        return common::dumps(records);
    } catch (const std::invalid_argument&) {
        return common::printed_form(records);  // a value JSON cannot hold
    }
}

// ---- compaction -------------------------------------------------------------

// The content in its printed form, as a transcript shows it.
std::string content_text(const llm::ChatMessage& message) { return common::str_of(message.content); }

// The split index: the first retained message. Moved back from size - keep_recent
// to the assistant messages whose calls the retained tool results answer.
std::size_t split_index(const llm::Conversation& messages, std::size_t keep_recent) {
    const std::size_t size = messages.size();
    std::size_t split = size - keep_recent;
    std::set<std::string> needed;
    for (std::size_t i = split; i < size; ++i) {
        const llm::ChatMessage& message = messages[i];
        if (message.is("tool") && message.tool_call_id && !message.tool_call_id->empty()) {
            needed.insert(*message.tool_call_id);
        }
    }
    for (std::size_t i = split; i-- > 0 && !needed.empty();) {
        const llm::ChatMessage& message = messages[i];
        if (!message.is("assistant") || !message.has_tool_calls()) continue;
        std::vector<std::string> ids;
        for (const llm::ToolCall& call : *message.tool_calls) ids.push_back(call.id);
        const bool shares =
            std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return needed.count(id) > 0; });
        if (!shares) continue;
        split = i;
        for (const std::string& id : ids) needed.erase(id);
    }
    return split;
}

std::string transcript_of(const llm::Conversation& older) {
    std::string transcript;
    for (const llm::ChatMessage& message : older) {
        if (message.is("user")) {
            transcript += "\nUser: " + content_text(message) + "\n";
        } else if (message.is("assistant")) {
            transcript += "\nAssistant: " + content_text(message) + "\n";
        } else if (message.is("tool")) {
            transcript += "\n[Tool: " + message.name.value_or("tool") + "] " +
                          common::cp_prefix(content_text(message), kTranscriptToolExcerpt) + "\n";
        }
    }
    return transcript;
}

llm::CompletionRequest summary_request(const std::string& model, const std::string& transcript) {
    llm::CompletionRequest request;
    request.model = model;
    request.messages = {
        llm::ChatMessage::system(kSummarizerPrompt),
        llm::ChatMessage::user("Summarize this conversation history:\n\n" + transcript +
                               "\n\nProvide a concise summary, ending with [Session Highlights] for memory-worthy "
                               "facts:")};
    request.max_tokens = kSummaryMaxTokens;
    request.temperature = kSummaryTemperature;
    return request;
}

// The reply message's text; throws when it holds none.
std::string reply_text(const llm::ChatMessage& reply) {
    if (!reply.content.is_string()) throw std::runtime_error("the reply's message has no text content");
    return reply.text();
}

void print(const common::StyledText& text) { ui::print_out(text); }

}  // namespace

bool TOKENIZER_AVAILABLE() { return cl100k_encoding() != nullptr; }

namespace {

// Calls `take(text, ideograph_rule)` for every text the estimate counts, in order;
// stops when it returns false.
template <typename Take>
void for_each_counted_text(const llm::Conversation& messages, Take&& take) {
    for (const llm::ChatMessage& message : messages) {
        const Json& content = message.content;
        if (common::is_truthy(content)) {
            const bool go_on = content.is_string() ? take(content.get_ref<const std::string&>(), true)
                                                   : take(common::printed_form(content), true);
            if (!go_on) return;
        }
        if (message.has_tool_calls()) {
            if (!take(tool_calls_text(*message.tool_calls), false)) return;
        }
    }
}

// At least as many bytes as the text has tokens by either rule: invalid UTF-8 is
// counted as the three-byte replacement characters it is read as.
std::size_t token_bound(std::string_view text) { return common::is_valid_utf8(text) ? text.size() : 3 * text.size(); }

std::size_t counted_bytes(const llm::Conversation& messages) {
    std::size_t total = 0;
    for_each_counted_text(messages, [&](std::string_view text, bool) {
        total += token_bound(text);
        return true;
    });
    return total;
}

// The estimate when it is at most `enough`, else some number above `enough`: a
// text too long to fit (its bytes over the longest token's length already pass
// `enough`) is not counted at all.
std::int64_t estimate_up_to(const llm::Conversation& messages, double enough) {
    const Cl100kTokenizer* encoding = cl100k_encoding();
    std::int64_t total = 0;
    for_each_counted_text(messages, [&](std::string_view text, bool ideograph_rule) {
        if (encoding != nullptr) {
            const auto fewest = static_cast<std::int64_t>(text.size() / encoding->max_token_length());
            if (static_cast<double>(total + fewest) > enough) {
                total += fewest;
                return false;
            }
        }
        total += measure(text, encoding, ideograph_rule);
        return static_cast<double>(total) <= enough;
    });
    return total;
}

}  // namespace

std::int64_t estimate_tokens(const llm::Conversation& messages, const Cl100kTokenizer* encoding) {
    std::int64_t total = 0;
    for_each_counted_text(messages, [&](std::string_view text, bool ideograph_rule) {
        total += measure(text, encoding, ideograph_rule);
        return true;
    });
    return total;
}

std::int64_t estimate_tokens(const llm::Conversation& messages) { return estimate_tokens(messages, cl100k_encoding()); }

bool should_compact(const llm::Conversation& messages, std::int64_t max_tokens) {
    const double limit = static_cast<double>(max_tokens) * kCompactFactor;
    if (static_cast<double>(counted_bytes(messages)) <= limit) return false;
    return static_cast<double>(estimate_up_to(messages, limit)) > limit;
}

double get_context_percentage(const llm::Conversation& messages, std::int64_t max_tokens) {
    if (max_tokens <= 0) throw std::invalid_argument("the context scale must be positive");
    const double scale = static_cast<double>(max_tokens);
    const double fraction = static_cast<double>(estimate_up_to(messages, scale)) / scale;
    return std::min(fraction, 1.0);
}

bool context_may_exceed(const llm::Conversation& messages, double fraction, std::int64_t max_tokens) {
    if (max_tokens <= 0) throw std::invalid_argument("the context scale must be positive");
    return static_cast<double>(counted_bytes(messages)) / static_cast<double>(max_tokens) > fraction;
}

common::StyledText format_context_warning(double percentage) {
    const ui::Palette& theme = ui::palette();
    const auto whole = static_cast<long long>(percentage * 100.0);
    const auto full = static_cast<long long>(std::nearbyint(static_cast<double>(whole) / 5.0));
    std::string bar;
    for (long long i = 0; i < full; ++i) bar += "\u2588";
    for (long long i = 0; i < kGaugeCells - full; ++i) bar += "\u2591";

    ui::Style colour = theme.COMPACT_DIM;
    std::string label;
    if (whole >= 85) {
        colour = theme.ERROR;
        label = "compacting";
    } else if (whole >= 70) {
        colour = theme.WARNING;
        label = "auto-compact at 85%";
    }
    common::StyledText warning = "  " + colour(bar) + " " + colour(std::to_string(whole) + "%");
    if (!label.empty()) warning = warning + " " + theme.COMPACT_DIM("(" + label + ")");
    return warning;
}

llm::Conversation truncate_tool_results(const llm::Conversation& messages, std::size_t max_size) {
    llm::Conversation result;
    result.reserve(messages.size());
    for (const llm::ChatMessage& message : messages) {
        if (message.is("tool")) {
            const Json& content = message.content;
            if (content.is_string()) {
                const std::string& text = content.get_ref<const std::string&>();
                const std::size_t length = common::cp_length(text);
                if (length > max_size) {
                    const std::size_t half = max_size / 2;
                    llm::ChatMessage shortened = message;
                    shortened.content =
                        common::cp_prefix(text, half) + "\n... [" + std::to_string(length - max_size) +
                        " chars omitted] ...\n" +
                        (half == 0 ? std::string() : common::cp_slice(text, -static_cast<long long>(half)));
                    result.push_back(std::move(shortened));
                    continue;
                }
            }
        }
        result.push_back(message);
    }
    return result;
}

CompactionResult compact_conversation(const llm::Conversation& messages, const llm::ChatCompletionsClient& llm_client,
                                      const std::string& model, int keep_recent) {
    const std::size_t keep = static_cast<std::size_t>(std::max(keep_recent, 0));
    if (messages.size() <= keep) return CompactionResult{messages, "", CompactionOutcome::Unchanged, ""};

    const std::size_t split = split_index(messages, keep);
    const llm::Conversation older(messages.begin(), messages.begin() + static_cast<long>(split));
    const llm::Conversation retained(messages.begin() + static_cast<long>(split), messages.end());
    const std::string transcript = transcript_of(older);

    const ui::Palette& theme = ui::palette();
    try {
        print("\n  " + theme.COMPACT_ACCENT(ui::repeat("\u2500", 50)) + "\n");
        print("  " + theme.COMPACT_ACCENT.with(theme.BOLD)("  Compacting conversation") + "\n");
        print("  " +
              theme.COMPACT_DIM("  Summarizing " + std::to_string(older.size()) + " messages | keeping " +
                                std::to_string(retained.size()) + " recent") +
              "\n");
        print("  " + theme.COMPACT_ACCENT(ui::repeat("\u2500", 50)) + "\n");

        const std::string summary = common::strip(reply_text(llm_client.create(summary_request(model, transcript))));
        print("  " + theme.COMPACT_DIM("  Summary: " + std::to_string(common::cp_length(summary)) + " chars") + "\n\n");

        llm::Conversation compacted{
            llm::ChatMessage::system("[Previous Conversation Summary]\n\n" + summary +
                                     "\n\n[End Summary - Continuing from recent messages below]")};
        for (llm::ChatMessage& message : truncate_tool_results(retained)) compacted.push_back(std::move(message));
        return CompactionResult{std::move(compacted), summary, CompactionOutcome::Summarized, ""};
    } catch (const std::exception& failure) {
        print("  " + theme.WARNING(std::string("  Compaction failed: ") + failure.what()) + "\n");
        print("  " + theme.COMPACT_DIM("  Falling back to recent messages") + "\n\n");
        return CompactionResult{
            retained,
            "[Previous conversation truncated due to length. " + std::to_string(older.size()) + " messages removed.]",
            CompactionOutcome::SummaryFailed, failure.what()};
    }
}

}  // namespace vantu::sessions
