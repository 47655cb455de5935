// The transfer status window, the file-name prompt and the access notice, read back cell by cell
// from the console: every title and status text at its column, the field formats, and the screen
// put back as it was when each closes.
#include "transfer/status_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "core/background_threads.h"
#include "platform/console/console.h"
#include "platform/system/semaphores.h"
#include "setup/setup_record.h"
#include "support/concat.h"
#include "transfer/transfer_state.h"
#include "ui/key_reader.h"
#include "ui/toolkit_fixture.h"
#include "ui/toolkit_state.h"

namespace korvante::test {
namespace {

using platform::consoleCellAt;

// Drives the status window, the name prompt and the access notice, and reads characters and
// attributes back from the console. Rows and columns count from 0. The window covers rows 7 to 18
// and columns 25 to 51, with its field values from column 37; the prompt covers rows 10 to 14 and
// columns 2 to 77. Two distinct attributes separate frame and labels from values. Tests that check
// restoring take a snapshot before opening and compare it after closing. The last fixture adds the
// clock thread, run on a time the test sets.
constexpr uint8_t kNormal = 0x1E;
constexpr uint8_t kHighlight = 0x4F;

// A frame row of `width` cells: left, `width` - 2 fills, right.
std::string frameRow(char left, char fill, char right, int width) {
    return left + std::string(static_cast<size_t>(width - 2), fill) + right;
}

// A row between the double side borders.
std::string sideRow(std::string_view inside, int width) {
    // Pads to one cell short of the width and then adds the right border; a longer text is cut
    // there. With width 27 the inside is 25 cells, and the colon of " Filename:" lands 10 cells
    // from the left edge, in column 35.
    std::string s = concat("\xBA", std::string(inside));
    s.resize(static_cast<size_t>(width - 1), ' ');
    return s + "\xBA";
}

class StatusWindowTest : public ToolkitTest {
  protected:
    // The window's state lives outside the fixture, so it is reset before and after: a test that
    // an ASSERT ends early cannot leave an open window to the next one.
    StatusWindowTest() {
        resetStatusWindowState();
        setupRecord.popupColors = {kNormal, kHighlight};
    }
    ~StatusWindowTest() override { resetStatusWindowState(); }

