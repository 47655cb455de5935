/*
 * Opens question boxes, timed boxes and the file name box over a painted screen and checks their
 * frame, colours, answer and clean-up. A question box holds its caller until a key comes, so tests
 * that look at an open box run it on a second thread, while the others queue the key first and
 * call it directly. A copy of the screen taken beforehand shows afterwards that nothing of the box
 * was left behind.
 */
#include "ui/message_box.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/concat.h"
#include "toolkit_fixture.h"
#include "ui/line_editor.h"
#include "ui/screen_save.h"
#include "ui/window.h"

namespace korvante::test {
namespace {

using platform::consoleCellAt;

// Runs a question box on another thread so the test can look at it while it waits for a key.
class QuestionBox : public ToolkitTest {
  protected:
    void TearDown() override {
        // Destroying a thread that is still joinable ends the whole program, so a test that
        // stopped before its own join is covered here.
        if (box.joinable()) box.join();
    }
    void ask(std::string text) {
        // The text is captured by copy because the thread goes on using it after ask has returned.
        // A time of -1 makes the box wait for a key.
        box = std::thread([this, text] { answer = messageBox(text, -1); });
    }
    std::thread box;
    // Written on the box's thread, so it is read only after the join. It starts at -1, which is
    // neither yes (1) nor no (0).
    int answer = -1;
};

// The width is 19 characters plus a blank and a border on each side, 23 in all. Centred on 80
// columns that gives (80 - 23) / 2 = 28 for the left border, 30 for the text and 50 for the right
// border.
TEST_F(QuestionBox, NineteenCharactersMakeA23ColumnBoxWithTheTextAtColumn30) {
    setupRecord.popupColors = {0x1E, 0x4F};
    paintPattern();
    const auto before = screenCells();
    ask("Overwrite file? Y/N");
    ASSERT_TRUE(rig.waitForScreen("Overwrite file? Y/N"));

    EXPECT_EQ(cellText(11, 30, 19), "Overwrite file? Y/N");
    EXPECT_EQ(cellText(10, 28, 23), concat("\xDA", std::string(21, '\xC4'), "\xBF"));
    EXPECT_EQ(cellText(11, 28, 2), "\xB3 ");
    EXPECT_EQ(cellText(11, 49, 2), " \xB3");
    EXPECT_EQ(cellText(12, 28, 23), concat("\xC0", std::string(21, '\xC4'), "\xD9"));
    for (int r = 10; r <= 12; ++r) {
        for (int c = 28; c <= 50; ++c) EXPECT_EQ(consoleCellAt(r, c).attr, 0x1E) << r << "," << c;
        EXPECT_EQ(consoleCellAt(r, 27), before[r * 80 + 27]);
        EXPECT_EQ(consoleCellAt(r, 51), before[r * 80 + 51]);
    }
    EXPECT_EQ(consoleCellAt(9, 30), before[9 * 80 + 30]);
    EXPECT_EQ(consoleCellAt(13, 30), before[13 * 80 + 30]);

    pushKeys({'y'});
    box.join();
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(screenCells(), before);  // closed before returning
}

TEST_F(ToolkitTest, OnlyYOrLowerYIsAYes) {
    const std::pair<int, int> cases[] = {{'Y', 1},       {'y', 1},     {'n', 0},   {'N', 0},
                                         {kKeyEnter, 0}, {kKeyEsc, 0}, {kKeyF1, 0}};
    for (const auto& [key, want] : cases) {
        // The key is queued first, so the box finds it waiting and can run on the test's own
        // thread.
        pushKeys({key});
        EXPECT_EQ(messageBox("Sure?", -1), want) << key;
    }
}

TEST_F(ToolkitTest, ATimedBoxReadsNoKeyAndClosesBehindItself) {
    paintPattern();
    const auto before = screenCells();
    pushKeys({'y'});
    // With a time of 0 the answer is no even though a 'y' is waiting, and that key stays in the
    // queue for whoever reads next.
    EXPECT_EQ(messageBox("Saved", 0), 0);
    EXPECT_EQ(platform::kbdQueuedKeys(), 1u);
    EXPECT_EQ(screenCells(), before);
}

TEST_F(QuestionBox, ATextTooWideForTheScreenIsCut) {
    ask(std::string(70, 'a') + std::string(30, 'b'));
    // The boundary between the two letters is inside the visible part, so this text appears only
    // when the box is drawn.
    ASSERT_TRUE(rig.waitForScreen("aaab"));
    EXPECT_EQ(cellText(11, 0, 2), "\xB3 ");
    // Borders and blanks take 4 of the 80 columns, which leaves 76 for the text: all 70 of the
    // first letter and 6 of the second.
    EXPECT_EQ(cellText(11, 2, 76), std::string(70, 'a') + std::string(6, 'b'));
    EXPECT_EQ(cellText(11, 78, 2), " \xB3");
    pushKeys({'n'});
    box.join();
    EXPECT_EQ(answer, 0);
}

// Without a window the box cannot be seen, so it asks nothing: no wait, no key taken, and the
// answer "no", which callers treat as the safe choice.
TEST_F(ToolkitTest, WithoutAWindowNothingIsShownAndTheAnswerIsNo) {
    setWindowCreateFails(true);
    paintPattern();
    const auto before = screenCells();
    pushKeys({'y'});
    EXPECT_EQ(messageBox("Overwrite file? Y/N", -1), 0);
    EXPECT_EQ(messageBox("Saved", 5), 0);  // returns at once: a sleep here would show
    EXPECT_EQ(platform::kbdQueuedKeys(), 1u);
    EXPECT_EQ(screenCells(), before);
}

TEST_F(ToolkitTest, FileNameBoxThenItsPrompt) {
    setupRecord.popupColors = {0x1E, 0x4F};
    paintPattern();
    const auto before = screenCells();
    // fileNameBox leaves its box on the screen, so the 76 by 5 cells beneath it have to be saved
    // before it draws.
    ASSERT_TRUE(saveScreenRect(kSlotTerminal, 10, 2, 76, 5));
    fileNameBox();
    EXPECT_EQ(cellText(10, 2, 76), concat("\xC9", std::string(74, '\xCD'), "\xBB"));
    // The border, a blank and the label fill columns 2 to 12, so the prompt's field can start at
    // column 13.
    EXPECT_EQ(cellText(12, 2, 76), concat("\xBA Filename:", std::string(64, ' '), "\xBA"));
    EXPECT_EQ(cellText(14, 2, 76), concat("\xC8", std::string(74, '\xCD'), "\xBC"));
    EXPECT_EQ(consoleCellAt(12, 4).attr, 0x1E);
    EXPECT_EQ(consoleCellAt(14, 77).attr, 0x1E);
    EXPECT_EQ(consoleCellAt(12, 1), before[12 * 80 + 1]);
    EXPECT_EQ(consoleCellAt(12, 78), before[12 * 80 + 78]);

    pushKeys({'a', '.', 'z', 'i', 'p', kKeyEnter});
    // Room for the 63 characters the prompt accepts and the closing null.
    char name[64];
    EXPECT_EQ(promptLine(12, 13, name, 63, setupRecord.popupColors.highlight), 5);
    EXPECT_STREQ(name, "a.zip");
    EXPECT_EQ(cellText(12, 13, 6), "a.zip ");
    // The field starts at column 13 and is 63 cells wide, so its last cell is 13 + 63 - 1 = 75;
    // column 76 keeps the box's colour and the border stands at 77.
    EXPECT_EQ(consoleCellAt(12, 75).attr, 0x4F);  // the 63-cell field ends inside the frame
    EXPECT_EQ(consoleCellAt(12, 76).attr, 0x1E);
    ASSERT_TRUE(restoreScreenRect(kSlotTerminal));
    EXPECT_EQ(screenCells(), before);
}

}  // namespace
}  // namespace korvante::test
