// The entry editor: the form and its fields in order, the right-justified number, the choice
// lists with their wrap-around, and ESC abandoning everything but the script field.
#include <cstring>
#include <string>
#include <vector>

#include "dialer/directory_fixture.h"
#include "platform/console/console.h"
#include "support/concat.h"
#include "ui/window.h"

namespace korvante::test {
namespace {

constexpr uint8_t kNormal = 0x07;     // popupColors.normal by default
constexpr uint8_t kHighlight = 0x70;  // the same with its halves exchanged

// Two styles of test share these helpers. Most queue the keys first and call the editor directly,
// so it runs to its end without waiting; tests that look at an open form or list run it aside and
// poll the screen.
class EntryEditorTest : public DirectoryTest {
  protected:
    // Returns a plain 0 so that the edit can be run aside like a command with an int result.
    static int edit(int n) {
        EditEntry(n);
        return 0;
    }
    // Columns count from 0 and one cell is one byte, so frame characters are compared as single
    // codes such as \xDA. A column past the end of the row makes substr throw.
    std::string cells(int row, int col, int n) { return rig.screenRow(row).substr(col, n); }
    bool attrs(int row, int col, int n, uint8_t attr) {
        for (int i = 0; i < n; ++i)
            if (rig.cellAttr(row, col + i) != attr) return false;
        return true;
    }
    // An entry with every field set, as a file might hold it.
    static DirectoryEntry sample() {
        // Every setting differs from the 1200, N, 8, 1 of an empty entry, so a field that was lost
        // or reset shows up in a byte comparison.
        DirectoryEntry e = usedEntry("OLD", "5551234");
        e.baud = 9600;
        e.parityLetter = 'O';
        e.dataBitsChar = '7';
        e.stopCode = '2';
        std::memcpy(e.script, "S1      ", 8);
        return e;
    }
};

TEST_F(EntryEditorTest, TheFieldsAreVisitedInOrderAndStoredTogether) {
    DirectoryEntry& slot = directoryEntry(5);
    // The form has no field for mark or spare. Both get non-default values here and must come
    // through the save unchanged.
    slot.mark = kMarkQueued;
    slot.spare = 0x55;
    rig.typeKeys("BBS ONE\r555 1234\r");
    // Each list opens on the entry's present value, so one arrow key and CR choose a neighbour.
    // These four pairs answer the baud, parity, data and stop lists in that order.
    pushKeys({kKeyDown, kKeyEnter,    // 1200 -> 2400
              kKeyDown, kKeyEnter,    // N -> E
              kKeyUp, kKeyEnter,      // 8 -> 7
              kKeyDown, kKeyEnter});  // 1 -> 1.5
    rig.typeKeys("LOGIN\r");
    EditEntry(5);

    DirectoryEntry expected = EmptyEntry;
    expected.mark = kMarkQueued;
    std::memcpy(expected.name, "BBS ONE", 7);
    // The field is 15 characters without a terminator: 7 blanks, then the 8 typed characters,
    // whose inner blank is kept.
    std::memcpy(expected.number, "       555 1234", 15);
    expected.baud = 2400;
    expected.parityLetter = 'E';
    expected.dataBitsChar = '7';
    // The stop code is a position in the list, not a count of bits: '0' is 1, '1' is 1.5 and '2'
    // is 2.
    expected.stopCode = '1';
    expected.inUse = 1;
    std::memcpy(expected.script, "LOGIN   ", 8);
    expected.scriptEnd = 0;
    expected.spare = 0x55;
    EXPECT_EQ(entryBytes(slot), entryBytes(expected));
    EXPECT_EQ(directoryModified, 1);
    EXPECT_TRUE(platform::consoleGetCursorType().hidden);
}

TEST_F(EntryEditorTest, TheFormShowsTheEntryAndHighlightsTheFieldBeingEdited) {
    directoryEntry(7) = sample();
    // The editor has to be waiting for a key while its form is examined, so it runs aside and the
    // test polls for the title and then the highlight before checking cells.
    RunAside run([] { return edit(7); });
    ASSERT_TRUE(waitUntil([&] { return cells(6, 18, 10) == "Edit Entry"; }));
    ASSERT_TRUE(waitUntil([&] { return attrs(8, 17, 30, kHighlight); }));

    EXPECT_EQ(cells(5, 5, 45), concat("\xDA", std::string(43, '\xC4'), "\xBF"));
    EXPECT_EQ(cells(7, 5, 45), concat("\xC3", std::string(43, '\xC4'), "\xB4"));
    EXPECT_EQ(cells(15, 5, 45), concat("\xC0", std::string(43, '\xC4'), "\xD9"));
    // Each label takes 11 cells from column 6, so values begin at column 17. That is where the
    // highlight and the cursor are expected, and 11 + 32 fills the 43 cells inside the frame.
    EXPECT_EQ(cells(8, 6, 43), concat("    NAME : ", padded("OLD", 32)));
    EXPECT_EQ(cells(9, 6, 43), concat("NUMBER :   ", padded("5551234", 32)));
    EXPECT_EQ(cells(10, 6, 43), concat("  BAUD :   ", padded("9600", 32)));
    EXPECT_EQ(cells(11, 6, 43), concat("PARITY :   ", padded("O", 32)));
    EXPECT_EQ(cells(12, 6, 43), concat("  DATA :   ", padded("7", 32)));
    EXPECT_EQ(cells(13, 6, 43), concat("  STOP :   ", padded("2", 32)));
    EXPECT_EQ(cells(14, 6, 43), concat("SCRIPT :   ", padded("S1", 32)));
    EXPECT_TRUE(attrs(9, 6, 43, kNormal));
    EXPECT_FALSE(platform::consoleGetCursorType().hidden);
    int row = 0, col = 0;
    rig.cursor(row, col);
    EXPECT_EQ(row, 8);
    EXPECT_EQ(col, 17);

    // Past name and number the baud field is lit while its list is open on the stored speed.
    pushKeys({kKeyEnter, kKeyEnter});
    const std::string top = concat("\xDA", std::string(6, '\xC4'), "\xBF");
    ASSERT_TRUE(waitUntil([&] { return cells(7, 43, 8) == top; })) << rig.screenText();
    EXPECT_TRUE(attrs(10, 17, 6, kHighlight));
    EXPECT_TRUE(attrs(8, 17, 30, kNormal));
    EXPECT_TRUE(platform::consoleGetCursorType().hidden);
    const char* lines[] = {"   300", "  1200", "  2400", "  4800", "  9600", " 19200",
                           " 38400", " 57600", "115200", "230400", "460800", "921600"};
    // The frame's top is on row 7, so the twelve speeds fill rows 8 to 19 and the bottom edge
    // falls on row 20.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(cells(8 + i, 44, 6), lines[i]);
    EXPECT_EQ(cells(20, 43, 8), concat("\xC0", std::string(6, '\xC4'), "\xD9"));
    // Row 10 holds 2400, level with the baud field. It must be unlit, because the stored 9600 is
    // two lines further down, on row 12.
    EXPECT_TRUE(attrs(10, 44, 6, kNormal));

    pushKeys({kKeyEsc});
    // Waits for the editor to return; comparing the slot earlier could miss a late write.
    run.result();
    EXPECT_EQ(entryBytes(directoryEntry(7)), entryBytes(sample()));
}

TEST_F(EntryEditorTest, TheStoredNameIsEditedWithoutItsPadding) {
    directoryEntry(3) = sample();
    pushKeys({kKeyEnd});
    // The name is stored padded to 30, yet End must land right after OLD for ER to make OLDER. The
    // seven CRs then accept name, number, four lists and script.
    rig.typeKeys("ER\r\r\r\r\r\r\r");
    EditEntry(3);
    EXPECT_EQ(nameOf(directoryEntry(3)), padded("OLDER", 30));
}

struct NumberCase {
    const char* typed;
    const char* stored;
};

class NumberFieldTest : public EntryEditorTest, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(NumberFieldTest, TheNumberIsStoredRightJustified) {
    // The CR after X ends the name. Of the six that follow the number, one ends it, four accept
    // the lists and one ends the script.
    rig.typeKeys(std::string("X\r") + GetParam().typed + "\r\r\r\r\r\r");
    EditEntry(9);
    EXPECT_EQ(std::string(directoryEntry(9).number, 15), GetParam().stored);
}

// Blanks at either end are dropped before justifying: "123  " becomes 12 blanks and 123. Fifteen
// characters fill the field and get no padding.
INSTANTIATE_TEST_SUITE_P(Numbers, NumberFieldTest,
                         ::testing::Values(NumberCase{"555 1234", "       555 1234"},
                                           NumberCase{"123  ", "            123"},
                                           NumberCase{"  9", "              9"},
                                           NumberCase{"A123", "           A123"},
                                           NumberCase{"123456789012345", "123456789012345"}));

// Keys that end the edit early: the slot stays exactly as it was.
struct AbandonCase {
    const char* name;
    std::vector<int> keys;
};

class AbandonTest : public EntryEditorTest, public ::testing::WithParamInterface<AbandonCase> {};

TEST_P(AbandonTest, EscBeforeTheScriptOrABlankNumberStoresNothing) {
    // Runs from a used and an empty slot, since abandoning must neither damage an old entry nor
    // put a new one in use.
    for (const DirectoryEntry& start : {sample(), EmptyEntry}) {
        directoryEntry(4) = start;
        directoryModified = 0;
        // The form is drawn over a pattern, so cells it fails to restore differ from the copy
        // taken next.
        paintPattern();
        const auto before = screenCells();
        pushKeys({'N', 'E', 'W'});  // a changed name, lost with the rest
        for (int key : GetParam().keys) pushKeys({key});
        EditEntry(4);
        EXPECT_EQ(entryBytes(directoryEntry(4)), entryBytes(start));
        EXPECT_EQ(directoryModified, 0);
        EXPECT_EQ(screenCells(), before) << "the form is gone";
        EXPECT_TRUE(platform::consoleGetCursorType().hidden);
    }
}

constexpr int CR = kKeyEnter;
constexpr int ESC = kKeyEsc;
// The '1' gives the empty slot a number too; with a blank one the edit would end at that field and
// never reach the lists. The last two cases use seven deletes or seven blanks, one for each digit
// of the sample's 5551234.
INSTANTIATE_TEST_SUITE_P(
    Fields, AbandonTest,
    ::testing::Values(
        AbandonCase{"Name", {ESC}}, AbandonCase{"Number", {CR, '1', ESC}},
        AbandonCase{"Baud", {CR, '1', CR, kKeyDown, ESC}},
        AbandonCase{"Parity", {CR, '1', CR, CR, ESC}},
        AbandonCase{"DataBits", {CR, '1', CR, CR, CR, ESC}},
        AbandonCase{"StopBits", {CR, '1', CR, CR, CR, CR, ESC}},
        AbandonCase{"ClearedNumber",
                    {CR, kKeyDel, kKeyDel, kKeyDel, kKeyDel, kKeyDel, kKeyDel, kKeyDel, CR}},
        AbandonCase{"BlankNumber", {CR, kKeyHome, ' ', ' ', ' ', ' ', ' ', ' ', ' ', CR}}),
    [](const ::testing::TestParamInfo<AbandonCase>& i) { return std::string(i.param.name); });

TEST_F(EntryEditorTest, EscInTheScriptFieldKeepsTheOldScriptAndSavesTheRest) {
    directoryEntry(6) = sample();
    pushKeys({kKeyEnd});
    rig.typeKeys("ER\r\r");
    // Down moves from 9600 to 19200 and the first CR takes it; the other three accept parity, data
    // and stop bits, leaving the script field open.
    pushKeys({kKeyDown, CR, CR, CR, CR});
    rig.typeKeys("NEWSCR\x1b");
    EditEntry(6);
    DirectoryEntry expected = sample();
    std::memcpy(expected.name, "OLDER", 5);
    expected.baud = 19200;
    EXPECT_EQ(entryBytes(directoryEntry(6)), entryBytes(expected));
    EXPECT_EQ(directoryModified, 1);
}

TEST_F(EntryEditorTest, TheManualDialSlotNeverMarksTheDirectoryModified) {
    rig.typeKeys("ANYONE\r123\r\r\r\r\r\r");
    EditEntry(ManualDialSlot);
    EXPECT_EQ(directoryEntry(ManualDialSlot).inUse, 1);
    EXPECT_EQ(std::string(directoryEntry(ManualDialSlot).number, 15), padded("", 12) + "123");
    // The slot is filled in and put in use like any other, but the edit must not flag the
    // directory as changed.
    EXPECT_EQ(directoryModified, 0);
}

TEST_F(EntryEditorTest, WithoutItsWindowTheEditorOnlyBeeps) {
    setWindowCreateFails(true);
    // These keys would save an entry if the form opened, so an unchanged slot shows that none of
    // them was applied.
    rig.typeKeys("X\r1\r\r\r\r\r\r");
    EditEntry(2);
    EXPECT_EQ(entryBytes(directoryEntry(2)), entryBytes(EmptyEntry));
    EXPECT_EQ(errorBeepCount(), 1);
    // The failure is still in force, and a list that cannot open gives the same -1 as ESC.
    EXPECT_EQ(ChooseFromList(ChoiceList::Baud, 1200), -1);
}

// Both current and expected are values, not line numbers: a speed, or the character code of a
// letter or digit. An int is needed for 921600, and -1 stands for no choice.
struct ChoiceCase {
    const char* name;
    ChoiceList list;
    int current;
    std::vector<int> keys;
    int expected;
};

class ChoiceListTest : public EntryEditorTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(ChoiceListTest, UpAndDownWrapAndCrTakesTheLine) {
    const ChoiceCase& c = GetParam();
    for (int key : c.keys) pushKeys({key});
    EXPECT_EQ(ChooseFromList(c.list, c.current), c.expected);
}

// A current value missing from the list starts on its first line: 0 in the faster list starts on
// 38400, so Up wraps to 921600. Three Downs go round the three parities and return to N.
INSTANTIATE_TEST_SUITE_P(
    Lists, ChoiceListTest,
    ::testing::Values(
        ChoiceCase{"BaudStartsOnTheStoredSpeed", ChoiceList::Baud, 1200, {CR}, 1200},
        ChoiceCase{"UpFrom300Is921600", ChoiceList::Baud, 300, {kKeyUp, CR}, 921600},
        ChoiceCase{"DownFrom921600Is300", ChoiceList::Baud, 921600, {kKeyDown, CR}, 300},
        ChoiceCase{"DownFrom19200IsTheFastSpeeds",
                   ChoiceList::Baud,
                   19200,
                   {kKeyDown, CR, kKeyDown, kKeyDown, kKeyDown, CR},
                   38400},
        ChoiceCase{
            "BaudStartsOnAFastStoredSpeed", ChoiceList::Baud, 115200, {kKeyDown, CR}, 230400},
        ChoiceCase{"FasterStartsAt38400AndWraps", ChoiceList::FasterBaud, 0, {kKeyUp, CR}, 921600},
        ChoiceCase{"FasterStartsOnTheSpeedInForce", ChoiceList::FasterBaud, 115200, {CR}, 115200},
        ChoiceCase{"AnUnknownSpeedStartsOnTheFirstLine", ChoiceList::Baud, 110, {CR}, 300},
        ChoiceCase{"OtherKeysAreIgnored", ChoiceList::Baud, 2400, {'x', kKeyLeft, ' ', CR}, 2400},
        ChoiceCase{
            "ParityRoundTheList", ChoiceList::Parity, 'N', {kKeyDown, kKeyDown, kKeyDown, CR}, 'N'},
        ChoiceCase{"ParityUpFromOdd", ChoiceList::Parity, 'O', {kKeyUp, CR}, 'E'},
        ChoiceCase{"AnUnknownParityStartsOnNone", ChoiceList::Parity, 'S', {CR}, 'N'},
        ChoiceCase{"DataBitsDownFrom8", ChoiceList::DataBits, '8', {kKeyDown, CR}, '7'},
        ChoiceCase{"StopBitsUpFromOne", ChoiceList::StopBits, '0', {kKeyUp, CR}, '2'},
        ChoiceCase{"EscGivesMinusOne", ChoiceList::StopBits, '1', {kKeyDown, ESC}, -1}),
    [](const ::testing::TestParamInfo<ChoiceCase>& i) { return std::string(i.param.name); });

// Runs once over its own table. GetParam() must not be called here, because a TEST_F has no
// parameter even on this fixture.
TEST_F(ChoiceListTest, ListsAreDrawnWhereTheyBelong) {
    struct Look {
        ChoiceList list;
        int current;
        int row, col, width, height;
        std::vector<std::string> lines;
        int lit;
    };
    const Look looks[] = {
        {ChoiceList::Baud,
         115200,
         7,
         43,
         8,
         14,
         {"   300", "  1200", "  2400", "  4800", "  9600", " 19200", " 38400", " 57600", "115200",
          "230400", "460800", "921600"},
         8},
        {ChoiceList::FasterBaud,
         921600,
         14,
         21,
         8,
         8,
         {" 38400", " 57600", "115200", "230400", "460800", "921600"},
         5},
        {ChoiceList::Parity, 'E', 10, 44, 6, 5, {"NONE", "EVEN", "ODD "}, 1},
        {ChoiceList::DataBits, '8', 11, 47, 3, 4, {"7", "8"}, 1},
        {ChoiceList::StopBits, '0', 10, 45, 5, 5, {"  1", "1.5", "  2"}, 0},
    };
    for (const Look& l : looks) {
        const auto before = screenCells();
        RunAside run([&l] { return ChooseFromList(l.list, l.current); });
        const int w = l.width;
        ASSERT_TRUE(waitUntil([&] {
            return cells(l.row + l.height - 1, l.col, w) ==
                   concat("\xC0", std::string(static_cast<std::size_t>(w - 2), '\xC4'), "\xD9");
        }));
        // The bar covers the text but not the frame. For the faster list on 921600 that is row 14
        // + 1 + 5 = 20, from column 22, for 6 cells.
        ASSERT_TRUE(waitUntil([&] {
            return attrs(l.row + 1 + l.lit, l.col + 1, static_cast<int>(l.lines[0].size()),
                         kHighlight);
        }));
        for (std::size_t i = 0; i < l.lines.size(); ++i) {
            EXPECT_EQ(cells(l.row + 1 + static_cast<int>(i), l.col, w),
                      concat("\xB3", l.lines[i], "\xB3"));
        }
        pushKeys({CR});
        // The list must have returned before the screen is compared, and before the next list
        // takes its own copy of the screen.
        run.result();
        EXPECT_EQ(screenCells(), before);
    }
}

}  // namespace
}  // namespace korvante::test
