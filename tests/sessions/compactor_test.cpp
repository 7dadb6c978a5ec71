/*
 * Checks how a conversation is measured, shortened and compacted, with records in JSON form going
 * in and coming back out. Small wrappers convert the records to typed conversations, call the
 * component and convert the results back. The estimate tests compare the character rule, the
 * cl100k_base count and the shortcuts drawn from text sizes; those that need the encoding are
 * skipped when its ranks are absent. The compaction tests queue a reply on a fake model server,
 * run one compaction with standard output captured, then check the request, the returned messages
 * and the printed text together. A reply therefore has to be pushed before each run that is
 * expected to send a request.
 */
#include "sessions/compactor.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/peak_memory.hpp"
#include "fakes/whole_reply_cases.hpp"
#include "llm/chat_completions_client.hpp"
#include "sessions/sessions_test_support.hpp"
#include "sessions/tokenizer.hpp"
#include "ui/style.hpp"
#include "ui/theme.hpp"

namespace vantu::sessions {
namespace {

using namespace testing;

using ui::repeat;

// The component works on typed records; the cases here are written in their
// record form, handed over as records and read back in that form.
std::int64_t estimate_tokens(const Json& messages, const Cl100kTokenizer* encoding) {
    // The sessions:: qualifier is needed: qualified lookup finds the component's function declared
    // directly in that namespace before it considers this unnamed namespace. An unqualified call
    // would find the wrappers here instead. A null encoding selects the character rule, which
    // makes the result independent of whether the ranks are installed.
    return sessions::estimate_tokens(llm::conversation_from_json(messages), encoding);
}
std::int64_t estimate_tokens(const Json& messages) {
    return sessions::estimate_tokens(llm::conversation_from_json(messages));
}
bool should_compact(const Json& messages, std::int64_t max_tokens = kDefaultCompactLimit) {
    return sessions::should_compact(llm::conversation_from_json(messages), max_tokens);
}
double get_context_percentage(const Json& messages, std::int64_t max_tokens = kDefaultGaugeScale) {
    return sessions::get_context_percentage(llm::conversation_from_json(messages), max_tokens);
}
bool context_may_exceed(const Json& messages, double fraction) {
    return sessions::context_may_exceed(llm::conversation_from_json(messages), fraction);
}
// Sizes are in characters, not bytes. The result is converted back to records, so a test can
// compare a message that should be unchanged directly with its input.
Json truncate_tool_results(const Json& messages, std::size_t max_size = kDefaultToolResultMax) {
    return llm::to_json(sessions::truncate_tool_results(llm::conversation_from_json(messages), max_size));
}

// A CompactionResult with its messages in record form.
struct RecordResult {
    // After a successful summary the first entry is the summary message and the retained messages
    // follow. After a failed one only the retained messages are here.
    std::vector<Json> messages;
    std::string summary;
    CompactionOutcome outcome = CompactionOutcome::Unchanged;
    // Holds the reason when the outcome is SummaryFailed. It keeps control characters as the
    // service sent them, although the printed line shows them in visible form.
    std::string error;
};

// ---- token estimate ----

TEST(Estimate, CharacterRuleWithoutTheEncoding) {
    // The arguments hold two ideographs, so this call shows whether the estimate looks at the raw
    // characters or at the escaped JSON text.
    const Json calls = Json::array({tool_call("c1", "write", "{\"text\": \"\u4e01\u4e01\"}")});
    struct Case {
        const char* name;
        Json messages;
        std::int64_t expected;
    };
    // Each text gives its character count divided by four, rounded down, or divided by two once it
    // contains an ideograph. Nine letters and one ideograph are 10 characters, so 10 / 2 = 5,
    // while the two range bounds with six letters are 8 characters and give 8 / 4 = 2. Rounding
    // happens per text before adding: three texts of "abc" give 0 + 0 + 0, where joined they would
    // give 9 / 4 = 2. The printed form of the content part is 32 characters long, hence 8.
    const std::vector<Case> cases = {
        {"empty list", Json::array(), 0},
        {"no content",
         Json::array({Json{{"role", "assistant"}}, Json{{"role", "user"}, {"content", nullptr}}, user(""),
                      Json{{"role", "user"}, {"content", Json::array()}}}),
         0},
        {"seven ascii characters", Json::array({user("abcdefg")}), 1},
        {"remainders are dropped per text", Json::array({user("abc"), user("abc"), user("abc")}), 0},
        {"an ideograph halves", Json::array({user("abcdefghi\u4e01")}), 5},
        {"the range bounds are not ideographs", Json::array({user("\u4e00\u9fffabcdef")}), 2},
        {"characters, not bytes", Json::array({user("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9")}), 2},
        {"tool calls by their JSON text", Json::array({assistant_calls(calls)}),
         static_cast<std::int64_t>(common::dumps(calls).size() / 4)},
        {"content parts by their printed form",
         Json::array({Json{{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", "hi"}}})}}}),
         static_cast<std::int64_t>(std::string("[{'type': 'text', 'text': 'hi'}]").size() / 4)},
    };
    for (const Case& c : cases) EXPECT_EQ(estimate_tokens(c.messages, nullptr), c.expected) << c.name;
    // Ideographs in tool-call arguments are six ASCII characters each there.
    EXPECT_NE(common::dumps(calls).find("\\u4e01"), std::string::npos);
}

// A text of exactly `tokens` cl100k_base tokens: " hello" is one token.
Json conversation_of(std::size_t tokens) { return Json::array({user("hello" + repeat(" hello", tokens - 1))}); }

// Pins both limits to the token. Compaction needs strictly more than 153000 tokens, so exactly
// 153000 does not trigger it. The gauge divides by 256000: 128000 tokens give 0.5, and 256001 are
// capped at 1.0 rather than slightly above it.
TEST(Estimate, CompactionTriggerAndGaugeScale) {
    if (!TOKENIZER_AVAILABLE()) GTEST_SKIP() << "no cl100k_base ranks";
    // Confirms that the helper really builds the stated number of tokens; the boundary checks
    // below mean nothing if this fails, so it stops the test.
    ASSERT_EQ(estimate_tokens(conversation_of(153000)), 153000);
    EXPECT_FALSE(should_compact(conversation_of(153000)));
    EXPECT_TRUE(should_compact(conversation_of(153001)));
    EXPECT_TRUE(should_compact(conversation_of(101), 100));
    EXPECT_FALSE(should_compact(Json::array()));

    EXPECT_DOUBLE_EQ(get_context_percentage(Json::array()), 0.0);
    EXPECT_DOUBLE_EQ(get_context_percentage(conversation_of(128000)), 0.5);
    EXPECT_DOUBLE_EQ(get_context_percentage(conversation_of(256001)), 1.0);
    EXPECT_DOUBLE_EQ(get_context_percentage(conversation_of(10), 40), 0.25);
    // A scale of zero is rejected even for an empty conversation, so the empty case must not
    // return 0.0 before the scale is checked.
    EXPECT_THROW(get_context_percentage(Json::array(), 0), std::invalid_argument);
}

// The answers taken from sizes alone, or from a count cut short, are those of the
// whole count.
TEST(Estimate, ShortcutsGiveTheAnswersOfTheWholeCount) {
    if (!TOKENIZER_AVAILABLE()) GTEST_SKIP() << "no cl100k_base ranks";
    // Texts whose bytes lie near the limits, in tokens close to their bytes
    // (digits and single letters) and far from them (CJK, repeated words).
    auto digits = [](std::size_t bytes) {
        std::string text;
        for (int i = 0; text.size() < bytes; ++i) text += std::to_string(i % 10) + (i % 7 == 0 ? "\n" : " ");
        return text.substr(0, bytes);
    };
    // Each character takes three bytes in UTF-8 and is never split, so the text may be up to two
    // bytes short: 128000 bytes asked for gives 42666 characters, or 127998 bytes.
    auto cjk = [](std::size_t bytes) {
        std::string text;
        while (text.size() + 3 <= bytes) text += "\u4e01";
        return text;
    };
    std::vector<Json> cases;
    // The sizes straddle 128000, half of the gauge's scale, and 153000, the compaction limit, by
    // one byte on each side. The larger ones lie beyond the full scale in bytes, where the size
    // alone no longer tells how many tokens there are.
    for (std::size_t bytes : {127999u, 128000u, 128001u, 152999u, 153000u, 153001u, 260000u, 400000u, 600000u}) {
        cases.push_back(Json::array({user(digits(bytes))}));
        cases.push_back(Json::array({user(cjk(bytes))}));
        // Splits the size between a message text and tool-call arguments, so a shortcut that
        // looked only at message content would come out too low.
        cases.push_back(Json::array(
            {user(digits(bytes / 2)), assistant_calls(Json::array({tool_call("c", "w", digits(bytes / 2))}))}));
    }
    // Repeated words take about six bytes per token, so these conversations sit on a token limit
    // while their byte size is far above it. A shortcut that took bytes for tokens would answer
    // wrongly here.
    cases.push_back(conversation_of(153000));
    cases.push_back(conversation_of(153001));
    cases.push_back(conversation_of(128001));
    for (const Json& messages : cases) {
        const std::int64_t whole = estimate_tokens(messages);
        SCOPED_TRACE(whole);
        // The limits are written out as numbers instead of taken from the default constants, so
        // changing a default makes this comparison fail.
        EXPECT_EQ(should_compact(messages), static_cast<double>(whole) > 180000 * kCompactFactor);
        EXPECT_DOUBLE_EQ(get_context_percentage(messages), std::min(static_cast<double>(whole) / 256000, 1.0));
        // Only the negative answer is a promise. False must mean that the whole count is within
        // the fraction, while true merely means that it could be above, so nothing is checked in
        // that case.
        if (!context_may_exceed(messages, 0.5)) {
            EXPECT_LE(static_cast<double>(whole) / 256000, 0.5);
        }
    }
    // A token covers at least one byte here, so 128000 bytes cannot be more than 128000 tokens,
    // exactly half the scale. One byte more removes that guarantee and the answer must turn to
    // true, whatever the real count is.
    EXPECT_FALSE(context_may_exceed(Json::array({user(digits(128000))}), 0.5));
    EXPECT_TRUE(context_may_exceed(Json::array({user(digits(128001))}), 0.5));
}

TEST(Estimate, AHugeTextIsAnsweredWithoutCountingIt) {
    if (!TOKENIZER_AVAILABLE()) GTEST_SKIP() << "no cl100k_base ranks";
    // 40 MB over the longest token's length is more tokens than the gauge holds.
    const Json huge = Json::array({user(std::string(40u << 20, 'a'))});
    EXPECT_TRUE(should_compact(huge));
    EXPECT_DOUBLE_EQ(get_context_percentage(huge), 1.0);
}

// The address space the process has mapped, in bytes.
std::size_t mapped_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The line reads like "VmSize:   1234 kB". std::stoull skips the leading blanks and stops
        // at the unit, and the factor 1024 turns the figure into bytes. A search with position 0
        // only tests whether the line starts with the label.
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

// Counting never ends a conversation: a text the encoding cannot count (here the
// merge tables of one window of its long piece, a few MB, do not fit in the half
// MB left) is measured by the character rule, and the estimate goes on.
TEST(Estimate, ATextTheEncodingFailsOnIsCountedByCharacters) {
    if (!TOKENIZER_AVAILABLE()) GTEST_SKIP() << "no cl100k_base ranks";
    const std::size_t letters = 20u << 20;
    // RLIMIT_AS applies to the whole process, so the lowered limit belongs inside this separate
    // run and must not reach the other tests. The estimate comes back as text.
    const vantu::fakes::ChildRun run = vantu::fakes::run_measuring_memory([&] {
        // The conversation is built before the limit is set, so its 20 MB are already mapped and
        // counted in the limit. This is also why the component is called directly below: the
        // wrapper would convert the records afterwards, under the limit.
        const llm::Conversation messages =
            llm::conversation_from_json(Json::array({user("hello world"), user(std::string(letters, 'a'))}));
        const rlimit limit{mapped_bytes() + (512u << 10), RLIM_INFINITY};
        ::setrlimit(RLIMIT_AS, &limit);
        return std::to_string(sessions::estimate_tokens(messages));
    });
    // "hello world" gives 2 and the long text 20971520 / 4 = 5242880, together 5242882. A failure
    // on one text must neither drop the other's share nor end the estimate.
    EXPECT_EQ(run.text, std::to_string(2 + letters / 4));
}

TEST(Gauge, BarColourAndLabelFollowTheWholePercent) {
    const ui::Palette& p = ui::palette();
    auto bar = [](int full, int empty) { return repeat("\u2588", full) + repeat("\u2591", empty); };
    // Builds the expected line: two blanks, the coloured bar, the percentage in the same colour
    // and, when there is one, a dimmed label in parentheses. Each coloured piece ends with its own
    // reset.
    auto gauge = [&](const std::string& colour, int full, int empty, const std::string& percent,
                     const std::string& label) {
        return "  " + colour + bar(full, empty) + std::string("\x1b[0m") + " " + colour + percent + "%" +
               std::string("\x1b[0m") +
               (label.empty() ? "" : " " + p.COMPACT_DIM.sgr() + "(" + label + ")" + std::string("\x1b[0m"));
    };
    struct Case {
        double fraction;
        std::string expected;
    };
    // The percentage is cut to a whole number while the bar is rounded to the nearest of 20 cells,
    // 5% each. So 12% is 2.4 cells and fills 2, and 13% is 2.6 and fills 3. 0.29 shows as 28
    // because 0.29 * 100 falls just below 29 in floating point. The colour changes at 70 and at
    // 85, and 0.849 still counts as 84. Above 100% the bar grows past 20 cells, with no empty ones
    // left.
    const std::vector<Case> cases = {
        {0.0, gauge(p.COMPACT_DIM.sgr(), 0, 20, "0", "")},
        {0.02, gauge(p.COMPACT_DIM.sgr(), 0, 20, "2", "")},
        {0.03, gauge(p.COMPACT_DIM.sgr(), 1, 19, "3", "")},
        {0.12, gauge(p.COMPACT_DIM.sgr(), 2, 18, "12", "")},
        {0.13, gauge(p.COMPACT_DIM.sgr(), 3, 17, "13", "")},
        {0.29, gauge(p.COMPACT_DIM.sgr(), 6, 14, "28", "")},
        {0.69, gauge(p.COMPACT_DIM.sgr(), 14, 6, "69", "")},
        {0.70, gauge(p.WARNING.sgr(), 14, 6, "70", "auto-compact at 85%")},
        {0.849, gauge(p.WARNING.sgr(), 17, 3, "84", "auto-compact at 85%")},
        {0.85, gauge(p.ERROR.sgr(), 17, 3, "85", "compacting")},
        {0.98, gauge(p.ERROR.sgr(), 20, 0, "98", "compacting")},
        {1.0, gauge(p.ERROR.sgr(), 20, 0, "100", "compacting")},
        {1.2, gauge(p.ERROR.sgr(), 24, 0, "120", "compacting")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(common::encode_styled(format_context_warning(c.fraction)), c.expected) << c.fraction;
}

// ---- shortening tool results ----

TEST(TruncateToolResults, KeepsHeadAndTailOfLongToolResultsOnly) {
    const std::string exact(5000, 'x');
    // The accented letters take two bytes each, so cutting by bytes would give different halves
    // and a different omitted count. With the limit of 5000, 2500 characters stay at each end and
    // the 6 between them are dropped.
    const std::string over = repeat("\u00e9", 2500) + "MIDDLE" + repeat("\u00fc", 2500);  // 5006 characters
    const Json messages =
        Json::array({tool_result("a", exact), tool_result("b", over), user(std::string(9000, 'u')),
                     assistant(std::string(9000, 'a')), Json{{"role", "tool"}, {"content", nullptr}}});
    const Json result = truncate_tool_results(messages);
    ASSERT_EQ(result.size(), messages.size());
    EXPECT_EQ(result[0], messages[0]);
    EXPECT_EQ(result[1]["content"], repeat("\u00e9", 2500) + "\n... [6 chars omitted] ...\n" + repeat("\u00fc", 2500));
    EXPECT_EQ(result[1]["tool_call_id"], "b");
    EXPECT_EQ(messages[1]["content"], over);  // the given message is untouched
    EXPECT_EQ(result[2], messages[2]);
    EXPECT_EQ(result[3], messages[3]);
    EXPECT_EQ(result[4], messages[4]);

    // One character over the limit is enough to cut. The marker is longer than the single
    // character it replaces, so a shortened result can be longer than the limit: here 2500 + 27 +
    // 2500 = 5027 characters.
    const Json one_over =
        truncate_tool_results(Json::array({tool_result("c", std::string(2500, 'h') + "!" + std::string(2500, 't'))}));
    EXPECT_EQ(one_over[0]["content"],
              std::string(2500, 'h') + "\n... [1 chars omitted] ...\n" + std::string(2500, 't'));
    EXPECT_EQ(truncate_tool_results(Json::array({tool_result("d", "abcdef")}), 4)[0]["content"],
              "ab\n... [2 chars omitted] ...\nef");
}

// ---- compaction ----

class Compaction : public ::testing::Test {
protected:
    // The server must be declared before the client: members are initialised in declaration order,
    // and the client takes its base URL from the server.
    fakes::FakeModelServer server;
    llm::ChatCompletionsClient client{server.base_url(), "test-key"};
    const ui::Palette& p = ui::palette();

    // The content is a Json value rather than a string so that a test can also send null.
    static Json reply_with(const Json& content) {
        return Json{{"id", "chatcmpl-1"},
                    {"object", "chat.completion"},
                    {"choices", Json::array({Json{{"index", 0},
                                                  {"message", Json{{"role", "assistant"}, {"content", content}}},
                                                  {"finish_reason", "stop"}}})}};
    }
    void push_summary(const std::string& text) { server.push(fakes::Reply::json(200, reply_with(text))); }

    // Runs one compaction and captures what it prints to standard output. The capture is always
    // ended, even when the caller does not ask for the text, because the next run starts a new
    // one.
    RecordResult run(const Json& messages, int keep_recent, std::string* printed = nullptr) {
        ::testing::internal::CaptureStdout();
        CompactionResult result =
            compact_conversation(llm::conversation_from_json(messages), client, "swarm-model", keep_recent);
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (printed) *printed = out;
        const Json records = llm::to_json(result.messages);
        return RecordResult{records.get<std::vector<Json>>(), result.summary, result.outcome, result.error};
    }
    // Returns only the transcript from the user message of the given request, after checking the
    // fixed wording around it. The index counts requests since this test's server was created.
    std::string transcript_sent(std::size_t index = 0) const {
        const std::string content = server.request(index).json()["messages"][1]["content"];
        const std::string head = "Summarize this conversation history:\n\n";
        const std::string tail =
            "\n\nProvide a concise summary, ending with [Session Highlights] for memory-worthy facts:";
        EXPECT_EQ(content.substr(0, head.size()), head);
        EXPECT_EQ(content.substr(content.size() - tail.size()), tail);
        return content.substr(head.size(), content.size() - head.size() - tail.size());
    }
    std::string rule() const { return repeat("\u2500", 50); }
    // The block printed before the summary is requested, so it is the same for success and
    // failure. Both counts are those after the split has been moved to keep tool calls with their
    // results.
    std::string progress(std::size_t older, std::size_t kept) const {
        return "\n  " + p.COMPACT_ACCENT.sgr() + rule() + std::string("\x1b[0m") + "\n" + "  " +
               p.COMPACT_ACCENT.with(p.BOLD).sgr() + "  Compacting conversation" + std::string("\x1b[0m") + "\n" +
               "  " + p.COMPACT_DIM.sgr() + "  Summarizing " + std::to_string(older) + " messages | keeping " +
               std::to_string(kept) + " recent" + std::string("\x1b[0m") + "\n" + "  " + p.COMPACT_ACCENT.sgr() +
               rule() + std::string("\x1b[0m") + "\n";
    }
};

// Despite the name the roles alternate: even positions are user messages u0, u2 and so on, odd
// ones assistant messages a1, a3.
Json numbered_users(int count) {
    Json messages = Json::array();
    for (int i = 0; i < count; ++i)
        messages.push_back(i % 2 == 0 ? user("u" + std::to_string(i)) : assistant("a" + std::to_string(i)));
    return messages;
}

// With no more messages than are to be kept there is nothing to summarise, so neither a request
// nor any output is allowed.
TEST_F(Compaction, ShortConversationIsLeftAlone) {
    const Json messages = numbered_users(10);
    std::string printed;
    const RecordResult result = run(messages, 10, &printed);
    EXPECT_EQ(result.outcome, CompactionOutcome::Unchanged);
    EXPECT_EQ(Json(result.messages), messages);
    EXPECT_EQ(result.summary, "");
    EXPECT_EQ(printed, "");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Compaction, OlderMessagesBecomeOneSummaryMessage) {
    Json messages = numbered_users(11);
    // No assistant message carries this id, so the split stays at 11 - 10 = 1 and only u0 is
    // summarised. The 6000 characters also show that retained tool results are shortened after a
    // successful summary.
    messages[10] = tool_result("call_x", std::string(6000, 'z'));  // a retained, long result without its call
    push_summary("  - built the parser\n[Session Highlights]\n- make test works \n");
    std::string printed;
    const RecordResult result = run(messages, 10, &printed);

    ASSERT_EQ(server.request_count(), 1u);
    const Json body = server.request(0).json();
    EXPECT_EQ(server.request(0).path, "/v1/chat/completions");
    std::vector<std::string> keys;
    for (const auto& item : body.items()) keys.push_back(item.key());
    // The keys are compared in the order they were sent, which is not alphabetical, so the body
    // has to keep its insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "max_tokens", "temperature"}));
    EXPECT_EQ(body["model"], "swarm-model");
    EXPECT_EQ(body["max_tokens"], 2000);
    EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.3);
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][0]["content"],
              "You are a conversation summarizer. Create a concise summary of the conversation history that "
              "preserves:\n1. Key decisions and conclusions\n2. Important code changes or file modifications\n"
              "3. Critical context needed to continue the work\n4. Problems encountered and solutions found\n\n"
              "Additionally, include a [Session Highlights] section at the end with memory-worthy facts discovered "
              "during the conversation:\n- Project architecture or stack details\n- Build/test/deploy commands that "
              "work\n- Gotchas, bugs, and their solutions\n- User preferences or corrections\n- Important file paths "
              "or patterns\n\nBe concise but preserve essential information. Use bullet points for clarity.");
    EXPECT_EQ(body["messages"][1]["role"], "user");
    EXPECT_EQ(transcript_sent(), "\nUser: u0\n");

    // The reply's outer white space is trimmed before the summary is stored, framed and measured
    // for the printed character count.
    const std::string summary = "- built the parser\n[Session Highlights]\n- make test works";
    EXPECT_EQ(result.outcome, CompactionOutcome::Summarized);
    EXPECT_EQ(result.summary, summary);
    ASSERT_EQ(result.messages.size(), 11u);
    EXPECT_EQ(result.messages[0].dump(),
              Json({{"role", "system"},
                    {"content", "[Previous Conversation Summary]\n\n" + summary +
                                    "\n\n[End Summary - Continuing from recent messages below]"}})
                  .dump());
    EXPECT_EQ(result.messages[1], messages[1]);
    EXPECT_EQ(result.messages[10]["content"],
              std::string(2500, 'z') + "\n... [1000 chars omitted] ...\n" + std::string(2500, 'z'));
    // The caller's records keep the full text; shortening applies to the returned messages only.
    EXPECT_EQ(messages[10]["content"], std::string(6000, 'z'));
    EXPECT_EQ(printed, progress(1, 10) + "  " + p.COMPACT_DIM.sgr() + "  Summary: " +
                           std::to_string(common::cp_length(summary)) + " chars" + std::string("\x1b[0m") + "\n\n");
}

// The split starts at the message count minus the number to keep and moves back to the earliest
// assistant message whose call a retained result answers. Everything after that point is kept too,
// related or not, so a result is not separated from its call when the call is present.
TEST_F(Compaction, RetainedToolResultsKeepTheAssistantMessageThatCalledThem) {
    struct Case {
        const char* name;
        Json messages;
        int keep;
        std::size_t expected_older;
    };
    // In the second case the split starts at 9 - 2 = 7; the result for c3 moves it to 5 and the
    // one for c1 to 1, leaving one older message. In the fourth, the empty id must not match the
    // call with an empty id at position 0, so the split stays at 2. In the last it moves from 3 to
    // 0, and the summary message is put in front of the whole conversation.
    const std::vector<Case> cases = {
        {"result just after the split",
         Json::array({user("u"), assistant("a"), assistant_calls(Json::array({tool_call("c1")})), user("between"),
                      tool_result("c1", "r1"), user("last")}),
         2, 2},
        {"two calls further back, an unrelated one between",
         Json::array({user("u"), assistant_calls(Json::array({tool_call("c1")})), tool_result("c1", "r1"),
                      assistant_calls(Json::array({tool_call("other")})), tool_result("other", "r"),
                      assistant_calls(Json::array({tool_call("c2"), tool_call("c3")})), user("x"),
                      tool_result("c3", "r3"), tool_result("c1", "again")}),
         2, 1},
        {"an id no assistant carries",
         Json::array({user("u"), user("v"), assistant_calls(Json::array({tool_call("c1")})), user("w"),
                      tool_result("c1", "r"), tool_result("ghost", "g")}),
         2, 2},
        {"empty or missing ids add nothing",
         Json::array({assistant_calls(Json::array({tool_call("")})), user("u"), tool_result("", "r"),
                      Json{{"role", "tool"}, {"content", "no id"}}}),
         2, 2},
        {"back to the first message",
         Json::array({assistant_calls(Json::array({tool_call("c1")})), user("u"), user("v"), tool_result("c1", "r")}),
         1, 0},
    };
    for (const Case& c : cases) {
        push_summary("s");
        std::string printed;
        const RecordResult result = run(c.messages, c.keep, &printed);
        EXPECT_EQ(result.outcome, CompactionOutcome::Summarized) << c.name;
        ASSERT_EQ(result.messages.size(), 1 + c.messages.size() - c.expected_older) << c.name;
        for (std::size_t i = c.expected_older; i < c.messages.size(); ++i) {
            EXPECT_EQ(result.messages[1 + i - c.expected_older], c.messages[i]) << c.name << " " << i;
        }
        // Only the start of the output is compared, since the summary line that follows is covered
        // elsewhere.
        EXPECT_EQ(printed.substr(0, progress(c.expected_older, c.messages.size() - c.expected_older).size()),
                  progress(c.expected_older, c.messages.size() - c.expected_older))
            << c.name;
    }
    EXPECT_EQ(transcript_sent(4), "");  // nothing older: the request is still sent
}

TEST_F(Compaction, TranscriptWritesUserAssistantAndToolExcerpts) {
    const std::string exact(200, 'e');
    const std::string over = std::string(200, 'o') + "X";
    // Six of the seven messages are older. The system message and the one without a role leave no
    // trace in the transcript, and the assistant's tool call is left out while its text stays.
    // Tool output is cut to 200 characters without a marker, and a result without a name is
    // labelled "tool".
    const Json messages = Json::array({
        Json{{"role", "system"}, {"content", "[Previous Conversation Summary]\n\nold"}},
        user("Fix the \u00e9 bug"),
        assistant_calls(Json::array({tool_call("c1", "read_file")}), "Looking"),
        tool_result("c1", exact, "read_file"),
        Json{{"role", "tool"}, {"tool_call_id", "c2"}, {"content", over}},
        Json{{"content", "no role"}},
        user("kept"),
    });
    push_summary("s");
    run(messages, 1);
    EXPECT_EQ(transcript_sent(), "\nUser: Fix the \u00e9 bug\n\nAssistant: Looking\n\n[Tool: read_file] " + exact +
                                     "\n\n[Tool: tool] " + std::string(200, 'o') + "\n");
}

// A reply of white space is still text, so it counts as a success with an empty summary and not as
// a failure. The frame around the summary stays, with nothing between its two blank lines.
TEST_F(Compaction, WhiteSpaceReplyGivesAnEmptySummary) {
    push_summary(" \n\t ");
    std::string printed;
    const RecordResult result = run(numbered_users(3), 1, &printed);
    EXPECT_EQ(result.outcome, CompactionOutcome::Summarized);
    EXPECT_EQ(result.messages[0]["content"],
              "[Previous Conversation Summary]\n\n\n\n[End Summary - Continuing from recent messages below]");
    EXPECT_NE(printed.find("  Summary: 0 chars"), std::string::npos);
}

TEST_F(Compaction, FailedSummaryIsReportedAndKeepsOnlyTheRetainedMessages) {
    // Seven messages with three kept give four older ones, the number the fallback text must name.
    // The long tool result is last so that it is among the retained messages.
    Json messages = numbered_users(6);
    messages.push_back(tool_result("none", std::string(7000, 't')));
    struct Case {
        const char* name;
        fakes::Reply reply;
        std::string error_part;
    };
    // The cases cover a refused request, two well-formed replies that hold no usable text, and a
    // failure whose body contains control characters.
    const std::vector<Case> cases = {
        {"refused request", fakes::openai::error_reply(400, "context too long", "invalid_request_error"), "400"},
        {"no choices", fakes::Reply::json(200, Json{{"choices", Json::array()}}), "no choices"},
        {"null content", fakes::Reply::json(200, reply_with(nullptr)), "no text content"},
        {"service text with controls", fakes::Reply::text(502, "bad \x1b]0;t\x07 gateway", "text/plain"),
         "bad \x1b]0;t\x07 gateway"},
    };
    for (const Case& c : cases) {
        server.push(c.reply);
        std::string printed;
        const RecordResult result = run(messages, 3, &printed);
        EXPECT_EQ(result.outcome, CompactionOutcome::SummaryFailed) << c.name;
        EXPECT_NE(result.error.find(c.error_part), std::string::npos) << c.name << ": " << result.error;
        EXPECT_EQ(result.summary, "[Previous conversation truncated due to length. 4 messages removed.]") << c.name;
        // Unlike a success, a failure puts no message in front: the fallback text is returned in
        // the summary field only.
        ASSERT_EQ(result.messages.size(), 3u) << c.name;
        EXPECT_EQ(result.messages[2]["content"], std::string(7000, 't')) << c.name;  // not shortened
        // The screen shows the service's controls; the result keeps its text whole.
        EXPECT_EQ(printed, progress(4, 3) + "  " + p.WARNING.sgr() + "  Compaction failed: " +
                               common::replace_all(common::replace_all(result.error, "\x1b", "^["), "\x07", "^G") +
                               std::string("\x1b[0m") + "\n" + "  " + p.COMPACT_DIM.sgr() +
                               "  Falling back to recent messages" + std::string("\x1b[0m") + "\n\n")
            << c.name;
    }
}

// A summary needs the reply's text: every reply shape without it falls back,
// naming what was missing, and every request is the body compaction always sent.
TEST_F(Compaction, EveryReplyShapeWithoutTextFallsBack) {
    const Json messages = numbered_users(3);
    const std::string prompt =
        "You are a conversation summarizer. Create a concise summary of the conversation history that "
        "preserves:\n1. Key decisions and conclusions\n2. Important code changes or file modifications\n"
        "3. Critical context needed to continue the work\n4. Problems encountered and solutions found\n\n"
        "Additionally, include a [Session Highlights] section at the end with memory-worthy facts discovered "
        "during the conversation:\n- Project architecture or stack details\n- Build/test/deploy commands that "
        "work\n- Gotchas, bugs, and their solutions\n- User preferences or corrections\n- Important file paths "
        "or patterns\n\nBe concise but preserve essential information. Use bullet points for clarity.";
    const Json expected = {
        {"model", "swarm-model"},
        {"messages", Json::array({Json{{"role", "system"}, {"content", prompt}},
                                  Json{{"role", "user"},
                                       {"content",
                                        "Summarize this conversation history:\n\n\nUser: u0\n\n\nProvide a concise "
                                        "summary, ending with [Session Highlights] for memory-worthy facts:"}}})},
        {"max_tokens", 2000},
        {"temperature", 0.3}};
    for (const fakes::WholeReplyCase& c : fakes::whole_reply_cases()) {
        SCOPED_TRACE(c.name);
        server.push(fakes::Reply::json(200, c.body));
        // The count before the run is also the index of the request this run will send, because
        // the same server serves the whole loop.
        const std::size_t sent = server.request_count();
        const RecordResult result = run(messages, 2);
        EXPECT_EQ(result.outcome, CompactionOutcome::SummaryFailed);
        // The order of the checks matters: a reply without choices also has no message, so the
        // missing message is established first and the missing choices then tell which of the two
        // errors applies.
        EXPECT_EQ(result.error, !fakes::holds_no_message(c.shape)  ? "the reply's message has no text content"
                                : fakes::holds_no_choices(c.shape) ? "the reply has no choices"
                                                                   : "the reply's first choice has no message");
        ASSERT_EQ(server.request_count(), sent + 1);
        // Compares the raw body text rather than parsed JSON, so key order, spacing and escaping
        // must match as well.
        EXPECT_EQ(server.request(sent).body, common::dumps(expected));
    }
}

}  // namespace
}  // namespace vantu::sessions
