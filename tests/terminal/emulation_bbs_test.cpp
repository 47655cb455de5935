// The ANSI-BBS set of today's BBS software, sequence by sequence against the screen cells,
// through the real receive thread on the rig's loopback; and the answers a BBS detects the
// terminal by.
#include <string>
#include <vector>

#include "terminal/emulation_cells_fixture.h"
#include "terminal/terminal_parser.h"

namespace korvante::test {
namespace {

using namespace platform;

// Checks sequences that move, erase or shift cells, each against a freshly prepared screen in the
// ANSI emulation.
class BbsCellTest : public CellTableTest {
  protected:
    void SetUp() override {
        CellTableTest::SetUp();
        useEmulation(kAnsi);
    }
};

// The expected values show the starting point: the rows begin with the letters a to y, except row
// 10, which holds digits, and the cursor stands at row 10, column 5, counted from 0. Preparing
// comes before the input, so each case measures only its own sequence.
TEST_P(BbsCellTest, ScreenEndsAsTheSequenceSays) {
    const CellCase& c = GetParam();
    prepareScreen();
    host(c.input);
    expectCase(c);
}

// After name and input, a case gives the first character of each of the 25 rows, the text of row
// 10, and the cursor's row and column. For example, "InsertLines" with 2 blanks rows 10 and 11,
// moves the digit row to 12, drops x and y off the bottom and puts the cursor in column 0;
// "ScrollUp" with 2 brings the m row from 12 to row 10 and leaves the cursor at column 5. Erasing
// to the left includes the cursor's cell, so 6 cells go blank and the digits resume at column 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, BbsCellTest,
    ::testing::Values(
        CellCase{"EraseBelowWithZero", "\x1b[0J", "abcdefghij0              ",
                 concat(digits(0, 5), blanks(75)), 10, 5},
        CellCase{"EraseAboveCursorCellIncluded", "\x1b[1J", "           lmnopqrstuvwxy",
                 concat(blanks(6), digits(6, 80)), 10, 5},
        CellCase{"EraseLineLeftCursorCellIncluded", "\x1b[1K", "abcdefghij lmnopqrstuvwxy",
                 concat(blanks(6), digits(6, 80)), 10, 5},
        CellCase{"EraseWholeLine", "\x1b[2K", "abcdefghij lmnopqrstuvwxy", blanks(80), 10, 5},
        CellCase{"EraseCharacters", "\x1b[3X", kLettersAsBefore,
                 concat(digits(0, 5), blanks(3), digits(8, 80)), 10, 5},
        CellCase{"DeleteCharacters", "\x1b[3P", kLettersAsBefore,
                 concat(digits(0, 5), digits(8, 80), blanks(3)), 10, 5},
        CellCase{"InsertCharacters", "\x1b[3@", kLettersAsBefore,
                 concat(digits(0, 5), blanks(3), digits(5, 77)), 10, 5},
        // "@" ends the sequence: the text after it is shown at once.
        CellCase{"InsertCharactersThenText", "\x1b[3@AB", kLettersAsBefore,
                 concat(digits(0, 5), "AB ", digits(5, 77)), 10, 7},
        CellCase{"InsertLines", "\x1b[2L", "abcdefghij  0lmnopqrstuvw", blanks(80), 10, 0},
        CellCase{"DeleteLines", "\x1b[2M", "abcdefghijmnopqrstuvwxy  ", std::string(80, 'm'), 10,
                 0},
        CellCase{"DeleteOneLineWithItsParameter", "\x1b[1M", "abcdefghijlmnopqrstuvwxy ",
                 std::string(80, 'l'), 10, 0},
        CellCase{"ScrollUp", "\x1b[2S", "cdefghij0lmnopqrstuvwxy  ", std::string(80, 'm'), 10, 5},
        CellCase{"ScrollDown", "\x1b[2T", "  abcdefghij0lmnopqrstuvw", std::string(80, 'i'), 10, 5},
        CellCase{"CursorNextLine", "\x1b[2E", kLettersAsBefore, "", 12, 0},
        CellCase{"CursorPreviousLine", "\x1b[2F", kLettersAsBefore, "", 8, 0},
        CellCase{"CursorColumn", "\x1b[20G", kLettersAsBefore, "", 10, 19},
        CellCase{"CursorLine", "\x1b[3d", kLettersAsBefore, "", 2, 5},
        CellCase{"BackTab", "\x1b[1;21H\x1b[Z", kLettersAsBefore, "", 0, 16},
        CellCase{"BackTabTwice", "\x1b[1;21H\x1b[2Z", kLettersAsBefore, "", 0, 8},
        CellCase{"SaveAndRestoreCursorWithEsc78",
                 "\x1b"
                 "7\x1b[20;20H\x1b"
                 "8",
                 kLettersAsBefore, "", 10, 5},
        // ESC and one byte is a whole sequence: the text after it is not held.
        CellCase{"TextAfterEsc7IsShownAtOnce",
                 "\x1b"
                 "712",
                 kLettersAsBefore, concat(digits(0, 5), "12", digits(7, 80)), 10, 7},
        CellCase{"IndexOnTheBottomRowScrolls",
                 "\x1b[25;1H\x1b"
                 "D",
                 "bcdefghij0lmnopqrstuvwxy ", std::string(80, 'l'), 24, 0},
        CellCase{"ReverseIndexOnTheTopRowScrollsDown", "\x1b[1;1H\x1bM",
                 " abcdefghij0lmnopqrstuvwx", std::string(80, 'j'), 0, 0},
        CellCase{"NextLine",
                 "\x1b"
                 "E",
                 kLettersAsBefore, "", 11, 0},
        CellCase{"ResetClearsAndHomes",
                 "\x1b"
                 "c",
                 std::string(25, ' '), blanks(80), 0, 0},
        // Strings and ANSI music are swallowed, never shown; the text after them is.
        CellCase{"OscTitleEndedByBel", "\x1b]0;My BBS\x07Hi", kLettersAsBefore,
                 concat(digits(0, 5), "Hi", digits(7, 80)), 10, 7},
        CellCase{"OscEndedBySt", "\x1b]2;title\x1b\\Hi", kLettersAsBefore,
                 concat(digits(0, 5), "Hi", digits(7, 80)), 10, 7},
        CellCase{"DcsString", "\x1bPq#0;2;0;0;0\x1b\\Hi", kLettersAsBefore,
                 concat(digits(0, 5), "Hi", digits(7, 80)), 10, 7},
        CellCase{"ApcString", "\x1b_font:1\x1b\\Hi", kLettersAsBefore,
                 concat(digits(0, 5), "Hi", digits(7, 80)), 10, 7},
        CellCase{"PmString", "\x1b^private\x1b\\Hi", kLettersAsBefore,
                 concat(digits(0, 5), "Hi", digits(7, 80)), 10, 7},
        CellCase{"SosString", "\x1bXstring\x07Hi", kLettersAsBefore,
                 concat(digits(0, 5), "Hi", digits(7, 80)), 10, 7},
        CellCase{"MusicAfterCsiM", "\x1b[MFT120O4L8CDEFGAB\x0eHi", kLettersAsBefore,
                 concat(digits(0, 5), "Hi", digits(7, 80)), 10, 7},
        CellCase{"MusicAfterCsiN", "\x1b[NT200L4C#D.E\x0eHi", kLettersAsBefore,
                 concat(digits(0, 5), "Hi", digits(7, 80)), 10, 7},
        CellCase{"MusicAfterCsiBar", "\x1b[|MBO3L16>C<B\x0eHi", kLettersAsBefore,
                 concat(digits(0, 5), "Hi", digits(7, 80)), 10, 7},
        // A byte no music holds ends it, and is shown.
        CellCase{"MusicEndsAtAByteNoMusicHolds", "\x1b[MT120Wow", kLettersAsBefore,
                 concat(digits(0, 5), "Wow", digits(8, 80)), 10, 8}),
    caseName);

class BbsAttrTest : public EmulationTest, public ::testing::WithParamInterface<AttrCase> {
  protected:
    void SetUp() override {
        EmulationTest::SetUp();
        useEmulation(kAnsi);
    }
};

// The Z must land in the top left cell, which also proves that the colour sequence itself shows
// nothing and does not move the cursor.
TEST_P(BbsAttrTest, CharacterTakesTheAttribute) {
    const AttrCase& c = GetParam();
    host(c.input + "Z");
    EXPECT_EQ(rig.cellChar(0, 0), 'Z');
    EXPECT_EQ(rig.cellAttr(0, 0), c.attr);
}

// The attribute holds the background in the high four bits and the foreground in the low four,
// where 8 is bright. Host colours number red 1 and blue 4, the attribute the other way round. In
// "DefaultForeground", 1;31;44 gives 1C; 39 then resets the colour to 7 but keeps the bold, hence
// 1F. In "TrueColourThenMore", 38 uses up five parameters, so the 44 after them still counts and
// sets a blue background: 14.
INSTANTIATE_TEST_SUITE_P(
    Cases, BbsAttrTest,
    ::testing::Values(AttrCase{"BoldOff", "\x1b[1;31m\x1b[22m", 0x04},
                      AttrCase{"BlinkOff", "\x1b[5;32m\x1b[25m", 0x02},
                      AttrCase{"ReverseOff", "\x1b[7;31m\x1b[27m", 0x04},
                      AttrCase{"DefaultForeground", "\x1b[1;31;44m\x1b[39m", 0x1F},
                      AttrCase{"DefaultBackground", "\x1b[31;44m\x1b[49m", 0x04},
                      AttrCase{"BrightForeground", "\x1b[91m", 0x0C},
                      AttrCase{"BrightWhite", "\x1b[97m", 0x0F},
                      AttrCase{"BrightBackground", "\x1b[104m", 0x97},
                      // 256 colours and 24-bit colours: the nearest of the 16.
                      AttrCase{"Palette203IsBrightRed", "\x1b[38;5;203m", 0x0C},
                      AttrCase{"Palette4IsBlue", "\x1b[38;5;4m", 0x01},
                      AttrCase{"PaletteBackground", "\x1b[48;5;2m", 0x27},
                      AttrCase{"PaletteGreyIsGrey", "\x1b[38;5;248m", 0x07},
                      AttrCase{"TrueColourYellow", "\x1b[38;2;255;255;0m", 0x0E},
                      AttrCase{"TrueColourBackground", "\x1b[48;2;0;0;170m", 0x17},
                      AttrCase{"TrueColourThenMore", "\x1b[38;2;170;0;0;44m", 0x14}),
    attrCaseName);

class BbsTest : public EmulationTest {
  protected:
    void SetUp() override {
        EmulationTest::SetUp();
        useEmulation(kAnsi);
    }
};

TEST_F(BbsTest, WrapModeIsTheHosts) {
    // With wrap off the 81st X stays on row 0 and the cursor remains in the last column, 79.
    host(concat("\x1b[?7l", std::string(81, 'X')));
    EXPECT_EQ(trimmedRow(0), std::string(80, 'X'));
    EXPECT_EQ(trimmedRow(1), "");
    EXPECT_EQ(cursor(), std::make_pair(0, 79));
    // The carriage return is needed because the cursor still stands in column 79. From column 0,
    // 80 Ys fill row 0 and the 81st lands on row 1, leaving the cursor at column 1.
    host(concat("\x1b[?7h\r", std::string(81, 'Y')));
    EXPECT_EQ(trimmedRow(1), "Y") << "wrap at column 80 again, at once";
    EXPECT_EQ(cursor(), std::make_pair(1, 1));
}

TEST_F(BbsTest, CursorShownAndHidden) {
    // Hidden first, so that the second check proves a change and not merely a cursor that was
    // visible all along.
    host("\x1b[?25l");
    EXPECT_TRUE(consoleGetCursorType().hidden);
    host("\x1b[?25h");
    EXPECT_FALSE(consoleGetCursorType().hidden);
}

TEST_F(BbsTest, BlinkOrBrightBackground) {
    // Set to a known value first, so that the first sequence has something to change whatever the
    // default is.
    consoleSetBrightBackground(false);
    host("\x1b[?33h");
    EXPECT_TRUE(consoleBrightBackground());
    host("\x1b[?33l");
    EXPECT_FALSE(consoleBrightBackground());
}

// What BBS software sends to learn whether the caller has ANSI and how large the screen is.
TEST_F(BbsTest, DetectionGetsTheClampedCursorPosition) {
    for (const uint8_t e : {kAnsi, kVt100}) {
        restart(e);
        // Position 255;255 lies outside the screen and is clamped to the last cell. The answer
        // counts from 1, so cell 24, 79 is reported as 25;80, which tells the host the screen's
        // size.
        host("\x1b[255;255H\x1b[6n");
        EXPECT_EQ(rig.lineReceived(), "\x1b[25;80R") << "emulation " << int(e);
        host("\x1b[3;7H\x1b[6n\x1b[5n");
        // lineReceived does not take the bytes, so the first answer is still in front of the two
        // new ones.
        EXPECT_EQ(rig.lineReceived(), "\x1b[25;80R\x1b[3;7R\x1b[0n") << "emulation " << int(e);
    }
}

// The receive thread hands the parser runs of thousands of bytes: a write whose answers do not
// fit at once is taken in parts, none of them lost.
TEST_F(BbsTest, EveryAnswerOfALongWriteReachesTheHost) {
    // Each round asks with 7 bytes and is answered with 11, so 300 rounds turn 2100 bytes of input
    // into 3300 bytes of answers. Nothing is drawn, so the cursor stays home and each position
    // report is 1;1.
    std::string asks, answers;
    for (int k = 0; k < 300; ++k) {
        asks += "\x1b[6n\x1b[c";
        answers += "\x1b[1;1R\x1b[?6c";
    }
    pauseReceiver();  // this thread writes host bytes meanwhile
    // As large as the whole input. Each call writes from the front again, since this test looks
    // only at the answers and not at what was shown or captured.
    std::vector<uint8_t> shown(asks.size()), captured(asks.size());
    size_t at = 0;
    while (at < asks.size()) {
        TerminalOutput out{shown.data(), captured.data()};
        // Returns how many input bytes were taken, which may be fewer than offered; the next call
        // goes on from there.
        const size_t taken = terminalWrite(reinterpret_cast<const uint8_t*>(asks.data()) + at,
                                           asks.size() - at, out);
        // A call that takes nothing would keep this loop running forever, so it fails the test
        // instead.
        ASSERT_GT(taken, 0u);
        at += taken;
    }
    resumeReceiver();
    // Compared as one string, so a lost, repeated or misplaced answer fails.
    EXPECT_EQ(rig.lineReceived(), answers);
}

TEST_F(BbsTest, DeviceAttributesAnswerAVt102) {
    // Three requests but two answers: leaving out the parameter means the same as 0, and the form
    // with ">" gets no reply.
    host("\x1b[c\x1b[0c\x1b[>c");
    EXPECT_EQ(rig.lineReceived(), "\x1b[?6c\x1b[?6c");
}

}  // namespace
}  // namespace korvante::test
