/*
 * Checks a cl100k_base tokenizer against independent yardsticks: counts and ids fixed in advance,
 * the split pattern run alone over the same text, and a merge of a whole long piece with no
 * windows. Tests that use the ready-made encoding fetch it through one helper and return early
 * when it is null. The rank-file tests instead load encodings from files they write or copy into
 * temporary folders, so damaging those leaves the real data alone. Random inputs come from
 * generators with fixed seeds, so a failure comes back on the next run. The last test moves up a
 * level and checks that the token estimate of a conversation is built from the same counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/regex.hpp"
#include "fakes/peak_memory.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"
#include "sessions/compactor.hpp"
#include "sessions/sessions_test_support.hpp"
#include "sessions/tokenizer.hpp"

namespace vantu::sessions {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

// Joins the runs in order, each unit written `times` times. {{"a", 1}, {" ", 100}, {"b", 1}} gives
// 102 bytes, and a count of zero or less adds nothing.
std::string repeated(const std::vector<std::pair<std::string, int>>& runs) {
    std::string text;
    for (const auto& [unit, times] : runs) {
        for (int i = 0; i < times; ++i) text += unit;
    }
    return text;
}

// `name` only labels a failure message. `text` owns its bytes, so a row can hold a string built by
// repeated() as well as a literal.
struct ReferenceCount {
    const char* name;
    std::string text;
    std::size_t tokens;
};

// Counts of the reference cl100k_base encoder (ordinary text, no special tokens).
const std::vector<ReferenceCount>& reference_table() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and the long rows are not rebuilt for the tests that walk the table several times.
    static const std::vector<ReferenceCount> table = {
        {"empty", "", 0},
        {"ascii_words", "hello world", 2},
        {"punctuation_and_contractions", "Hello, World! How's it going? I'M FINE, THEY'LL SEE. We'd've DON'T.", 25},
        {"cpp_code",
         "int main() {\n    std::vector<int> v{1, 2, 3};\n    for (auto& x : v) x *= 2;\n    return 0;\n}\n", 40},
        {"python_code_crlf_tabs", "def f(x):\r\n\treturn x ** 2  # square\r\n\r\nprint(f(12345))\r\n", 19},
        {"numbers", "1234567890 3.14159 0x1F 1e10 12,345,678 -42 007", 28},
        {"cjk", "你好，世界！这是一个测试。日本語のテキストも含まれています。한국어 텍스트입니다.", 36},
        {"emoji", "👋🌍 family: 👨\u200d👩\u200d👧\u200d👦 flags 🇫🇷🇯🇵 ✨🔥 done ✅", 46},
        {"space_run_inside", repeated({{"a", 1}, {" ", 100}, {"b", 1}}), 4},
        {"ten_thousand_spaces", repeated({{" ", 10000}}), 79},
        {"whitespace_mix", "x   \n\n\n   y\t\t\n  \n z \t", 9},
        {"latin_cyrillic_arabic_greek", "Café naïve résumé — Привет мир — مرحبا بالعالم — Καλημέρα κόσμε", 40},
        {"special_token_text", "<|endoftext|> and <|fim_prefix|><|im_start|>", 19},
        {"tool_call_json",
         "[{\"id\": \"call_1\", \"type\": \"function\", \"function\": {\"name\": \"bash\", \"arguments\": "
         "\"{\\\"command\\\": \\\"ls -la \\\\u00e9\\\"}\"}}]",
         43},
        {"long_letter_run", repeated({{"a", 5000}}), 625},
        {"long_word_run", repeated({{"supercalifragilisticexpialidocious", 60}}), 778},
        {"base64_blob", repeated({{"QmFzZTY0IGRhdGEhIHdpdGggc29tZSBwYWRkaW5n+/", 200}}), 6000},
        {"unicode_spaces", "a\u00a0b\u3000c\u2003d\u2028e f", 12},
        {"newline_run", repeated({{"\n", 1000}, {"tail", 1}}), 33},
        {"markdown",
         "# Title\n\n- item **bold** and `code`\n- [link](https://example.com/path?q=1&r=2)\n\n```bash\nls -la | grep "
         "foo\n```\n",
         40},
        {"mixed_long",
         repeated({{"The quick brown fox (🦊) jumps over 13 lazy dogs — 速い茶色の狐.\n\t", 300}}), 8101},
    };
    return table;
}

// Null means the failure is already recorded, and the caller must return before using the pointer.
// ADD_FAILURE is used because it lets the function go on to its return; a fatal gtest assertion
// can't stand in a function that returns a value. Without the data a test therefore fails and is
// not reported as skipped.
const Cl100kTokenizer* encoding_or_skip() {
    const Cl100kTokenizer* encoding = cl100k_encoding();
    if (encoding == nullptr) {
        ADD_FAILURE() << "the cl100k_base ranks were not found; run scripts/fetch-tokenizer.sh";
    }
    return encoding;
}

TEST(Tokenizer, CountsEqualTheReferenceEncoder) {
    const Cl100kTokenizer* encoding = encoding_or_skip();
    if (encoding == nullptr) return;
    EXPECT_EQ(encoding->vocabulary_size(), kCl100kRankCount);
    for (const ReferenceCount& row : reference_table()) {
        // EXPECT, not ASSERT, so that one wrong row does not hide the rows after it.
        EXPECT_EQ(encoding->count_tokens(row.text), row.tokens) << row.name;
    }
}

TEST(Tokenizer, EncodesKnownIds) {
    const Cl100kTokenizer* encoding = encoding_or_skip();
    if (encoding == nullptr) return;
    // Comparing ids catches what a count can't: a wrong split or merge that happens to give the
    // same number of tokens.
    EXPECT_EQ(encoding->encode("hello world"), (std::vector<std::uint32_t>{15339, 1917}));
    // The special-token marker is ordinary text: "<|endoftext|>" is not token 100257.
    EXPECT_EQ(encoding->encode("a <|endoftext|> b"),
              (std::vector<std::uint32_t>{64, 83739, 8862, 728, 428, 91, 29, 293}));
}

TEST(Tokenizer, InvalidUtf8CountsAsReplacementCharacters) {
    const Cl100kTokenizer* encoding = encoding_or_skip();
    if (encoding == nullptr) return;
    // The literals are broken after the escape because \x takes every hex digit that follows, and
    // "c" and "d" are hex digits. The bytes ef bf bd are U+FFFD in UTF-8, so one invalid byte must
    // count as one replacement character.
    EXPECT_EQ(encoding->count_tokens("ab\xff"
                                     "cd"),
              encoding->count_tokens("ab\xef\xbf\xbd"
                                     "cd"));
}

TEST(Tokenizer, SearchesBesideTheExecutableFirst) {
    const std::vector<fs::path> paths = tokenizer_search_paths();
    // Fatal, because front() and back() on an empty vector are undefined. Only the first and last
    // places are fixed below; what lies between them is left open.
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.front(), fs::read_symlink("/proc/self/exe").parent_path() / kTokenizerDataFile);
    EXPECT_EQ(paths.back(), fs::path(VANTU_SOURCE_DIR) / "data" / kTokenizerDataFile);
}

TEST(Tokenizer, RefusesBrokenRankFiles) {
    fakes::TempHome home;
    fakes::ScopedTimeZone utc{"UTC"};
    const fs::path missing = home.path() / "missing.tiktoken";
    EXPECT_THROW(Cl100kTokenizer::from_file(missing), std::runtime_error);

    const fs::path malformed = home.path() / "malformed.tiktoken";
    // The first line has the form of a good entry and the second does not, so a loader that judged
    // the file by its first line would wrongly accept it.
    write_bytes(malformed, "IQ== 0\nnot base64! 1\n");
    EXPECT_THROW(Cl100kTokenizer::from_file(malformed), std::runtime_error);

    const fs::path partial = home.path() / "partial.tiktoken";
    // Both lines are well formed here, so the refusal must come from there being too few of them.
    write_bytes(partial, "IQ== 0\nIg== 1\n");
    EXPECT_THROW(Cl100kTokenizer::from_file(partial), std::runtime_error);
}

// The binary table: made from the ranks file it gives the same counts; missing,
// damaged or made from other ranks it is ignored and the ranks file serves.
TEST(Tokenizer, BinaryRankTable) {
    const auto source = find_tokenizer_data();
    // Fatal, because `source` is dereferenced below.
    ASSERT_TRUE(source);
    fakes::TempDir dir("vantu-ranks");
    const fs::path ranks = dir.path() / kTokenizerDataFile;
    const fs::path table = dir.path() / kTokenizerTableFile;
    // load_cl100k is given only the path of the ranks file, so the table is found by its place and
    // name: it must lie in the same folder under kTokenizerTableFile.
    fs::copy_file(*source, ranks);
    auto files = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
        // directory_iterator gives entries in no set order, so the names are sorted before they
        // are compared.
        std::sort(names.begin(), names.end());
        return names;
    };
    auto same_counts = [](const Cl100kTokenizer& encoding) {
        for (const auto& c : reference_table()) EXPECT_EQ(encoding.count_tokens(c.text), c.tokens) << c.name;
    };

    // Loaded before any table exists, so it surely comes from the text file. It is the baseline
    // for the mapped encoding and also writes each table below.
    const Cl100kTokenizer from_text = load_cl100k(ranks);
    EXPECT_FALSE(from_text.mapped()) << "no table: the ranks file";
    EXPECT_EQ(files(), std::vector<std::string>{kTokenizerDataFile}) << "nothing is written";

    from_text.write_table(table, kCl100kRanksSha256);
    const Cl100kTokenizer mapped = load_cl100k(ranks);
    EXPECT_TRUE(mapped.mapped());
    EXPECT_EQ(mapped.vocabulary_size(), kCl100kRankCount);
    EXPECT_EQ(mapped.max_token_length(), from_text.max_token_length());
    same_counts(mapped);
    // No reference count is listed for this text, so the two ways of loading are compared with
    // each other.
    EXPECT_EQ(mapped.count_tokens(std::string(300000, 'a')), from_text.count_tokens(std::string(300000, 'a')));

    const std::string good = read_bytes(table);
    struct Damage {
        const char* name;
        std::string bytes;
    };
    std::string flipped = good;
    // Flips one bit in the middle. The length and the opening bytes stay right, so only a check
    // over the content can notice it.
    flipped[good.size() / 2] ^= 0x20;
    std::string bad_magic = good;
    bad_magic[0] = 'X';
    const std::vector<Damage> damages = {
        {"truncated", good.substr(0, good.size() - 7)},
        {"a byte changed", flipped},
        {"another format", bad_magic},
        {"empty", ""},
    };
    for (const Damage& d : damages) {
        write_bytes(table, d.bytes);
        const Cl100kTokenizer loaded = load_cl100k(ranks);
        EXPECT_FALSE(loaded.mapped()) << d.name;
        same_counts(loaded);
        // The loader must fall back without repairing, replacing or deleting the file it rejected.
        EXPECT_EQ(read_bytes(table), d.bytes) << d.name << ": the table is left as it was";
    }
    // The contents are whole this time. Only the digest handed to write_table differs from
    // kCl100kRanksSha256, and that alone must make the loader pass the table over.
    from_text.write_table(table, std::string(64, '0'));
    EXPECT_FALSE(load_cl100k(ranks).mapped()) << "made from other ranks";
    fs::remove(table);
    // A missing table is an empty result, whereas from_file throws for a missing ranks file.
    EXPECT_FALSE(Cl100kTokenizer::from_table(table).has_value());
}

// The pieces the split pattern gives alone, each its leftmost match from where
// the last one ended: what the pre-tokenizer must give.
std::vector<std::string> pattern_pieces(std::string_view text) {
    // Compiled once, since the random test below calls this function 20000 times.
    static const common::Regex pattern =
        *common::Regex::compile(cl100k_split_pattern(), common::Regex::Options{.own = true});
    std::vector<std::string> pieces;
    for (std::size_t offset = 0; offset < text.size();) {
        const common::Regex::Scan found = pattern.scan_valid(text, offset);
        // A match that starts later than `offset` would mean the pattern skipped some bytes. The
        // pieces must cover the text without gaps, so this is a failure, and the loop stops
        // because there is no sound place to go on from.
        if (found.status != common::Regex::Scan::Status::Found || found.match.start != offset) {
            ADD_FAILURE() << "no piece at " << offset;
            break;
        }
        // Match positions count from the start of the whole text, not from `offset`. For "hello
        // world" the first piece is bytes 0 to 5 and the second, " world", is bytes 5 to 11.
        pieces.emplace_back(text.substr(offset, found.match.end - offset));
        offset = found.match.end;
    }
    return pieces;
}

// Copies the views into strings so that the result has the same type as that of pattern_pieces and
// can be compared with it directly.
std::vector<std::string> split_pieces(const Cl100kTokenizer& encoding, std::string_view text) {
    std::vector<std::string> pieces;
    for (std::string_view piece : encoding.pieces(text)) pieces.emplace_back(piece);
    return pieces;
}

// White space is split by hand, other text by the pattern: the pieces are the
// pattern's own, on random mixtures of every kind of character and on runs far
// longer than any the pattern could backtrack over within a bound.
TEST(Tokenizer, PiecesAreThoseOfTheSplitPattern) {
    const Cl100kTokenizer* encoding = encoding_or_skip();
    if (encoding == nullptr) return;
    // A space is listed three times among the 26 units, so it is drawn more often and runs of
    // blanks come up in short texts. "'s" is a unit of its own beside the bare quote, which makes
    // contractions common too.
    const std::vector<std::string> units = {"a",      "Z",      "\u00e9", "1",          "\u0663", "'s",     "'",
                                            "!",      "-",      ".",      " ",          " ",      " ",      "\t",
                                            "\n",     "\r",     "\x0b",   "\f",         "\u00a0", "\u0085", "\u3000",
                                            "\u2028", "\u180e", "\u2003", "\U0001F600", "\u4e01"};
    // The standard fixes the output of mt19937, and taking remainders avoids the library's
    // distributions, whose results may differ between implementations.
    std::mt19937 random(55);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // Gives 0 to 23 units. The empty text is among them, and both sides must then give no
        // pieces.
        const int length = static_cast<int>(random() % 24);
        for (int i = 0; i < length; ++i) text += units[random() % units.size()];
        // Stops at the first mismatch. The text is printed as JSON so that control characters show
        // up as escapes.
        ASSERT_EQ(split_pieces(*encoding, text), pattern_pieces(text)) << common::dumps(Json(text));
    }

    // 300000 characters but 400000 bytes, since U+00A0 takes two bytes in UTF-8. What follows a
    // run of blanks decides how its end is split, so the same run is tried before a letter, a
    // digit, punctuation, a line break and the end of the text.
    const std::string blanks = repeated({{" ", 100000}, {"\t", 100000}, {"\u00a0", 100000}});
    const std::vector<std::pair<const char*, std::string>> long_texts = {
        {"ordinary text", repeated({{"The quick brown fox, 13 lazy dogs.\n", 2000}})},
        {"blanks before a word", blanks + "word"},
        {"blanks at the end", "word" + blanks},
        {"blanks before a digit", blanks + "42"},
        {"blanks before punctuation", blanks + "!"},
        {"a line break inside", blanks + "\n" + blanks + "x"},
        {"line breaks at the end", blanks + "\r\n\r\n"},
        {"only line breaks", repeated({{"\n", 300000}})},
    };
    for (const auto& [name, text] : long_texts) {
        EXPECT_EQ(split_pieces(*encoding, text), pattern_pieces(text)) << name;
        // No count is pinned for these texts; the check is that counting them finishes without an
        // exception.
        EXPECT_NO_THROW(encoding->count_tokens(text)) << name;
    }
}

// One piece for the split pattern drawn from `units`: as many as fit in `bytes`.
std::string one_piece(const std::vector<std::string>& units, std::size_t bytes) {
    std::mt19937 random(74);
    std::string text;
    for (;;) {
        const std::string& unit = units[random() % units.size()];
        if (text.size() + unit.size() > bytes) return text;
        text += unit;
    }
}

struct LongPiece {
    const char* name;
    std::vector<std::string> units;
};

const std::vector<LongPiece>& long_pieces() {
    // The units of one shape must never be split from each other by the pattern. That is why the
    // blanks include no line break and the letters no digit.
    static const std::vector<LongPiece> shapes = {
        {"open brackets", {"["}},
        {"one letter", {"a"}},
        {"random letters", {"a", "b", "e", "k", "q", "t", "x", "A", "M", "Z", "\u00e9"}},
        {"random ideographs", {"\u4e00", "\u4e8c", "\u4eba", "\u5927", "\u6587", "\u672c", "\u8a9e", "\u9fa5"}},
        {"random symbols", {"[", "]", "{", "}", "(", ")", "=", "-", "+", "*", "/", "<", ">", ";", ".", ",", "#"}},
        {"blanks", {" ", " ", " ", "\t", "\u00a0"}},
    };
    return shapes;
}

// A piece within the bound is merged whole, so counted exactly; a longer one is
// merged in windows and comes within a token per window of the exact count (on
// these shapes it is exact).
TEST(Tokenizer, LongPiecesAreCountedCloseToTheExactCount) {
    const Cl100kTokenizer* encoding = encoding_or_skip();
    if (encoding == nullptr) return;
    for (const LongPiece& shape : long_pieces()) {
        const std::string at_bound = one_piece(shape.units, kWholePieceBytes);
        // About one and a half times the bound. Were the bound 1000, this would ask for 1507
        // bytes, and the integer division below would allow a difference of 1507 / 1000 = 1 token.
        const std::string past_bound = one_piece(shape.units, kWholePieceBytes + kWholePieceBytes / 2 + 7);
        for (const std::string& text : {at_bound, past_bound}) {
            // If the text fell into several pieces, each could be within the bound and the
            // windowed merge would go untested.
            ASSERT_EQ(encoding->pieces(text).size(), 1u) << shape.name << ", " << text.size() << " bytes";
        }
        EXPECT_EQ(encoding->count_tokens(at_bound), encoding->count_tokens_exactly(at_bound)) << shape.name;
        // Signed, because the windowed count may be the smaller one and an unsigned difference
        // would wrap round to a huge number.
        const auto counted = static_cast<long>(encoding->count_tokens(past_bound));
        const auto exact = static_cast<long>(encoding->count_tokens_exactly(past_bound));
        EXPECT_LE(std::abs(counted - exact), static_cast<long>(past_bound.size() / kWholePieceBytes))
            << shape.name << ": " << counted << " tokens, exactly " << exact;
    }
}

// Counting one piece of 4 MiB takes memory bounded by the window, not some
// bytes for every byte of the piece (merged whole, it takes about sixteen).
TEST(Tokenizer, CountingALongPieceTakesBoundedMemory) {
    const Cl100kTokenizer* encoding = encoding_or_skip();
    if (encoding == nullptr) return;
    const std::string text(4u << 20, '[');
    // The encoding and the text are made before the measured call, so the growth is that of
    // counting alone. The count comes back as text, the form in which the run returns its result.
    const fakes::ChildRun run =
        fakes::run_measuring_memory([&] { return std::to_string(encoding->count_tokens(text)); });
    // 4194304 brackets make 2097152 tokens. A window edge that parted a pair for good would raise
    // the count.
    EXPECT_EQ(run.text, std::to_string(text.size() / 2)) << "\"[[\" is one token";
    // The limit is 16384 KiB, or 16 MiB. At sixteen bytes for every byte of the piece, a whole
    // merge would need about 64 MiB and fail.
    EXPECT_LT(run.peak_kib - run.start_kib, 16u << 10) << "KiB";
}

TEST(Tokenizer, EstimateCountsContentAndToolCallsWithTheEncoding) {
    const Cl100kTokenizer* encoding = encoding_or_skip();
    if (encoding == nullptr) return;
    const Json calls = Json::array({testing::tool_call("call_1", "bash", "{\"command\": \"ls\"}")});
    const llm::Conversation messages = llm::conversation_from_json(Json::array(
        {testing::user("hello world"), testing::assistant_calls(calls), Json{{"role", "tool"}, {"content", ""}}}));
    // "hello world" gives 2, the calls give the count of their JSON text, and the empty tool
    // message gives 0. Nothing is added per message or for roles, so any such overhead would break
    // this sum.
    const auto expected = static_cast<std::int64_t>(2 + encoding->count_tokens(common::dumps(calls)));
    EXPECT_EQ(estimate_tokens(messages), expected);
    // Asked again (the cached path) the answer is the same.
    EXPECT_EQ(estimate_tokens(messages), expected);
    // Naming the encoding must give the same answer as leaving the choice to the function.
    EXPECT_EQ(estimate_tokens(messages, encoding), expected);
    EXPECT_TRUE(TOKENIZER_AVAILABLE());
}

}  // namespace
}  // namespace vantu::sessions
