// One screen's picture: the cell grid and its cursor, with the grid operations that both the
// console calls and the TTY interpreter need. Holds no lock; the console locks around it.
#pragma once

#include "platform/console/console.h"

namespace korvante::platform {

struct ScreenCells {
    Cell cells[kConsoleRows][kConsoleCols];
    int cursorRow = 0;  // always on the screen
    int cursorCol = 0;
};

// Blanks every cell to the fill cell and homes the cursor.
void clearScreenCells(ScreenCells& screen, Cell fill);

// The linear index (row * 80 + col) of a cell, or -1 when (row, col) lies off the screen.
int cellIndex(int row, int col);

// Scrolls the rectangle (inclusive, clipped to the screen) by `lines` lines up (up = true) or
// down, filling the rows that come free; lines <= 0 or an empty rectangle does nothing.
void scrollScreenCells(ScreenCells& screen, int top, int left, int bottom, int right, int lines,
                       Cell fill, bool up);

}  // namespace korvante::platform
