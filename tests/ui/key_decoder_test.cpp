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
    struct Case { std::string name, bytes; Keys expected; };
    const Case cases[] = {
        {"ascii and wide", "a\xe6\xbc\xa2", {ch("a"), ch("\xe6\xbc\xa2")}},
        {"emoji", "\xf0\x9f\x93\x8b", {ch("\xf0\x9f\x93\x8b")}},
        {"enter as CR and LF", "\r\n", {key(KeyKind::enter), key(KeyKind::enter)}},
        {"editing controls", "\x01\x05\x0b\x15\x17\x7f\x08",
         {key(KeyKind::home), key(KeyKind::end), key(KeyKind::kill_to_end), key(KeyKind::kill_to_start),
          key(KeyKind::kill_word), key(KeyKind::backspace), key(KeyKind::backspace)}},
        {"Ctrl+C and Ctrl+D", "\x03\x04", {key(KeyKind::interrupt), key(KeyKind::end_of_input)}},
        {"arrows, CSI and SS3", "\x1b[A\x1b[B\x1bOC\x1bOD",
         {key(KeyKind::up), key(KeyKind::down), key(KeyKind::right), key(KeyKind::left)}},
        {"home, end, delete", "\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[3~",
         {key(KeyKind::home), key(KeyKind::end), key(KeyKind::home), key(KeyKind::end), key(KeyKind::delete_forward)}},
        {"modified arrow", "\x1b[1;5C", {key(KeyKind::right)}},
        {"unknown sequence", "\x1b[15~x", {key(KeyKind::ignored), ch("x")}},
        {"tab and back tab", "\t\x1b[Z", {key(KeyKind::tab), key(KeyKind::back_tab)}},
        {"invalid byte", "\xff", {ch("\xef\xbf\xbd")}},
        {"paste keeps keys literal", "\x1b[200~a\x03\rb\r\nc\x1b[201~d",
         {{KeyKind::paste, "a\x03\nb\nc"}, ch("d")}},
    };
    for (const Case& c : cases) {
        KeyDecoder decoder;
        EXPECT_EQ(decoder.feed(c.bytes), c.expected) << c.name;
        EXPECT_FALSE(decoder.pending()) << c.name;
    }
}

TEST(KeyDecoder, SequencesCutAtEveryByteGiveTheSameKeys) {
    const std::string bytes = "x\xe6\xbc\xa2\x1b[A\x1b[200~pa\rste\x1b[201~\x1b[3~";
    KeyDecoder whole;
    const Keys expected = whole.feed(bytes);
    ASSERT_EQ(expected.size(), 5u);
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
}

}  // namespace
}  // namespace vantu::ui
