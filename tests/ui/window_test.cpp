#include "ui/window.h"

#include <gtest/gtest.h>

#include <string>

#include "support/concat.h"
#include "toolkit_fixture.h"

namespace korvante::test {
namespace {

using platform::Cell;
using platform::consoleCellAt;

TEST_F(ToolkitTest, ShowAndHideExchangeTheWindowWithTheScreenUnderIt) {
    paintPattern();
    const auto before = screenCells();
    Window* w = windowCreate(4, 10, 20, 6);
    ASSERT_NE(w, nullptr);
    w->borderAttr = 0x1E;
    w->textAttr = 0x17;
    windowFrame(w);
    windowPrint(w, 2, 3, "hello");
    windowSeparator(w, 4);
    EXPECT_EQ(screenCells(), before);  // drawn into its picture only

    windowShow(w);
    EXPECT_EQ(cellText(4, 10, 20), concat("\xDA", std::string(18, '\xC4'), "\xBF"));
    EXPECT_EQ(cellText(6, 10, 20), concat("\xB3  hello", std::string(11, ' '), "\xB3"));
    EXPECT_EQ(cellText(8, 10, 20), concat("\xC3", std::string(18, '\xC4'), "\xB4"));
    EXPECT_EQ(cellText(9, 10, 20), concat("\xC0", std::string(18, '\xC4'), "\xD9"));
    EXPECT_EQ(consoleCellAt(4, 10).attr, 0x1E);
    EXPECT_EQ(consoleCellAt(8, 15).attr, 0x1E);
    EXPECT_EQ(consoleCellAt(6, 29).attr, 0x1E);
    EXPECT_EQ(consoleCellAt(6, 13).attr, 0x17);
    EXPECT_EQ(consoleCellAt(5, 11).attr, 0x17);
    EXPECT_EQ(consoleCellAt(4, 9), before[4 * 80 + 9]);
    EXPECT_EQ(consoleCellAt(10, 10), before[10 * 80 + 10]);
    const auto shown = screenCells();
    windowShow(w);  // already shown: nothing changes
    EXPECT_EQ(screenCells(), shown);

    windowHide(w);
    EXPECT_EQ(screenCells(), before);
    windowHide(w);
    EXPECT_EQ(screenCells(), before);

    windowShow(w);  // the picture came back with the hide
    EXPECT_EQ(screenCells(), shown);
    windowClose(w);
    EXPECT_EQ(screenCells(), before);
}

TEST_F(ToolkitTest, DrawingIntoAShownWindowGoesToTheScreenAndIsKeptWhenHidden) {
    paintPattern();
    const auto before = screenCells();
    Window* w = windowCreate(0, 60, 20, 3);
    ASSERT_NE(w, nullptr);
    windowFrame(w);
    windowShow(w);
    windowPrint(w, 1, 1, "shown");
    // Window column 1 is screen column 61, so the three cells end at 63 and column 64 keeps the
    // default attribute.
    windowPaint(w, 1, 1, 3, 0x70);
    EXPECT_EQ(cellText(1, 61, 5), "shown");
    EXPECT_EQ(consoleCellAt(1, 63).attr, 0x70);
    EXPECT_EQ(consoleCellAt(1, 64).attr, kWindowDefaultAttr);

    windowHide(w);
    EXPECT_EQ(screenCells(), before);
    // Window columns 4 and 5 are screen columns 64 and 65; the change is seen only after the next
    // show.
    windowPaint(w, 1, 4, 2, 0x4F);  // hidden: into the picture
    EXPECT_EQ(screenCells(), before);
    windowShow(w);
    EXPECT_EQ(cellText(1, 61, 5), "shown");
    EXPECT_EQ(consoleCellAt(1, 63).attr, 0x70);
    EXPECT_EQ(consoleCellAt(1, 64).attr, 0x4F);
    EXPECT_EQ(consoleCellAt(1, 65).attr, 0x4F);
    windowClose(w);
    EXPECT_EQ(screenCells(), before);
}

TEST_F(ToolkitTest, TextPastThePictureRunsOnButNeverOutOfIt) {
    Window* w = windowCreate(10, 10, 4, 2);
    ASSERT_NE(w, nullptr);
    // The picture has 4 * 2 = 8 cells and printing starts at the third, so six letters fit: "ab"
    // in row 0 and "cdef" in row 1.
    windowPrint(w, 0, 2, "abcdefghijklmnop");  // runs on into row 1, stops at the end
    windowPrint(w, -3, 0, "zz");
    // Starts on the last cell, so only one of the 1000 is painted.
    windowPaint(w, 1, 3, 1000, 0x21);
    windowShow(w);
    EXPECT_EQ(cellText(10, 10, 4), "  ab");
    EXPECT_EQ(cellText(11, 10, 4), "cdef");
    EXPECT_EQ(consoleCellAt(11, 13).attr, 0x21);
    EXPECT_EQ(consoleCellAt(11, 14), (Cell{' ', 0x07}));
    windowClose(w);
}

TEST_F(ToolkitTest, WindowsOffTheScreenOrWithoutMemoryAreNotCreated) {
    EXPECT_EQ(windowCreate(0, 0, 0, 3), nullptr);
    EXPECT_EQ(windowCreate(0, 0, 3, 0), nullptr);
    EXPECT_EQ(windowCreate(-1, 0, 3, 3), nullptr);
    // Three rows from 23 would end at row 25, and three columns from 78 at column 80, each one
    // past the edge.
    EXPECT_EQ(windowCreate(23, 0, 3, 3), nullptr);
    EXPECT_EQ(windowCreate(0, 78, 3, 3), nullptr);
    Window* whole = windowCreate(0, 0, 80, 25);
    EXPECT_NE(whole, nullptr);
    windowClose(whole);

    setWindowCreateFails(true);
    EXPECT_EQ(windowCreate(0, 0, 3, 3), nullptr);
    // A missing window is never drawn through.
    const auto before = screenCells();
    windowFrame(nullptr);
    windowPrint(nullptr, 0, 0, "x");
    windowPaint(nullptr, 0, 0, 5, 0x70);
    windowSeparator(nullptr, 0);
    windowShow(nullptr);
    windowHide(nullptr);
    windowClose(nullptr);
    EXPECT_EQ(screenCells(), before);
}

}  // namespace
}  // namespace korvante::test
