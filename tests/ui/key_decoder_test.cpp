/*
 * Checks how raw terminal bytes become keys. KeyDecoder::feed() returns the keys that are complete
 * and holds back an unfinished sequence for the next call; pending() tells that something waits
 * for a decision, and flush() forces it. The tests give the same kinds of input whole, cut in two
 * and broken off. scan_terminal_answer() and without_terminal_answers() are tested apart from the
 * decoder, on answers the terminal sends by itself.
 */
#include "ui/key_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantu::ui {
namespace {

using Keys = std::vector<Key>;

Key ch(const std::string& text) { return {KeyKind::Character, text}; }
Key key(KeyKind kind) { return {kind, ""}; }

TEST(KeyDecoder, BytesToKeys) {
    struct Case {
        std::string name, bytes;
        Keys expected;
    };
    // A whole terminal answer gives one Ignored key, and the x behind it shows that the decoder
    // stopped exactly at its end. An ESC inside an answer that no backslash follows ends it and
    // starts a new sequence, hence Ignored and then Up. Within a paste CR and CR LF both become
    // one LF, while the Ctrl+C byte stays text.
    const Case cases[] = {
        {"ascii and wide", "a\xe6\xbc\xa2", {ch("a"), ch("\xe6\xbc\xa2")}},
        {"emoji", "\xf0\x9f\x93\x8b", {ch("\xf0\x9f\x93\x8b")}},
        {"enter as CR and LF", "\r\n", {key(KeyKind::Enter), key(KeyKind::Enter)}},
        {"editing controls",
         "\x01\x05\x0b\x15\x17\x7f\x08",
         {key(KeyKind::Home), key(KeyKind::End), key(KeyKind::KillToEnd), key(KeyKind::KillToStart),
          key(KeyKind::KillWord), key(KeyKind::Backspace), key(KeyKind::Backspace)}},
        {"Ctrl+C and Ctrl+D", "\x03\x04", {key(KeyKind::Interrupt), key(KeyKind::EndOfInput)}},
        {"arrows, CSI and SS3",
         "\x1b[A\x1b[B\x1bOC\x1bOD",
         {key(KeyKind::Up), key(KeyKind::Down), key(KeyKind::Right), key(KeyKind::Left)}},
        {"home, end, delete",
         "\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[3~",
         {key(KeyKind::Home), key(KeyKind::End), key(KeyKind::Home), key(KeyKind::End), key(KeyKind::DeleteForward)}},
        {"modified arrow", "\x1b[1;5C", {key(KeyKind::Right)}},
        {"unknown sequence", "\x1b[15~x", {key(KeyKind::Ignored), ch("x")}},
        {"tab and back tab", "\t\x1b[Z", {key(KeyKind::Tab), key(KeyKind::BackTab)}},
        {"invalid byte", "\xff", {ch("\xef\xbf\xbd")}},
        {"Ctrl+O", "\x0f", {key(KeyKind::ShowThinking)}},
        {"colour answer ended by BEL", "\x1b]11;rgb:0000/0000/0000\x07x", {key(KeyKind::Ignored), ch("x")}},
        {"colour answer ended by ST", "\x1b]11;rgb:ffff/ffff/ffff\x1b\\x", {key(KeyKind::Ignored), ch("x")}},
        {"DCS answer", "\x1bP1$r0m\x1b\\x", {key(KeyKind::Ignored), ch("x")}},
        {"cursor position report", "\x1b[12;40Rx", {key(KeyKind::Ignored), ch("x")}},
        {"device attributes", "\x1b[?62;22cx", {key(KeyKind::Ignored), ch("x")}},
        {"OSC cancelled by another ESC", "\x1b]11;rgb\x1b[A", {key(KeyKind::Ignored), key(KeyKind::Up)}},
        {"paste keeps keys literal", "\x1b[200~a\x03\rb\r\nc\x1b[201~d", {{KeyKind::Paste, "a\x03\nb\nc"}, ch("d")}},
    };
    for (const Case& c : cases) {
        KeyDecoder decoder;
        EXPECT_EQ(decoder.feed(c.bytes), c.expected) << c.name;
        // Nothing may be held back after a complete input, or the next key typed would be joined
        // to it.
        EXPECT_FALSE(decoder.pending()) << c.name;
    }
}

TEST(KeyDecoder, SequencesCutAtEveryByteGiveTheSameKeys) {
    const std::string bytes =
        "x\xe6\xbc\xa2\x1b[A\x1b[200~pa\rste\x1b[201~\x1b[3~\x1b]11;rgb:0/0/0\x1b\\\x1b]11;rgb:0/0/0\x07y";
    KeyDecoder whole;
    const Keys expected = whole.feed(bytes);
    // The eight are x, the wide character, Up, the paste, Delete, two ignored answers and y. The
    // count guards against a comparison of two equally wrong lists.
    ASSERT_EQ(expected.size(), 8u);
    // Both pieces are non-empty. The cuts also fall inside the wide character, inside the paste
    // markers, and between the ESC and the backslash that end an answer.
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
        KeyDecoder decoder;
        Keys got = decoder.feed(bytes.substr(0, cut));
        for (Key& k : decoder.feed(bytes.substr(cut))) got.push_back(k);
        EXPECT_EQ(got, expected) << "cut at " << cut;
    }
}

