#include "ui/templates.h"

#include <gtest/gtest.h>

#include <string>

#include "support/concat.h"
#include "toolkit_fixture.h"

namespace korvante::test {
namespace {

using platform::Cell;
using platform::consoleCellAt;

TEST_F(ToolkitTest, ADoubleBoxIsFramedAndBlankInsideInOneAttribute) {
    paintPattern();
    const auto before = screenCells();
    drawDoubleBox(2, 3, 6, 4, 0x1F);
    EXPECT_EQ(cellText(2, 3, 6), "\xC9\xCD\xCD\xCD\xCD\xBB");
    EXPECT_EQ(cellText(3, 3, 6), "\xBA    \xBA");
    EXPECT_EQ(cellText(4, 3, 6), "\xBA    \xBA");
    EXPECT_EQ(cellText(5, 3, 6), "\xC8\xCD\xCD\xCD\xCD\xBC");
    for (int r = 0; r < 25; ++r) {
        for (int c = 0; c < 80; ++c) {
            // Height 4 from row 2 ends at row 5, width 6 from column 3 at column 8.
            const bool inBox = r >= 2 && r <= 5 && c >= 3 && c <= 8;
            if (inBox) {
                ASSERT_EQ(consoleCellAt(r, c).attr, 0x1F);
            } else {
                ASSERT_EQ(consoleCellAt(r, c), before[r * 80 + c]);
            }
        }
    }
}

TEST_F(ToolkitTest, ATemplateIsDrawnRowByRowAndCutAtTheRightEdge) {
    constexpr auto kBox = ScreenTemplate<10, 4>::framed(kSingleFrame)
                              .with(1, 2, "Name")
                              .withSeparator(2, kSingleFrame);
    drawTemplate(5, 75, kBox, 0x30);
    EXPECT_EQ(cellText(5, 75, 5), "\xDA\xC4\xC4\xC4\xC4");
    EXPECT_EQ(cellText(6, 75, 5), "\xB3 Nam");
    EXPECT_EQ(cellText(7, 75, 5), "\xC3\xC4\xC4\xC4\xC4");
    EXPECT_EQ(consoleCellAt(6, 0), (Cell{' ', 0x07}));  // nothing ran on into the next row
    EXPECT_EQ(consoleCellAt(9, 75), (Cell{' ', 0x07}));

    drawTemplate(0, 0, kBox, 0x30);
    EXPECT_EQ(cellText(2, 0, 10), concat("\xC3", std::string(8, '\xC4'), "\xB4"));
    EXPECT_EQ(cellText(3, 0, 10), concat("\xC0", std::string(8, '\xC4'), "\xD9"));
    EXPECT_EQ(consoleCellAt(1, 9).attr, 0x30);
}

}  // namespace
}  // namespace korvante::test
