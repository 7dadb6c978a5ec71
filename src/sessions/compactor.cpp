#include "sessions/compactor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "common/text_forms.hpp"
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

// Walks the text in place: a whole copy of it by character would cost four bytes each.
std::int64_t character_estimate(std::string_view text, bool ideograph_rule) {
    const auto length = static_cast<std::int64_t>(common::cp_length(text));
    if (ideograph_rule) {
        for (std::size_t pos = 0; pos < text.size();) {
            const common::Utf8Step step = common::utf8_step(text, pos);
            if (step.cp > kIdeographLow && step.cp < kIdeographHigh) return length / 2;
            pos += step.length;
        }
    }
    return length / 4;
}

// A text by its size and its digest: the cache keeps no copy of what it counted.
struct TextKey {
    std::size_t size;
    std::uint64_t first;
    std::uint64_t second;
    bool operator==(const TextKey&) const = default;
};

struct TextKeyHash {
    std::size_t operator()(const TextKey& key) const noexcept { return key.first; }
};

// The first 128 bits of the text's SHA-256.
TextKey key_of(std::string_view text) {
    const std::string digest = common::sha256_bytes(text);
    TextKey key{text.size(), 0, 0};
    std::memcpy(&key.first, digest.data(), sizeof key.first);
    std::memcpy(&key.second, digest.data() + sizeof key.first, sizeof key.second);
    return key;
}

// Token counts of whole texts. A conversation is re-measured at every turn while
// only its newest messages are new, so the counts of the others are looked up.
// Bounded: past the limit the cache starts over.
class TokenCountCache {
public:
    static constexpr std::size_t kMaxEntries = 1u << 17;