    // Asserts that text stands at (row, col) in attr.
    static void expectText(int row, int col, std::string_view text, uint8_t attr) {
        EXPECT_EQ(cellText(row, col, static_cast<int>(text.size())), text)
            << "row " << row << " col " << col;
        for (size_t i = 0; i < text.size(); ++i) {
            EXPECT_EQ(consoleCellAt(row, col + static_cast<int>(i)).attr, attr)
                << "row " << row << " col " << col + i;
        }
    }
    // Asserts that n cells from (row, col) are blanks in the normal attribute.
    static void expectBlank(int row, int col, int n) {
        expectText(row, col, std::string(static_cast<size_t>(n), ' '), kNormal);
    }
};

TEST_F(StatusWindowTest, TheWindowIsDrawnAsTheTemplateAndCloseGivesTheScreenBack) {
    paintPattern();
    const auto before = screenCells();
    openStatusWindow();
    EXPECT_TRUE(platform::consoleGetCursorType().hidden);

    const std::vector<std::string> rows = {
        frameRow('\xC9', '\xCD', '\xBB', 27),
        sideRow("", 27),
        frameRow('\xCC', '\xCD', '\xB9', 27),
        sideRow(" Filename:", 27),
        sideRow("     Mode:", 27),
        sideRow("    Block:", 27),
        sideRow("    Bytes:", 27),
        sideRow(" El. Time:", 27),
        frameRow('\xCC', '\xCD', '\xB9', 27),
        sideRow("         Status          ", 27),
        sideRow("", 27),
        frameRow('\xC8', '\xCD', '\xBC', 27),
    };
    for (int r = 0; r < 12; ++r) expectText(7 + r, 25, rows[r], kNormal);
    EXPECT_EQ(consoleCellAt(10, 35).ch, ':');  // the labels' colons line up in column 35
    EXPECT_EQ(consoleCellAt(14, 35).ch, ':');
    // Nothing outside the rectangle was touched.
    EXPECT_EQ(consoleCellAt(7, 24), before[7 * 80 + 24]);
    // The snapshot is one run of 80-cell rows, so this is index 1492. The window's last column is
    // 51, which makes column 52 the first cell beyond it.
    EXPECT_EQ(consoleCellAt(18, 52), before[18 * 80 + 52]);

    closeStatusWindow();
    EXPECT_EQ(screenCells(), before);
    EXPECT_FALSE(platform::consoleGetCursorType().hidden);
}

// Each title of the transfers: its constant, and where the prompt and the window write it.
struct TitleCase {
    const TransferTitle* title;
    std::string_view text;
    int promptCol;  // -1: no prompt
    int windowCol;  // -1: no window
};

// The prompt columns are fixed values, not worked out from the length: "Xmodem Download" and
// "Xmodem Upload" both start at 33 though one is two letters longer. The blanks around " ASCII
// Upload " belong to the title and are highlighted with it.
const TitleCase kTitles[] = {
    {&kXmodemDownloadTitle, "Xmodem Download", 33, 31},
    {&kXmodemUploadTitle, "Xmodem Upload", 33, 32},
    {&kXmodem1KDownloadTitle, "Xmodem 1K Download", 32, 30},
    {&kXmodem1KUploadTitle, "Xmodem 1K Upload", 32, 31},
    {&kYmodemDownloadTitle, "Ymodem Download", -1, 31},
    {&kYmodemGDownloadTitle, "Ymodem-G Download", -1, 30},
    {&kYmodemUploadTitle, "Ymodem Upload", 33, 32},
    {&kYmodemGUploadTitle, "Ymodem-G Upload", 32, 31},
    {&kAsciiUploadTitle, " ASCII Upload ", 33, -1},
    {&kAsciiDownloadTitle, "ASCII Download", 33, 32},
    {&kCisQuickBTitle, "CIS QUICK B", -1, 33},
};

TEST_F(StatusWindowTest, EveryTitleStandsAtItsColumnInThePromptAndInTheWindow) {
    for (const TitleCase& c : kTitles) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(c.title->text, c.text);
        EXPECT_EQ(c.title->promptColumn, c.promptCol);
        EXPECT_EQ(c.title->windowColumn, c.windowCol);

        if (c.windowCol >= 0) {
            openStatusWindow();
            showTitle(*c.title);
            expectText(8, c.windowCol, c.text, kHighlight);
            // For "Xmodem Download" at 31 this covers columns 26 to 30; the text ends at 45, and
            // the check after it takes 46 to 50, up to the border.
            expectBlank(8, 26, c.windowCol - 26);  // nothing else on the title row
            const int end = c.windowCol + static_cast<int>(c.text.size());
            expectBlank(8, end, 51 - end);
            closeStatusWindow();
        }
        if (c.promptCol >= 0) {
            openNamePrompt(*c.title);
            expectText(11, c.promptCol, c.text, kHighlight);
            expectBlank(11, 3, c.promptCol - 3);
            closeNamePrompt();
        }
    }
}

TEST_F(StatusWindowTest, ATitleTheWindowDoesNotShowWritesNothing) {
    openStatusWindow();
    const auto drawn = screenCells();
    showTitle(kAsciiUploadTitle);
    EXPECT_EQ(screenCells(), drawn);
    closeStatusWindow();
}

struct StatusCase {
    std::string_view text;
    int column;
};

// The columns belong to the texts and follow no formula: "Timeout" and "SUCCESS" both have seven
// letters but stand at 35 and 34. A changed text therefore needs its own column again.
const StatusCase kStatusTexts[] = {
    {"Received Block", 31},  {"Timeout in SOH", 31}, {"Timeout in BLK#", 32},
    {"Timeout in Data", 32}, {"Timeout", 35},        {"Checksum error", 31},
    {"CRC error", 33},       {"Blk num error", 32},  {"Device error", 32},
    {"SUCCESS", 34},         {"ABORTING", 34},       {"Waiting for \"C\"", 32},
    {"Block sent", 33},      {"Resent block ", 31},  {"Renaming File", 31},
    {"Type ESC to end", 31},
};

TEST_F(StatusWindowTest, EveryStatusTextStandsAtItsColumnAndNothingElseRemains) {
    openStatusWindow();
    for (const StatusCase& c : kStatusTexts) {
        SCOPED_TRACE(std::string(c.text));
        // Each text follows one that reaches further on both sides.
        showStatus("XXXXXXXXXXXXXXXXXXXXXXXX");
        showStatus(c.text);
        EXPECT_EQ(statusColumn(c.text), c.column);
        expectText(17, c.column, c.text, kHighlight);
        expectBlank(17, 26, c.column - 26);
        const int end = c.column + static_cast<int>(c.text.size());
        // The status field is 24 cells, columns 26 to 49, one less than the inside of the window,
        // hence 50 here and 51 on the title row. "SUCCESS" takes 34 to 40, which leaves nine
        // blanks from 41.
        expectBlank(17, end, 50 - end);
        EXPECT_EQ(consoleCellAt(17, 51).ch, 0xBA);  // the border is left alone
    }
    closeStatusWindow();
}

TEST_F(StatusWindowTest, ResentBlockClearsALongerEarlierText) {
    openStatusWindow();
    showStatus("Timeout in Data");  // columns 32 to 46
    showStatus("Resent block ");    // columns 31 to 43, its last cell a blank
    EXPECT_EQ(cellText(17, 26, 24), "     Resent block       ");
    EXPECT_EQ(consoleCellAt(17, 43).attr, kHighlight);  // the trailing blank is part of it
    // Columns 44 to 46 held the "ata" of the earlier text. Blanks that kept its highlight would
    // pass the comparison of characters, so the attributes are checked as well.
    for (int c = 44; c <= 49; ++c) EXPECT_EQ(consoleCellAt(17, c).attr, kNormal) << c;
    clearStatus();
    expectBlank(17, 26, 24);
    closeStatusWindow();
}

TEST_F(StatusWindowTest, AnUnknownStatusTextIsCentredAndCutToTheLine) {
    openStatusWindow();
    showStatus("ab");
    // Centred in the 24 cells: (24 - 2) / 2 = 11 blanks, then column 26 + 11 = 37.
    expectText(17, 37, "ab", kHighlight);
    showStatus(std::string(30, 'x'));
    expectText(17, 26, std::string(24, 'x'), kHighlight);
    EXPECT_EQ(consoleCellAt(17, 50).ch, ' ');
    EXPECT_EQ(consoleCellAt(17, 51).ch, 0xBA);
    closeStatusWindow();
}

TEST_F(StatusWindowTest, AddBytesCountsAndShowsEightPlacesLeftAlignedWithAStarBeyond) {
    openStatusWindow();
    struct Step {
        uint32_t add;
        uint32_t count;
        std::string_view field;
    };
    // The steps build on one another, so their order matters. The third tops the count up to the
    // largest number of eight digits, and one byte more needs nine and shows the star. The last
    // total lies above 2147483647 but still below 2^32, so the counter itself does not wrap.
    const Step steps[] = {
        {128, 128, "128     "},
        {1024, 1152, "1152    "},
        {99'999'999 - 1152, 99'999'999, "99999999"},
        {1, 100'000'000, "*       "},
        {4'000'000'000u, 4'100'000'000u, "*       "},  // past the signed range too
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.count);
        addBytes(s.add);
        EXPECT_EQ(transferLoad(transferState.byteCount), s.count);
        EXPECT_EQ(cellText(13, 37, 8), s.field);
        EXPECT_EQ(consoleCellAt(13, 37).attr, kHighlight);
    }
    closeStatusWindow();
}

