/*
 * Fixes the exact text that Json values are written as, and how text is read back into them.
 * Output is checked against literals and, for random strings, against the reference writers in
 * decoded_whole. On the way in, nesting and the number of values are measured on the raw text
 * before a value is built, and lone halves of surrogate pairs can be replaced so that the parser
 * takes text it would otherwise refuse. Some tests measure memory or time, since the cost must
 * follow the size of the text.
 */
#include "common/json_text.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json_read.hpp"
#include "common/printed_form.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "fakes/peak_memory.hpp"

namespace vantu::common {
namespace {

// Strings once went through a decoded copy of the whole text (four bytes a
// character) on their way out; they are now written as their bytes are walked,
// and must come out as before for any bytes at all.
namespace decoded_whole {

// Takes one UTF-16 unit, so at most 0xFFFF: six characters and the closing null fit the eight
// bytes.
void u_escape(std::string& out, unsigned unit) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", unit);
    out += buffer;
}

std::string json_string(const std::string& text, bool ensure_ascii) {
    std::string out = "\"";
    for (char32_t cp : to_u32(text)) {
        const char* short_form = cp == '"'    ? "\\\""
                                 : cp == '\\' ? "\\\\"
                                 : cp == '\b' ? "\\b"
                                 : cp == '\f' ? "\\f"
                                 : cp == '\n' ? "\\n"
                                 : cp == '\r' ? "\\r"
                                 : cp == '\t' ? "\\t"
                                              : nullptr;
        if (short_form) {
            out += short_form;
        } else if (cp < 0x20) {
            u_escape(out, cp);
        } else if (cp < 0x7F || !ensure_ascii) {
            append_utf8(out, cp);
        } else if (cp < 0x10000) {
            u_escape(out, cp);
        } else {
            u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
            u_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    return out + "\"";
}

std::string printed_string(const std::string& text) {
    const std::u32string cps = to_u32(text);
    const bool single = cps.find(U'\'') != std::u32string::npos;
    const bool dbl = cps.find(U'"') != std::u32string::npos;
    // Single quotes are the default; double quotes are taken only when the text holds a ' and no
    // ". With both present the single quotes stay and each ' inside is escaped.
    const char quote = single && !dbl ? '"' : '\'';
    std::string out(1, quote);
    for (char32_t cp : cps) {
        char buffer[16];
        if (cp == static_cast<char32_t>(quote) || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\t' || cp == '\n' || cp == '\r') {
            out += cp == '\t' ? "\\t" : cp == '\n' ? "\\n" : "\\r";
        } else if (is_printable(cp)) {
            append_utf8(out, cp);
        } else {
            const char* form = cp <= 0xFF ? "\\x%02x" : cp <= 0xFFFF ? "\\u%04x" : "\\U%08x";
            std::snprintf(buffer, sizeof buffer, form, static_cast<unsigned>(cp));
            out += buffer;
        }
    }
    return out + quote;
}

}  // namespace decoded_whole

TEST(Dumps, StringsWalkedInPlaceComeOutAsWhenDecodedWhole) {
    // The cut-off sequences matter most in combination: \xc3 followed by \x80 is one valid
    // character, while either alone is invalid. Random joins therefore test where a walk over the
    // bytes starts and ends a character.
    const std::vector<std::string> pieces = {
        "a",
        "xxxxxxxxxxxxx",
        "\"",
        "\\",
        "'",
        "/",
        "\t",
        "\n",
        "\x01",
        "\x7f",
        "\xc2\x85",
        "\xc3\xa9",
        "\xc2\xa0",
        "\xe2\x80\x8b",
        "\xe4\xb8\xad",
        "\xf0\x9f\x98\x80",
        "\xf3\xa0\x80\x81",
        "\x80",
        "\xc3",
        "\xe2\x80",
        "\xed\xa0\x80",
        "\xf4\x90\x80\x80",
        "\xff",
    };
    // A fixed start value gives the same texts on every run, so a failure can be repeated. The
    // unsigned state wraps modulo 2^64, and the shift drops the low bits, which repeat with short
    // periods in such a generator.
    std::uint64_t state = 56;
    auto draw = [&state](std::uint64_t bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state >> 33) % bound;
    };
    JsonTextOptions utf8_kept;
    utf8_kept.ensure_ascii = false;
    for (int n = 0; n < 3000; ++n) {
        std::string text;
        // Zero to nine pieces, so the empty text can come up too.
        for (std::uint64_t count = draw(10); count > 0; --count) text += pieces[draw(pieces.size())];
        const std::string shown = testing::PrintToString(text);
        ASSERT_EQ(dumps(Json(text)), decoded_whole::json_string(text, true)) << shown;
        ASSERT_EQ(to_json_text(Json(text), utf8_kept), decoded_whole::json_string(text, false)) << shown;
        // Object keys must go through the same escaping as values.
        ASSERT_EQ(dumps(Json::object({{text, 1}})), "{" + decoded_whole::json_string(text, true) + ": 1}") << shown;
        ASSERT_EQ(printed_form(Json(text)), decoded_whole::printed_string(text)) << shown;
    }
}

// A record holding 24 MB of text is written at its size: no decoded copy of the
// text, and no doubling of the output on its way to its length.
TEST(Dumps, ALargeTextIsWrittenAtItsSize) {
    std::string line = "    return value; // a line of code, with \"quotes\" and a tab\there\n";
    std::string text;
    while (text.size() < (24u << 20)) text += line;
    const Json record = Json::object({{"success", true}, {"content", text}, {"lines", 1}});
    // The record is built before the run, so the growth from start_kib to peak_kib comes from
    // dumps() and not from the input. The lambda's result comes back in run.text.
    const fakes::ChildRun run = fakes::run_measuring_memory([&] {
        const std::string written = dumps(record);
        return std::to_string(written.size()) + " " + std::to_string(written.capacity());
    });
    std::size_t escapes = 0;
    // These three characters are one byte in memory and two when written. A line holds two quotes,
    // a tab and a newline, so it grows by four bytes.
    for (char c : text) escapes += c == '"' || c == '\t' || c == '\n';
    // The 44 bytes are the length of {"success": true, "content": "", "lines": 1}.
    const std::size_t size = text.size() + escapes + 44;  // with the other members
    EXPECT_EQ(run.text, std::to_string(size) + " " + std::to_string(size));
    // The allowance is the output itself plus 4 MiB; a decoded copy of 24 MiB at four bytes a
    // character would add 96 MiB and fail.
    EXPECT_LT(run.peak_kib - run.start_kib, (size + (4u << 20)) / 1024);
}

// A text matches a writer only when the writer writes it byte for byte: the
// same value in another spacing, escaping or number form does not, nor a part
// of what is written, nor more than it.
TEST(JsonTextMatch, OnlyTheTextWrittenMatches) {
    const Json value = Json::parse(R"({"a": [1, 2.5, true, null], "b": "\u00e9\n"})");
    // writes() is true when the calls made in the lambda produce exactly the given text, so the
    // same writing code serves for output and for comparison.
    const auto writes_value = [&](std::string_view text) {
        return JsonText::writes(text, [&](JsonText& out) { out.value(value); });
    };
    EXPECT_TRUE(writes_value(dumps(value)));
    for (const std::string& other : {std::string(R"({"a":[1,2.5,true,null],"b":"\u00e9\n"})"),
                                     std::string("{\"a\": [1, 2.5, true, null], "
                                                 "\"b\": \"\xc3\xa9\\n\"}"),
                                     std::string(R"({"a": [1, 2.50, true, null], "b": "\u00e9\n"})"),
                                     dumps(value).substr(1), dumps(value) + " ", std::string()}) {
        EXPECT_FALSE(writes_value(other)) << other;
    }
    // Written pieces are held against the text as the value would be.
    const std::string pieces = R"({"k": "v", "n": [{}]})";
    EXPECT_TRUE(JsonText::writes(pieces, [](JsonText& out) {
        // The writer supplies the commas, colons and spaces between the calls; written() puts in a
        // piece that is already JSON text.
        out.begin_object().key("k").string("v").key("n").begin_array();
        out.written("{}").end_array().end_object();
    }));
}

TEST(Dumps, OneLineWithSpacedSeparatorsAndAsciiEscapes) {
    const Json value =
        Json::parse(R"({"a": "\u00e9\ud83d\ude00\u007f\u0001\b\f\n\r\t\"\\/", "b": [1, 2.5, {}], "c": []})");
    // The slash stays bare while 0x7F and everything beyond ASCII leave as lower-case escapes, so
    // the text comes back unchanged.
    EXPECT_EQ(dumps(value), R"({"a": "\u00e9\ud83d\ude00\u007f\u0001\b\f\n\r\t\"\\/", "b": [1, 2.5, {}], "c": []})");
}