    std::int64_t count(const Cl100kTokenizer& encoding, std::string_view text) {
        const TextKey key = key_of(text);
        {
            std::lock_guard lock(mutex_);
            const auto it = counts_.find(key);
            if (it != counts_.end()) return it->second;
        }
        const auto tokens = static_cast<std::int64_t>(encoding.count_tokens(text));
        std::lock_guard lock(mutex_);
        if (counts_.size() >= kMaxEntries) counts_.clear();
        counts_.emplace(key, tokens);
        return tokens;
    }

private:
    std::mutex mutex_;
    std::unordered_map<TextKey, std::int64_t, TextKeyHash> counts_;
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

// ---- compaction -------------------------------------------------------------

// Appends the content in its printed form, as a transcript shows it: a text as
// it is, the first `limit` characters of it when given.
void append_content(std::string& out, const llm::ChatMessage& message,
                    std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    std::string printed;
    if (!message.content.is_string()) printed = common::printed_form(message.content);
    const std::string_view text =
        message.content.is_string() ? std::string_view(message.content.get_ref<const std::string&>()) : printed;
    out += limit == std::numeric_limits<std::size_t>::max()
               ? text
               : common::cp_slice_view(text, 0, static_cast<long long>(limit));
}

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

using Messages = std::span<const llm::ChatMessage>;

// The summary request's user message: the older messages' transcript written
// straight into it, so the transcript is held once.
std::string summary_prompt(Messages older) {
    std::string prompt = "Summarize this conversation history:\n\n";
    for (const llm::ChatMessage& message : older) {
        if (message.is("user")) {
            prompt += "\nUser: ";
            append_content(prompt, message);
            prompt += "\n";
        } else if (message.is("assistant")) {
            prompt += "\nAssistant: ";
            append_content(prompt, message);
            prompt += "\n";
        } else if (message.is("tool")) {
            prompt += "\n[Tool: " + message.name.value_or("tool") + "] ";
            append_content(prompt, message, kTranscriptToolExcerpt);
            prompt += "\n";
        }
    }
    prompt += "\n\nProvide a concise summary, ending with [Session Highlights] for memory-worthy facts:";
    return prompt;
}

llm::CompletionRequest summary_request(const std::string& model, std::string prompt) {
    llm::CompletionRequest request;
    request.model = model;
    request.messages = {llm::ChatMessage::system(kSummarizerPrompt), llm::ChatMessage::user(std::move(prompt))};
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

// A text the estimate counts: a message's content, or the JSON text of its tool
// calls, which is made only when it is counted (its size is known without it).
class CountedText {
public:
    CountedText(std::string_view text, bool ideograph_rule) : text_(text), ideograph_rule_(ideograph_rule) {}
    explicit CountedText(const std::vector<llm::ToolCall>& calls)
        : calls_(&calls),
          size_(common::JsonText::measure([&](common::JsonText& out) { llm::write_tool_calls(out, calls); })) {}

    bool ideograph_rule() const { return ideograph_rule_; }
    // At least as many bytes as the text has tokens by either rule: invalid UTF-8
    // is counted as the three-byte replacement characters it is read as. The
    // calls' JSON text is ASCII.
    std::size_t token_bound() const {
        if (calls_) return size_;
        return common::is_valid_utf8(text_) ? text_.size() : 3 * text_.size();
    }
    std::size_t size() const { return calls_ ? size_ : text_.size(); }
    std::string_view text() {
        if (calls_ && !made_) {
            made_ = common::JsonText::make([&](common::JsonText& out) { llm::write_tool_calls(out, *calls_); });
            text_ = *made_;
        }
        return text_;
    }

private:
    std::string_view text_;
    bool ideograph_rule_ = false;
    const std::vector<llm::ToolCall>* calls_ = nullptr;
    std::size_t size_ = 0;
    std::optional<std::string> made_;
};

// Calls `take(counted)` for every text the estimate counts, in order; stops when
// it returns false.
template <typename Take>
void for_each_counted_text(const llm::Conversation& messages, Take&& take) {
    for (const llm::ChatMessage& message : messages) {
        const Json& content = message.content;
        if (common::is_truthy(content)) {
            bool go_on = true;
            if (content.is_string()) {
                CountedText counted(content.get_ref<const std::string&>(), true);
                go_on = take(counted);
            } else {
                const std::string printed = common::printed_form(content);
                CountedText counted(printed, true);
                go_on = take(counted);
            }
            if (!go_on) return;
        }
        if (message.has_tool_calls()) {
            CountedText counted(*message.tool_calls);
            if (!take(counted)) return;
        }
    }
}

std::size_t counted_bytes(const llm::Conversation& messages) {
    std::size_t total = 0;
    for_each_counted_text(messages, [&](CountedText& counted) {
        total += counted.token_bound();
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
    for_each_counted_text(messages, [&](CountedText& counted) {
        if (encoding != nullptr) {
            const auto fewest = static_cast<std::int64_t>(counted.size() / encoding->max_token_length());
            if (static_cast<double>(total + fewest) > enough) {
                total += fewest;
                return false;
            }
        }
        total += measure(counted.text(), encoding, counted.ideograph_rule());
        return static_cast<double>(total) <= enough;
    });
    return total;
}

}  // namespace

std::int64_t estimate_tokens(const llm::Conversation& messages, const Cl100kTokenizer* encoding) {
    std::int64_t total = 0;
    for_each_counted_text(messages, [&](CountedText& counted) {
        total += measure(counted.text(), encoding, counted.ideograph_rule());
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

namespace {

// The message with a long tool result cut to its head and tail around a note of
// what was left out; nullopt when it stays as it is.
std::optional<llm::ChatMessage> shortened(const llm::ChatMessage& message, std::size_t max_size) {
    if (!message.is("tool") || !message.content.is_string()) return std::nullopt;
    const std::string& text = message.content.get_ref<const std::string&>();
    if (text.size() <= max_size) return std::nullopt;  // never more characters than bytes
    const std::size_t length = common::cp_length(text);
    if (length <= max_size) return std::nullopt;
    const std::size_t half = max_size / 2;
    std::string cut(common::cp_slice_view(text, 0, static_cast<long long>(half)));
    cut += "\n... [" + std::to_string(length - max_size) + " chars omitted] ...\n";
    if (half > 0) cut += common::cp_slice_view(text, static_cast<long long>(length - half));
    return message.with_content(std::move(cut));
}

// Appends the messages, each long tool result shortened.
void append_shortened(llm::Conversation& out, Messages messages, std::size_t max_size) {
    for (const llm::ChatMessage& message : messages) {
        if (std::optional<llm::ChatMessage> cut = shortened(message, max_size)) {
            out.push_back(std::move(*cut));
        } else {
            out.push_back(message);
        }
    }
}

}  // namespace

llm::Conversation truncate_tool_results(const llm::Conversation& messages, std::size_t max_size) {
    llm::Conversation result;
    result.reserve(messages.size());
    append_shortened(result, messages, max_size);
    return result;
}

bool can_summarize(const llm::Conversation& messages, int keep_recent) {
    return messages.size() > static_cast<std::size_t>(std::max(keep_recent, 0));
}

CompactionResult compact_conversation(const llm::Conversation& messages, const llm::ChatCompletionsClient& llm_client,
                                      const std::string& model, int keep_recent) {
    if (!can_summarize(messages, keep_recent)) return CompactionResult{messages, "", CompactionOutcome::Unchanged, ""};
    const std::size_t keep = static_cast<std::size_t>(std::max(keep_recent, 0));

    const std::size_t split = split_index(messages, keep);
    const Messages older = Messages(messages).first(split);
    const Messages retained = Messages(messages).subspan(split);
    std::string prompt = summary_prompt(older);

    const ui::Palette& theme = ui::palette();
    try {
        print("\n  " + theme.COMPACT_ACCENT(ui::repeat("\u2500", 50)) + "\n");
        print("  " + theme.COMPACT_ACCENT.with(theme.BOLD)("  Compacting conversation") + "\n");
        print("  " +
              theme.COMPACT_DIM("  Summarizing " + std::to_string(older.size()) + " messages | keeping " +
                                std::to_string(retained.size()) + " recent") +
              "\n");
        print("  " + theme.COMPACT_ACCENT(ui::repeat("\u2500", 50)) + "\n");

        const std::string summary =
            common::strip(reply_text(llm_client.create(summary_request(model, std::move(prompt)))));
        print("  " + theme.COMPACT_DIM("  Summary: " + std::to_string(common::cp_length(summary)) + " chars") + "\n\n");

        llm::Conversation compacted;
        compacted.reserve(retained.size() + 1);
        compacted.push_back(llm::ChatMessage::system("[Previous Conversation Summary]\n\n" + summary +
                                                     "\n\n[End Summary - Continuing from recent messages below]"));
        append_shortened(compacted, retained, kDefaultToolResultMax);
        return CompactionResult{std::move(compacted), summary, CompactionOutcome::Summarized, ""};
    } catch (const std::exception& failure) {
        print("  " + theme.WARNING(std::string("  Compaction failed: ") + failure.what()) + "\n");
        print("  " + theme.COMPACT_DIM("  Falling back to recent messages") + "\n\n");
        return CompactionResult{
            llm::Conversation(retained.begin(), retained.end()),
            "[Previous conversation truncated due to length. " + std::to_string(older.size()) + " messages removed.]",
            CompactionOutcome::SummaryFailed, failure.what()};
    }
}

}  // namespace vantu::sessions
