#include "ui/screen_save.h"

#include <gtest/gtest.h>

#include "toolkit_fixture.h"
#include "ui/templates.h"

namespace korvante::test {
namespace {

using platform::Cell;
using platform::consoleCellAt;

bool cursorAt(int row, int col) {
    int r = -1, c = -1;
    platform::consoleGetCursorPos(r, c);
    return r == row && c == col;
}

// A pop-up from the terminal, a sub-menu from it, and help over both, each put away in its
// turn: every cell of the screen comes back with its character and its attribute.
TEST_F(ToolkitTest, NestedPopUpsInTheirSlotsRestoreTheScreenCellForCell) {
    paintPattern();
    platform::consoleSetCursorPos(24, 79);
    const auto terminal = screenCells();

    ASSERT_TRUE(saveScreenRect(kSlotTerminal, 3, 10, 40, 12));
    drawDoubleBox(3, 10, 40, 12, 0x1F);
    platform::consoleSetCursorPos(4, 11);
    const auto menu = screenCells();

    ASSERT_TRUE(saveScreenRect(kSlotPopUp, 8, 30, 45, 10));
    drawSingleBox(8, 30, 45, 10, 0x4E);
    platform::consoleSetCursorPos(9, 31);
    const auto subMenu = screenCells();

    ASSERT_TRUE(saveScreenRect(kSlotHelp, 0, 0, 80, 25));  // a whole screen fits a slot
    drawDoubleBox(0, 0, 80, 25, 0x30);
    platform::consoleSetCursorPos(0, 0);

    ASSERT_TRUE(restoreScreenRect(kSlotHelp));
    EXPECT_EQ(screenCells(), subMenu);
    EXPECT_TRUE(cursorAt(9, 31));
    ASSERT_TRUE(restoreScreenRect(kSlotPopUp));
    EXPECT_EQ(screenCells(), menu);
    EXPECT_TRUE(cursorAt(4, 11));
    ASSERT_TRUE(restoreScreenRect(kSlotTerminal));
    EXPECT_EQ(screenCells(), terminal);
    EXPECT_TRUE(cursorAt(24, 79));
}

TEST_F(ToolkitTest, RestoreWritesBackOnlyTheSavedRectangle) {
    paintPattern();
    const auto pattern = screenCells();
    ASSERT_TRUE(saveScreenRect(kSlotTerminal, 5, 20, 10, 3));
    platform::consoleWriteNCell(0, 0, Cell{'#', 0x47}, 80 * 25);
    ASSERT_TRUE(restoreScreenRect(kSlotTerminal));
    for (int r = 0; r < 25; ++r) {
        for (int c = 0; c < 80; ++c) {
            const bool inside = r >= 5 && r < 8 && c >= 20 && c < 30;
            const Cell want = inside ? pattern[r * 80 + c] : Cell{'#', 0x47};
            ASSERT_EQ(consoleCellAt(r, c), want) << r << "," << c;
        }
    }
}

TEST_F(ToolkitTest, ARectanglePastTheRightEdgeIsCutThere) {
    paintPattern();
    const auto before = screenCells();
    ASSERT_TRUE(saveScreenRect(kSlotTerminal, 23, 70, 30, 5));  // 10 columns, 2 rows on screen
    platform::consoleWriteNCell(0, 0, Cell{'#', 0x47}, 80 * 25);
    ASSERT_TRUE(restoreScreenRect(kSlotTerminal));
    EXPECT_EQ(consoleCellAt(23, 69), (Cell{'#', 0x47}));
    EXPECT_EQ(consoleCellAt(24, 0), (Cell{'#', 0x47}));  // nothing ran on into the next row
    for (int r = 23; r < 25; ++r) {
        for (int c = 70; c < 80; ++c) EXPECT_EQ(consoleCellAt(r, c), before[r * 80 + c]);
    }
}

TEST_F(ToolkitTest, BadSlotsAndRectanglesAreRefused) {
    paintPattern();
    EXPECT_FALSE(saveScreenRect(3, 0, 0, 10, 1));
    EXPECT_FALSE(saveScreenRect(-1, 0, 0, 10, 1));
    EXPECT_FALSE(saveScreenRect(kSlotTerminal, 25, 0, 10, 1));
    EXPECT_FALSE(saveScreenRect(kSlotTerminal, 0, -1, 10, 1));
    EXPECT_FALSE(saveScreenRect(kSlotTerminal, 0, 0, 0, 1));
    EXPECT_FALSE(restoreScreenRect(kSlotTerminal));  // a refused save leaves the slot empty
    EXPECT_FALSE(restoreScreenRect(kSlotPopUp));     // never used
    EXPECT_FALSE(restoreScreenRect(7));
}

}  // namespace
}  // namespace korvante::test
