// VT100 hosts that expect a VT102 (Unix full-screen programs, vttest), sequence by sequence
// against the screen cells, through the real receive thread on the rig's loopback.
#include <string>

#include "terminal/emulation_cells_fixture.h"

namespace korvante::test {
namespace {

using namespace platform;

// Each case runs with the VT100 emulation, selected once the base set-up is done.
class Vt102CellTest : public CellTableTest {
  protected:
    void SetUp() override {
        CellTableTest::SetUp();
        useEmulation(kVt100);
    }
};

// GetParam supplies the bytes and the expected end state. The screen is filled first, so a line or
// character that moved can be told from one that stayed.
TEST_P(Vt102CellTest, ScreenEndsAsTheSequenceSays) {
    const CellCase& c = GetParam();
    prepareScreen();
    host(c.input);
    expectCase(c);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Vt102CellTest,
    ::testing::Values(
        // The host is told 25 lines, so 1;24 is a region: line 25 stays.
        CellCase{"Region1To24ScrollsLines1To24", "\x1b[1;24r\x1b[24;1H\n",
                 "bcdefghij0lmnopqrstuvwx y", std::string(80, 'l'), 23, 0},
        // The last column waits for the next character: CR LF after 80 columns
        // leaves no blank line.
        CellCase{"EightyColumnsThenCrLf", "\x1b[1;80HX\r\nY", "aYcdefghij0lmnopqrstuvwxy", "", 1,
                 1},
        CellCase{"LastColumnOfTheBottomRowDoesNotScrollYet", "\x1b[25;80HX", kLettersAsBefore, "",
                 24, 79},
        CellCase{"InsertLinesInsideTheRegion", "\x1b[5;20r\x1b[18;1H\x1b[2L",
                 "abcdefghij0lmnopq  ruvwxy", "", 17, 0},
        CellCase{"DeleteLinesInsideTheRegion", "\x1b[5;20r\x1b[18;1H\x1b[2M",
                 "abcdefghij0lmnopqt  uvwxy", "", 17, 0},
        CellCase{"InsertLinesBelowTheRegionDoNothing", "\x1b[5;20r\x1b[22;1H\x1b[2L",
                 kLettersAsBefore, "", 21, 0},
        CellCase{"InsertCharacters", "\x1b[11;6H\x1b[3@", kLettersAsBefore,
                 concat(digits(0, 5), blanks(3), digits(5, 77)), 10, 5},
        CellCase{"DeleteCharacters", "\x1b[11;6H\x1b[3P", kLettersAsBefore,
                 concat(digits(0, 5), digits(8, 80), blanks(3)), 10, 5},
        CellCase{"EraseCharacters", "\x1b[11;6H\x1b[3X", kLettersAsBefore,
                 concat(digits(0, 5), blanks(3), digits(8, 80)), 10, 5},
        CellCase{"ColumnModeClearsHomesAndResetsTheMargins", "\x1b[5;20r\x1b[?3h\x1b[25;1H\n",
                 std::string(25, ' '), blanks(80), 24, 0},
        CellCase{"ScreenAlignment", "\x1b#8", "EEEEEEEEEEEEEEEEEEEEEEEEE", std::string(80, 'E'), 0,
                 0},
        CellCase{"OriginModeHomesToTheTopMargin", "\x1b[5;20r\x1b[?6h\x1b[1;1H", kLettersAsBefore,
                 "", 4, 0},
        CellCase{"OriginModeKeepsTheCursorInTheRegion", "\x1b[5;20r\x1b[?6h\x1b[30;1H",
                 kLettersAsBefore, "", 19, 0},
        // Controls inside a sequence act as they come; the sequence goes on.
        CellCase{"BackspaceInsideASequence", "\x1b[11;1HA\x1b[2\bCB", "abcdefghijAlmnopqrstuvwxy",
                 concat("A1B", digits(3, 80)), 10, 3},
        CellCase{"CarriageReturnInsideASequence", "\x1b[11;10H\x1b[\r3CZ", kLettersAsBefore,
                 concat("012Z", digits(4, 80)), 10, 4},
        CellCase{"VerticalTabInsideASequence",
                 "\x1b[10;1H\x1b[\x0b"
                 "BZ",
                 "abcdefghij0Zmnopqrstuvwxy", "", 11, 1}),
    caseName);

class Vt102Test : public EmulationTest {
  protected:
    void SetUp() override {
        EmulationTest::SetUp();
        useEmulation(kVt100);
    }
};

TEST_F(Vt102Test, CursorPositionReportCountsFromTheTopMarginInOriginMode) {
    host("\x1b[5;20r\x1b[?6h\x1b[3;4H\x1b[6n");
    EXPECT_EQ(rig.lineReceived(), "\x1b[3;4R");
    EXPECT_EQ(cursor(), std::make_pair(6, 3));
}

TEST_F(Vt102Test, AttributesOfTheBbsSetToo) {
    // Bright red is 0x0C, and 22 takes off only the bright bit, leaving 0x04. Code 92 gives bright
    // green, 0x0A, which 27 restores after the reverse.
    host("\x1b[1;31m\x1b[22mA\x1b[92mB\x1b[7m\x1b[27mC\x1b[38;5;12mD");
    EXPECT_EQ(rig.cellAttr(0, 0), 0x04);
    EXPECT_EQ(rig.cellAttr(0, 1), 0x0A);
    EXPECT_EQ(rig.cellAttr(0, 2), 0x0A);
    EXPECT_EQ(rig.cellAttr(0, 3), 0x09) << "palette 12 is bright blue";
}

TEST_F(Vt102Test, AnEmptyParameterIsZero) {
    // After the reset, reverse turns 0x07 into 0x70 and blink adds 0x80.
    host("\x1b[1;4;;5;7mA");  // vttest's "blink negative"
    EXPECT_EQ(rig.cellAttr(0, 0), 0xF0) << "blink and reverse only: the empty one reset the bold";
}

TEST_F(Vt102Test, SaveCursorKeepsAttributesAndCharacterSets) {
    // Colour, character set and position all change between the save and the restore, so the q
    // shows whether each came back. The literals are split because a digit straight after \x1b
    // would be read as part of the hex escape.
    host(
        "\x1b[1;33m\x1b(0\x1b"
        "7\x1b[0m\x1b(B\x1b[10;10H\x1b"
        "8q");
    EXPECT_EQ(cursor(), std::make_pair(0, 1));
    EXPECT_EQ(rig.cellChar(0, 0), 0xC4) << "the line-drawing set came back";
    EXPECT_EQ(rig.cellAttr(0, 0), 0x0E) << "so did bright yellow";
}

TEST_F(Vt102Test, ReverseScreenTurnsEveryCellAndWhatComesAfter) {
    // A is written before the switch and B after it; both must swap the red into the background,
    // 0x40, and keep the bright bit, 0x08.
    host("\x1b[1;31mA\x1b[?5hB");
    EXPECT_EQ(rig.cellAttr(0, 0), 0x48) << "red, reversed: bright stays with the foreground";
    EXPECT_EQ(rig.cellAttr(0, 1), 0x48);
    EXPECT_EQ(rig.cellAttr(24, 79), 0x70);
    host("\x1b[?5l");
    // B was written while the screen was reversed, yet it returns to plain bright red, as if the
    // reversal had never been part of its own attribute.
    EXPECT_EQ(rig.cellAttr(0, 1), 0x0C);
    EXPECT_EQ(rig.cellAttr(24, 79), 0x07);
}

}  // namespace
}  // namespace korvante::test
