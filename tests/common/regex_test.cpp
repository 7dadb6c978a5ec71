#include "common/regex.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/utf8.hpp"

namespace vantu::common {
namespace {

Regex must_compile(std::string_view pattern, const Regex::Options& options = {}) {
    std::string error;
    auto regex = Regex::compile(pattern, options, &error);
    EXPECT_TRUE(regex.has_value()) << pattern << ": " << error;
    return std::move(*regex);
}

TEST(RegexTest, FindsByteOffsetsOfTheWholeMatch) {
    struct Case {
        std::string pattern, subject;
        std::optional<std::pair<std::size_t, std::size_t>> span;
    };
    const Case cases[] = {
        {"b+", "aabbbc", std::make_pair(2u, 5u)},
        {"^x", "ax", std::nullopt},
        {"(a)(b)(c)", "zabc", std::make_pair(1u, 4u)},             // groups beyond the first pair
        {"\\w+", "  \xc3\xa9t\xc3\xa9!", std::make_pair(2u, 7u)},  // \w knows Unicode letters
        {"\\d", "\xd9\xa3", std::make_pair(0u, 2u)},               // Arabic-Indic digit three
        {".", "\xf0\x9f\x98\x80", std::make_pair(0u, 4u)},         // one code point, four bytes
        {"", "", std::make_pair(0u, 0u)},
    };
    for (const auto& c : cases) {
        const Regex regex = must_compile(c.pattern);
        const auto match = regex.find(c.subject);
        ASSERT_EQ(match.has_value(), c.span.has_value()) << c.pattern;
        if (match) {
            EXPECT_EQ(match->start, c.span->first) << c.pattern;
            EXPECT_EQ(match->end, c.span->second) << c.pattern;
        }
        EXPECT_EQ(regex.search(c.subject), c.span.has_value());
    }
}

TEST(RegexTest, OptionsChangeMatching) {
    Regex::Options caseless;
    caseless.case_insensitive = true;
    EXPECT_TRUE(must_compile("\xc3\x89T\xc3\x89", caseless).search("\xc3\xa9t\xc3\xa9"));
    EXPECT_FALSE(must_compile("\xc3\x89T\xc3\x89").search("\xc3\xa9t\xc3\xa9"));

    Regex::Options multiline;
    multiline.multiline = true;
    EXPECT_TRUE(must_compile("^b$", multiline).search("a\nb\nc"));
    EXPECT_FALSE(must_compile("^b$").search("a\nb\nc"));

    Regex::Options dotall;
    dotall.dotall = true;
    EXPECT_TRUE(must_compile("a.b", dotall).search("a\nb"));
    EXPECT_FALSE(must_compile("a.b").search("a\nb"));
}

TEST(RegexTest, FindFromAnOffsetWalksThroughMatches) {
    const Regex regex = must_compile("o");
    const std::string subject = "foo boo";
    std::vector<std::size_t> starts;
    for (auto m = regex.find(subject); m; m = regex.find(subject, m->end)) starts.push_back(m->start);
    EXPECT_EQ(starts, (std::vector<std::size_t>{1, 2, 5, 6}));
    EXPECT_FALSE(regex.find(subject, 100).has_value());
}

TEST(RegexTest, InvalidUtf8NeverMatchesInsteadOfFailing) {
    const Regex regex = must_compile("a");
    EXPECT_FALSE(regex.search("a\xff"));
    EXPECT_FALSE(regex
                     .find("\xc3\xa9"
                           "a",
                           1)
                     .has_value());  // offset inside a character
    EXPECT_TRUE(regex
                    .find("\xc3\xa9"
                          "a",
                          2)
                    .has_value());

    Regex::Options bytes;
    bytes.utf = false;
    EXPECT_TRUE(must_compile("a", bytes).search("a\xff"));
}

TEST(RegexTest, BadPatternGivesTheEnginesMessage) {
    std::string error;
    EXPECT_FALSE(Regex::compile("(unclosed", &error).has_value());
    EXPECT_NE(error.find("missing closing parenthesis"), std::string::npos) << error;
    EXPECT_NE(error.find("position 9"), std::string::npos) << error;
    EXPECT_FALSE(Regex::compile("[z-a]").has_value());
}

TEST(RegexTest, LongSubjectsAndBacktrackingHeavyPatterns) {
    std::string subject;
    for (int i = 0; i < 100000; ++i) subject += "ab";
    subject += "c";
    EXPECT_TRUE(must_compile("(a|b)*c").search(subject));
    EXPECT_FALSE(must_compile("(a|b)*d").search(subject.substr(0, 2000)));
}

// Nested repetition on sixty characters would run for hours; every kind of call
// gives up at the engine's limit instead, and the interpreter (taking over from
// the JIT on deep backtracking) at its heap limit.
TEST(RegexTest, EveryCallGivesUpOnARunawayPattern) {
    using Status = Regex::Scan::Status;
    const Regex runaway = must_compile("(a+)+$");
    const std::string line = std::string(60, 'a') + "!";
    EXPECT_EQ(runaway.scan_valid(line).status, Status::Failed);
    EXPECT_FALSE(runaway.find(line));
    EXPECT_FALSE(runaway.find_groups(line));
    EXPECT_FALSE(must_compile("^(\\w+\\s?)*$").find_groups(std::string(5000, 'w') + " x!"));

    std::string deep;
    for (int i = 0; i < 500000; ++i) deep += "ab";
    deep += "c";
    EXPECT_EQ(must_compile("(a|b)*c").scan_valid(deep).status, Status::Failed);
}

TEST(RegexTest, OnePatternSharedByManyThreads) {
    const Regex regex = must_compile("needle\\d+");
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const std::string subject =
                    std::string(static_cast<std::size_t>(i % 50), 'x') + "needle" + std::to_string(t);
                const auto match = regex.find(subject);
                if (match && match->start == static_cast<std::size_t>(i % 50)) ++found;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(found.load(), 8 * 2000);
}

TEST(RegexTest, MovedRegexKeepsWorking) {
    Regex first = must_compile("x");
    Regex second = std::move(first);
    EXPECT_TRUE(second.search("axb"));
    first = must_compile("y");
    EXPECT_TRUE(first.search("y"));
}

TEST(RegexTest, AnyNewlineEndsLinesAtEveryBreak) {
    // NEL, LS, PS, VT, FF and a lone CR end lines for ^ and $ only in this mode.
    const std::string breaks[] = {"\r", "\x0b", "\x0c", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9", "\r\n", "\n"};
    Regex::Options lines;
    lines.multiline = true;
    lines.any_newline = true;
    const Regex any = must_compile("^b$", lines);
    Regex::Options lf_only;
    lf_only.multiline = true;
    const Regex lf = must_compile("^b$", lf_only);
    for (const std::string& line_break : breaks) {
        const std::string subject = "a" + line_break + "b" + line_break + "c";
        const auto match = any.find(subject);
        ASSERT_TRUE(match.has_value()) << subject;
        EXPECT_EQ(subject.substr(match->start, match->end - match->start), "b");
        EXPECT_EQ(lf.search(subject), line_break == "\n") << subject;  // "b\r" is no line of its own there
    }
}

TEST(RegexTest, ScanValidTellsNoMatchFromFoundAndWalksOneText) {
    using Status = Regex::Scan::Status;
    const Regex regex = must_compile("\\p{L}+");
    const std::string text = "12 \xc3\xa9t\xc3\xa9 34 ab";
    std::vector<std::string> words;
    std::size_t from = 0;
    for (;;) {
        const Regex::Scan scan = regex.scan_valid(text, from);
        if (scan.status != Status::Found) {
            EXPECT_EQ(scan.status, Status::NoMatch);
            break;
        }
        words.push_back(text.substr(scan.match.start, scan.match.end - scan.match.start));
        from = scan.match.end;
    }
    EXPECT_EQ(words, (std::vector<std::string>{"\xc3\xa9t\xc3\xa9", "ab"}));
    EXPECT_EQ(regex.scan_valid("", 0).status, Status::NoMatch);
    EXPECT_EQ(regex.scan_valid("ab", 3).status, Status::NoMatch);

    // A catastrophic pattern runs into the engine's limit: a failure, not "no match".
    const Regex runaway = must_compile("(a+)+$");
    const Regex::Scan scan = runaway.scan_valid(std::string(5000, 'a') + "b");
    EXPECT_EQ(scan.status, Status::Failed);
    EXPECT_LT(scan.error_code, 0);
}

std::string repeated(const std::string& part, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += part;
    return text;
}

// A long subject searched a stretch of start positions at a time finds what one
// call finds: matches at and across the stretches' edges, characters of several
// bytes there, look-behind into the stretch before, and none; so do patterns
// that read the subject again from a start position (lookarounds,
// backreferences, recursion), in stretches and, past a stretch's work, in one
// call with callouts. A pattern for which the starting offset matters is
// searched in one call.
TEST(RegexTest, LongSubjectsSearchedInStretchesFindWhatOneCallFinds) {
    std::string subject;
    while (subject.size() < 200000) subject += "ab\xc3\xa9 \xe2\x94\x80x ";
    subject += "needle tail";
    std::string many_lookaheads;
    for (int i = 0; i < 400; ++i) many_lookaheads += "(?=\\S*)";
    for (const std::string& pattern : std::vector<std::string>{"needle",
                                                               "\xc3\xa9 \xe2\x94\x80",
                                                               "(?<=x )ab",
                                                               "e tail$",
                                                               "zzz",
                                                               "^ab",
                                                               "\\S+ needle",
                                                               "",
                                                               "(?:x )+ne",
                                                               "(?=needle)\\w+",
                                                               "(?<!x )needle",
                                                               "(\\w)\\1",
                                                               "(e)\\w*\\1 (?=t)",
                                                               "(?<n>e)\\k<n>",
                                                               "(\\w(?1)?)\\s",
                                                               many_lookaheads + "needle",
                                                               many_lookaheads + "zzz",
                                                               "(?*needle)\\w+",
                                                               "(*pla:e t)\\w",
                                                               "(?:\\S*x)?(?:\\w*q)?needle",
                                                               "(?>\\S*)? ne",
                                                               repeated("(?:\\w*q)?", 40) + "needle"}) {
        const Regex regex = must_compile(pattern);
        for (const std::size_t from : {std::size_t{0}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                                       std::size_t{257}, std::size_t{70000}, subject.size() - 65537, subject.size()}) {
            int stretches = 0;
            const Regex::Scan whole = regex.scan_valid(subject, from);
            const Regex::Scan stretched = regex.scan_valid(subject, from, [&] { return ++stretches > 0; });
            EXPECT_EQ(stretched.status, whole.status) << pattern << " from " << from;
            EXPECT_EQ(stretched.match.start, whole.match.start) << pattern << " from " << from;
            EXPECT_EQ(stretched.match.end, whole.match.end) << pattern << " from " << from;
            if (pattern == "zzz" && subject.size() - from > (64u << 10)) {
                EXPECT_GT(stretches, 10) << from;
            }
        }
    }

    // \G holds at the starting offset only, and a failure past (*COMMIT) ends
    // the whole search: a later stretch would find what one call does not.
    std::string g_line(70000, 'x');
    g_line.replace(65, 3, "foo");
    const std::string commit_line = std::string(70001, 'a') + "b";
    struct OffsetCase {
        std::string pattern;
        const std::string& subject;
    };
    for (const OffsetCase& c : {OffsetCase{"\\Gfoo", g_line}, OffsetCase{"a(*COMMIT)b", commit_line},
                                OffsetCase{"(*SKIP)a(*COMMIT)b", commit_line}}) {
        const Regex regex = must_compile(c.pattern);
        int stretches = 0;
        EXPECT_EQ(regex.scan_valid(c.subject, 0).status, Regex::Scan::Status::NoMatch) << c.pattern;
        EXPECT_EQ(regex.scan_valid(c.subject, 0, [&] { return ++stretches > 0; }).status, Regex::Scan::Status::NoMatch)
            << c.pattern;
        EXPECT_EQ(stretches, 0) << c.pattern << ": one call";
    }
}

// A pattern whose every start position reads to the end of a long line stays
// within the bound on backtracking, so a caller is let in only between stretches
// of start positions or, for a pattern searched in one call, between the
// engine's steps inside it. One that answers false stops the scan where it had
// reached; what it throws comes out of the scan.
// A pattern that may read the line again is searched in stretches that widen
// while they stay fast; sized to the worst case instead, they narrowed as the
// line grew, and the number of calls grew with the square of its length.
TEST(RegexTest, StretchesOfARereadingPatternStayWideOnALongLine) {
    for (const char* pattern : {"\\w+(?=\\()", "(?<=int )\\w+", "(\\w+)\\s*=\\s*\\1"}) {
        const Regex regex = must_compile(pattern);
        for (const std::size_t size : {std::size_t{1} << 20, std::size_t{4} << 20}) {
            std::string line;
            while (line.size() < size) line += "alpha beta gamma ";
            std::size_t asked = 0;
            const Regex::Scan scan = regex.scan_valid(line, 0, [&] { return ++asked > 0; });
            EXPECT_EQ(scan.status, Regex::Scan::Status::NoMatch) << pattern;
            EXPECT_LT(asked, line.size() / 64) << pattern << " over " << line.size() << " bytes";
        }
    }
}

TEST(RegexTest, ACallerIsReachedInsideACostlyLongLine) {
    struct Reached {};
    const std::string line = std::string(1u << 20, 'w') + "e";
    std::string rereading;
    for (int i = 0; i < 40; ++i) rereading += "(?=\\w*e)";
    for (const std::string& pattern :
         std::vector<std::string>{"(\\w+ )+needle", "x\\G|(\\w+ )+needle", "(\\w+ )+(*COMMIT)needle",
                                  "(\\w+ )+(?C1)needle", "(*UTF)(\\w+ )+needle", "(*LIMIT_MATCH=90000)(\\w+ )+needle",
                                  "(?=\\w*e)(?=\\w*e)\\d", rereading + "\\d"}) {
        const Regex regex = must_compile(pattern);
        int calls = 0;
        EXPECT_THROW(regex.scan_valid(line, 0,
                                      [&] {
                                          if (++calls == 3) throw Reached{};
                                          return true;
                                      }),
                     Reached)
            << pattern;

        calls = 0;
        const Regex::Scan stopped = regex.scan_valid(line, 0, [&] { return ++calls < 3; });
        EXPECT_EQ(stopped.status, Regex::Scan::Status::Stopped) << pattern;
        EXPECT_EQ(calls, 3) << pattern;
        EXPECT_LT(stopped.match.start, 1024u) << pattern << ": stopped near the line's start";
    }
}

// Every start position of these reads a line of 256 KiB hundreds of times: the
// forms of lookahead that are not atomic or are spelled out, and repeats one
// after another (optional, atomic, or in the branches of an alternation), which
// no construct marks as reading the line again. The caller is still asked soon
// and often, as a finder too, so a scan it ends stops soon after, if the engine
// has not given up first.
TEST(RegexTest, ACallerIsAskedSoonWhateverOneStartPositionReads) {
    const std::string line = std::string(256u << 10, 'a') + "0";
    std::string alternation = "(?:\\w*1\\d";
    for (int i = 0; i < 200; ++i) alternation += "|\\w*" + std::to_string(1 + i % 9) + "\\d";
    for (const std::string& pattern :
         {repeated("(?*\\w*0)", 400) + "\\d\\d", repeated("(*napla:\\w*0)", 400) + "\\d\\d",
          repeated("(*positive_lookahead:\\w*0)", 400) + "\\d\\d", repeated("(?:\\w*1)?", 400) + "\\d\\d",
          repeated("(?>\\w*0)?", 400) + "\\d\\d", alternation + ")\\d"}) {
        for (const bool finder : {false, true}) {
            const Regex regex = must_compile(pattern, Regex::Options{.finder = finder});
            const auto started = std::chrono::steady_clock::now();
            const auto elapsed = [&] { return std::chrono::steady_clock::now() - started; };
            const Regex::Scan stopped =
                regex.scan_valid(line, 0, [&] { return elapsed() < std::chrono::milliseconds(200); });
            // Stopped, or given up at the bound on backtracking, which the callouts count.
            EXPECT_TRUE(stopped.status == Regex::Scan::Status::Stopped || stopped.status == Regex::Scan::Status::Failed)
                << pattern.substr(0, 30) << " finder " << finder;
            EXPECT_LT(elapsed(), std::chrono::seconds(5))
                << pattern.substr(0, 30) << " finder " << finder << ": 25 times the time the caller allowed";
        }
    }
}

// Lines of a few thousand letters where every start position costs nearly the
// bound on backtracking: the caller is let in within a line, whether the pattern
// is searched in stretches or in one call.
TEST(RegexTest, ACallerIsReachedInsideAShortCostlyLine) {
    std::string line;
    for (int i = 0; i < 4000; ++i) line += static_cast<char>('a' + (i * 7 + i / 26) % 26);
    for (const std::string pattern :
         {"(?:\\w{1,60}){3}(?:!|;)", "(?:\\w{1,60}){3}(?:!|;)(*COMMIT)", "(?:\\w{1,60}){3}(?:!|;)(?C1)"}) {
        const Regex regex = must_compile(pattern);
        int calls = 0;
        const Regex::Scan stopped = regex.scan_valid(line, 0, [&] { return ++calls < 2; });
        EXPECT_EQ(stopped.status, Regex::Scan::Status::Stopped) << pattern;
        EXPECT_LT(stopped.match.start, 2000u) << pattern;
    }
}

// A finder gives up sooner than a pattern from outside: for nested repetition
// over some run of "a", the finder fails where the other decides; both decide
// short runs and both give up on long ones.
TEST(RegexTest, AFinderGivesUpSooner) {
    using Status = Regex::Scan::Status;
    const Regex outside = must_compile("(a+)+$");
    const Regex finder = must_compile("(a+)+$", Regex::Options{.finder = true});
    bool sooner = false;
    for (std::size_t run = 4; run <= 30; ++run) {
        const std::string text = std::string(run, 'a') + "!";
        const Status by_finder = finder.scan_valid(text, 0, [] { return true; }).status;
        const Status by_outside = outside.scan_valid(text, 0, [] { return true; }).status;
        if (by_outside == Status::Failed) {
            EXPECT_EQ(by_finder, Status::Failed) << run;
        }
        if (by_finder == Status::NoMatch) {
            EXPECT_EQ(by_outside, Status::NoMatch) << run;
        }
        sooner = sooner || (by_finder == Status::Failed && by_outside == Status::NoMatch);
    }
    EXPECT_EQ(must_compile("(a+)+$", Regex::Options{.finder = true}).scan_valid("aaa!", 0).status, Status::NoMatch);
    EXPECT_TRUE(sooner);
}

// A finder searched in the callout build (here at once: every start position of
// a line of 17 MB may read it to its end) keeps its lower bound on
// backtracking, so it gives up where its one call gives up.
TEST(RegexTest, AFinderGivesUpSoonerInTheCalloutBuildToo) {
    using Status = Regex::Scan::Status;
    const std::string pattern = "(?=a)(a+)+$";
    const Regex outside = must_compile(pattern);
    const Regex finder = must_compile(pattern, Regex::Options{.finder = true});
    std::size_t run = 4;
    while (run < 30 && !(finder.scan_valid(std::string(run, 'a') + "!").status == Status::Failed &&
                         outside.scan_valid(std::string(run, 'a') + "!").status == Status::NoMatch)) {
        ++run;
    }
    ASSERT_LT(run, 30u);
    const std::string line = std::string(17u << 20, 'b') + std::string(run, 'a') + "!";
    EXPECT_EQ(finder.scan_valid(line, 0).status, Status::Failed);
    EXPECT_EQ(finder.scan_valid(line, 0, [] { return true; }).status, Status::Failed) << run;
    EXPECT_EQ(outside.scan_valid(line, 0, [] { return true; }).status, Status::NoMatch) << run;
}

// vantu's own patterns run without the outside bounds: white space that an
// alternative backtracks over once per character is decided whatever its length.
TEST(RegexTest, OwnPatternsNeverGiveUp) {
    using Status = Regex::Scan::Status;
    const std::string space = "\\t\\n\\x0b\\f\\r \\x{85}\\x{a0}\\x{2000}-\\x{200a}";
    const std::string pattern = "[" + space + "]*[\\r\\n]+|[" + space + "]+(?![^" + space + "])";
    const std::string spaces = std::string(300000, ' ') + "x";
    const Regex outside = must_compile(pattern);
    const Regex own = must_compile(pattern, Regex::Options{.own = true});
    EXPECT_EQ(outside.scan_valid(spaces).status, Status::Failed);
    const Regex::Scan scan = own.scan_valid(spaces);
    ASSERT_EQ(scan.status, Status::Found);
    EXPECT_EQ(scan.match.end, spaces.size() - 2) << "the last space goes with the word";
    EXPECT_EQ(own.scan_valid(spaces, 0, [] { return false; }).status, Status::Found) << "one call, never stopped";
    ASSERT_TRUE(own.find(spaces));
    EXPECT_EQ(own.find(spaces)->end, spaces.size() - 2);
    ASSERT_TRUE(own.find_groups(spaces));
    EXPECT_FALSE(outside.find(spaces));
}

TEST(RegexTest, PatternSpaceIsWhatBackslashSMatches) {
    const Regex space = must_compile("\\s");
    std::string text;
    for (char32_t cp = 0; cp < 0x10000; ++cp) {
        if (cp >= 0xD800 && cp < 0xE000) continue;
        text.clear();
        append_utf8(text, cp);
        EXPECT_EQ(pattern_space_length(text, 0) != 0, space.search(text)) << std::hex << static_cast<unsigned>(cp);
        if (space.search(text)) {
            EXPECT_EQ(pattern_space_length(text, 0), text.size());
        }
    }
    EXPECT_EQ(pattern_space_length("a \xe2\x80\xaf", 1), 1u);
    EXPECT_EQ(pattern_space_length("a \xe2\x80\xaf", 2), 3u);
    EXPECT_EQ(pattern_space_length("a", 1), 0u);
    EXPECT_EQ(pattern_space_length("\xc2\x85", 0), 2u);
}

TEST(RegexTest, RequiredByteIsOneEveryMatchHolds) {
    struct Case {
        const char* pattern;
        bool caseless;
        std::optional<unsigned char> byte;
    };
    const Case cases[] = {
        {"foo\\d+bar", false, 'r'},  // the last fixed unit
        {"x\\d+", false, 'x'},       // only a first one
        {"\\d+", false, std::nullopt}, {"a|b", false, std::nullopt},
        {"foo", true, std::nullopt},  // either case would do
    };
    for (const Case& c : cases) {
        Regex::Options options;
        options.case_insensitive = c.caseless;
        EXPECT_EQ(must_compile(c.pattern, options).required_byte(), c.byte) << c.pattern;
    }
}

TEST(RegexTest, FindGroupsReportsEachGroupOrItsAbsence) {
    const auto re = Regex::compile(R"((?:to|visit)\s+(\w+)(?:\.(\w+))?)", Regex::Options{.case_insensitive = true});
    ASSERT_TRUE(re);
    const std::string subject = "go TO site.org and visit home";
    const auto groups = re->find_groups(subject);
    ASSERT_TRUE(groups);
    ASSERT_EQ(groups->size(), 3u);
    EXPECT_EQ(subject.substr((*groups)[1]->start, (*groups)[1]->end - (*groups)[1]->start), "site");
    EXPECT_EQ(subject.substr((*groups)[2]->start, (*groups)[2]->end - (*groups)[2]->start), "org");
    const auto later = re->find_groups(subject, (*groups)[0]->end);
    ASSERT_TRUE(later);
    EXPECT_FALSE((*later)[2].has_value());
    EXPECT_FALSE(re->find_groups("nothing here"));
}

}  // namespace
}  // namespace vantu::common
