/*
 * Works in place on the caller's grid: a scroll clips its rectangle, moves the surviving rows,
 * then fills the freed ones, leaving the cursor alone, while a clear also homes it.
 */
#include "platform/console/screen_cells.h"

#include <algorithm>

namespace korvante::platform {

void clearScreenCells(ScreenCells& screen, Cell fill) {
    for (auto& row : screen.cells) std::fill(std::begin(row), std::end(row), fill);
    screen.cursorRow = 0;
    screen.cursorCol = 0;
}

int cellIndex(int row, int col) {
    // Without the column test, (0, 80) would give 80, the index of (1, 0).
    if (row < 0 || row >= kConsoleRows || col < 0 || col >= kConsoleCols) return -1;
    return row * kConsoleCols + col;
}

void scrollScreenCells(ScreenCells& screen, int top, int left, int bottom, int right, int lines,
                       Cell fill, bool up) {
    top = std::max(top, 0);
    left = std::max(left, 0);
    bottom = std::min(bottom, kConsoleRows - 1);
    right = std::min(right, kConsoleCols - 1);
    if (top > bottom || left > right || lines <= 0) return;
    const int height = bottom - top + 1;
    // Capped so the fill loops stay inside the rectangle; at full height nothing is copied and
    // every row is filled.
    lines = std::min(lines, height);
    const int width = right - left + 1;
    auto copyRow = [&](int to, int from) {
        std::copy_n(&screen.cells[from][left], width, &screen.cells[to][left]);
    };
    auto fillRow = [&](int r) { std::fill_n(&screen.cells[r][left], width, fill); };
    if (up) {
        for (int r = top; r + lines <= bottom; ++r) copyRow(r, r + lines);
        for (int r = bottom - lines + 1; r <= bottom; ++r) fillRow(r);
    } else {
        // Bottom row first, so each source is read before it is overwritten: for rows 0 to 4 and 2
        // lines, 2 goes to 4, 1 to 3, 0 to 2.
        for (int r = bottom; r - lines >= top; --r) copyRow(r, r - lines);
        for (int r = top; r < top + lines; ++r) fillRow(r);
    }
}

}  // namespace korvante::platform