TEST_F(StatusWindowTest, ShowBlockWritesTheCountWithoutLeadingBlanks) {
    openStatusWindow();
    transferStore(transferState.blockCount, 7);
    showBlock();
    expectText(12, 37, "7", kHighlight);
    transferStore(transferState.blockCount, 65535);
    showBlock();
    expectText(12, 37, "65535", kHighlight);
    closeStatusWindow();
}

TEST_F(StatusWindowTest, ModeAndFileNameFieldsLeaveNoTailOfALongerValue) {
    openStatusWindow();
    showMode("Checksum");
    expectText(11, 37, "Checksum", kHighlight);
    showMode("CRC");
    expectText(11, 37, "CRC", kHighlight);
    expectBlank(11, 40, 5);

    const std::string longName = "VERYLONGNAME.TXT";
    showFileName(longName.data(), static_cast<int>(longName.size()));
    // The field has 14 cells, columns 37 to 50, so the last two of the 16 characters are dropped.
    expectText(10, 37, "VERYLONGNAME.T", kHighlight);
    EXPECT_EQ(consoleCellAt(10, 51).ch, 0xBA) << "the name stops at the border";
    showFileName("A.DAT", 5);
    expectText(10, 37, "A.DAT", kHighlight);
    expectBlank(10, 42, 9);
    closeStatusWindow();
}