TEST(Dumps, KeepsInsertionOrderAndSortedVariantSortsEveryLevel) {
    Json value = Json::object();
    value["z"] = 1;
    value["a"] = Json::object({{"y", 2}, {"b", 3}});
    value["\xc3\xa9"] = 0;  // é sorts after ASCII by code point
    EXPECT_EQ(dumps(value), R"({"z": 1, "a": {"y": 2, "b": 3}, "\u00e9": 0})");
    EXPECT_EQ(dumps_sorted(value), R"({"a": {"b": 3, "y": 2}, "z": 1, "\u00e9": 0})");
}

TEST(Dumps, FileFormIndentsByTwo) {
    const Json value = Json::parse(R"({"z": 1, "a": {"y": [1, {"b": null}], "x": true, "e": [], "o": {}}})");
    // Empty containers stay on one line, and nothing follows the last brace, not even a newline.
    EXPECT_EQ(dumps_file(value),
              "{\n"
              "  \"z\": 1,\n"
              "  \"a\": {\n"
              "    \"y\": [\n"
              "      1,\n"
              "      {\n"
              "        \"b\": null\n"
              "      }\n"
              "    ],\n"
              "    \"x\": true,\n"
              "    \"e\": [],\n"
              "    \"o\": {}\n"
              "  }\n"
              "}");
    EXPECT_EQ(dumps_file(Json::array()), "[]");
    EXPECT_EQ(dumps_file("x"), "\"x\"");
}

