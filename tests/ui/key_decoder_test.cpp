#include "ui/key_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantu::ui {
namespace {

using Keys = std::vector<Key>;

Key ch(const std::string& text) { return {KeyKind::character, text}; }
Key key(KeyKind kind) { return {kind, ""}; }

TEST(KeyDecoder, BytesToKeys) {
    struct Case {
        std::string name, bytes;
        Keys expected;
    };
    const Case cases[] = {
        {"ascii and wide", "a\xe6\xbc\xa2", {ch("a"), ch("\xe6\xbc\xa2")}},
        {"emoji", "\xf0\x9f\x93\x8b", {ch("\xf0\x9f\x93\x8b")}},
        {"enter as CR and LF", "\r\n", {key(KeyKind::enter), key(KeyKind::enter)}},
        {"editing controls",
         "\x01\x05\x0b\x15\x17\x7f\x08",
         {key(KeyKind::home), key(KeyKind::end), key(KeyKind::kill_to_end), key(KeyKind::kill_to_start),
          key(KeyKind::kill_word), key(KeyKind::backspace), key(KeyKind::backspace)}},
        {"Ctrl+C and Ctrl+D", "\x03\x04", {key(KeyKind::interrupt), key(KeyKind::end_of_input)}},
        {"arrows, CSI and SS3",
         "\x1b[A\x1b[B\x1bOC\x1bOD",
         {key(KeyKind::up), key(KeyKind::down), key(KeyKind::right), key(KeyKind::left)}},
        {"home, end, delete",
         "\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[3~",
         {key(KeyKind::home), key(KeyKind::end), key(KeyKind::home), key(KeyKind::end), key(KeyKind::delete_forward)}},
        {"modified arrow", "\x1b[1;5C", {key(KeyKind::right)}},
        {"unknown sequence", "\x1b[15~x", {key(KeyKind::ignored), ch("x")}},
        {"tab and back tab", "\t\x1b[Z", {key(KeyKind::tab), key(KeyKind::back_tab)}},
        {"invalid byte", "\xff", {ch("\xef\xbf\xbd")}},
        {"Ctrl+O", "\x0f", {key(KeyKind::show_thinking)}},
        {"colour answer ended by BEL", "\x1b]11;rgb:0000/0000/0000\x07x", {key(KeyKind::ignored), ch("x")}},
        {"colour answer ended by ST", "\x1b]11;rgb:ffff/ffff/ffff\x1b\\x", {key(KeyKind::ignored), ch("x")}},
        {"DCS answer", "\x1bP1$r0m\x1b\\x", {key(KeyKind::ignored), ch("x")}},
        {"cursor position report", "\x1b[12;40Rx", {key(KeyKind::ignored), ch("x")}},
        {"device attributes", "\x1b[?62;22cx", {key(KeyKind::ignored), ch("x")}},
        {"OSC cancelled by another ESC", "\x1b]11;rgb\x1b[A", {key(KeyKind::ignored), key(KeyKind::up)}},
        {"paste keeps keys literal", "\x1b[200~a\x03\rb\r\nc\x1b[201~d", {{KeyKind::paste, "a\x03\nb\nc"}, ch("d")}},
    };
    for (const Case& c : cases) {
        KeyDecoder decoder;
        EXPECT_EQ(decoder.feed(c.bytes), c.expected) << c.name;
        EXPECT_FALSE(decoder.pending()) << c.name;
    }
}

TEST(KeyDecoder, SequencesCutAtEveryByteGiveTheSameKeys) {
    const std::string bytes =
        "x\xe6\xbc\xa2\x1b[A\x1b[200~pa\rste\x1b[201~\x1b[3~\x1b]11;rgb:0/0/0\x1b\\\x1b]11;rgb:0/0/0\x07y";
    KeyDecoder whole;
    const Keys expected = whole.feed(bytes);
    ASSERT_EQ(expected.size(), 8u);
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
        KeyDecoder decoder;
        Keys got = decoder.feed(bytes.substr(0, cut));
        for (Key& k : decoder.feed(bytes.substr(cut))) got.push_back(k);
        EXPECT_EQ(got, expected) << "cut at " << cut;
    }
}

TEST(KeyDecoder, LoneEscapeAndCutCharactersWaitForFlush) {
    KeyDecoder decoder;
    EXPECT_TRUE(decoder.feed("\x1b").empty());
    EXPECT_TRUE(decoder.pending());
    EXPECT_EQ(decoder.flush(), Keys{key(KeyKind::escape)});

    EXPECT_TRUE(decoder.feed("\xe6\xbc").empty());
    EXPECT_EQ(decoder.flush(), (Keys{ch("\xef\xbf\xbd"), ch("\xef\xbf\xbd")}));

    // A paste waits for its end marker however long it takes.
    EXPECT_TRUE(decoder.feed("\x1b[200~long").empty());
    EXPECT_FALSE(decoder.pending());
    EXPECT_TRUE(decoder.flush().empty());
    EXPECT_EQ(decoder.feed(" paste\x1b[201~"), (Keys{{KeyKind::paste, "long paste"}}));

    // A terminal answer cut short at the wait is dropped, not typed.
    EXPECT_TRUE(decoder.feed("\x1b]11;rgb:00").empty());
    EXPECT_EQ(decoder.flush(), Keys{key(KeyKind::ignored)});
}

TEST(KeyDecoder, TerminalAnswersAreToldFromKeys) {
    struct Case {
        std::string bytes;
        AnswerScan scan;
        std::size_t length;
    };
    const Case cases[] = {
        {"\x1b", AnswerScan::partial, 0},
        {"\x1b]11;rgb:1/2/3", AnswerScan::partial, 0},
        {"\x1b]11;rgb:1/2/3\x07rest", AnswerScan::complete, 15},
        {"\x1bP>|xterm\x1b\\", AnswerScan::complete, 11},
        {"\x1b[24;80R", AnswerScan::complete, 8},
        {"\x1b[?1;2c", AnswerScan::complete, 7},
        {"\x1b[24", AnswerScan::partial, 0},
        {"\x1b[A", AnswerScan::not_answer, 0},
        {"\x1b[1;5C", AnswerScan::not_answer, 0},
        {"\x1b[15~", AnswerScan::not_answer, 0},
        {"\x1bOP", AnswerScan::not_answer, 0},
        {"\x1bx", AnswerScan::not_answer, 0},
    };
    for (const Case& c : cases) {
        const TerminalAnswer answer = scan_terminal_answer(c.bytes);
        EXPECT_EQ(answer.scan, c.scan) << c.bytes.substr(1);
        if (c.scan == AnswerScan::complete) {
            EXPECT_EQ(answer.length, c.length) << c.bytes.substr(1);
        }
    }
}

TEST(KeyDecoder, LinesLoseTheTerminalAnswersInThem) {
    EXPECT_EQ(without_terminal_answers("\x1b]11;rgb:0/0/0\x1b\\y"), "y");
    EXPECT_EQ(without_terminal_answers("y\x1b[24;80R\x1b[?1;2c"), "y");
    EXPECT_EQ(without_terminal_answers("a\x1b[Ab"), "a\x1b[Ab");  // keys stay as typed
}

}  // namespace
}  // namespace vantu::ui
