// The file directory and the change of directory: the prompt box, the listing window a page at a
// time, the rows of files and directories, and the refusals of Alt-G.
#include "tools/file_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/keyboard/keyboard.h"
#include "platform/system/paths.h"
#include "support/concat.h"
#include "tools/tools_fixture.h"

namespace korvante::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Sets a file's last write to a local date and time.
void setLastWrite(const fs::path& p, int year, int month, int day, int hour, int minute) {
    // tm counts years from 1900 and months from 0, so 2003 and 3 go in as 103 and 2.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // A negative tm_isdst makes mktime work out whether summer time applies on that date. A fixed
    // 0 could move a summer time by an hour where the local zone has it.
    tm.tm_isdst = -1;
    const timespec when{std::mktime(&tm), 0};
    // utimensat takes the access time first and the last write second; both get the same moment.
    const timespec times[2] = {when, when};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// A listing runs aside while the test reads the screen cells under it, so each test has to type
// the key that ends the window before it asks for finished(). The columns used here are screen
// columns: a row's text starts at column 17, inside the frame at column 14.
class FileDirectoryTest : public ToolsTest {
  protected:
    // A directory "p" of the current directory holding files f01.txt ... (count of them).
    void makeFiles(int count) {
        fs::create_directory(rig.currentDir() / "p");
        for (int i = 1; i <= count; ++i) {
            char name[16];
            // The two-digit number keeps the order of the names the same as that of the numbers,
            // which the row checks count on. File i also holds i bytes, so f07.txt must show a
            // size of 7.
            std::snprintf(name, sizeof name, "f%02d.txt", i);
            Rig::writeFile(rig.currentDir() / "p" / name, std::string(static_cast<size_t>(i), 'x'));
        }
    }
    // Lists `pattern` (as if typed over the one kept) and waits until the window shows its first
    // entry or its message.
    void list(const char* pattern) {
        // strcpy checks no length, so the pattern and its NUL have to fit in fileSpec.
        std::strcpy(fileSpec, pattern);
        // Enter is typed before the listing starts, so the prompt finds it waiting and takes the
        // text just put into fileSpec.
        rig.typeKeys("\r");
        start(ListFiles);
        // The heading has to be checked as well as the first entry. Before the window is drawn the
        // screen is full of letters, and one of them in the entry's cell would pass for a file
        // name. A heading alone would be too early, as the rows may not be written yet.
        ASSERT_TRUE(waitUntil([&] {
            return cellsText(4, 18, 9) == "File name" &&
                   (platform::consoleCellAt(kListFirstRow, kListRowCol).ch != ' ' ||
                    cellsText(6, 34, 13) == "No such files");
        }));
    }
    // The name, size and last-write cells of a row, as the columns of the window place them.
    std::string nameCells(int row) { return cellsText(row, 17, 13); }
    std::string sizeCells(int row) { return cellsText(row, 30, 8); }
    // Column 43 is offset 26 of the row's text (43 - 17): 13 name cells, 8 size cells and 5 blanks
    // come before the date. The time follows at offset 39, after the 8 date cells and 5 more
    // blanks.
    std::string dateCells(int row) { return cellsText(row, 43, 8); }
    std::string timeCells(int row) { return cellsText(row, 56, 5); }
    // Row 23, where "More..." stands, is part of the check. The 46 cells from column 17 leave the
    // frame out, so its lines don't count as text.
    bool pageBlank(int fromRow) {
        for (int r = fromRow; r <= 23; ++r)
            if (cellsText(r, 17, 46) != std::string(46, ' ')) return false;
        return true;
    }
};

TEST_F(FileDirectoryTest, PromptBoxEditsTheKeptFilespecAndEscLeavesIt) {
    const auto before = screenCells();
    start(ListFiles);
    ASSERT_TRUE(rig.waitForScreen("Disk Directory"));
    // The field is drawn by the editor, after the box and its title.
    ASSERT_TRUE(waitUntil(
        [&] { return cellsText(12, 14, 3) == "*.*" && attrsAre(12, 14, 63, kPopupHighlight); }));
    EXPECT_EQ(cellsText(11, 33, 14), "Disk Directory");
    EXPECT_TRUE(attrsAre(11, 33, 14, kPopupHighlight));
    EXPECT_EQ(cellsText(12, 4, 10), "Filespec: ");
    // The two opposite corners fix the box at rows 10 to 14 and columns 2 to 77.
    EXPECT_EQ(cellsText(10, 2, 1), "\xC9");
    EXPECT_EQ(cellsText(14, 77, 1), "\xBC");
    // The typed letters change the field but not fileSpec, which must still hold "*.*" after Esc.
    rig.typeKeys("abc\x1b");
    ASSERT_TRUE(finished());
    EXPECT_EQ(screenCells(), before);
    EXPECT_STREQ(fileSpec, "*.*");

    // What Enter takes is the next start's text.
    makeFiles(1);
    start(ListFiles);
    ASSERT_TRUE(rig.waitForScreen("Disk Directory"));
    rig.typeKeys("p\\f*\r");  // overwrites "*.*"; a DOS "\" is a "/"
    ASSERT_TRUE(waitText(6, 17, "f01.txt"));
    // A blank second row also shows that "f*" leaves out "." and "..", which a "*.*" listing of
    // the same directory puts first.
    EXPECT_EQ(cellsText(7, 17, 46), std::string(46, ' ')) << "only the one file";
    rig.typeKeys("x");
    ASSERT_TRUE(finished());
    EXPECT_STREQ(fileSpec, "p\\f*");
    EXPECT_EQ(screenCells(), before);
}

// Entries fill rows 6 to 22, which is 17 rows, and "More..." goes on row 23. It appears although
// no entry is left, and the key typed there closes the window without an empty page after it.
TEST_F(FileDirectoryTest, SeventeenEntriesFillOnePageAndTheKeyAtMoreEndsTheListing) {
    makeFiles(15);  // with "." and "..", 17 entries
    const auto before = screenCells();
    list("p/*.*");
    ASSERT_TRUE(waitText(23, 36, "More..."));

    // The window, its headings in the highlight attribute and the entries in the normal one.
    const std::string line(50, '\xCD');
    EXPECT_EQ(cellsText(1, 14, 52), concat("\xC9", line, "\xBB"));
    // The title is centred: 18 blanks, 14 letters and 18 blanks make the 50 cells between the two
    // frame cells.
    EXPECT_EQ(cellsText(2, 14, 52),
              concat("\xBA", std::string(18, ' '), "File Directory", std::string(18, ' '), "\xBA"));
    EXPECT_EQ(cellsText(3, 14, 52), concat("\xCC", line, "\xB9"));
    EXPECT_EQ(cellsText(4, 14, 52), "\xBA   File name       Size       Date        Time    \xBA");
    EXPECT_EQ(cellsText(5, 14, 52), concat("\xCC", line, "\xB9"));
    EXPECT_EQ(cellsText(24, 14, 52), concat("\xC8", line, "\xBC"));
    for (int r = 1; r <= 5; ++r) EXPECT_TRUE(attrsAre(r, 14, 52, kHelpHighlight)) << r;
    EXPECT_TRUE(attrsAre(23, 36, 7, kHelpHighlight));
    EXPECT_EQ(cellsText(0, 14, 52), std::string(52, 'a')) << "row 0 stays as it was";

    EXPECT_EQ(nameCells(6), ".            ");
    EXPECT_EQ(sizeCells(6), "   <DIR>");
    EXPECT_EQ(nameCells(7), "..           ");
    EXPECT_EQ(sizeCells(7), "   <DIR>");
    // Rows 6 and 7 belong to "." and "..", so file i stands on row 7 + i and f15.txt on row 22,
    // the last of the page.
    for (int i = 1; i <= 15; ++i) {
        const int row = 7 + i;
        char name[16];
        std::snprintf(name, sizeof name, "f%02d.txt", i);
        EXPECT_EQ(nameCells(row), name + std::string(13 - std::strlen(name), ' ')) << row;
        // The size is right-justified in 8 cells: 7 blanks before a size of one digit, 6 before
        // one of two.
        EXPECT_EQ(sizeCells(row), std::string(i < 10 ? 7 : 6, ' ') + std::to_string(i)) << row;
        EXPECT_TRUE(attrsAre(row, 17, 46, kHelpNormal)) << row;
    }

    // One key closes the window at once: the second one is left for the terminal.
    rig.typeKeys("xy");
    ASSERT_TRUE(finished());
    EXPECT_EQ(platform::kbdQueuedKeys(), 1u);
    EXPECT_EQ(screenCells(), before);
}

// With "." and "..", 16 files make 18 entries, one more than a page holds, so f16.txt moves to row
// 6 of a second page.
TEST_F(FileDirectoryTest, TheEighteenthEntryStartsTheNextPageWhichWaitsForAKey) {
    makeFiles(16);
    const auto before = screenCells();
    list("p/*.*");
    ASSERT_TRUE(waitText(23, 36, "More..."));
    rig.typeKeys("x");
    // Row 6 held "." on the first page, so this text can't be met before the second page is drawn.
    ASSERT_TRUE(waitText(6, 17, "f16.txt"));
    EXPECT_EQ(sizeCells(6), "      16");
    EXPECT_TRUE(pageBlank(7)) << "the rest of the page and the More line are blank";
    EXPECT_TRUE(attrsAre(7, 17, 46, kHelpNormal));
    rig.typeKeys("y");
    ASSERT_TRUE(finished());
    EXPECT_EQ(platform::kbdQueuedKeys(), 0u) << "the last page waited for its key";
    EXPECT_EQ(screenCells(), before);
}

TEST_F(FileDirectoryTest, EscAtMoreEndsTheListingWithoutTheRest) {
    makeFiles(16);
    const auto before = screenCells();
    list("p/*.*");
    ASSERT_TRUE(waitText(23, 36, "More..."));
    // Both keys are typed at once. Had Esc led to another page, that page would have used up the
    // "z" and the queue would be empty.
    rig.typeKeys("\x1bz");
    ASSERT_TRUE(finished());
    EXPECT_EQ(platform::kbdQueuedKeys(), 1u) << "no second page waited for a key";
    EXPECT_EQ(screenCells(), before);
}

TEST_F(FileDirectoryTest, NothingMatchingSaysSoUntilAKey) {
    makeFiles(2);
    const auto before = screenCells();
    // A directory with no match and a directory that doesn't exist must look the same to the user.
    // The second round relies on the first having put the screen back, as list() would otherwise
    // see the old window.
    for (const char* pattern : {"p/*.zip", "missing/*.*"}) {
        list(pattern);
        EXPECT_EQ(cellsText(6, 34, 13), "No such files") << pattern;
        EXPECT_EQ(nameCells(6), std::string(13, ' ')) << pattern;
        rig.typeKeys("x");
        ASSERT_TRUE(finished()) << pattern;
        EXPECT_EQ(platform::kbdQueuedKeys(), 0u) << pattern;
        EXPECT_EQ(screenCells(), before) << pattern;
    }
}

TEST_F(FileDirectoryTest, RowShowsTheLastWriteDateAndTimeAndTheSizeRightJustified) {
    const fs::path file = rig.currentDir() / "old.dat";
    Rig::writeFile(file, std::string(1234, 'z'));
    // The date is set after the file is written, because writing sets the last write to the
    // present.
    setLastWrite(file, 2003, 3, 12, 14, 5);
    list("old.dat");
    EXPECT_EQ(nameCells(6), "old.dat      ");
    EXPECT_EQ(sizeCells(6), "    1234");
    EXPECT_EQ(dateCells(6), "03/12/03");
    EXPECT_EQ(timeCells(6), "14:05");
    // Columns 51 to 55 lie between the end of the date and the start of the time.
    EXPECT_EQ(cellsText(6, 51, 5), "     ");
    rig.typeKeys("x");
    ASSERT_TRUE(finished());
}

TEST_F(FileDirectoryTest, DirectoryAfterALongerRowShowsOnlyItsOwnCells) {
    const fs::path dir = rig.currentDir() / "q";
    fs::create_directory(dir);
    Rig::writeFile(dir / "a_long_name1", "");
    // Resizing gives the file its length without writing the bytes. Eight digits fill the whole
    // size column, so anything left of them in the next row would show beside "<DIR>".
    fs::resize_file(dir / "a_long_name1", 12345678);
    fs::create_directory(dir / "b");
    setLastWrite(dir / "b", 1999, 12, 31, 23, 59);
    list("q/*");  // ".", "..", then these two
    // list() returns once the first entry is there, so the last row needs a wait of its own.
    ASSERT_TRUE(waitText(9, 17, "b"));
    EXPECT_EQ(nameCells(8), "a_long_name1 ");
    EXPECT_EQ(sizeCells(8), "12345678");
    EXPECT_EQ(nameCells(9), "b            ");
    EXPECT_EQ(sizeCells(9), "   <DIR>");
    EXPECT_EQ(dateCells(9), "12/31/99");
    EXPECT_EQ(timeCells(9), "23:59");
    rig.typeKeys("x");
    ASSERT_TRUE(finished());
}

// Holds an entry and the first 21 of the 46 cells expected for it; the other 25 are the same in
// every case.
struct RowCase {
    std::string name;
    uint64_t size;
    uint16_t attributes;
    std::string nameCells;  // 13 cells
    std::string sizeCells;  // 8 cells
};

// The name column has 13 cells and the last stays blank. A name of 12 characters is shown whole;
// one of 13 is cut to 11 and a mark. The size column ends at 99999999: one more byte gives a star
// in its first cell.
TEST(ListingRow, LongNamesAreCutBeforeTheSizeAndOversizedNumbersShowAStar) {
    const std::vector<RowCase> cases = {
        {"twelve_chars", 7, 0, "twelve_chars ", "       7"},
        {"thirteen_char", 7, 0, "thirteen_ch\xAF ", "       7"},
        {"a_name_much_longer_than_the_column.txt", 0, 0, "a_name_much\xAF ", "       0"},
        {"dir_with_a_long_name", 0, platform::kAttrDirectory, "dir_with_a_\xAF ", "   <DIR>"},
        {"max", 99999999, 0, "max          ", "99999999"},
        {"nine_digits", 100000000, 0, "nine_digits  ", "*       "},
        {"past_32_bits", 5000000000ull, 0, "past_32_bits ", "*       "},
        // A device or socket is no directory, whatever else it is.
        {"fifo", 0, platform::kAttrSystem, "fifo         ", "       0"},
    };
    for (const RowCase& c : cases) {
        platform::FindEntry e;
        e.name = c.name;
        e.size = c.size;
        e.attributes = c.attributes;
        // Month, day, hour and minute all differ, so two swapped fields would show. The closing 5
        // must not appear in the row.
        e.lastWrite = {2024, 1, 2, 3, 4, 5};
        const std::string row = listingRow(e);
        // The length is asserted first, as substr throws when its start lies past the end of the
        // string.
        ASSERT_EQ(row.size(), 46u);
        EXPECT_EQ(row.substr(0, 13), c.nameCells) << c.name;
        EXPECT_EQ(row.substr(13, 8), c.sizeCells) << c.name;
        EXPECT_EQ(row.substr(21), "     01/02/24     03:04  ") << c.name;
    }
}

// ---- Alt-G ----

class ChangeDirectoryTest : public FileDirectoryTest {
  protected:
    // Gives each test one directory that can really be entered.
    ChangeDirectoryTest() { fs::create_directory(rig.currentDir() / "sub"); }
    // The prompt is still open on return. The caller has to end it with Esc, an accepted directory
    // or an emptied field.
    void open() {
        start(ChangeDirectory);
        ASSERT_TRUE(rig.waitForScreen("Change Directory"));
    }
    // Types an entry and waits for the message it gives, with the field emptied again.
    bool refused(const std::string& entry, std::string_view message) {
        rig.typeKeys(entry + "\r");
        // The message of an earlier refusal may still be on row 13, and would pass for the new one
        // if the keys weren't taken first.
        if (!rig.waitForKeysRead()) return false;
        return waitUntil([&] {
            // All 63 cells are compared, so the end of a longer message left behind fails the
            // check. The message itself must not be longer than 63 characters, or the count of
            // blanks would wrap round.
            return cellsText(13, 14, 63) ==
                       std::string(message) + std::string(63 - message.size(), ' ') &&
                   cellsText(12, 14, 63) == std::string(63, ' ');
        });
    }
};

TEST_F(ChangeDirectoryTest, DrivesAndMissingDirectoriesAreRefusedAndAskedAgain) {
    const fs::path cwd = fs::current_path();
    const auto before = screenCells();
    open();
    EXPECT_EQ(cellsText(11, 32, 16), "Change Directory");
    EXPECT_EQ(cellsText(12, 4, 9), "Filespec:");
    // No drive can be selected on this system, whatever its letter or case.
    EXPECT_TRUE(refused("A:", "Invalid disk drive"));
    // The 18 letters of the message are highlighted from column 14, and the other 45 cells of the
    // row, from column 32, are not.
    EXPECT_TRUE(attrsAre(13, 14, 18, kPopupHighlight));
    EXPECT_TRUE(attrsAre(13, 32, 45, kPopupNormal));
    EXPECT_TRUE(refused("nowhere/at/all", "Unable to find directory"));
    EXPECT_TRUE(refused("d:\\missing", "Invalid disk drive"));  // no "rectory" left behind
    EXPECT_TRUE(refused("a:", "Invalid disk drive"));
    // Here the first part of the path exists. The current directory must not move into "sub"
    // before the rest is found missing.
    EXPECT_TRUE(refused(".\\sub\\missing", "Unable to find directory"));
    EXPECT_EQ(cellsText(11, 32, 16), "Change Directory") << "the box stays";
    EXPECT_EQ(fs::current_path(), cwd);

    rig.typeKeys("\x1b");
    ASSERT_TRUE(finished());
    EXPECT_STREQ(changeDirInput, "") << "a refused entry is not kept";
    EXPECT_EQ(fs::current_path(), cwd);
    EXPECT_EQ(screenCells(), before);
}

TEST_F(ChangeDirectoryTest, AnAcceptedDirectoryBecomesCurrentAndIsOfferedNextTime) {
    const fs::path cwd = fs::current_path();
    const auto before = screenCells();
    open();
    EXPECT_TRUE(refused("nope", "Unable to find directory"));
    rig.typeKeys("sub\r");
    ASSERT_TRUE(finished());
    // The current directory belongs to the whole process, so the second half of the test starts
    // from "sub" and has to climb back to cwd.
    EXPECT_EQ(fs::current_path(), cwd / "sub");
    EXPECT_STREQ(changeDirInput, "sub");
    EXPECT_EQ(screenCells(), before);

    // Back up by a DOS-style entry; the kept text is what the field starts with.
    open();
    EXPECT_EQ(cellsText(12, 14, 4), "sub ");
    rig.typeKeys("..\\\r");
    ASSERT_TRUE(finished());
    EXPECT_EQ(fs::current_path(), cwd);
    EXPECT_STREQ(changeDirInput, "..\\");

    // An emptied field leaves without a change.
    open();
    // The field opens with the kept "..\", three characters, so three presses empty it.
    rig.pressGrey(0x53);
    rig.pressGrey(0x53);
    rig.pressGrey(0x53);
    rig.typeKeys("\r");
    ASSERT_TRUE(finished());
    EXPECT_EQ(fs::current_path(), cwd);
    EXPECT_EQ(screenCells(), before);
}

}  // namespace
}  // namespace korvante::test
