/*
 * Checks the code page 437 tables in both directions: from a byte to its code point and its UTF-8
 * text, and from a code point back to the byte. A few glyphs are compared with literals, and loops
 * over the whole byte range then check that characters are distinct, that the UTF-8 agrees with
 * the code point and that the way back returns the same byte.
 */
#include "platform/host_terminal/cp437.h"

#include <gtest/gtest.h>

#include <set>

namespace korvante::platform {
namespace {

struct Glyph {
    uint8_t code;
    char32_t unicode;
    const char* utf8;
};

// What a PC screen shows, as a user would name it.
constexpr Glyph kSpotChecks[] = {
    {0x00, U' ', " "}, {0x01, U'☺', "☺"},           {0x02, U'☻', "☻"}, {0x03, U'♥', "♥"},
    {0x07, U'•', "•"}, {0x0A, U'◙', "◙"},           {0x0D, U'♪', "♪"}, {0x10, U'►', "►"},
    {0x14, U'¶', "¶"}, {0x15, U'§', "§"},           {0x1A, U'→', "→"}, {0x1B, U'←', "←"},
    {0x1F, U'▼', "▼"}, {0x20, U' ', " "},           {0x41, U'A', "A"}, {0x7E, U'~', "~"},
    {0x7F, U'⌂', "⌂"}, {0x80, U'Ç', "Ç"},           {0x9E, U'₧', "₧"}, {0xB0, U'░', "░"},
    {0xB1, U'▒', "▒"}, {0xB2, U'▓', "▓"},           {0xB3, U'│', "│"}, {0xBB, U'╗', "╗"},
    {0xBF, U'┐', "┐"}, {0xC0, U'└', "└"},           {0xC4, U'─', "─"}, {0xC9, U'╔', "╔"},
    {0xCD, U'═', "═"}, {0xD9, U'┘', "┘"},           {0xDA, U'┌', "┌"}, {0xDB, U'█', "█"},
    {0xE1, U'ß', "ß"}, {0xE3, U'π', "π"},           {0xF8, U'°', "°"}, {0xFB, U'√', "√"},
    {0xFE, U'■', "■"}, {0xFF, U'\u00A0', "\u00A0"},
};

TEST(Cp437, ShowsTheGlyphsOfAPcScreen) {
    for (const Glyph& g : kSpotChecks) {
        SCOPED_TRACE(::testing::Message() << "code " << std::hex << int(g.code));
        EXPECT_EQ(cp437ToUnicode(g.code), g.unicode);
        EXPECT_EQ(cp437ToUtf8(g.code), std::string_view(g.utf8));
    }
}

TEST(Cp437, EveryCodeShowsItsOwnPrintableCharacter) {
    std::set<char32_t> seen;
    for (int code = 1; code < 256; ++code) {
        const char32_t u = cp437ToUnicode(static_cast<uint8_t>(code));
        // insert reports false in second when the character is already in the set. Code FF passes
        // beside the blank at 20 because it is U+00A0, which also lies just past the refused range
        // 7F to 9F.
        EXPECT_TRUE(seen.insert(u).second) << "code " << code << " repeats another";
        // Nothing the terminal would act on rather than show.
        EXPECT_FALSE(u < 0x20 || (u >= 0x7F && u < 0xA0)) << "code " << code;
    }
    EXPECT_EQ(cp437ToUnicode(0x00), cp437ToUnicode(0x20));  // 00 is a blank too
}

// Decodes the UTF-8 independently and checks it is the code point, in 1 to 3 bytes.
TEST(Cp437, Utf8IsTheEncodingOfTheCodePoint) {
    for (int code = 0; code < 256; ++code) {
        const std::string_view bytes = cp437ToUtf8(static_cast<uint8_t>(code));
        ASSERT_GE(bytes.size(), 1u);
        ASSERT_LE(bytes.size(), 3u);
        const auto lead = static_cast<uint8_t>(bytes[0]);
        char32_t value;
        size_t expected;
        if (lead < 0x80) {
            value = lead;
            expected = 1;
        } else if ((lead & 0xE0) == 0xC0) {
            value = lead & 0x1F;
            expected = 2;
        } else {
            ASSERT_EQ(lead & 0xF0, 0xE0);
            value = lead & 0x0F;
            expected = 3;
        }
        ASSERT_EQ(bytes.size(), expected) << "code " << code;
        for (size_t i = 1; i < bytes.size(); ++i) {
            const auto b = static_cast<uint8_t>(bytes[i]);
            ASSERT_EQ(b & 0xC0, 0x80);
            // Each continuation byte adds six bits. For code 01 the bytes E2 98 BA give 2, then
            // 0x98, then 0x263A.
            value = (value << 6) | (b & 0x3F);
        }
        EXPECT_EQ(value, cp437ToUnicode(static_cast<uint8_t>(code))) << "code " << code;
    }
}

TEST(Cp437, ReverseMapReturnsEveryCode) {
    // Code 0 is left out because it shows the same blank as 0x20, and one character can lead back
    // to only one code.
    for (int code = 1; code < 256; ++code) {
        EXPECT_EQ(unicodeToCp437(cp437ToUnicode(static_cast<uint8_t>(code))), code);
    }
    // Control characters map to their own number as well, so both U+000A and the glyph shown for
    // 0A lead to 0A.
    for (char32_t ascii = 0; ascii < 0x80; ++ascii) EXPECT_EQ(unicodeToCp437(ascii), ascii);
}

TEST(Cp437, ReverseMapRefusesWhatCodePage437Lacks) {
    // U+0080 and U+009B would fit in a byte, but as codes 80 and 9B they would show other
    // characters, so they must be refused and not passed through.
    for (char32_t u : {U'€', U'Ā', U'\u0080', U'\u009B', U'Ж', U'中', U'\U0001F600', U'\uFFFD'}) {
        EXPECT_EQ(unicodeToCp437(u), std::nullopt) << std::hex << static_cast<uint32_t>(u);
    }
}

}  // namespace
}  // namespace korvante::platform
