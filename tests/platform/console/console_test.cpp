// The console's cell, scroll, cursor, logical-buffer, state and pop-up calls, and its locking.
#include "platform/console/console.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/console/console_test_support.h"

namespace korvante::platform {
namespace {

using testing::ConsoleTest;
using testing::fullRow;
using testing::rowText;
using testing::snapshot;
using namespace std::chrono_literals;

// Exercises the 25 by 80 console through its public calls and compares the result cell by cell,
// mostly in a snapshot. The tests go from single cells and scrolling to the cursor, the logical
// buffer, the change and bell handlers and the pop-up screen, and end with several threads at
// once. Two rules come back throughout: whatever falls off the screen is clipped and does not wrap
// to the top, and handlers are called without the console's lock held, so they may call the
// console themselves. Pop-up tests need a second thread, because the owner of a pop-up and other
// threads draw on different screens.
#define ESC "\x1b"

// Limits the waits for other threads, so that a call that is stuck is reported as a failed check.
constexpr auto kDeadline = 10s;

bool allBlank(const ConsoleFrame& f) {
    for (const auto& row : f.cells)
        for (const Cell& c : row)
            if (c != Cell{}) return false;
    return true;
}

// Runs f on another thread and waits for it, with a deadline.
template <typename F>
void onOtherThread(F f) {
    // std::launch::async forces a thread of its own; a deferred call would run in the caller, and
    // the pop-up tests would then have the wrong owner.
    auto done = std::async(std::launch::async, f);
    ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
    // Passes on an exception thrown by f.
    done.get();
}

// --- cells ---

using CellWrites = ConsoleTest;

TEST_F(CellWrites, StringContinuesOnNextRowAndStopsAtScreenEnd) {
    consoleSetCursorPos(3, 3);
    // Two cells are left on row 0, so A and B go there and C and D to columns 0 and 1 of row 1.
    consoleWriteCharStrAtt(0, 78, "ABCD", 0x1E);
    // Two cells are left on the whole screen: W and X are written, Y and Z dropped.
    consoleWriteCharStrAtt(24, 78, "WXYZ", 0x2F);
    const ConsoleFrame f = snapshot();
    EXPECT_EQ(f.cells[0][78], (Cell{'A', 0x1E}));
    EXPECT_EQ(f.cells[0][79], (Cell{'B', 0x1E}));
    EXPECT_EQ(f.cells[1][0], (Cell{'C', 0x1E}));
    EXPECT_EQ(f.cells[1][1], (Cell{'D', 0x1E}));
    EXPECT_EQ(f.cells[1][2], Cell{});
    EXPECT_EQ(f.cells[24][78], (Cell{'W', 0x2F}));
    EXPECT_EQ(f.cells[24][79], (Cell{'X', 0x2F}));
    EXPECT_EQ(rowText(f, 0), fullRow(std::string(78, ' ') + "AB"));  // nothing wrapped to the top
    EXPECT_EQ(f.cursorRow, 3);                                       // writes never move the cursor
    EXPECT_EQ(f.cursorCol, 3);
}

TEST_F(CellWrites, StartOffTheScreenWritesNothing) {
    const uint8_t cells[] = {'A', 0x1E};
    // One position beyond each edge and one far away. Row and column have to be checked
    // separately: taken as an offset alone, row 0 column 80 would be row 1 column 0.
    for (auto [row, col] : {std::pair{-1, 0}, {25, 0}, {0, 80}, {0, -1}, {1000000, 1000000}}) {
        consoleWriteCharStrAtt(row, col, "ABC", 0x1E);
        consoleWriteCellStr(row, col, cells, sizeof cells);
        consoleWriteNAttr(row, col, 0x1E, 10);
        consoleWriteNCell(row, col, Cell{'Q', 0x1E}, 10);
        uint8_t out[4] = {};
        EXPECT_EQ(consoleReadCellStr(row, col, out, sizeof out), 0u);
        EXPECT_EQ(consoleCellAt(row, col), Cell{});
    }
    EXPECT_TRUE(allBlank(snapshot()));
}

TEST_F(CellWrites, CellStringIgnoresTrailingOddByte) {
    // Five bytes are two whole cells and a character without its attribute.
    const uint8_t cells[] = {'A', 0x1E, 'B', 0x2F, 'C'};
    consoleWriteCellStr(2, 5, cells, sizeof cells);
    EXPECT_EQ(consoleCellAt(2, 5), (Cell{'A', 0x1E}));
    EXPECT_EQ(consoleCellAt(2, 6), (Cell{'B', 0x2F}));
    EXPECT_EQ(consoleCellAt(2, 7), Cell{});
}

TEST_F(CellWrites, ReadBackRoundTripAndClip) {
    // 90 cells are more than a row, so the round trip also runs over into the first 10 columns of
    // row 11.
    uint8_t in[2 * 90];
    for (int i = 0; i < 90; ++i) {
        in[2 * i] = static_cast<uint8_t>('!' + i);
        in[2 * i + 1] = static_cast<uint8_t>(i);
    }
    consoleWriteCellStr(10, 0, in, sizeof in);
    uint8_t out[sizeof in] = {};
    EXPECT_EQ(consoleReadCellStr(10, 0, out, sizeof out), sizeof in);
    EXPECT_EQ(std::memcmp(in, out, sizeof in), 0);

    // From column 78 of the last row two cells remain, so 4 of the 180 bytes are stored and 4 of
    // the 10 asked for are read.
    consoleWriteCellStr(24, 78, in, sizeof in);
    uint8_t tail[10];
    std::memset(tail, 0xEE, sizeof tail);
    EXPECT_EQ(consoleReadCellStr(24, 78, tail, sizeof tail), 4u);
    EXPECT_EQ(std::memcmp(tail, in, 4), 0);
    EXPECT_EQ(tail[4], 0xEE);  // nothing written past what was read

    // A buffer of 3 bytes has room for one whole cell; the half cell after it is not delivered.
    uint8_t odd[3];
    std::memset(odd, 0xEE, sizeof odd);
    EXPECT_EQ(consoleReadCellStr(10, 0, odd, sizeof odd), 2u);
    EXPECT_EQ(odd[2], 0xEE);
}

TEST_F(CellWrites, NAttrKeepsCharactersContinuesAndClips) {
    consoleWriteCharStrAtt(0, 78, "ABCD", 0x07);
    // Three cells from column 78 are A, B and C on the next row; D keeps its old attribute.
    consoleWriteNAttr(0, 78, 0x70, 3);
    EXPECT_EQ(consoleCellAt(0, 78), (Cell{'A', 0x70}));
    EXPECT_EQ(consoleCellAt(0, 79), (Cell{'B', 0x70}));
    EXPECT_EQ(consoleCellAt(1, 0), (Cell{'C', 0x70}));
    EXPECT_EQ(consoleCellAt(1, 1), (Cell{'D', 0x07}));
    // The last cell is changed and the other four are dropped; the first cell of the screen shows
    // that nothing wrapped round.
    consoleWriteNAttr(24, 79, 0x4F, 5);
    EXPECT_EQ(consoleCellAt(24, 79).attr, 0x4F);
    EXPECT_EQ(consoleCellAt(0, 0).attr, 0x07);
    // A count of zero or less changes nothing.
    consoleWriteNAttr(5, 5, 0x4F, 0);
    consoleWriteNAttr(5, 5, 0x4F, -3);
    EXPECT_EQ(consoleCellAt(5, 5).attr, 0x07);
}

TEST_F(CellWrites, NCellFillsAcrossRows) {
    // 100 cells are 10 on row 3, all 80 of row 4 and 10 on row 5, so the last one is at column 9.
    consoleWriteNCell(3, 70, Cell{0xC4, 0x1F}, 100);
    const ConsoleFrame f = snapshot();
    EXPECT_EQ(f.cells[3][69], Cell{});
    EXPECT_EQ(f.cells[3][70], (Cell{0xC4, 0x1F}));
    EXPECT_EQ(f.cells[4][79], (Cell{0xC4, 0x1F}));
    EXPECT_EQ(f.cells[5][9], (Cell{0xC4, 0x1F}));
    EXPECT_EQ(f.cells[5][10], Cell{});
}

// --- scrolling ---

struct ScrollCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // or underscores.
    const char* name;
    bool up;
    int top, left, bottom, right, lines;
    int clipTop, clipLeft, clipBottom, clipRight;  // the rectangle after clipping (-1: none)
};

class Scrolling : public ConsoleTest, public ::testing::WithParamInterface<ScrollCase> {};

TEST_P(Scrolling, MovesRowsInsideTheRectangleAndFills) {
    const ScrollCase& c = GetParam();
    for (int r = 0; r < kConsoleRows; ++r) {
        // Each row gets its own letter and attribute, A/0 to Y/24, so a cell tells which row it
        // came from.
        consoleWriteNCell(r, 0, Cell{static_cast<uint8_t>('A' + r), static_cast<uint8_t>(r)},
                          kConsoleCols);
    }
    // Neither the character nor the attribute occurs in the rows above, so the fill cannot be
    // taken for moved text.
    const Cell fill{'.', 0x1F};
    if (c.up) {
        consoleScrollUp(c.top, c.left, c.bottom, c.right, c.lines, fill);
    } else {
        consoleScrollDown(c.top, c.left, c.bottom, c.right, c.lines, fill);
    }
    const ConsoleFrame f = snapshot();
    for (int r = 0; r < kConsoleRows; ++r) {
        for (int col = 0; col < kConsoleCols; ++col) {
            int from = r;  // the row whose contents should be here, or -1 for the fill
            // A clipTop of -1 marks a case that must change nothing: no cell counts as inside, and
            // each is expected to keep its own row.
            const bool inside = c.clipTop >= 0 && r >= c.clipTop && r <= c.clipBottom &&
                                col >= c.clipLeft && col <= c.clipRight;
            if (inside && c.lines > 0) {
                // For "UpOneLine" on rows 2 to 5, row 2 shows what was on row 3, and row 5 would
                // take from row 6, outside the rectangle, so it is filled. For "DownThreeLines" on
                // rows 10 to 20, rows 10 to 12 are filled and row 13 shows row 10.
                from = c.up ? r + c.lines : r - c.lines;
                if (from < c.clipTop || from > c.clipBottom) from = -1;
            }
            const Cell want =
                from < 0 ? fill
                         : Cell{static_cast<uint8_t>('A' + from), static_cast<uint8_t>(from)};
            ASSERT_EQ(f.cells[r][col], want) << "at " << r << "," << col;
        }
    }
}

// Scrolling by the height or more leaves just the fill, while zero lines means no change and not a
// cleared rectangle. Edges off the screen are pulled in; a rectangle that is upside down or wholly
// outside is ignored.
INSTANTIATE_TEST_SUITE_P(
    Console, Scrolling,
    ::testing::Values(ScrollCase{"UpOneLine", true, 2, 10, 5, 19, 1, 2, 10, 5, 19},
                      ScrollCase{"DownOneLine", false, 2, 10, 5, 19, 1, 2, 10, 5, 19},
                      ScrollCase{"UpTwoLines", true, 0, 0, 24, 79, 2, 0, 0, 24, 79},
                      ScrollCase{"DownThreeLines", false, 10, 0, 20, 39, 3, 10, 0, 20, 39},
                      ScrollCase{"UpAllLinesBlanks", true, 3, 3, 6, 6, 4, 3, 3, 6, 6},
                      ScrollCase{"DownMoreThanHeightBlanks", false, 3, 3, 6, 6, 99, 3, 3, 6, 6},
                      ScrollCase{"ClippedToScreen", true, -5, -5, 99, 99, 1, 0, 0, 24, 79},
                      ScrollCase{"ZeroLinesNothing", true, 2, 2, 8, 8, 0, -1, 0, 0, 0},
                      ScrollCase{"BottomAboveTopNothing", false, 8, 2, 2, 8, 1, -1, 0, 0, 0},
                      ScrollCase{"OffScreenNothing", true, 30, 0, 40, 79, 1, -1, 0, 0, 0}),
    [](const ::testing::TestParamInfo<ScrollCase>& info) { return std::string(info.param.name); });

// --- cursor ---

using Cursor = ConsoleTest;

TEST_F(Cursor, PositionIsClippedToTheScreen) {
    int row = -1, col = -1;
    // Row and column are pulled to the nearest edge separately: (-3, 100) becomes (0, 79), and
    // (30, -1) becomes (24, 0).
    consoleSetCursorPos(-3, 100);
    consoleGetCursorPos(row, col);
    EXPECT_EQ(row, 0);
    EXPECT_EQ(col, 79);
    consoleSetCursorPos(30, -1);
    consoleGetCursorPos(row, col);
    EXPECT_EQ(row, 24);
    EXPECT_EQ(col, 0);
    consoleWriteTTY("X");
    EXPECT_EQ(consoleCellAt(24, 0).ch, 'X');
}

TEST_F(Cursor, HidingAndShowingKeepTheShape) {
    EXPECT_EQ(consoleGetCursorType(), (CursorShape{14, 15, false}));
    consoleSetCursorType(CursorShape{7, 15, false});
    // Read, change the flag, write back: the two numbers of the shape have to survive while the
    // cursor is hidden, or showing it again would bring back another shape.
    CursorShape s = consoleGetCursorType();
    s.hidden = true;
    consoleSetCursorType(s);
    EXPECT_EQ(snapshot().cursor, (CursorShape{7, 15, true}));
    s = consoleGetCursorType();
    s.hidden = false;
    consoleSetCursorType(s);
    EXPECT_EQ(consoleGetCursorType(), (CursorShape{7, 15, false}));
}

// --- logical buffer ---

using LogicalBuffer = ConsoleTest;

TEST_F(LogicalBuffer, MirrorsTheScreenAndShowsOnlyWhenAsked) {
    consoleWriteCharStrAtt(1, 2, "Hi", 0x1E);
    size_t length = 0;
    uint8_t* buf = consoleGetLogicalBuffer(&length);
    ASSERT_NE(buf, nullptr);
    ASSERT_EQ(length, size_t{kConsoleRows} * kLogicalRowBytes);
    // A cell takes two bytes, character first, so column 2 of row 1 starts 4 bytes into that row.
    EXPECT_EQ(buf[1 * kLogicalRowBytes + 4], 'H');
    EXPECT_EQ(buf[1 * kLogicalRowBytes + 5], 0x1E);
    EXPECT_EQ(buf[1 * kLogicalRowBytes + 6], 'i');
    EXPECT_EQ(buf[0], ' ');
    EXPECT_EQ(buf[1], 0x07);

    buf[3 * kLogicalRowBytes] = 'R';  // row 3
    buf[4 * kLogicalRowBytes] = 'S';  // row 4
    buf[4 * kLogicalRowBytes + 1] = 0x4F;
    EXPECT_EQ(consoleCellAt(3, 0), Cell{});
    // Shows the bytes of row 3 alone. The change to row 4 sits in the buffer too, but stays off
    // the screen.
    consoleShowBuffer(3 * kLogicalRowBytes, kLogicalRowBytes);
    EXPECT_EQ(consoleCellAt(3, 0), (Cell{'R', 0x07}));
    EXPECT_EQ(consoleCellAt(4, 0), Cell{});

    // The range may begin in the middle of a cell: the attribute arrives, and the 'S' before it is
    // still not shown.
    consoleShowBuffer(4 * kLogicalRowBytes + 1, 1);  // the attribute byte alone
    EXPECT_EQ(consoleCellAt(4, 0), (Cell{' ', 0x4F}));
}

TEST_F(LogicalBuffer, ShowIsClippedAtTheEnd) {
    size_t length = 0;
    uint8_t* buf = consoleGetLogicalBuffer(&length);
    buf[length - 2] = 'Z';
    // Starts at the last cell and asks for far more than is left; the call after it starts behind
    // the end and must do nothing.
    consoleShowBuffer(length - 2, 1000);
    consoleShowBuffer(length + 10, 10);
    EXPECT_EQ(consoleCellAt(24, 79).ch, 'Z');
}

// The window layer's exchange: save what a window covers, show the window, then put it back.
TEST_F(LogicalBuffer, WindowExchangeRoundTrip) {
    for (int r = 0; r < kConsoleRows; ++r) consoleWriteCharStrAtt(r, 0, "terminal text", 0x17);
    const ConsoleFrame before = snapshot();

    uint8_t window[5][2 * 20];
    for (auto& row : window) {
        for (int i = 0; i < 20; ++i) {
            row[2 * i] = '#';
            row[2 * i + 1] = 0x4F;
        }
    }
    auto exchange = [&] {
        // Fetched anew for each exchange, so that the buffer holds the screen as it is at that
        // moment.
        size_t length = 0;
        uint8_t* buf = consoleGetLogicalBuffer(&length);
        for (int r = 0; r < 5; ++r) {
            uint8_t* at = buf + (10 + r) * kLogicalRowBytes + 2 * 5;
            // Swapping needs no second store: after the first call the array holds the covered
            // text, and the same call made again puts it back. The window covers rows 10 to 14 and
            // columns 5 to 24.
            for (int i = 0; i < 2 * 20; ++i) std::swap(at[i], window[r][i]);
        }
        consoleShowBuffer(0, length);
    };
    exchange();
    EXPECT_EQ(consoleCellAt(10, 5), (Cell{'#', 0x4F}));
    EXPECT_EQ(consoleCellAt(14, 24), (Cell{'#', 0x4F}));
    EXPECT_EQ(consoleCellAt(14, 25), Cell{});
    // Column 5 of the text is its 'n'.
    EXPECT_EQ(window[0][0], "terminal text"[5]);  // the buffer now holds what the window covers
    exchange();
    const ConsoleFrame after = snapshot();
    EXPECT_EQ(std::memcmp(before.cells, after.cells, sizeof before.cells), 0);
}

// --- state, change counting and handlers ---

using ConsoleState = ConsoleTest;

TEST_F(ConsoleState, RowCountAndBrightBackground) {
    EXPECT_EQ(consoleRowCount(), 25);
    EXPECT_FALSE(consoleBrightBackground());
    const uint64_t before = consoleChangeCount();
    consoleSetBrightBackground(true);
    EXPECT_TRUE(consoleBrightBackground());
    EXPECT_TRUE(snapshot().brightBackground);
    EXPECT_GT(consoleChangeCount(), before);  // the renderer must redraw colours
}

TEST_F(ConsoleState, EveryVisibleChangeCountsAndCallsTheHandlerOutsideTheLock) {
    // Filled by the handler with the count at each call; every entry has to be higher than the one
    // before.
    std::vector<uint64_t> seen;
    consoleSetChangeHandler([&] { seen.push_back(consoleChangeCount()); });  // would deadlock
    consoleWriteTTY("A");                                                    // under the lock
    consoleWriteCharStrAtt(5, 5, "B", 0x07);
    consoleScrollUp(0, 0, 24, 79, 1, Cell{});
    consoleSetCursorPos(3, 3);
    consoleSetCursorType(CursorShape{14, 15, true});
    size_t length = 0;
    consoleGetLogicalBuffer(&length);
    consoleShowBuffer(0, length);
    // The six are the TTY write, the string, the scroll, the two cursor calls and the show.
    // Fetching the buffer does not count, while showing it does, even though nothing in it was
    // altered.
    ASSERT_EQ(seen.size(), 6u);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
    EXPECT_EQ(snapshot().changeCount, seen.back());
}

TEST_F(ConsoleState, BellHandlerRingsOncePerBellOutsideTheLock) {
    int bells = 0;
    Cell underCursor;
    consoleSetBellHandler([&] {
        ++bells;
        underCursor = consoleCellAt(0, 0);  // would deadlock under the lock
    });
    // The bells stand between and after the letters: they ring three times and take up no cell, so
    // the row reads "AB".
    consoleWriteTTY("A\a\aB\a");
    EXPECT_EQ(bells, 3);
    EXPECT_EQ(underCursor.ch, 'A');
    EXPECT_EQ(rowText(snapshot(), 0), fullRow("AB"));
}

TEST_F(ConsoleState, ResetRestoresStartUpState) {
    int bells = 0;
    consoleSetBellHandler([&] { ++bells; });
    // Sets colours, turns wrapping off, moves and saves the cursor, rings the bell and stops
    // inside a sequence, so that each of these has something to be reset.
    consoleWriteTTY(ESC "[1;44m" ESC "[?7l" ESC "[5;5H" ESC
                        "[s"
                        "text\a" ESC "[2");  // mid-sequence
    consoleSetAnsi(false);
    consoleSetAnsi(true);
    // Leaves another sequence open after ANSI handling was switched off and on, so that the reset
    // meets one in progress.
    consoleWriteTTY(ESC "[");
    consoleSetCursorType(CursorShape{1, 2, true});
    consoleSetBrightBackground(true);
    consolePopUp(false);
    // The text above rang the bell once; from here on a ring would mean that the handler outlived
    // the reset.
    bells = 0;

    resetConsoleState();
    ConsoleFrame f = snapshot();
    EXPECT_TRUE(allBlank(f));
    EXPECT_EQ(f.cursorRow, 0);
    EXPECT_EQ(f.cursorCol, 0);
    EXPECT_EQ(f.cursor, CursorShape{});
    EXPECT_FALSE(f.brightBackground);
    EXPECT_FALSE(consolePopUpActive());
    EXPECT_TRUE(consoleAnsi());
    EXPECT_EQ(consoleTTYAttr(), 0x07);
    // No sequence in progress, no saved cursor, wrap on, no bell handler.
    consoleWriteTTY("m" ESC "[3;1H" ESC "[uQ" ESC "[1;80HAB\a");
    f = snapshot();
    EXPECT_EQ(f.cells[0][0], (Cell{'m', 0x07}));
    EXPECT_EQ(f.cells[2][0], (Cell{'Q', 0x07}));
    EXPECT_EQ(f.cells[0][79].ch, 'A');
    EXPECT_EQ(f.cells[1][0].ch, 'B');
    EXPECT_EQ(bells, 0);
}

// --- pop-up screen ---

using PopUp = ConsoleTest;

TEST_F(PopUp, OwnerDrawsOnItWhileOthersDrawUnderneath) {
    consoleWriteCharStrAtt(0, 0, "TERMINAL", 0x07);
    consoleSetCursorPos(1, 0);
    consolePopUp(true);
    ASSERT_TRUE(consolePopUpActive());
    ConsoleFrame f = snapshot();
    EXPECT_EQ(rowText(f, 0), fullRow("TERMINAL"));  // transparent: the picture stays
    EXPECT_EQ(f.cursorRow, 1);

    consoleWriteCharStrAtt(10, 10, "MENU", 0x70);
    consoleSetCursorPos(10, 14);
    // Taken after the pop-up's own drawing, so that just the other thread's writes lie between the
    // two readings.
    const uint64_t shownBefore = consoleChangeCount();
    onOtherThread([] {
        // Goes to the screen underneath, at the cursor that was set there before the pop-up: row
        // 1, columns 0 and 1.
        consoleWriteTTY("RX");
        consoleWriteTTY(ESC "[");  // a sequence in progress on the screen underneath
        consoleWriteCharStrAtt(5, 5, "under", 0x1E);
        EXPECT_EQ(consoleCellAt(10, 10), Cell{});  // others see their own screen
        int row = 0, col = 0;
        consoleGetCursorPos(row, col);
        EXPECT_EQ(row, 1);
        EXPECT_EQ(col, 2);
    });
    EXPECT_EQ(consoleChangeCount(), shownBefore);  // nothing visible changed
    // The other thread left "ESC [" open. Were the state shared, "1m" would complete it and
    // vanish; here all three characters are printed after "MENU", in columns 14 to 16.
    consoleWriteTTY("1mY");  // the pop-up's own TTY state: not the other thread's sequence
    f = snapshot();
    EXPECT_EQ(rowText(f, 10), fullRow(std::string(10, ' ') + "MENU1mY"));
    EXPECT_EQ(f.cells[10][16].attr, 0x07);
    EXPECT_EQ(rowText(f, 1), fullRow(""));
    EXPECT_EQ(rowText(f, 5), fullRow(""));
    EXPECT_EQ(f.cursorRow, 10);
    EXPECT_EQ(f.cursorCol, 17);

    // Uncovers the other screen with all that was drawn on it meanwhile, with its own cursor, and
    // drops the menu.
    consoleEndPopUp();
    EXPECT_FALSE(consolePopUpActive());
    f = snapshot();
    EXPECT_EQ(rowText(f, 0), fullRow("TERMINAL"));
    EXPECT_EQ(rowText(f, 1), fullRow("RX"));
    EXPECT_EQ(rowText(f, 5), fullRow("     under"));
    EXPECT_EQ(rowText(f, 10), fullRow(""));
    EXPECT_EQ(f.cursorRow, 1);
    EXPECT_EQ(f.cursorCol, 2);
    EXPECT_GT(f.changeCount, shownBefore);
}

TEST_F(PopUp, OpaqueStartsBlankWithItsOwnCursor) {
    consoleWriteCharStrAtt(0, 0, "TERMINAL", 0x1E);
    consoleSetCursorPos(7, 7);
    consoleSetCursorType(CursorShape{14, 15, true});
    // Unlike the transparent kind it copies neither the picture nor the cursor. The hidden cursor
    // at row 7 belongs to the screen underneath and is back after the end.
    consolePopUp(false);
    ConsoleFrame f = snapshot();
    EXPECT_TRUE(allBlank(f));
    EXPECT_EQ(f.cursorRow, 0);
    EXPECT_EQ(f.cursorCol, 0);
    EXPECT_EQ(f.cursor, CursorShape{});
    consoleEndPopUp();
    f = snapshot();
    EXPECT_EQ(rowText(f, 0), fullRow("TERMINAL"));
    EXPECT_EQ(f.cursorRow, 7);
    EXPECT_TRUE(f.cursor.hidden);
}

TEST_F(PopUp, NestedRequestOfTheOwnerPairsWithEnd) {
    consolePopUp(true);
    // The owner's second request just goes one level deeper. Being opaque it would blank the
    // screen if it opened a new one, but the text written after it stays until the second end.
    consolePopUp(false);  // no new screen
    consoleWriteCharStrAtt(0, 0, "kept", 0x07);
    onOtherThread([] { consoleEndPopUp(); });  // not the owner: no effect
    EXPECT_TRUE(consolePopUpActive());
    consoleEndPopUp();
    EXPECT_TRUE(consolePopUpActive());
    EXPECT_EQ(rowText(snapshot(), 0), fullRow("kept"));
    consoleEndPopUp();
    EXPECT_FALSE(consolePopUpActive());
    EXPECT_EQ(rowText(snapshot(), 0), fullRow(""));
    consoleEndPopUp();  // without a pop-up: nothing
    EXPECT_FALSE(consolePopUpActive());
}

TEST_F(PopUp, SecondThreadWaitsUntilTheFirstEnds) {
    consolePopUp(true);
    consoleWriteCharStrAtt(0, 0, "first", 0x07);

    // Has to be asked from another thread: the owner's own request would be nested and succeed at
    // once. It gives up after its time limit and returns false.
    onOtherThread([] { EXPECT_FALSE(consoleTryPopUp(true, 50)); });

    std::atomic<bool> firstEnded{false};
    std::promise<void> aboutToAsk;
    auto second = std::async(std::launch::async, [&] {
        // Tells the main thread that this one is running, so that the 100 ms below are not spent
        // on waiting for the thread to start.
        aboutToAsk.set_value();
        consolePopUp(true);
        // Read straight after getting the pop-up. The first thread sets the flag before it ends
        // its own, so false would mean that this one got in too early.
        const bool orderKept = firstEnded.load();
        consoleWriteCharStrAtt(1, 0, "second", 0x07);
        const std::string shown = rowText(snapshot(), 1);
        consoleEndPopUp();
        EXPECT_TRUE(orderKept);
        EXPECT_EQ(shown, fullRow("second"));
    });
    ASSERT_EQ(aboutToAsk.get_future().wait_for(kDeadline), std::future_status::ready);
    // Nothing to wait for while the second thread is blocked: give it time to get past a
    // missing wait.
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    firstEnded = true;
    consoleEndPopUp();
    ASSERT_EQ(second.wait_for(kDeadline), std::future_status::ready);
    second.get();
    EXPECT_FALSE(consolePopUpActive());

    onOtherThread([] {
        ASSERT_TRUE(consoleTryPopUp(false, 1000));
        consoleEndPopUp();
    });
}

// --- threads ---

TEST_F(ConsoleState, ConcurrentWritersPopUpsAndSnapshots) {
    // Atomic because the handler is called from whichever thread made the change.
    std::atomic<int> changes{0};
    consoleSetChangeHandler([&] { ++changes; });
    std::atomic<bool> stop{false};
    auto writer = [](int id) {
        const std::string text = ESC "[3" + std::to_string(id) + "m line " + std::to_string(id) +
                                 "\r\n" ESC "[s" ESC "[10;10H" ESC "[K" ESC "[u";
        for (int i = 0; i < 2000; ++i) {
            // The cut moves on by one with each round, so sequences are split at every position
            // and other threads' bytes may come in between. What ends up on the screen is
            // therefore not checked, just that all threads finish and the cursor stays in range.
            consoleWriteTTY(std::string_view(text).substr(0, i % text.size()));
            consoleWriteTTY(std::string_view(text).substr(i % text.size()));
            consoleWriteCharStrAtt(id, 0, "cells", static_cast<uint8_t>(i));
            if (i % 100 == 0) consoleScrollUp(0, 0, 24, 79, 1, Cell{});
        }
    };
    auto popper = [&] {
        for (int i = 0; i < 200; ++i) {
            // Two of these threads compete for the one pop-up, so a request often has to wait its
            // turn; transparent and opaque ones alternate.
            ASSERT_TRUE(consoleTryPopUp(i % 2 == 0, 10000));
            consoleWriteTTY("pop-up\r\n");
            size_t length = 0;
            uint8_t* buf = consoleGetLogicalBuffer(&length);
            buf[0] = '*';
            consoleShowBuffer(0, 2);
            consoleEndPopUp();
        }
    };
    auto reader = [&] {
        ConsoleFrame f;
        // Runs for as long as the writers do; each snapshot must show a cursor on the screen, even
        // when taken between two changes.
        while (!stop) {
            consoleSnapshot(f);
            ASSERT_TRUE(f.cursorRow >= 0 && f.cursorRow < kConsoleRows);
            ASSERT_TRUE(f.cursorCol >= 0 && f.cursorCol < kConsoleCols);
        }
    };
    auto r = std::async(std::launch::async, reader);
    std::vector<std::future<void>> work;
    for (int id = 1; id <= 3; ++id) work.push_back(std::async(std::launch::async, writer, id));
    work.push_back(std::async(std::launch::async, popper));
    work.push_back(std::async(std::launch::async, popper));
    for (auto& w : work) {
        // Longer than the usual deadline, as five threads contend for the console here besides the
        // reader.
        ASSERT_EQ(w.wait_for(60s), std::future_status::ready);
        w.get();
    }
    stop = true;
    ASSERT_EQ(r.wait_for(kDeadline), std::future_status::ready);
    r.get();
    EXPECT_FALSE(consolePopUpActive());
    EXPECT_GT(changes.load(), 0);
}

}  // namespace
}  // namespace korvante::platform