TEST_F(StatusWindowTest, ALongNameLeavesTheScreenOutsideTheWindowAsItWas) {
    paintPattern();
    const auto before = screenCells();
    openStatusWindow();
    const std::string name(63, 'N');
    // Uncut, 63 letters from column 37 would reach column 99, past the border and past the end of
    // the 80-column row. The comparison takes in the whole screen, not just the window.
    showFileName(name.data(), static_cast<int>(name.size()));
    closeStatusWindow();
    EXPECT_EQ(screenCells(), before);
}

TEST_F(StatusWindowTest, ResetFileFieldsZeroesTheCountersAndBlanksTheFields) {
    openStatusWindow();
    const std::string name = "LONGFILENAME.X";
    showFileName(name.data(), static_cast<int>(name.size()));
    transferStore(transferState.blockCount, 12345);
    showBlock();
    addBytes(99'999'999);
    showMode("CRC");
    resetFileFields();
    EXPECT_EQ(transferLoad(transferState.blockCount), 0);
    EXPECT_EQ(transferLoad(transferState.byteCount), 0u);
    for (int row : {10, 12, 13}) expectBlank(row, 37, 14);
    expectText(11, 37, "CRC", kHighlight);  // the mode stays
    closeStatusWindow();
}

TEST_F(StatusWindowTest, TheNamePromptIsDrawnReadsANameAndGivesTheScreenBack) {
    paintPattern();
    const auto before = screenCells();
    openNamePrompt(kXmodemDownloadTitle);
    expectText(10, 2, frameRow('\xC9', '\xCD', '\xBB', 76), kNormal);
    // Row 11 carries the title, so it is compared in part: the border and 30 blanks fill columns 2
    // to 32, and the title begins at 33.
    EXPECT_EQ(cellText(11, 2, 33), sideRow("", 76).substr(0, 31) + "Xm");
    expectText(12, 2, sideRow(" Filename:", 76), kNormal);
    expectText(13, 2, sideRow("", 76), kNormal);
    expectText(14, 2, frameRow('\xC8', '\xCD', '\xBC', 76), kNormal);

    char name[64] = "old";
    pushKeys({'A', '.', 'T', 'X', 'T', kKeyEnter});
    EXPECT_EQ(askFileName(name), 5);
    EXPECT_STREQ(name, "A.TXT");
    expectText(12, 13, "A.TXT", kHighlight);

    // ESC drops what was typed: the length is 0 and the buffer is emptied, so neither the B nor
    // the earlier A.TXT is left in it.
    pushKeys({'B', kKeyEsc});
    EXPECT_EQ(askFileName(name), 0);
    EXPECT_STREQ(name, "");

    closeNamePrompt();
    EXPECT_EQ(screenCells(), before);
}

TEST_F(StatusWindowTest, PromptMessagesStandAtColumnTenAndBlankingRemovesThemWhole) {
    openNamePrompt(kXmodemUploadTitle);
    char name[64];
    pushKeys({'X', '.', 'D', 'A', 'T', kKeyEnter});
    ASSERT_EQ(askFileName(name), 5);

    showPromptMessage("File exists. [R]etype, [O]verwrite, ESC? ");
    expectText(13, 10, "File exists. [R]etype, [O]verwrite, ESC? ", kHighlight);
    int row = 0, col = 0;
    platform::consoleGetCursorPos(row, col);
    EXPECT_EQ(row, 13);
    // The message has 41 characters and ends in column 50; the cursor waits one cell further on
    // than the next free one.
    EXPECT_EQ(col, 52);

    blankNamePrompt(true);
    expectBlank(12, 13, 63);
    expectBlank(13, 10, 63);
    EXPECT_EQ(consoleCellAt(13, 77).ch, 0xBA);

    showPromptMessage("Unable to access file");
    pushKeys({'Y', kKeyEnter});
    ASSERT_EQ(askFileName(name), 1);
    blankNamePrompt(false);
    expectBlank(12, 13, 63);
    expectText(13, 10, "Unable to access file", kHighlight);  // the message row stays
    closeNamePrompt();
}

