// The blanks are written as cells rather than as TTY blanks with the console's save and restore
// cursor around them: a row of TTY blanks that reaches column 79 wraps, which on the bottom row
// scrolls the whole screen, and the console's single saved position belongs to the host (its
// ESC 7 or ESC [s must still be there after an erase).
#include "terminal/erase_emulation.h"

#include "platform/console/console.h"

namespace korvante {

namespace {

using platform::kConsoleCols;
using platform::kConsoleRows;

void blanks(int row, int col, int n) {
    if (n <= 0) return;
    platform::consoleWriteNCell(row, col, platform::Cell{' ', platform::consoleTTYAttr()}, n);
}

}  // namespace

void eraseBelow() {
    int row, col;
    platform::consoleGetCursorPos(row, col);
    blanks(row, col, (kConsoleRows - row) * kConsoleCols - col);
}

void eraseAbove() {
    int row, col;
    platform::consoleGetCursorPos(row, col);
    blanks(0, 0, row * kConsoleCols + col);
}

void eraseLineLeft() {
    int row, col;
    platform::consoleGetCursorPos(row, col);
    blanks(row, 0, col + 1);
}

void eraseWholeLine() {
    int row, col;
    platform::consoleGetCursorPos(row, col);
    blanks(row, 0, kConsoleCols);
}

}  // namespace korvante
