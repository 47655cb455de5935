// TTY output through the console: each row of the table is a byte string and the screen, cursor
// and attribute it must leave; every string is also written split at each byte.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/console/console_test_support.h"
#include "platform/console/tty_interpreter.h"

namespace korvante::platform {
namespace {

using namespace std::string_literals;
using testing::fullRow;
using testing::rowText;
using testing::snapshot;

// A macro rather than a constant, so that it joins neighbouring literals at compile time. Being a
// literal of its own, it also ends the hex escape: in ESC "cB" the c and B would otherwise be read
// as further hex digits.
#define ESC "\x1b"

// A run of cells in one row, counted from 0. It is filled with one memset, so col + count must
// stay within kConsoleCols or the run spills into the next row.
struct AttrSpan {
    int row, col, count;
    uint8_t attr;
};

// The table fills this by position, so a new field belongs at the end with a default; anywhere
// else it shifts the values of existing cases.
struct TtyCase {
    const char* name;
    std::string input;
    std::vector<std::pair<int, std::string>> rows;  // every other row must be blank
    int cursorRow, cursorCol;
    // What consoleTTYAttr() reports after the input, checked apart from the cells: foreground in
    // the low four bits, background in bits 4 to 6, blink in bit 7. ESC[44m on the default 0x07
    // gives 0x17, since ANSI colour 4 is blue and blue is 1 here.
    uint8_t ttyAttr = 0x07;
    std::vector<AttrSpan> attrs = {};  // cells whose attribute is not `otherAttr`
    uint8_t otherAttr = 0x07;
    int bells = 0;
    bool ansiOff = false;
};

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Fills columns 0 to 78, so a character appended to it lands in column 79. It must stay above
// kCases, whose initialiser copies it: these objects are initialised in the order they are
// written.
const std::string kPad79(79, ' ');

// Expected rows and columns count from 0, those in the sequences from 1. In
// TabFromColumn75StopsAt79 the cursor starts in column 75, the tab stops at 79 instead of 80, X is
// drawn there and wraps to row 1, and the second tab goes to column 8. In
// SgrReverseKeepsBrightAndBlinkInPlace red on green is 0x24; reversing swaps the two colours to
// 0x42, and bright (0x08) and blink (0x80) stay where they are, giving 0xCA. Concealing copies the
// whole high half down, so blink on blue, 0x97, becomes 0x99.
const std::vector<TtyCase> kCases = {
    // Controls and glyphs.
    {"PlainText", "AB", {{0, "AB"}}, 0, 2},
    {"CarriageReturn", "ABC\rX", {{0, "XBC"}}, 0, 1},
    {"LineFeedKeepsColumn", "AB\nC", {{0, "AB"}, {1, "  C"}}, 1, 3},
    {"BackspaceErasesNothing", "ABC\b\bX", {{0, "AXC"}}, 0, 2},
    {"BackspaceStopsAtColumnZero", "A\r\b\bX", {{0, "X"}}, 0, 1},
    {"BellDrawsNothing", "A\aB\a", {{0, "AB"}}, 0, 2, 0x07, {}, 0x07, 2},
    {"TabToNextMultipleOfEight", "A\tB\tC", {{0, "A       B       C"}}, 0, 17},
    {"TabFromColumn75StopsAt79", ESC "[1;76H\tX\t", {{0, kPad79 + "X"}}, 1, 8},
    {"TabAtColumn79StaysThere", ESC "[?7l" ESC "[1;80H\t", {}, 0, 79},
    {"OtherControlsAndHighBytesAreGlyphs",
     "\x01\x0b\x0c\x1a\x7f\x80\xff\x00"s,
     {{0, "\x01\x0b\x0c\x1a\x7f\x80\xff\x00"s}},
     0,
     8},

    // Line wrap and scrolling.
    {"WrapAtColumn79MovesOnAtOnce", ESC "[1;80HA", {{0, kPad79 + "A"}}, 1, 0},
    {"WrapContinuesOnNextRow", ESC "[1;80HAB", {{0, kPad79 + "A"}, {1, "B"}}, 1, 1},
    {"WrapAtBottomRightScrolls", "TOP" ESC "[25;80HA", {{23, kPad79 + "A"}}, 24, 0},
    {"WrapOffOverwritesLastCell",
     ESC "[?7l" ESC "[1;79HABC",
     {{0, std::string(78, ' ') + "AC"}},
     0,
     79},
    {"WrapOffWithEqualsForm", ESC "[=7l" ESC "[1;80HAB", {{0, kPad79 + "B"}}, 0, 79},
    {"WrapOffAmongOtherModes", ESC "[3;7l" ESC "[1;80HAB", {{0, kPad79 + "B"}}, 0, 79},
    {"WrapBackOn", ESC "[=7l" ESC "[?7h" ESC "[1;80HAB", {{0, kPad79 + "A"}, {1, "B"}}, 1, 1},
    {"OtherModesChangeNothing",
     ESC "[=3h" ESC "[=0l" ESC "[?25l" ESC "[1;80HAB",
     {{0, kPad79 + "A"}, {1, "B"}},
     1,
     1},
    {"LineFeedAtBottomScrollsInCurrentAttribute",
     "TOP" ESC "[44m" ESC "[25;1HB\n",
     {{23, "B"}},
     24,
     1,
     0x17,
     {{23, 0, 1, 0x17}, {24, 0, 80, 0x17}}},

    // Cursor movement.
    {"CursorUpStopsAtRowZero",
     ESC "[3;5H" ESC "[AX" ESC "[9AY",
     {{0, "     Y"}, {1, "    X"}},
     0,
     6},
    {"CursorDownStopsAtBottomWithoutScrolling", "T" ESC "[99BX", {{0, "T"}, {24, " X"}}, 24, 2},
    {"CursorForwardAndBackClamp",
     ESC "[5CX" ESC "[3DY" ESC "[99C" ESC "[99DW",
     {{0, "W  Y X"}},
     0,
     1},
    {"ZeroCountMovesOne", ESC "[3;3H" ESC "[0A" ESC "[0DX", {{1, " X"}}, 1, 2},
    {"CursorPosition",
     ESC "[10;20HA" ESC "[5fB",
     {{9, std::string(19, ' ') + "A"}, {4, "B"}},
     4,
     1},
    {"CursorPositionEmptyOrZeroIsOne", ESC "[;5HA" ESC "[0;0HB", {{0, "B   A"}}, 0, 1},
    {"CursorPositionBeyondScreenClamps", ESC "[99;999H", {}, 24, 79},
    {"CursorPositionRowBeyondScreen", ESC "[30;40HA", {{24, std::string(39, ' ') + "A"}}, 24, 40},
    {"CursorHomeWithoutParameters", "ABC" ESC "[HX", {{0, "XBC"}}, 0, 1},
    {"HugeCountSaturates", ESC "[25;1H" ESC "[99999999999999999999AX", {{0, "X"}}, 0, 1},

    // Erasing.
    {"EraseDisplayClearsInCurrentAttributeAndHomes",
     "AAA\r\nBBB" ESC "[44m" ESC "[2J",
     {},
     0,
     0,
     0x17,
     {},
     0x17},
    {"OtherEraseDisplayChangeNothing",
     "AB" ESC "[J" ESC "[0J" ESC "[1J" ESC "[3J",
     {{0, "AB"}},
     0,
     2},
    {"EraseLineFromCursor",
     "ABCDEF" ESC "[1;3H" ESC "[41m" ESC "[K",
     {{0, "AB"}},
     0,
     2,
     0x47,
     {{0, 2, 78, 0x47}}},
    {"EraseLineZero", "ABCDEF" ESC "[1;3H" ESC "[0K", {{0, "AB"}}, 0, 2},
    {"EraseLineOtherParametersChangeNothing",
     "ABCDEF" ESC "[1;3H" ESC "[1K" ESC "[2K",
     {{0, "ABCDEF"}},
     0,
     2},

    // Attributes.
    {"SgrBright", ESC "[1mX", {{0, "X"}}, 0, 1, 0x0F, {{0, 0, 1, 0x0F}}},
    {"SgrBlinkBit", ESC "[5mX", {{0, "X"}}, 0, 1, 0x87, {{0, 0, 1, 0x87}}},
    {"SgrZeroResets", ESC "[1;5;44m" ESC "[0mX", {{0, "X"}}, 0, 1},
    {"SgrWithoutParametersResets", ESC "[1;44m" ESC "[mX", {{0, "X"}}, 0, 1},
    {"SgrColoursInAnsiOrder",
     ESC "[31mR" ESC "[34mB" ESC "[33mY" ESC "[36mC",
     {{0, "RBYC"}},
     0,
     4,
     0x03,
     {{0, 0, 1, 0x04}, {0, 1, 1, 0x01}, {0, 2, 1, 0x06}, {0, 3, 1, 0x03}}},
    {"SgrForegroundAndBackground", ESC "[32;45mX", {{0, "X"}}, 0, 1, 0x52, {{0, 0, 1, 0x52}}},
    {"SgrTrailingEmptyParameter", ESC "[33;44;mX", {{0, "X"}}, 0, 1, 0x16, {{0, 0, 1, 0x16}}},
    {"SgrLeadingEmptyParameter", ESC "[;1mX", {{0, "X"}}, 0, 1, 0x0F, {{0, 0, 1, 0x0F}}},
    {"SgrOnlyEmptyParametersChangeNothing",
     ESC "[1m" ESC "[;mX",
     {{0, "X"}},
     0,
     1,
     0x0F,
     {{0, 0, 1, 0x0F}}},
    {"SgrTerminalColours",
     ESC "[0m" ESC "[1m" ESC "[33;44;mX",
     {{0, "X"}},
     0,
     1,
     0x1E,
     {{0, 0, 1, 0x1E}}},
    {"SgrReverse", ESC "[7mX", {{0, "X"}}, 0, 1, 0x70, {{0, 0, 1, 0x70}}},
    {"SgrReverseKeepsBrightAndBlinkInPlace",
     ESC "[1;5;31;42;7mX",
     {{0, "X"}},
     0,
     1,
     0xCA,
     {{0, 0, 1, 0xCA}}},
    {"SgrColourWhileReversed", ESC "[7m" ESC "[34mX", {{0, "X"}}, 0, 1, 0x10, {{0, 0, 1, 0x10}}},
    {"SgrConcealed", ESC "[1;33;44;8mX", {{0, "X"}}, 0, 1, 0x11, {{0, 0, 1, 0x11}}},
    {"SgrConcealedWithHighBit", ESC "[5;44;8mX", {{0, "X"}}, 0, 1, 0x99, {{0, 0, 1, 0x99}}},
    {"SgrZeroClearsReverseAndConcealed", ESC "[7;8m" ESC "[0mX", {{0, "X"}}, 0, 1},
    {"SgrUnknownNumbersChangeNothing",
     ESC "[1m" ESC "[4;22;39;99;9999mX",
     {{0, "X"}},
     0,
     1,
     0x0F,
     {{0, 0, 1, 0x0F}}},
    {"SgrSixteenthParameterApplies",
     ESC "[" + repeat("0;", 15) + "1mX",
     {{0, "X"}},
     0,
     1,
     0x0F,
     {{0, 0, 1, 0x0F}}},
    {"SgrSeventeenthParameterIgnored", ESC "[" + repeat("0;", 16) + "1mX", {{0, "X"}}, 0, 1},

    // Saved cursor.
    {"SaveAndRestoreCursor",
     ESC "[5;10H" ESC "[s" ESC "[H" ESC "[uX",
     {{4, std::string(9, ' ') + "X"}},
     4,
     10},
    {"RestoreWithoutSaveChangesNothing", ESC "[3;3H" ESC "[uX", {{2, "  X"}}, 2, 3},

    // Sequences that change nothing.
    {"SequencesEndingInQChangeNothing",
     ESC "[=7q" ESC "[=3q" ESC "[2q" ESC "[q" ESC "[1;80HCD",
     {{0, kPad79 + "C"}, {1, "D"}},
     1,
     1},
    {"UnknownFinalBytesChangeNothing",
     "AB" ESC "[5Z" ESC "[3@" ESC "[2S" ESC "[LC",
     {{0, "ABC"}},
     0,
     3},
    {"PrivateMarkerOnlyForModes", "AB" ESC "[?2J" ESC "[=5D" ESC "[?1m", {{0, "AB"}}, 0, 2},
    {"StrayByteInSequenceChangesNothing",
     "AB" ESC "[2 J" ESC "[1\rB" ESC "[3=C",
     {{0, "AB"}},
     0,
     2},
    {"EscWithoutBracketDropsBothBytes", ESC "7A" ESC "cB", {{0, "AB"}}, 0, 2},
    {"EscEscDropsBoth", ESC ESC "[A", {{0, "[A"}}, 0, 2},
    {"EndlessParameterStringEnds",
     ESC "[25;1H" ESC "[" + repeat("12345;", 40000) + "AX",
     {{0, "X"}},
     0,
     1},
    {"AnsiOffDrawsEscape", ESC "[2JA", {{0, "\x1b[2JA"}}, 0, 5, 0x07, {}, 0x07, 0, true},
};

struct Written {
    ConsoleFrame frame;
    uint8_t ttyAttr;
    int bells;
};

// Writes the pieces into a fresh console and returns what it shows.
Written writeInPieces(const TtyCase& c, const std::vector<std::string_view>& pieces) {
    resetConsoleState();
    // The handler holds its own share of the counter, so the counter outlives this function for as
    // long as the console keeps the handler.
    auto bells = std::make_shared<std::atomic<int>>(0);
    consoleSetBellHandler([bells] { ++*bells; });
    if (c.ansiOff) consoleSetAnsi(false);
    for (std::string_view p : pieces) consoleWriteTTY(p);
    // The count is read straight after the last write, so bells must have been reported by the
    // time consoleWriteTTY returns.
    return {snapshot(), consoleTTYAttr(), bells->load()};
}

// memcmp covers characters and attributes together. The TTY attribute and the bell count are not
// part of the frame, so callers compare them separately.
bool sameScreen(const ConsoleFrame& a, const ConsoleFrame& b) {
    return std::memcmp(a.cells, b.cells, sizeof a.cells) == 0 && a.cursorRow == b.cursorRow &&
           a.cursorCol == b.cursorCol;
}

class TtyTable : public ::testing::TestWithParam<TtyCase> {
  protected:
    void TearDown() override { resetConsoleState(); }
};

TEST_P(TtyTable, LeavesExpectedScreen) {
    const TtyCase& c = GetParam();
    const Written w = writeInPieces(c, {c.input});

    std::vector<std::string> expected(kConsoleRows, fullRow(""));
    for (const auto& [row, text] : c.rows) expected[row] = fullRow(text);
    for (int r = 0; r < kConsoleRows; ++r)
        EXPECT_EQ(rowText(w.frame, r), expected[r]) << "row " << r;

    uint8_t attrs[kConsoleRows][kConsoleCols];
    std::memset(attrs, c.otherAttr, sizeof attrs);
    // Spans go on top of the fill, later ones over earlier ones: {0, 2, 78, 0x47} covers columns 2
    // to 79 of row 0.
    for (const AttrSpan& s : c.attrs) std::memset(&attrs[s.row][s.col], s.attr, s.count);
    int wrongAttrs = 0;
    for (int r = 0; r < kConsoleRows; ++r) {
        for (int col = 0; col < kConsoleCols; ++col) {
            // The count goes up only on a mismatch, because && stops at a matching cell. The first
            // five are printed and the rest just counted, so a wrong fill doesn't report 2000
            // cells.
            if (w.frame.cells[r][col].attr != attrs[r][col] && wrongAttrs++ < 5) {
                ADD_FAILURE() << "attribute at " << r << "," << col << ": " << std::hex
                              << int(w.frame.cells[r][col].attr) << " expected "
                              << int(attrs[r][col]);
            }
        }
    }
    EXPECT_EQ(wrongAttrs, 0);

    EXPECT_EQ(w.frame.cursorRow, c.cursorRow);
    EXPECT_EQ(w.frame.cursorCol, c.cursorCol);
    EXPECT_EQ(w.ttyAttr, c.ttyAttr);
    EXPECT_EQ(w.bells, c.bells);
}

// A sequence may be cut anywhere between two writes, so the interpreter has to carry its state
// from one call to the next. The unsplit run is the reference; the test above checks that run
// against the table.
TEST_P(TtyTable, SplitAtAnyByteGivesSameScreen) {
    const TtyCase& c = GetParam();
    const std::string_view in = c.input;
    const Written whole = writeInPieces(c, {in});

    // Long inputs are split at their ends and at a sample in between.
    std::vector<size_t> cuts;
    for (size_t k = 1; k < in.size(); ++k) {
        // EndlessParameterStringEnds has 240011 bytes, and each cut writes them all again. This
        // keeps 63 cuts at each end and 24 multiples of 9973 between them, 150 in all.
        if (in.size() <= 400 || k < 64 || in.size() - k < 64 || k % 9973 == 0) cuts.push_back(k);
    }
    for (size_t k : cuts) {
        const Written split = writeInPieces(c, {in.substr(0, k), in.substr(k)});
        ASSERT_TRUE(sameScreen(split.frame, whole.frame)) << "split at " << k;
        ASSERT_EQ(split.ttyAttr, whole.ttyAttr) << "split at " << k;
        ASSERT_EQ(split.bells, whole.bells) << "split at " << k;
    }

    // One byte per call crosses every boundary in the same run, which a single cut can't do.
    if (in.size() <= 400) {
        std::vector<std::string_view> bytes;
        for (size_t k = 0; k < in.size(); ++k) bytes.push_back(in.substr(k, 1));
        const Written single = writeInPieces(c, bytes);
        EXPECT_TRUE(sameScreen(single.frame, whole.frame));
        EXPECT_EQ(single.ttyAttr, whole.ttyAttr);
    }
}

INSTANTIATE_TEST_SUITE_P(Console, TtyTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TtyCase>& info) {
                             // GoogleTest builds the test's name from this, so it must be unique
                             // and hold only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// The interpreter on its own keeps its parameter store bounded however long the sequence is.
TEST(TtyInterpreter, LongSequenceKeepsStateBounded) {
    TtyState st;
    ScreenCells sc;
    ttyWrite(st, sc, ESC "[");
    // 99999 doesn't fit in int16_t, so each number has to saturate while its digits arrive; 100
    // chunks bring 100000 parameters.
    const std::string chunk = repeat("99999;", 1000);
    for (int i = 0; i < 100; ++i) ttyWrite(st, sc, chunk);
    EXPECT_EQ(st.paramIndex, kTtyMaxParams);
    for (int16_t p : st.params) EXPECT_EQ(p, kTtyMaxParamValue);
    // The final byte still ends the sequence: m finds no known number and leaves 0x07, and Z is
    // drawn as text in the first cell.
    ttyWrite(st, sc, "mZ");
    EXPECT_EQ(sc.cells[0][0].ch, 'Z');
    EXPECT_EQ(ttyAttr(st), 0x07);
}

TEST(TtyInterpreter, AnsiOffAbandonsSequenceInProgress) {
    TtyState st;
    ScreenCells sc;
    ttyWrite(st, sc, ESC "[1");
    // Switching off drops the half-read ESC[1, so m is drawn instead of ending it. Switching back
    // on must not revive it either: X lands in column 1 as plain text, still in 0x07 rather than
    // bright.
    ttySetAnsi(st, false);
    ttyWrite(st, sc, "m");
    ttySetAnsi(st, true);
    ttyWrite(st, sc, "X");
    EXPECT_EQ(sc.cells[0][0].ch, 'm');
    EXPECT_EQ(sc.cells[0][1], (Cell{'X', 0x07}));
}

}  // namespace
}  // namespace korvante::platform