TEST_F(StatusWindowTest, TheAccessNoticeShowsOverTheWindowForASecondAndGoesAgain) {
    openStatusWindow();
    showStatus("Renaming File");
    const auto withWindow = screenCells();
    // The notice is taken down before the call returns, so it runs on another thread while this
    // one reads the screen. If the wait fails, the future's destructor still waits for that thread
    // to finish.
    auto done = std::async(std::launch::async, [] { flashAccessNotice(); });
    ASSERT_TRUE(waitUntil([] { return cellText(12, 27, 23) == " Unable to access file "; }));
    expectText(11, 26, frameRow('\xC9', '\xCD', '\xBB', 25), kHighlight);
    expectText(12, 26, "\xBA Unable to access file \xBA", kHighlight);
    expectText(13, 26, frameRow('\xC8', '\xCD', '\xBC', 25), kHighlight);
    done.get();
    EXPECT_EQ(screenCells(), withWindow);
    closeStatusWindow();
}

TEST_F(StatusWindowTest, CloseWithoutAnOpenWindowOrPromptChangesNothing) {
    paintPattern();
    openStatusWindow();
    closeStatusWindow();
    const auto before = screenCells();
    // The window was open once, so this close meets state that has been used. The prompt has not
    // been opened in this test at all.
    closeStatusWindow();
    closeNamePrompt();
    EXPECT_EQ(screenCells(), before);
}

// The clock thread writes the elapsed time into the window's El. Time field, next to its label.
class StatusWindowClockTest : public StatusWindowTest {
  protected:
    StatusWindowClockTest() {
        resetBackgroundState();
        // The time and its source are set before the threads start, because the clock thread takes
        // its first reading as it starts.
        now = 5000;
        // The plus sign turns the lambda into a plain function pointer. That needs a lambda
        // without captures, which is why now is static.
        setClockSourceForTests(+[]() -> uint64_t { return now.load(); });
        startBackgroundThreads('1');  // this thread holds the clock gate now
        // The thread has read its first second once its timer is there.
        EXPECT_TRUE(
            waitUntil([] { return platform::findNamedSemaphore("\\sem\\time1") != nullptr; }));
    }
    // This body runs before the base destructor, so the threads have been told to stop before the
    // window state they draw into is reset.
    ~StatusWindowClockTest() override {
        EXPECT_TRUE(stopBackgroundThreadsForTests());
        resetBackgroundState();
    }
    static bool showsAfterTicks(const std::string& text) {
        return waitUntil([&] {
            if (cellText(14, 37, 8) == text) return true;
            // Clearing the timer's semaphore stands in for a tick, so the test need not wait for a
            // real one. It is looked up on each try and may be absent.
            if (auto timer = platform::findNamedSemaphore("\\sem\\time1")) timer->clear();
            return false;
        });
    }
    // Atomic because the test advances it while the clock thread reads it.
    static inline std::atomic<uint64_t> now{0};
};

TEST_F(StatusWindowClockTest, TheElapsedTimeRunsInItsFieldAndStopsBeforeTheWindowCloses) {
    paintPattern();
    const auto before = screenCells();
    openStatusWindow();
    startElapsedClock();
    // Advanced only after the clock has started, since elapsed time counts from there: 65 seconds
    // show as 00:01:05.
    now += 65;
    ASSERT_TRUE(showsAfterTicks("00:01:05")) << cellText(14, 37, 8);
    EXPECT_EQ(consoleCellAt(14, 37).attr, kHighlight);
    // Stopped first, or the clock thread could still write its field onto the screen that closing
    // has just put back.
    stopElapsedClock();
    closeStatusWindow();
    EXPECT_EQ(screenCells(), before);
}

}  // namespace
}  // namespace korvante::test
