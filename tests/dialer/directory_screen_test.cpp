// The directory screen on the rig: its fixed content and entry lines, the highlight, navigation
// with its limits, marks, kill, add, change, New Directory, the save on leaving, and the dial
// commands it hands to the dialer.
#include <cstring>
#include <string>

#include "core/background_threads.h"
#include "dialer/directory_fixture.h"
#include "dialer/modem_fixture.h"
#include "support/concat.h"
#include "ui/window.h"

namespace korvante::test {
namespace {

constexpr uint8_t kNormal = 0x07;  // dialingColors.normal by default
// The normal attribute with its two halves swapped: 0x07 is light grey on black, 0x70 black on
// light grey.
constexpr uint8_t kHighlight = 0x70;

// SetUp loads the directory before each test body runs, so entries a test then puts in the table
// are what the screen shows when it opens. Tests set the table and the globals before they start
// the screen on its own thread, and read them back after leave() has returned, when that thread is
// done with them.
class DirectoryScreenTest : public DirectoryTest {
  protected:
    void SetUp() override { loadFreshDirectory(); }

    // The entry number shown on screen row r.
    std::string numberOnRow(int r) { return rig.screenRow(r).substr(2, 3); }
    // An entry number as the screen shows it, right-justified in three cells: 7 gives two blanks
    // and "7". It holds for up to three digits; a longer number would make the blank count wrap
    // around.
    static std::string number3(int n) {
        std::string s = std::to_string(n);
        return std::string(3 - s.size(), ' ') + s;
    }
    // The screen row whose name cells are highlighted; -1 when none or more than one.
    int highlightedRow() {
        // Rows 5 to 18 are the 14 entry lines and columns 6 to 35 the 30 name cells. A row counts
        // only if all 30 are lit, so a bar drawn in part gives -1, as does an old bar left behind
        // beside the new one.
        int found = -1;
        for (int r = 5; r <= 18; ++r) {
            bool lit = true;
            for (int c = 6; c <= 35; ++c) lit = lit && rig.cellAttr(r, c) == kHighlight;
            if (lit) {
                if (found != -1) return -1;
                found = r;
            }
        }
        return found;
    }
    // Compares only as many cells as `text` has, from column `col`, so trailing blanks matter only
    // when the caller pads the text.
    bool waitForRow(int r, std::string_view text, int col = 0) {
        return waitUntil([&] { return rig.screenRow(r).substr(col, text.size()) == text; });
    }
};

TEST_F(DirectoryScreenTest, FixedContentAndEntryLinesAreDrawnAsLaidOut) {
    // Entry 2 has each field set away from its default, entry 3 mixes set and default ones, and
    // entry 1 stays empty to show what a free slot looks like.
    DirectoryEntry full = usedEntry("THE BBS", "1-800-555-1234");
    full.mark = kMarkQueued;
    full.baud = 19200;
    full.parityLetter = 'E';
    full.dataBitsChar = '7';
    // The stop code is not the number shown: '1' appears as 1.5, '2' as 2, and the empty entry's
    // code as 1.
    full.stopCode = '1';
    std::memcpy(full.script, "LOGIN   ", 8);
    directoryEntry(2) = full;
    DirectoryEntry two = usedEntry("SHORT SCRIPT", "42");
    // Copied with a length of 8 because a string copy would stop at the 0 and never put XYZ into
    // the field.
    std::memcpy(two.script, "AB\0XYZ  ", 8);  // shown up to its first 0
    two.stopCode = '2';
    two.baud = 300;
    directoryEntry(3) = two;

    RunAside screen([] { return OpenDirectoryScreen(); });
    // The bottom left corner shows that drawing has got as far as the last row; settle() then
    // makes sure the screen has gone on to reading keys before the cells are compared.
    ASSERT_TRUE(waitForRow(24, "\xC0"));
    ASSERT_TRUE(settle());

    const std::string h(78, '\xC4');
    auto framed = [](std::string inside) { return concat("\xB3", padded(inside, 78), "\xB3"); };
    auto separator = [&](char tee) {
        std::string s = concat("\xC3", h, "\xB4");
        // Index equals screen column here, since the left frame character is index 0. The bars
        // follow from the entry line: name in 6 to 35, bar at 36; number in 38 to 52, bar at 54;
        // baud to stop bits in 55 to 67, bar at 68.
        s[36] = s[54] = s[68] = tee;
        return s;
    };
    EXPECT_EQ(rig.screenRow(0), concat("\xDA", h, "\xBF"));
    std::string row1 = framed(concat("Current Directory: ", directoryFileName));
    // The label covers columns 70 to 78, up to the frame. The name starts at column 20, after the
    // 19 characters of its caption, so this expected row is right only for a name of at most 50
    // characters.
    row1.replace(70, 9, "F1 - HELP");
    EXPECT_EQ(rig.screenRow(1), row1);
    EXPECT_EQ(rig.screenRow(2), separator('\xC2'));
    EXPECT_EQ(rig.screenRow(3),
              framed("  #              NAME              \xB3   Phone Number  \xB3 BAUD P D  S "
                     "\xB3  Script"));
    EXPECT_EQ(rig.screenRow(4), framed(std::string(35, ' ') + "\xB3" + std::string(17, ' ') +
                                       concat("\xB3", std::string(13, ' '), "\xB3")));
    // An entry line from column 2: number, mark, name, bar, number, bar, baud, parity, data bits,
    // stop bits, bar, script.
    auto line = [&](std::string n, char mark, std::string_view name, std::string_view number,
                    std::string baud, char p, char d, std::string stop, std::string_view script) {
        return framed(concat(" ", n, mark, padded(name, 30), "\xB3 ", padded(number, 15), " \xB3",
                             baud, " ", p, " ", d, " ", stop, "\xB3 ", padded(script, 8)));
    };
    EXPECT_EQ(rig.screenRow(5), line("  1", ' ', "", "", " 1200", 'N', '8', " 1 ", ""));
    EXPECT_EQ(rig.screenRow(6),
              line("  2", '\x1A', "THE BBS", " 1-800-555-1234", "19200", 'E', '7', "1.5", "LOGIN"));
    EXPECT_EQ(rig.screenRow(7), line("  3", ' ', "SHORT SCRIPT", std::string(13, ' ') + "42",
                                     "  300", 'N', '8', " 2 ", "AB"));
    // 14 entries on 25 rows, then the closing separator.
    for (int r = 5; r <= 18; ++r) EXPECT_EQ(numberOnRow(r), number3(r - 4)) << "row " << r;
    EXPECT_EQ(rig.screenRow(19), separator('\xC1'));
    EXPECT_EQ(rig.screenRow(20), framed(" [ESC]  exit menu      [PgUp] prev page    [A]dd entry "
                                        "       [N]ew dir       "));
    EXPECT_EQ(rig.screenRow(21), framed(" [HOME] first page     [PgDn] next page    [C]hange entry "
                                        "    [M]anual dial   "));
    EXPECT_EQ(rig.screenRow(22), framed(" [END]  last page      [SPACE] mark        [K]ill entry "
                                        "      [R]edial last   "));
    EXPECT_EQ(rig.screenRow(23), framed(" [\x18/\x19] Select entry    [CR] dial #         [Q]ueue "
                                        "call       [#]Access codes "));
    EXPECT_EQ(rig.screenRow(24), concat("\xC0", h, "\xD9"));

    // Everything in the normal attribute but the current entry's 30 name cells.
    for (int r = 0; r < 25; ++r) {
        for (int c = 0; c < 80; ++c) {
            const bool bar = r == 5 && c >= 6 && c <= 35;
            // Stops at the first wrong cell instead of reporting up to 2000. The screen is then
            // still open, and the destructor of `screen` ends it by pressing ESC once its wait has
            // run out.
            ASSERT_EQ(rig.cellAttr(r, c), bar ? kHighlight : kNormal) << r << "," << c;
        }
    }
    EXPECT_EQ(screen.leave(), 1);
}

TEST_F(DirectoryScreenTest, LeavingPutsBackTheScreenAndTheCursor) {
    paintPattern();
    const auto before = screenCells();
    RunAside screen([] { return OpenDirectoryScreen(); });
    // Waits for the column headings, so the cursor is looked at while the screen is up and not
    // before it has opened.
    ASSERT_TRUE(waitForRow(3, "\xB3  #"));
    EXPECT_TRUE(platform::consoleGetCursorType().hidden);
    EXPECT_EQ(screen.leave(), 1);
    EXPECT_EQ(screenCells(), before);
    EXPECT_FALSE(platform::consoleGetCursorType().hidden);
}

// One navigation case: the top and current entry on opening, the keys pressed, and both values
// afterwards. The current entry has to lie on the page, from `top` to `top` + 13.
struct NavCase {
    const char* name;
    int top, current;
    std::vector<int> keys;
    int expectTop, expectCurrent;
};

class NavigationTest : public DirectoryScreenTest, public ::testing::WithParamInterface<NavCase> {};

TEST_P(NavigationTest, MovesThePageAndTheHighlightWithinTheirLimits) {
    const NavCase& c = GetParam();
    topEntry = c.top;
    currentEntry = c.current;
    RunAside screen([] { return OpenDirectoryScreen(); });
    for (int key : c.keys) pushKeys({key});
    ASSERT_TRUE(settle());

    // The page shows 14 consecutive entries from the top one, scrolled or redrawn alike.
    for (int r = 5; r <= 18; ++r) EXPECT_EQ(numberOnRow(r), number3(c.expectTop + r - 5)) << r;
    // The highlight's row follows from the two entries: with top 186 and current 188 it is 188 -
    // 186 + 5 = 7.
    EXPECT_EQ(highlightedRow(), c.expectCurrent - c.expectTop + 5);
    EXPECT_EQ(screen.leave(), 1);
    EXPECT_EQ(topEntry, c.expectTop);
    EXPECT_EQ(currentEntry, c.expectCurrent);
}

// Paging and End stop at top entry 186, which shows 186 to 199; entry 200 comes into view only by
// Down from 199, which scrolls the top to 187. Paging keeps the highlight's row: PgUp from 10 and
// 12 would go below 1, so the top becomes 1 and the current entry 3. The names become part of the
// test names, so they must be unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Keys, NavigationTest,
    ::testing::Values(
        NavCase{"EndFromTheThirdRowOfTheFirstPage", 1, 1, {kKeyDown, kKeyDown, kKeyEnd}, 186, 188},
        NavCase{"PgDnFrom180StopsAt186", 180, 180, {kKeyPgDn}, 186, 186},
        NavCase{"PgDnKeepsTheRow", 1, 3, {kKeyPgDn}, 15, 17},
        NavCase{"PgUpStopsAtTheFirstEntry", 10, 12, {kKeyPgUp}, 1, 3},
        NavCase{"HomeKeepsTheRow", 186, 190, {kKeyHome}, 1, 5},
        NavCase{"DownOnTheLastRowAt199ScrollsTo200", 186, 199, {kKeyDown}, 187, 200},
        NavCase{"DownAt200DoesNothing", 187, 200, {kKeyDown, kKeyDown}, 187, 200},
        NavCase{"DownWithinThePage", 1, 1, {kKeyDown}, 1, 2},
        NavCase{"UpOnTheFirstRowScrolls", 10, 10, {kKeyUp, kKeyUp}, 8, 8},
        NavCase{"UpAtEntryOneDoesNothing", 1, 1, {kKeyUp}, 1, 1},
        NavCase{"DownThenUpAcrossTheEdge", 1, 14, {kKeyDown, kKeyDown, kKeyUp}, 3, 15}),
    [](const ::testing::TestParamInfo<NavCase>& i) { return std::string(i.param.name); });

TEST_F(DirectoryScreenTest, ScrollingDrawsTheNewEntryInFull) {
    directoryEntry(15) = usedEntry("FIFTEEN", "15");
    directoryEntry(1) = usedEntry("ONE", "1");
    topEntry = 2;
    currentEntry = 2;
    RunAside screen([] { return OpenDirectoryScreen(); });
    // From entry 2 on the top row, 13 presses reach entry 15 on the last row and the 14th scrolls.
    // Entry 16 is then new on row 18, and entry 15 must have moved up to row 17 with its name and
    // number intact.
    pushKeys({kKeyDown, kKeyDown, kKeyDown, kKeyDown, kKeyDown, kKeyDown, kKeyDown, kKeyDown,
              kKeyDown, kKeyDown, kKeyDown, kKeyDown, kKeyDown, kKeyDown});
    ASSERT_TRUE(waitForRow(18, " 16", 2));
    ASSERT_TRUE(settle());
    EXPECT_EQ(rig.screenRow(17).substr(2, 34), concat(" 15 ", padded("FIFTEEN", 30)));
    EXPECT_EQ(rig.screenRow(17).substr(38, 15), padded("", 13) + "15");
    // From entry 16, 13 presses reach entry 3 on the top row and two more scroll down to entry 1,
    // whose line was not on the page before and has to be drawn whole.
    for (int i = 0; i < 15; ++i) pushKeys({kKeyUp});
    ASSERT_TRUE(waitForRow(5, "  1 ONE", 2));
    ASSERT_TRUE(settle());
    EXPECT_EQ(highlightedRow(), 5);
    EXPECT_EQ(screen.leave(), 1);
}

TEST_F(DirectoryScreenTest, SpaceTogglesTheMarkOfAnEntryInUseAndBeepsOnAFreeSlot) {
    directoryEntry(1) = usedEntry("ONE");
    RunAside screen([] { return OpenDirectoryScreen(); });
    pushKeys({' '});
    ASSERT_TRUE(waitUntil([&] { return rig.cellChar(5, 5) == 0x1A; }));
    EXPECT_EQ(highlightedRow(), 5);
    pushKeys({' '});
    ASSERT_TRUE(waitUntil([&] { return rig.cellChar(5, 5) == ' '; }));
    // The third press marks entry 1 again, so it is left marked for the check after leaving; the
    // last one falls on free slot 2, which must stay unmarked.
    pushKeys({' ', kKeyDown, ' '});
    ASSERT_TRUE(settle());
    EXPECT_EQ(rig.cellChar(6, 5), ' ');
    const auto tones = platform::recordedTones();
    EXPECT_NE(std::find(tones.begin(), tones.end(), platform::BeepTone{200, 200}), tones.end());
    EXPECT_EQ(screen.leave(), 1);
    EXPECT_EQ(directoryEntry(1).mark, kMarkQueued);
    EXPECT_EQ(directoryEntry(2).mark, kMarkBlank);
    EXPECT_EQ(directoryModified, 0) << "marking is no change of the directory";
}

TEST_F(DirectoryScreenTest, KillOfEntry200OnlyEmptiesIt) {
    fillDirectory();
    // Cleared after filling the table, so the save checked at the end can come only from the kill.
    directoryModified = 0;
    // With top 187 the page ends at entry 200, on row 18.
    topEntry = 187;
    currentEntry = 200;
    RunAside screen([] { return OpenDirectoryScreen(); });
    pushKeys({'K'});
    ASSERT_TRUE(rig.waitForScreen("Do you really want to delete entry from library? (Y/N)"));
    pushKeys({'Y'});
    ASSERT_TRUE(settle());
    EXPECT_EQ(rig.screenRow(18).substr(2, 34), concat("200 ", std::string(30, ' ')));
    EXPECT_EQ(highlightedRow(), 18);
    EXPECT_EQ(screen.leave(), 1);
    EXPECT_EQ(entryBytes(directoryEntry(200)), entryBytes(EmptyEntry));
    EXPECT_EQ(nameOf(directoryEntry(199)), padded("ENTRY 199", 30));
    // Leaving saved the change.
    const std::string file = Rig::readFile(directoryFileName);
    EXPECT_EQ(fileEntry(file, 200), entryBytes(EmptyEntry));
    EXPECT_EQ(fileEntry(file, 199), entryBytes(usedEntry("ENTRY 199")));
}

TEST_F(DirectoryScreenTest, KillOfEntryOneShiftsTheRestAndLowerCaseKWorks) {
    fillDirectory();
    // The mark is expected to follow its entry from slot 5 to slot 4 in memory, while the file
    // gets the same entry with a blank mark.
    directoryEntry(5).mark = kMarkQueued;
    RunAside screen([] { return OpenDirectoryScreen(); });
    pushKeys({'k'});
    ASSERT_TRUE(rig.waitForScreen("(Y/N)"));
    pushKeys({'y'});
    ASSERT_TRUE(settle());
    EXPECT_EQ(rig.screenRow(5).substr(2, 34), concat("  1 ", padded("ENTRY 2", 30)));
    EXPECT_EQ(highlightedRow(), 5);
    EXPECT_EQ(screen.leave(), 1);
    for (int n = 1; n <= 199; ++n) {
        ASSERT_EQ(nameOf(directoryEntry(n)), padded(concat("ENTRY ", std::to_string(n + 1)), 30))
            << n;
    }
    EXPECT_EQ(directoryEntry(4).mark, kMarkQueued) << "the mark moved with its entry";
    EXPECT_EQ(entryBytes(directoryEntry(200)), entryBytes(EmptyEntry));
    const std::string file = Rig::readFile(directoryFileName);
    EXPECT_EQ(fileEntry(file, 1), entryBytes(usedEntry("ENTRY 2")));
    EXPECT_EQ(fileEntry(file, 4), entryBytes(usedEntry("ENTRY 5"))) << "saved unmarked";
}

TEST_F(DirectoryScreenTest, KillAsksFirstAndBeepsOnAFreeSlot) {
    directoryEntry(1) = usedEntry("KEEP ME");
    RunAside screen([] { return OpenDirectoryScreen(); });
    pushKeys({'K'});
    ASSERT_TRUE(rig.waitForScreen("(Y/N)"));
    pushKeys({'n'});
    ASSERT_TRUE(settle());
    // Two beeps come from settle() itself, so the refused kill added none.
    EXPECT_TRUE(errorBeepsReach(2)) << "only the settling keys beeped";
    pushKeys({kKeyDown, 'K'});
    ASSERT_TRUE(settle());
    // The two earlier beeps, one for K on the free slot and two from the second settle() make 5.
    EXPECT_TRUE(errorBeepsReach(5));
    EXPECT_FALSE(rig.waitForScreen("(Y/N)", 0ms));
    EXPECT_EQ(screen.leave(), 1);
    EXPECT_EQ(nameOf(directoryEntry(1)), padded("KEEP ME", 30));
    EXPECT_EQ(directoryModified, 0);
}

TEST_F(DirectoryScreenTest, AddFillsTheFirstFreeSlotEvenEntry200) {
    // Leaves slot 200 as the only free one, so a search that ended at 199 would find the directory
    // full.
    fillDirectory(199);
    RunAside screen([] { return OpenDirectoryScreen(); });
    pushKeys({'a'});
    ASSERT_TRUE(rig.waitForScreen("Edit Entry"));
    // Seven fields, each ended by Enter: name, number, four left at their defaults, then the
    // script.
    rig.typeKeys("NEWCOMER\r555\r\r\r\r\rNEW\r");
    ASSERT_TRUE(waitUntil([&] { return !rig.waitForScreen("Edit Entry", 0ms); }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(highlightedRow(), 5);
    EXPECT_EQ(screen.leave(), 1);
    EXPECT_EQ(nameOf(directoryEntry(200)), padded("NEWCOMER", 30));
    EXPECT_EQ(directoryEntry(200).inUse, 1);
    EXPECT_EQ(currentEntry, 1) << "the highlight stays where it was";
    // The name begins at the entry's second byte, hence the offset of 1.
    EXPECT_EQ(fileEntry(Rig::readFile(directoryFileName), 200).substr(1, 8), "NEWCOMER");
}

TEST_F(DirectoryScreenTest, AddOnAFullDirectoryShowsLibraryFull) {
    fillDirectory();
    const std::string before = entryBytes(directoryEntry(200));
    RunAside screen([] { return OpenDirectoryScreen(); });
    pushKeys({'A'});
    EXPECT_TRUE(rig.waitForScreen("LIBRARY FULL"));
    ASSERT_TRUE(settle());
    EXPECT_FALSE(rig.waitForScreen("Edit Entry", 0ms));
    EXPECT_EQ(screen.leave(), 1);
    EXPECT_EQ(entryBytes(directoryEntry(200)), before);
}

TEST_F(DirectoryScreenTest, ChangeEditsTheCurrentEntryAndRedrawsIt) {
    directoryEntry(2) = usedEntry("BEFORE", "1");
    RunAside screen([] { return OpenDirectoryScreen(); });
    pushKeys({kKeyDown, 'c'});
    ASSERT_TRUE(rig.waitForScreen("Edit Entry"));
    // The blank after AFTER makes six characters, as many as BEFORE has, so the old name's last
    // letter is overwritten. The remaining fields are accepted as they stand.
    rig.typeKeys("AFTER \r\r\r\r\r\r\r");
    ASSERT_TRUE(waitForRow(6, "  2 AFTER ", 2));
    ASSERT_TRUE(settle());
    EXPECT_EQ(highlightedRow(), 6);
    EXPECT_EQ(screen.leave(), 1);
    EXPECT_EQ(nameOf(directoryEntry(2)), padded("AFTER", 30));
}

TEST_F(DirectoryScreenTest, LeavingUnchangedWritesNothing) {
    std::string file = Rig::readFile(directoryFileName);
    file[kDirectoryFileLength - 1] = 'Z';  // a save would rewrite the tail
    Rig::writeFile(directoryFileName, file);
    RunAside screen([] { return OpenDirectoryScreen(); });
    pushKeys({kKeyDown, kKeyPgDn, kKeyEnd});
    ASSERT_TRUE(settle());
    EXPECT_EQ(screen.leave(), 1);
    EXPECT_EQ(Rig::readFile(directoryFileName), file);
}

TEST_F(DirectoryScreenTest, UnknownKeysBeep) {
    RunAside screen([] { return OpenDirectoryScreen(); });
    // Three unknown keys and the two markers make the 5 beeps expected. Left is among them because
    // the screen moves only up and down.
    pushKeys({'Z', -0x3C, kKeyLeft});  // -3C: F2
    ASSERT_TRUE(settle());
    EXPECT_TRUE(errorBeepsReach(5));
    EXPECT_EQ(screen.leave(), 1);
}

TEST_F(DirectoryScreenTest, F1ShowsTheDirectoryTopicAndTheScreenGoesOnAsItWas) {
    RunAside screen([] { return OpenDirectoryScreen(); });
    // Moves off entry 1 first, so a screen that started afresh after the help would show its
    // highlight on row 5 and not on row 6.
    pushKeys({kKeyDown});
    ASSERT_TRUE(settle());
    const auto before = screenCells();
    pushKeys({kKeyF1});
    ASSERT_TRUE(waitUntil([] { return helpPageShown(3, 0); }));
    // PgDn must turn the help page and not the directory's; the comparison with `before` would
    // show a directory that had moved.
    pushKeys({kKeyPgDn});
    ASSERT_TRUE(waitUntil([] { return helpPageShown(3, 1); }));
    pushKeys({kKeyEsc});
    ASSERT_TRUE(waitUntil([&] { return screenCells() == before; }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(highlightedRow(), 6);
    EXPECT_TRUE(errorBeepsReach(4)) << "only the markers beeped";
    EXPECT_EQ(screen.leave(), 1);
}

TEST_F(DirectoryScreenTest, WithoutItsWindowTheScreenDoesNotOpen) {
    paintPattern();
    const auto before = screenCells();
    setWindowCreateFails(true);
    // Called directly and not through RunAside, because without its window the call returns
    // without reading a key. No markers are queued either, so the one beep counted is the screen's
    // own.
    EXPECT_EQ(OpenDirectoryScreen(), -1);
    EXPECT_EQ(screenCells(), before);
    EXPECT_EQ(errorBeepCount(), 1);
    EXPECT_FALSE(platform::consoleGetCursorType().hidden);
}

TEST_F(DirectoryScreenTest, ALongFileNameShowsItsTailInTheField) {
    // 1 + 60 + 14 = 75 characters for a field of 50: three dots and the last 47 remain, and the
    // first 28 are dropped.
    const std::string longName = concat("/", std::string(60, 'd'), "/PHONEBOOK.DIR");
    directoryFileName = longName;
    RunAside screen([] { return OpenDirectoryScreen(); });
    ASSERT_TRUE(waitForRow(1, "F1 - HELP", 70));
    EXPECT_EQ(rig.screenRow(1).substr(20, 50),
              concat("...", longName.substr(longName.size() - 47)));
    EXPECT_EQ(screen.leave(), 1);
    EXPECT_EQ(directoryNameForField("/short/K.DIR"), "/short/K.DIR");
    // The limit itself: exactly 50 characters still fit and are not shortened.
    EXPECT_EQ(directoryNameForField(std::string(50, 'x')), std::string(50, 'x'));
}

TEST_F(DirectoryScreenTest, NewDirectoryShowsTheNewNameInFullAndItsPage) {
    directoryEntry(1) = usedEntry("OLD LIST");
    // 49 characters, so cells of the old name would remain behind a shorter new one; the padded
    // comparison below covers all 50 cells of the field.
    directoryFileName = concat("/", std::string(48, 'o'));  // longer than the name that follows
    RunAside screen([] { return OpenDirectoryScreen(); });
    pushKeys({kKeyDown, 'N'});
    ASSERT_TRUE(rig.waitForScreen("New Directory: "));
    // Typed in lower case without a path; the name is expected in upper case and in the program's
    // directory.
    rig.typeKeys("fresh.dir\r");
    const std::string fresh = (rig.programDir() / "FRESH.DIR").string();
    ASSERT_TRUE(waitForRow(1, padded(fresh, 50), 20));
    ASSERT_TRUE(settle());
    EXPECT_EQ(rig.screenRow(5).substr(2, 34), concat("  1 ", std::string(30, ' ')));
    EXPECT_EQ(highlightedRow(), 6) << "top and current entry stay";
    EXPECT_EQ(screen.leave(), 1);
    EXPECT_EQ(directoryFileName, fresh);
}

// The screen's side of dialing: CR on an entry dials it, and a connection ends the screen.
class DirectoryScreenDialTest : public ModemFixture {};

TEST_F(DirectoryScreenDialTest, EnterDialsTheCurrentEntryAndAConnectionLeavesTheScreen) {
    putEntry(2, "555-1234");
    ScriptedModem modem(rig.port(), dialReplies({"CONNECT 1200\r"}));
    // Both keys are queued before the screen opens, and no ESC follows them, so only the
    // connection can bring the call to return.
    platform::kbdPushKey(platform::keyForScan(0x50));  // Down to entry 2
    pushChar('\r');
    const int result = runDial([] { return OpenDirectoryScreen(); });
    EXPECT_EQ(result, 1) << "left without ESC";
    EXPECT_EQ(lastDialedEntry, 2);
    EXPECT_EQ(loadDialResult(), 2);
    // Stops here when nothing was dialed, since the next check reads the first line.
    ASSERT_FALSE(modem.dialLines().empty());
    EXPECT_EQ(modem.dialLines()[0], dialLine("555-1234"));
}

}  // namespace
}  // namespace korvante::test
