// VT100 hosts: byte strings from the host in, cells, cursor and the bytes sent back out, through
// the real receive thread on the rig's loopback.
#include <string>
#include <utility>

#include "support/concat.h"
#include "terminal/emulation_fixture.h"

namespace korvante::test {
namespace {

using namespace platform;

// Puts the terminal in VT100 emulation, sends it host strings and compares the screen, the cursor,
// the replies and the emulation globals with fixed expectations. Two tables cover cursor and row
// movement and the scroll margins; the other tests take one feature each, and those that loop over
// cases call restart so that no case meets the state of the one before. The checks can read the
// globals straight after host, because it returns only when the receive thread is idle again.
// Lettered rows make a scroll visible as a shifted alphabet.
class Vt100Test : public EmulationTest {
  protected:
    void SetUp() override {
        // The base set-up comes first: it resets the program state and starts the receive thread,
        // which useEmulation then pauses while it changes the emulation.
        EmulationTest::SetUp();
        useEmulation(kVt100);
    }
};

// On a screen of lettered rows ("abc...y", one letter a row): what the rows and the cursor show
// after the host sent `input`.
struct MoveCase {
    const char* name;
    std::string input;
    // A space stands for a row that was blanked; a missing letter is a row that scrolled out.
    std::string rows;  // the first character of every row
    // Counted from 0, while the sequences count from 1: after ESC [20;7H the cursor is at 19, 6.
    int row, col;
};

class Vt100MoveTest : public Vt100Test, public ::testing::WithParamInterface<MoveCase> {};

// Compares column 0 of each row, which is enough to see whole rows move. The cursor starts at the
// top left, since fillRows writes the cells directly and not through the emulation.
TEST_P(Vt100MoveTest, RowsAndCursorEndAsTheSequenceSays) {
    const MoveCase& c = GetParam();
    fillRows();
    host(c.input);
    EXPECT_EQ(rowLetters(), c.rows);
    EXPECT_EQ(cursor(), std::make_pair(c.row, c.col));
}

// Some literals are split after \x1b because a hex escape takes in all hex digits that follow, and
// 7, 8, D, E and c are such digits. To read a row, take reverse index at the top margin: the
// region is rows 4 to 19, so a blank comes in at row 4, 'e' to 's' move down one, 't' drops out
// and 'u' stays on row 20. Inserting three lines at row 9 pushes 'w', 'x' and 'y' off the bottom.
INSTANTIATE_TEST_SUITE_P(
    Cases, Vt100MoveTest,
    ::testing::Values(MoveCase{"SettingTheRegionHomesTheCursor", "\x1b[10;10H\x1b[5;20r",
                               "abcdefghijklmnopqrstuvwxy", 0, 0},
                      // Lines 5 to 20 are rows 4 to 19: only they move, the new line 20 is blank.
                      MoveCase{"LineFeedOnLine20ScrollsLines5To20Only", "\x1b[5;20r\x1b[20;7H\n",
                               "abcdfghijklmnopqrst uvwxy", 19, 6},
                      MoveCase{"LineFeedInsideTheRegionMovesDown", "\x1b[5;20r\x1b[10;1H\n",
                               "abcdefghijklmnopqrstuvwxy", 10, 0},
                      MoveCase{"LineFeedBelowTheRegionMovesDown", "\x1b[5;20r\x1b[22;1H\n",
                               "abcdefghijklmnopqrstuvwxy", 22, 0},
                      // 1;24 is a region like any other: the screen has 25 lines.
                      MoveCase{"Margins1To24LeaveTheRegionOff", "\x1b[5;20r\x1b[1;24r\x1b[20;1H\n",
                               "abcdefghijklmnopqrstuvwxy", 20, 0},
                      MoveCase{"BelowTheRegion1To24TheBottomRowDoesNotScroll",
                               "\x1b[5;20r\x1b[1;24r\x1b[25;1H\n", "abcdefghijklmnopqrstuvwxy", 24,
                               0},
                      MoveCase{"RegionDownToLine25", "\x1b[5;25r\x1b[25;1H\n",
                               "abcdfghijklmnopqrstuvwxy ", 24, 0},
                      // ESC D is a line feed, held by the region.
                      MoveCase{"IndexIsHeldByTheRegion",
                               "\x1b[5;20r\x1b[20;1H\x1b"
                               "D",
                               "abcdfghijklmnopqrst uvwxy", 19, 0},
                      MoveCase{"NextLine",
                               "\x1b[3;9H\x1b"
                               "E",
                               "abcdefghijklmnopqrstuvwxy", 3, 0},
                      MoveCase{"ReverseIndexAtTheTopMarginScrollsTheRegionDown",
                               "\x1b[5;20r\x1b[5;3H\x1bM", "abcd efghijklmnopqrsuvwxy", 4, 2},
                      MoveCase{"ReverseIndexInsideTheRegionMovesUp", "\x1b[5;20r\x1b[10;3H\x1bM",
                               "abcdefghijklmnopqrstuvwxy", 8, 2},
                      MoveCase{"ReverseIndexOnTheTopRowScrollsTheFullScreenRegion", "\x1bM",
                               " abcdefghijklmnopqrstuvwx", 0, 0},
                      MoveCase{"InsertLineInsertsAsManyLinesAsTheParameterSays",
                               "\x1b[10;5H\x1b[3L", "abcdefghi   jklmnopqrstuv", 9, 0},
                      MoveCase{"DeleteLine", "\x1b[10;5H\x1b[M", "abcdefghiklmnopqrstuvwxy ", 9, 0},
                      // Cursor down stops on the bottom margin.
                      MoveCase{"CursorDownStaysOnTheBottomMargin", "\x1b[5;20r\x1b[18;4H\x1b[5B",
                               "abcdefghijklmnopqrstuvwxy", 19, 3},
                      MoveCase{"CursorDownWithoutRegionReachesLine25", "\x1b[24;1H\x1b[B",
                               "abcdefghijklmnopqrstuvwxy", 24, 0},
                      MoveCase{"SaveAndRestoreCursor",
                               "\x1b[5;6H\x1b"
                               "7\x1b[20;20H\x1b"
                               "8",
                               "abcdefghijklmnopqrstuvwxy", 4, 5},
                      MoveCase{"EmptyFirstParameterIsZero", "\x1b[9;9H\x1b[;5H",
                               "abcdefghijklmnopqrstuvwxy", 0, 4},
                      MoveCase{"OtherFinalsArePassedOn", "\x1b[5;5H\x1b[2A\x1b[3C",
                               "abcdefghijklmnopqrstuvwxy", 2, 7},
                      MoveCase{"UnknownEscapePairIsDropped",
                               "\x1b[3;3H\x1bZ\x1b"
                               "c",
                               "abcdefghijklmnopqrstuvwxy", 2, 2}),
    [](const ::testing::TestParamInfo<MoveCase>& info) { return info.param.name; });

// Margins as set by one sequence after ESC [5;20r: top, bottom, whether the region is on.
struct RegionCase {
    const char* name;
    std::string input;
    // Margins are line numbers from 1, as in the sequence, unlike the rows in MoveCase.
    int top, bottom, active;
};

class Vt100RegionTest : public Vt100Test, public ::testing::WithParamInterface<RegionCase> {};

TEST_P(Vt100RegionTest, MarginsAreSetOnlyToRowsThatExist) {
    const RegionCase& c = GetParam();
    // Known margins let an ignored sequence show as 5, 20, 1. The cursor is then moved away from
    // home, because setting the margins has just put it there and the last check would otherwise
    // prove nothing.
    host("\x1b[5;20r\x1b[12;12H");
    host(c.input);
    EXPECT_EQ(scrollTop, c.top);
    EXPECT_EQ(scrollBottom, c.bottom);
    EXPECT_EQ(scrollRegionActive, c.active);
    EXPECT_EQ(cursor(), std::make_pair(0, 0)) << "every ESC [ ... r homes the cursor";
}

// An empty or absent parameter keeps the margin in force, and the pair is judged after that: ESC
// [;22r gives 5 and 22, while ESC [;4r would give 5 and 4 and is dropped. With no parameters at
// all the margins become 1 and 24 and the region is off. Equal margins are accepted, and leading
// zeros do not count against a number: 005;010 is 5 and 10.
INSTANTIATE_TEST_SUITE_P(
    Cases, Vt100RegionTest,
    ::testing::Values(RegionCase{"NoParametersMeanTheWholeScreen", "\x1b[r", 1, 24, 0},
                      RegionCase{"EmptyTopKeepsTheTop", "\x1b[;22r", 5, 22, 1},
                      RegionCase{"TopAloneKeepsTheBottom", "\x1b[8r", 8, 20, 1},
                      RegionCase{"EmptyBottomKeepsTheBottom", "\x1b[8;r", 8, 20, 1},
                      RegionCase{"LeadingZeros", "\x1b[005;010r", 5, 10, 1},
                      RegionCase{"ThreeDigitMarginsAreIgnored", "\x1b[100;200r", 5, 20, 1},
                      RegionCase{"HugeNumbersAreIgnored", "\x1b[99999999999999999999;5r", 5, 20, 1},
                      RegionCase{"TopZeroIsIgnored", "\x1b[0;10r", 5, 20, 1},
                      RegionCase{"BottomBelowLine25IsIgnored", "\x1b[5;26r", 5, 20, 1},
                      RegionCase{"TopBelowBottomIsIgnored", "\x1b[21;10r", 5, 20, 1},
                      RegionCase{"KeptTopBelowNewBottomIsIgnored", "\x1b[;4r", 5, 20, 1},
                      RegionCase{"ThirdParameterIsIgnored", "\x1b[5;10;15r", 5, 20, 1},
                      RegionCase{"PrivateMarkerIsIgnored", "\x1b[?5;10r", 5, 20, 1},
                      RegionCase{"WholeScreenWithLine25", "\x1b[1;25r", 1, 25, 1},
                      RegionCase{"BottomOn24IsARegion", "\x1b[3;24r", 3, 24, 1},
                      RegionCase{"OneLineRegion", "\x1b[10;10r", 10, 10, 1}),
    [](const ::testing::TestParamInfo<RegionCase>& info) { return info.param.name; });

TEST_F(Vt100Test, RegionScrollFillsWithTheAttributeUnderTheCursor) {
    fillRows();
    // Only the cells of row 19, where the cursor will stand, get 1E; the current attribute is left
    // alone, so the new blank row shows which of the two the scroll used.
    consoleWriteNAttr(19, 0, 0x1E, kConsoleCols);
    host("\x1b[5;20r\x1b[20;1H\n");
    for (int c = 0; c < kConsoleCols; ++c) {
        ASSERT_EQ(rig.cellChar(19, c), ' ');
        ASSERT_EQ(rig.cellAttr(19, c), 0x1E);
    }
}

TEST_F(Vt100Test, ReverseIndexBlankLineIsLightGreyOnBlack) {
    fillRows();
    // The colours sent first make the current attribute 1E, bright yellow on blue. The blank row
    // coming in at row 4 must not take it.
    host("\x1b[1;33;44m\x1b[5;20r\x1b[5;1H\x1bM");
    for (int c = 0; c < kConsoleCols; ++c) ASSERT_EQ(rig.cellAttr(4, c), 0x07);
}

TEST_F(Vt100Test, InsertedLineTakesTheTerminalColours) {
    setupRecord.terminalColors.normal = 0x1E;
    fillRows();
    host("\x1b[3;1H\x1b[L");
    EXPECT_EQ(rig.cellAttr(2, 0), 0x1E);
    EXPECT_EQ(rig.cellAttr(2, 79), 0x1E);
    // This is the old row 2, pushed down by the insert with its own attribute.
    EXPECT_EQ(rig.cellAttr(3, 0), 0x07);
}

TEST_F(Vt100Test, DeviceAttributesAreAnsweredAtOnceAndShowNothing) {
    fillRows();
    host("\x1b[5;5H\x1b[c");
    // lineReceived does not remove what it returns, so the second request below shows up as the
    // same answer twice.
    EXPECT_EQ(rig.lineReceived(), "\x1b[?1;0c");
    EXPECT_EQ(rowLetters(), "abcdefghijklmnopqrstuvwxy");
    // The whole row is compared, since a byte of the sequence drawn by mistake would land at the
    // cursor in column 4, which rowLetters does not see.
    EXPECT_EQ(trimmedRow(4), std::string(80, 'e'));
    host("\x1b[0c");
    EXPECT_EQ(rig.lineReceived(), "\x1b[?1;0c\x1b[?1;0c");
}

TEST_F(Vt100Test, StatusReportsAreAnsweredAndSelfTestSendsNothing) {
    // Two requests with an answer, status and cursor position, then a self-test and a lamp
    // sequence without one. The position counts from 1, so the home cursor is reported as 1;1.
    host("\x1b[5n\x1b[6n\x1b[2;1y\x1b[1q");
    EXPECT_EQ(rig.lineReceived(), "\x1b[0n\x1b[1;1R");
    EXPECT_EQ(cursor(), std::make_pair(0, 0));
}

// The attribute of a character drawn after each SGR sequence, from light grey on black.
TEST_F(Vt100Test, UnderlineIsShownAsBold) {
    // The low digit of an attribute is the foreground, with 8 added for bold, and the high digit
    // is the background. From 07, underline gives 07 + 08 = 0F; with red, which is 4 in PC order,
    // it gives 04 + 08 = 0C; a blue background, 1, gives 17.
    const std::pair<std::string, uint8_t> cases[] = {
        {"\x1b[4m", 0x0F},        // underline alone: bold
        {"\x1b[0;4m", 0x0F},      // wherever it stands
        {"\x1b[4;31m", 0x0C},     // bold and red
        {"\x1b[44m", 0x17},       // a background colour is not underline
        {"\x1b[;4m", 0x0F},       // the empty first parameter becomes 0;4
        {"\x1b[1;37;41m", 0x4F},  // everything else passed on
    };
    for (const auto& [sgr, attr] : cases) {
        // Without the restart the colours of one case would carry over into the next.
        restart(kVt100);
        host(sgr + "X");
        EXPECT_EQ(rig.cellAttr(0, 0), attr) << sgr.substr(1);
    }
}

TEST_F(Vt100Test, LineDrawingSetAsG0AndBack) {
    // The same four letters twice: in the line-drawing set they become the code page 437 corner,
    // two bars and corner, and after ESC (B they are letters again.
    host("\x1b(0lqqk\x1b(Blqqk");
    EXPECT_EQ(rig.screenRow(0).substr(0, 8),
              "\xDA\xC4\xC4\xBF"
              "lqqk");
}

TEST_F(Vt100Test, LineDrawingSetAsG1ThroughShiftOut) {
    // Choosing the set for G1 changes nothing by itself, so the first x stays a letter. Byte 0E
    // switches to G1 and the next x becomes a vertical bar; 0F switches back to G0.
    host("\x1b)0x\x0ex\x0fx");
    EXPECT_EQ(rig.screenRow(0).substr(0, 3), "x\xB3x");
}

TEST_F(Vt100Test, HighBytesAreBlankInBothSetsAndUnknownDesignationsChangeNothing) {
    // Five cells result: two blanks for the high bytes, a bar for q, another bar because the
    // unknown designation Z left line drawing in force, and a plain q after designation A.
    host("\x1b(0\xB0\xFFq\x1b(Zq\x1b(Aq");
    EXPECT_EQ(rig.screenRow(0).substr(0, 5), "  \xC4\xC4q");
}

TEST_F(Vt100Test, LineDrawingCarriageReturnAndLineFeedActOnTheCursor) {
    host("\x1b[3;5H\x1b(0e");  // "e" is line feed in the line-drawing set
    // The line feed keeps column 4; the carriage return below then takes the cursor to column 0 of
    // the same row.
    EXPECT_EQ(cursor(), std::make_pair(3, 4));
    host("d");  // and "d" carriage return
    EXPECT_EQ(cursor(), std::make_pair(3, 0));
}

// Tab from a column with the default stops (every 8), writing nothing over the cells passed.
TEST_F(Vt100Test, TabMovesToTheNextStopOrColumn79) {
    // A tab goes to a stop beyond the cursor, so from column 8, itself a stop, it reaches 16.
    // After the stop at 72 there is none left, and the last column, 79, takes its place.
    const std::pair<int, int> cases[] = {{3, 8},   {0, 8},   {8, 16}, {71, 72},
                                         {75, 79}, {78, 79}, {79, 79}};
    for (const auto& [from, to] : cases) {
        restart(kVt100);
        fillRows();
        host(concat("\x1b[1;", std::to_string(from + 1), "H\t"));
        EXPECT_EQ(cursor(), std::make_pair(0, to)) << "from column " << from;
        EXPECT_EQ(rig.screenRow(0), std::string(80, 'a'));
    }
}

TEST_F(Vt100Test, TabStopsAreSetAndCleared) {
    host("\x1b[1;5H\x1bH\x1b[1;1H\t");
    EXPECT_EQ(cursor(), std::make_pair(0, 4)) << "ESC H sets a stop at the cursor";
    // The cursor still stands on column 4 from the tab before, so this clears the stop just set
    // there, and the next tab runs on to the default stop at 8.
    host("\x1b[g\x1b[1;1H\t");
    EXPECT_EQ(cursor(), std::make_pair(0, 8)) << "ESC [g clears the stop at the cursor";
    // Column 9 of the sequence is column 8 here. Parameter 0 acts like none, so the default stop
    // at 8 goes and the tab reaches 16.
    host("\x1b[1;9H\x1b[0g\x1b[1;1H\t");
    EXPECT_EQ(cursor(), std::make_pair(0, 16));
    host("\x1b[3g\x1b[1;1H\t");
    EXPECT_EQ(cursor(), std::make_pair(0, 79)) << "ESC [3g clears them all";
}

// Erases on a lettered screen with the cursor at row 10, column 5; the cursor never moves.
TEST_F(Vt100Test, EraseBelowAndAbove) {
    fillRows();
    host("\x1b[11;6H\x1b[J");
    // The cursor cell is erased too: columns 0 to 4 stay and the 75 from column 5 on are blank.
    EXPECT_EQ(rig.screenRow(10), std::string(5, 'k') + std::string(75, ' '));
    EXPECT_EQ(trimmedRow(9), std::string(80, 'j'));
    for (int r = 11; r < kConsoleRows; ++r) EXPECT_EQ(trimmedRow(r), "") << r;
    EXPECT_EQ(cursor(), std::make_pair(10, 5));

    restart(kVt100);
    fillRows();
    host("\x1b[11;6H\x1b[1J");
    for (int r = 0; r < 10; ++r) EXPECT_EQ(trimmedRow(r), "") << r;
    EXPECT_EQ(rig.screenRow(10), std::string(6, ' ') + std::string(74, 'k'))
        << "the cursor cell too, as a VT102 erases it";
    EXPECT_EQ(trimmedRow(11), std::string(80, 'l'));
    EXPECT_EQ(cursor(), std::make_pair(10, 5));
}

TEST_F(Vt100Test, EraseDisplayTwoClearsAndHomes) {
    fillRows();
    host("\x1b[11;6H\x1b[2J");
    // The text of 25 empty rows is just the 24 line breaks between them.
    EXPECT_EQ(rig.screenText(), std::string(24, '\n'));
    EXPECT_EQ(cursor(), std::make_pair(0, 0));
}

// Line erases on a lettered screen with the cursor on row 10 at `col`; the cursor never moves.
TEST_F(Vt100Test, EraseLineVariants) {
    // Erasing to the left includes the cursor cell: from column 5 it blanks six cells, and from
    // column 0 just one. An unknown parameter such as 3 must leave the row alone.
    const struct {
        int col;
        std::string erase;
        std::string row;
    } cases[] = {
        {5, "\x1b[K", std::string(5, 'k') + std::string(75, ' ')},
        {5, "\x1b[0K", std::string(5, 'k') + std::string(75, ' ')},
        {5, "\x1b[1K", std::string(6, ' ') + std::string(74, 'k')},
        {0, "\x1b[1K", concat(" ", std::string(79, 'k'))},
        {5, "\x1b[2K", std::string(80, ' ')},
        {5, "\x1b[3K", std::string(80, 'k')},
    };
    for (const auto& c : cases) {
        restart(kVt100);
        fillRows();
        host(concat("\x1b[11;", std::to_string(c.col + 1), "H", c.erase));
        EXPECT_EQ(rig.screenRow(10), c.row) << c.erase.substr(1) << " at " << c.col;
        EXPECT_EQ(rig.screenRow(9), std::string(80, 'j'));
        EXPECT_EQ(rig.screenRow(11), std::string(80, 'l'));
        EXPECT_EQ(cursor(), std::make_pair(10, c.col));
    }
}

// Erasing up to column 79 of the bottom row must not wrap there and scroll the screen.
TEST_F(Vt100Test, LineErasesOnTheBottomRowDoNotScroll) {
    for (const std::string input :
         {"\x1b[25;80H\x1b[1K", "\x1b[25;80H\x1b[2K", "\x1b[25;1H\x1b[2K"}) {
        restart(kVt100);
        fillRows();
        host(input);
        // A scroll would move the letters up and start the string with 'b'. Here only the last
        // one, row 24's 'y', is gone.
        EXPECT_EQ(rowLetters(), "abcdefghijklmnopqrstuvwx ") << input.substr(1);
        EXPECT_EQ(trimmedRow(24), "");
        // Only the row is compared because the inputs leave the cursor in different columns.
        EXPECT_EQ(cursor().first, 24);
    }
}

// The host saves row 4, column 5, erases from elsewhere and restores. An erase that used the
// host's saved position for its own work would make the restore land at row 19, column 19.
TEST_F(Vt100Test, ErasesKeepTheHostsSavedCursor) {
    fillRows();
    host(
        "\x1b[5;6H\x1b"
        "7\x1b[20;20H\x1b[2K\x1b[1K\x1b[1J\x1b[J\x1b"
        "8");
    EXPECT_EQ(cursor(), std::make_pair(4, 5));
}

TEST_F(Vt100Test, ErasesUseTheCurrentAttribute) {
    fillRows();
    // Bold white on blue is 1F. Both ends of the row are checked below, since the erase runs on
    // either side of the cursor.
    host("\x1b[1;37;44m\x1b[11;6H\x1b[2K");
    EXPECT_EQ(rig.cellAttr(10, 0), 0x1F);
    EXPECT_EQ(rig.cellAttr(10, 79), 0x1F);
}

TEST_F(Vt100Test, ModesThatMatterAreKeptAndOthersIgnored) {
    host("\x1b[?1h");
    EXPECT_EQ(cursorKeyMode.load(), 1);
    host("\x1b[?1l");
    EXPECT_EQ(cursorKeyMode.load(), 0);
    host("\x1b=");
    EXPECT_EQ(keypadMode.load(), 1);
    host("\x1b>");
    EXPECT_EQ(keypadMode.load(), 0);

    // ?7 (line wrap) goes to the console; other modes (?3 would change the screen) do not.
    host(concat("\x1b[?3h\x1b[?7l", std::string(85, 'X')));
    // With wrap off, the X characters past the 80th all land on column 79 and nothing reaches row
    // 1.
    EXPECT_EQ(trimmedRow(0), std::string(80, 'X'));
    EXPECT_EQ(trimmedRow(1), "");
    // The carriage return goes back to column 0 of row 0. Of the 85 characters 80 fill that row,
    // and with wrap on again the other five go to row 1.
    host(concat("\x1b[?7h\r", std::string(85, 'Y')));
    EXPECT_EQ(trimmedRow(1), "YYYYY");
    host("\x1b[h\x1b[l");
    EXPECT_EQ(cursorKeyMode.load(), 0);
}

// At most 255 parameter bytes: a longer sequence still ends at its final byte and is dropped.
TEST_F(Vt100Test, ParameterBytesBeyond255DropTheWholeSequence) {
    // 252 zeros and the three bytes 5;9 make exactly 255. The zeros do not change the value, so
    // the cursor goes to row 4, column 8.
    host(concat("\x1b[", std::string(252, '0'), "5;9H"));  // 255 parameter bytes
    EXPECT_EQ(cursor(), std::make_pair(4, 8));
    // One byte more and the move is dropped, so the cursor stays where the sequence before put it.
    host(concat("\x1b[", std::string(253, '0'), "7;3H"));  // 256
    EXPECT_EQ(cursor(), std::make_pair(4, 8));
    // Z lands at the cursor in attribute 07: the m was taken as the end of the dropped sequence,
    // neither drawn nor applied as red.
    host(concat("\x1b[", std::string(10000, ';'), "31mZ"));
    EXPECT_EQ(rig.cellChar(4, 8), 'Z');
    EXPECT_EQ(rig.cellAttr(4, 8), 0x07);
    EXPECT_EQ(trimmedRow(5), "") << "no parameter byte is shown";
    // The count must be back at 0, or leftover bytes would become part of the next sequence's
    // parameters.
    EXPECT_EQ(paramBuffer.count, 0);
}

TEST_F(Vt100Test, ResetForVt100SetsTabStopsOnly) {
    // Moves the key modes, margins, G0, shift state and tab stops away from their defaults, so
    // each check below can tell a value that was kept from one that was reset.
    host("\x1b[?1h\x1b=\x1b[5;20r\x1b(0\x0e\x1b[3g");
    resetTerminal();
    // The host had cleared the stops, so the ones at 0, 8, 16 and so on can only come from
    // resetTerminal.
    for (int c = 0; c < kTabColumns; ++c) EXPECT_EQ(tabStops[c], c % 8 == 0 ? 1 : 0) << c;
    EXPECT_EQ(cursorKeyMode.load(), 1);
    EXPECT_EQ(keypadMode.load(), 1);
    EXPECT_EQ(scrollTop, 5);
    EXPECT_EQ(scrollBottom, 20);
    EXPECT_EQ(scrollRegionActive, 1);
    EXPECT_EQ(charsetG0, &kLineDrawingCharset);
    EXPECT_EQ(shiftOut, 1);
}

TEST_F(Vt100Test, SwitchingToAnsiClearsModesAndRegionButKeepsTabsAndSets) {
    // The last two sequences put a tab stop of the host's own at column 3, beside the default
    // ones.
    host("\x1b[?1h\x1b=\x1b[5;20r\x1b)0\x0e\x1b[1;4H\x1bH");
    useEmulation(kAnsi);
    EXPECT_EQ(cursorKeyMode.load(), 0);
    EXPECT_EQ(keypadMode.load(), 0);
    // The same margins and inactive region that ESC [r leaves.
    EXPECT_EQ(scrollTop, 1);
    EXPECT_EQ(scrollBottom, 24);
    EXPECT_EQ(scrollRegionActive, 0);
    EXPECT_EQ(shiftOut, 0);
    // The set chosen for G1 survives, but with the shift state cleared G0 is the one in use.
    EXPECT_EQ(charsetG1, &kLineDrawingCharset);
    EXPECT_EQ(tabStops[3], 1);
    EXPECT_EQ(tabStops[8], 1);
}

}  // namespace
}  // namespace korvante::test