TEST(KeyDecoder, LoneEscapeAndCutCharactersWaitForFlush) {
    KeyDecoder decoder;
    // One ESC byte may be the key itself or the start of a sequence, so only flush() can decide
    // for the key.
    EXPECT_TRUE(decoder.feed("\x1b").empty());
    EXPECT_TRUE(decoder.pending());
    EXPECT_EQ(decoder.flush(), Keys{key(KeyKind::Escape)});

    EXPECT_TRUE(decoder.feed("\xe6\xbc").empty());
    // Two of the three bytes of a character are there, and each of them becomes a replacement
    // character of its own.
    EXPECT_EQ(decoder.flush(), (Keys{ch("\xef\xbf\xbd"), ch("\xef\xbf\xbd")}));

    // A paste waits for its end marker however long it takes.
    EXPECT_TRUE(decoder.feed("\x1b[200~long").empty());
    // Here pending() is false although text is held, and flush() leaves that text in place for the
    // next feed().
    EXPECT_FALSE(decoder.pending());
    EXPECT_TRUE(decoder.flush().empty());
    EXPECT_EQ(decoder.feed(" paste\x1b[201~"), (Keys{{KeyKind::Paste, "long paste"}}));

    // A terminal answer cut short at the wait is dropped, not typed.
    EXPECT_TRUE(decoder.feed("\x1b]11;rgb:00").empty());
    EXPECT_EQ(decoder.flush(), Keys{key(KeyKind::Ignored)});
}

TEST(KeyDecoder, TerminalAnswersAreToldFromKeys) {
    struct Case {
        std::string bytes;
        AnswerScan scan;
        std::size_t length;
    };
    // The length counts from the ESC through the terminator: 5 bytes up to the semicolon, 9 for
    // the colour and 1 for BEL make 15, and "rest" is left out. A sequence that stops after its
    // digits is Partial, as its last letter decides between answer and key.
    const Case cases[] = {
        {"\x1b", AnswerScan::Partial, 0},
        {"\x1b]11;rgb:1/2/3", AnswerScan::Partial, 0},
        {"\x1b]11;rgb:1/2/3\x07rest", AnswerScan::Complete, 15},
        {"\x1bP>|xterm\x1b\\", AnswerScan::Complete, 11},
        {"\x1b[24;80R", AnswerScan::Complete, 8},
        {"\x1b[?1;2c", AnswerScan::Complete, 7},
        {"\x1b[24", AnswerScan::Partial, 0},
        {"\x1b[A", AnswerScan::NotAnswer, 0},
        {"\x1b[1;5C", AnswerScan::NotAnswer, 0},
        {"\x1b[15~", AnswerScan::NotAnswer, 0},
        {"\x1bOP", AnswerScan::NotAnswer, 0},
        {"\x1bx", AnswerScan::NotAnswer, 0},
    };
    for (const Case& c : cases) {
        const TerminalAnswer answer = scan_terminal_answer(c.bytes);
        // Without its first byte, the ESC, the text can be printed in a failure message and not
        // act as a sequence.
        EXPECT_EQ(answer.scan, c.scan) << c.bytes.substr(1);
        // The length has a meaning only for a complete answer; the zeros in the other cases are
        // fillers.
        if (c.scan == AnswerScan::Complete) {
            EXPECT_EQ(answer.length, c.length) << c.bytes.substr(1);
        }
    }
}

TEST(KeyDecoder, LinesLoseTheTerminalAnswersInThem) {
    EXPECT_EQ(without_terminal_answers("\x1b]11;rgb:0/0/0\x1b\\y"), "y");
    // Two answers in a row, of different kinds, both have to go.
    EXPECT_EQ(without_terminal_answers("y\x1b[24;80R\x1b[?1;2c"), "y");
    EXPECT_EQ(without_terminal_answers("a\x1b[Ab"), "a\x1b[Ab");  // keys stay as typed
}

}  // namespace
}  // namespace vantu::ui