TEST(Dumps, WithoutEnsureAsciiKeepsUtf8ButEscapesControls) {
    JsonTextOptions options;
    options.ensure_ascii = false;
    // 0x7F stays raw here, unlike under ensure_ascii: JSON demands escapes only for the quote, the
    // backslash and controls below 0x20.
    EXPECT_EQ(to_json_text(Json("\xc3\xa9\x7f\x01\n"), options), "\"\xc3\xa9\x7f\\u0001\\n\"");
}

TEST(Dumps, InvalidUtf8BecomesReplacementCharacter) {
    // The literal is split because \xffb would be read as a single hexadecimal escape, with b as
    // its last digit.
    EXPECT_EQ(dumps(Json(std::string("a\xff"
                                     "b"))),
              R"("a\ufffdb")");
}

TEST(Dumps, RejectsNanAndInfinity) {
    for (double bad :
         {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        // The library's own dump() writes such values as null; here they must throw, even when
        // they follow an item that can be written.
        EXPECT_THROW(dumps(Json::array({1, bad})), std::invalid_argument);
    }
}

TEST(Dumps, IntegersAsTheyAre) {
    // The two extremes need signed and unsigned 64-bit handling; going through a double would turn
    // 18446744073709551615 into 18446744073709551616.
    EXPECT_EQ(dumps(Json::array(
                  {0, -5, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()})),
              "[0, -5, -9223372036854775808, 18446744073709551615]");
}

struct DoubleCase {
    double value;
    const char* text;
};

TEST(FormatDouble, ShortestRoundTripWithWholeNumbersEndingInPointZero) {
    // The form changes at both ends: 0.0001 is written out but 1e-05 is not, and
    // 9999999999999998.0, the last double before 1e16, is written out but 1e+16 is not. Exponents
    // carry a sign and at least two digits.
    const DoubleCase cases[] = {
        {1.0, "1.0"},
        {1e16, "1e+16"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {123456789012345.0, "123456789012345.0"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {0.1, "0.1"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1.5e300, "1.5e+300"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {100.0, "100.0"},
        {1234567.125, "1234567.125"},
        {2.5e-05, "2.5e-05"},
        {-2.5, "-2.5"},
        {0.30000000000000004, "0.30000000000000004"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_double(c.value), c.text) << c.text;
        EXPECT_EQ(dumps(Json(c.value)), c.text);
        // Equality cannot tell -0.0 from 0.0, so the sign of zero is covered by the text
        // comparisons alone.
        EXPECT_EQ(std::strtod(c.text, nullptr), c.value) << c.text;
    }
}

struct RoundCase {
    double value;
    // Places after the point; a negative number rounds to tens, hundreds and so on, so 1234.5 at
    // -2 gives 1200.
    int digits;
    double expected;
};

TEST(RoundHalfEven, RoundsTheExactBinaryValue) {
    // What looks like a decimal tie is often none in binary: 1.005 is stored slightly low and
    // gives 1.0. The values 0.125 at 2, 2.5 at 0 and 1500 at -3 are exact ties, so the even
    // neighbour wins: 0.12, 2 and 2000.
    const RoundCase cases[] = {
        {2.675, 2, 2.67},  // really 2.67499999...
        {0.125, 2, 0.12},  // an exact tie goes to even
        {0.375, 2, 0.38},     {1.005, 2, 1.0},      {9.995, 2, 9.99}, {2.5, 0, 2.0},
        {3.5, 0, 4.0},        {-2.5, 0, -2.0},      {0.5, 0, 0.0},    {9.96, 1, 10.0},  // carry into a new digit
        {1234.5, -2, 1200.0}, {1500.0, -3, 2000.0}, {500.0, -3, 0.0}, {4.0, -5, 0.0},
        {123.456, 1, 123.5},  {1e300, 2, 1e300},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_half_even(c.value, c.digits), c.expected) << c.value << " to " << c.digits;
    }
    // The result is a zero that keeps its sign; == would accept 0.0 as well, so signbit is needed.
    EXPECT_TRUE(std::signbit(round_half_even(-0.004, 2)));
    // NaN is unequal to itself, so it cannot be a row of the table.
    EXPECT_TRUE(std::isnan(round_half_even(std::nan(""), 2)));
}

TEST(PrintedForm, LooksLikeTheValueWritten) {
    const Json value = Json::parse(R"({"a": [true, false, null, 1, 1.5, 2.0, "x"], "b": {}, "c": []})");
    EXPECT_EQ(printed_form(value), "{'a': [True, False, None, 1, 1.5, 2.0, 'x'], 'b': {}, 'c': []}");
}

TEST(PrintedForm, StringQuotesAndEscapes) {
    struct Case {
        // A std::string and not a pointer, because one text holds a null byte that would end a C
        // string.
        std::string text;
        const char* printed;
    };
    const Case cases[] = {
        {"plain", "'plain'"},
        {"it's", "\"it's\""},
        {"say \"hi\" it's", "'say \"hi\" it\\'s'"},
        {"say \"hi\"", "'say \"hi\"'"},
        {"tab\tnl\ncr\rback\\", "'tab\\tnl\\ncr\\rback\\\\'"},
        {std::string("\x00\x7f", 2), "'\\x00\\x7f'"},
        {"\xc2\x85", "'\\x85'"},                             // NEL is a control
        {"\xe2\x80\x8b", "'\\u200b'"},                       // zero-width space is a format character
        {"\xf3\xa0\x80\x81", "'\\U000e0001'"},               // a tag character
        {"\xc3\xa9\xe4\xb8\xad", "'\xc3\xa9\xe4\xb8\xad'"},  // printable non-ASCII stays
        {"\xc2\xa0", "'\\xa0'"},                             // no-break space is a separator
    };
    for (const auto& c : cases) EXPECT_EQ(printed_form(Json(c.text)), c.printed) << c.printed;
}

TEST(PrintedForm, StrOfLeavesStringsAlone) {
    EXPECT_EQ(str_of(Json("it's")), "it's");
    EXPECT_EQ(str_of(Json(nullptr)), "None");
    EXPECT_EQ(str_of(Json(3.0)), "3.0");
    // Only a string on its own loses its quotes; strings inside an array keep the printed form.
    EXPECT_EQ(str_of(Json::array({"a", "b"})), "['a', 'b']");
    // Infinity has a printed form, whereas dumps() throws on it.
    EXPECT_EQ(printed_form(Json(std::numeric_limits<double>::infinity())), "inf");
}

TEST(Truthiness, EmptyAndZeroValuesAreNotGiven) {
    const char* falsy[] = {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"};
    // Strings and containers are judged by whether they are empty, not by what they hold: "0" and
    // [0] count as given.
    const char* truthy[] = {"true", "1", "-1", "0.5", "\" \"", "\"0\"", "[0]", "{\"a\": null}"};
    for (const char* text : falsy) EXPECT_FALSE(is_truthy(Json::parse(text))) << text;
    for (const char* text : truthy) EXPECT_TRUE(is_truthy(Json::parse(text))) << text;
    EXPECT_FALSE(is_truthy(Json(Json::value_t::discarded)));
}

TEST(Parse, KeepsOrderAndReportsBadText) {
    const Json value = parse_json(R"({"b": 1, "a": 2.0})");
    EXPECT_EQ(dumps(value), R"({"b": 1, "a": 2.0})");
    EXPECT_THROW(parse_json("{oops"), Json::parse_error);

    bool ok = true;
    EXPECT_TRUE(try_parse_json("[1,", &ok).is_discarded());
    EXPECT_FALSE(ok);
    // ok is still false from the failed call, so this one has to set it back to true.
    EXPECT_EQ(try_parse_json(" [1] ", &ok), Json::array({1}));
    EXPECT_TRUE(ok);
}

// Wraps inner in depth copies of open and close: nested(2) is [[1]]. When open holds two brackets,
// as in the mixed case below, 50,000 copies make 100,000 levels.
std::string nested(std::size_t depth, std::string_view open = "[", std::string_view inner = "1",
                   std::string_view close = "]") {
    std::string text;
    text.reserve(depth * (open.size() + close.size()) + inner.size());
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

// Copying, writing and comparing a value recurse once per level; a text nested
// past the bound is refused before anything is built, as bad text is, and
// brackets inside strings never count.
TEST(Parse, TextsNestedPastTheBoundAreRefusedBeforeAValueIsBuilt) {
    const struct {
        const char* name;
        std::string text;
        bool too_deep;
        // False for a text that is too deep, and also for one within the bound that is malformed,
        // as in the last row.
        bool valid;
    } cases[] = {
        {"arrays at the bound", nested(kMaxJsonDepth), false, true},
        {"arrays one past it", nested(kMaxJsonDepth + 1), true, false},
        {"objects one past it", nested(kMaxJsonDepth + 1, "{\"a\": ", "1", "}"), true, false},
        {"mixed, 100,000 deep", nested(50000, "{\"k\": [", "null", "]}"), true, false},
        {"an unclosed stream piece 100,000 deep",
         "{\"choices\": [{\"delta\": {\"content\": " + std::string(100000, '['), true, false},
        {"brackets inside a string", "[\"" + std::string(100000, '[') + "\\\"" + std::string(100000, '{') + "\"]",
         false, true},
        {"an escaped backslash, then the closing quote", "[\"\\\\\", " + nested(kMaxJsonDepth) + "]", true, false},
        {"closing brackets before opening ones", "]]]" + nested(kMaxJsonDepth), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nests_deeper_than(c.text), c.too_deep);
        // Starts as the wrong answer, so a call that leaves ok alone fails the test.
        bool ok = !c.valid;
        const Json value = try_parse_json(c.text, &ok);
        EXPECT_EQ(ok, c.valid);
        EXPECT_EQ(value.is_discarded(), !c.valid);
        if (c.valid) {
            EXPECT_EQ(parse_json(dumps(value)), value);  // copies, writes and compares whole
        } else {
            EXPECT_THROW(parse_json(c.text), Json::parse_error);
        }
    }
    try {
        parse_json(nested(100000));
        ADD_FAILURE() << "a text 100,000 deep was read";
    } catch (const Json::parse_error& error) {
        EXPECT_NE(std::string(error.what()).find("deeper than 512 levels"), std::string::npos) << error.what();
    }
    // The surrogate repair reads through the same bound.
    bool ok = true;
    // The lone half calls for the repair, and the nesting must be refused all the same.
    EXPECT_TRUE(try_parse_json_with_lone_surrogates("[\"\\ud83d\", " + nested(100000) + "]", &ok).is_discarded());
    EXPECT_FALSE(ok);
}

// The count of values checked before a text is read: one for the text and one
// for each bracket that opens a container and each comma between items, outside
// strings, which is exact for containers that hold something.
TEST(Parse, ValuesAreCountedOutsideStringsBeforeAValueIsBuilt) {
    // A number of 99,999 digits is a single value, so the count follows the structure and not the
    // length.
    const std::string many_zeros = "[" + std::string(99999, '0') + "]";
    std::string zeros = "[0";
    // The first 0 is already there, so this adds 99,998 more. With as many commas, one bracket and
    // the text itself, the count is 100,000.
    for (int i = 1; i < 99999; ++i) zeros += ",0";
    zeros += "]";
    const struct {
        const char* name;
        std::string text;
        std::size_t values;  // the least limit the text is within
    } cases[] = {
        {"one number", "7", 1},
        {"an object holding an array", R"({"a": 1, "b": [2, 3]})", 5},
        {"an array and 99,999 numbers", zeros, 100000},
        {"one long number", many_zeros, 2},
        {"brackets and commas inside strings", R"(["a,[{,", "\",[", "\\"])", 4},
        {"one string of a million commas", "\"" + std::string(1000000, ',') + "\"", 1},
        {"empty containers, each counted twice", "[[], {}]", 5},
        {"a string left open to the end", "[1, \"2, 3, 4", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Checking the limit and one below it pins the count exactly: for {"a": 1, "b": [2, 3]} it
        // is 1 for the text, 2 for brackets and 2 for commas, 5 in all.
        EXPECT_FALSE(holds_more_values_than(c.text, c.values));
        EXPECT_TRUE(holds_more_values_than(c.text, c.values - 1));
    }
}

// Halves of UTF-16 surrogate pairs: whole pairs stay, a half alone becomes
// \ufffd, and the halves at the edges of string values are reported by pointer.
TEST(LoneSurrogates, RewrittenAndReportedAtTheEdgesOfValues) {
    const struct {
        const char* name;
        std::string text;
        std::string repaired;
        std::vector<LoneSurrogate> edges;
    } cases[] = {
        {"closing high half", R"({"a": "x\ud83d"})", R"({"a": "x\ufffd"})", {{"/a", 0xD83D}}},
        {"opening low half", R"({"a": "\ude00y"})", R"({"a": "\ufffdy"})", {{"/a", 0xDE00}}},
        {"both edges", R"(["\uDE00\uD83D"])", R"(["\ufffd\ufffd"])", {{"/0", 0xDE00}, {"/0", 0xD83D}}},
        {"a pair stays",
         R"({"a": "\ud83d\ude00", "b": "\uD83D\uDE00"})",
         R"({"a": "\ud83d\ude00", "b": "\uD83D\uDE00"})",
         {}},
        {"halves inside a value", R"({"a": "a\ud83db", "b": "a\ude00"})", R"({"a": "a\ufffdb", "b": "a\ufffd"})", {}},
        {"a high half before another high half",
         R"({"a": "\ud83d\ud83d\ude00"})",
         R"({"a": "\ufffd\ud83d\ude00"})",
         {}},
        {"escaped backslash is no escape",
         R"({"a": "\\ud83d", "b": "\\\ud83d"})",
         R"({"a": "\\ud83d", "b": "\\\ufffd"})",
         {{"/b", 0xD83D}}},
        {"other escapes", R"({"a": "\"\n\u0041\ud83d"})", R"({"a": "\"\n\u0041\ufffd"})", {{"/a", 0xD83D}}},
        {"key halves are rewritten, not reported", R"({"k\ud83d": "v"})", R"({"k\ufffd": "v"})", {}},
        {"nested arrays and objects",
         R"({"choices": [{"delta": {"tool_calls": [{"index": 0}, {"function": {"arguments": "\ude00"}}]}}]})",
         R"({"choices": [{"delta": {"tool_calls": [{"index": 0}, {"function": {"arguments": "\ufffd"}}]}}]})",
         {{"/choices/0/delta/tool_calls/1/function/arguments", 0xDE00}}},
        {"keys read as text and escaped in the pointer",
         R"({"cont\u0065nt": "\ude00", "a/b~": ["\ude01"]})",
         R"({"cont\u0065nt": "\ufffd", "a/b~": ["\ufffd"]})",
         {{"/content", 0xDE00}, {"/a~1b~0/0", 0xDE01}}},
        {"a later equal key wins", R"({"a": "\ud83d", "a": "plain"})", R"({"a": "\ufffd", "a": "plain"})", {}},
        {"a text alone", R"("\ud83d")", R"("\ufffd")", {{"", 0xD83D}}},
        {"cut short escape", R"({"a": "\ud83)", R"({"a": "\ud83)", {}},
        {"unclosed text", R"({"a": "\ude00)", R"({"a": "\ufffd)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<LoneSurrogate> edges;
        EXPECT_EQ(replace_lone_surrogates(c.text, &edges), c.repaired);
        EXPECT_EQ(edges, c.edges);
        // The report is optional and must not affect the repaired text.
        EXPECT_EQ(replace_lone_surrogates(c.text), c.repaired);
    }
    // What comes out is read where the original was refused.
    bool ok = true;
    try_parse_json(R"({"a": "x\ud83d"})", &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(parse_json(replace_lone_surrogates(R"({"a": "x\ud83d", "b": ["\ude00"]})")),
              Json({{"a", "x\xEF\xBF\xBD"}, {"b", {"\xEF\xBF\xBD"}}}));
}

// The repair's work and what it reports grow with the text alone: a string's
// pointer past 256 bytes is not made (no reader looks for one), a later equal
// key's string replaces the earlier one's halves without a look through all of
// them, and a text nested past the bound comes back as it is.
TEST(LoneSurrogates, RepairTakesWorkInProportionToTheText) {
    const std::string long_key(100000, 'k');
    std::string under_long_key = "{\"" + long_key + "\": [";
    for (int i = 0; i < 5000; ++i) under_long_key += "\"\\ude00\",";
    under_long_key += "\"x\"], \"short\": \"\\ude01\"}";
    const fakes::ChildRun run = fakes::run_measuring_memory([&] {
        std::vector<LoneSurrogate> edges;
        const std::string repaired = replace_lone_surrogates(under_long_key, &edges);
        return std::to_string(edges.size()) + (edges.size() == 1 ? " " + edges[0].pointer : "") + " " +
               std::to_string(repaired.size());
    });
    // Each of the 5,000 halves was reported with its 100 KB pointer: 500 MB.
    EXPECT_EQ(run.text, "1 /short " + std::to_string(under_long_key.size()));
    EXPECT_LT(run.peak_kib - run.start_kib, 64u * 1024);

    // Both texts hold 80,000 halves. With repeated set, the second 40,000 share the key a and only
    // the last of them counts, so the reports number 40,000 + 1 = 40,001 instead of 80,000.
    const auto keys = [](bool repeated) {
        std::string text = "{";
        for (int i = 0; i < 40000; ++i) text += "\"k" + std::to_string(i) + "\": \"\\ude00\", ";
        for (int i = 0; i < 40000; ++i) {
            text += "\"" + (repeated ? std::string("a") : "b" + std::to_string(i)) + "\": \"\\ude00\", ";
        }
        return text + "\"z\": 1}";
    };
    const auto timed = [](const std::string& text, std::size_t edges_expected) {
        std::vector<LoneSurrogate> edges;
        const auto start = std::chrono::steady_clock::now();
        replace_lone_surrogates(text, &edges);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(edges.size(), edges_expected);
        // back() on an empty vector is undefined, and the size check above does not stop the test.
        // The expected count also tells which of the two texts was timed.
        if (!edges.empty()) {
            EXPECT_EQ(edges.back().pointer, edges_expected == 40001 ? "/a" : "/b39999");
        }
        return seconds;
    };
    // The distinct keys give a yardstick from the same machine, so the limit does not depend on
    // its speed; the added second absorbs noise when both runs are short.
    const double distinct = timed(keys(false), 80000);
    const double repeated = timed(keys(true), 40001);
    // A look through all the halves for every repeated key took minutes here.
    EXPECT_LT(repeated, 8 * distinct + 1.0) << "distinct keys " << distinct << " s";

    std::vector<LoneSurrogate> edges;
    // The half in the first string would be replaced at a permitted depth; here it must stay and
    // go unreported.
    const std::string deep = "[\"\\ud83d\", " + std::string(100000, '[');
    EXPECT_TRUE(replace_lone_surrogates(deep, &edges) == deep);  // unchanged, and not printed whole
    EXPECT_TRUE(edges.empty());
}

}  // namespace
}  // namespace vantu::common
