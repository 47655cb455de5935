/*
 * Copies screen rectangles into fixed slots and back, without allocating memory. g_store holds the
 * cells and g_saved the matching position, size and cursor; a slot's bytes mean something only
 * while its record is valid. Saving again into a slot replaces what it held, so nested pop-ups
 * need different slots.
 */
#include "ui/screen_save.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/console/console.h"

namespace korvante {
namespace {

static_assert(kScreenSaveBytes == kScreenSaveSlotBytes * kScreenSaveSlots);
// A cell takes two bytes, character and attribute, so even a full-screen rectangle cannot overrun
// its slot.
static_assert(platform::kConsoleRows * platform::kConsoleCols * 2 <= kScreenSaveSlotBytes);

// Lives for the whole run: a pop-up never has to ask for memory.
uint8_t g_store[kScreenSaveBytes];

struct SavedRect {
    bool valid = false;
    int row = 0;
    int col = 0;
    int width = 0;
    int height = 0;
    int cursorRow = 0;
    int cursorCol = 0;
};

SavedRect g_saved[kScreenSaveSlots];

uint8_t* slotStart(int slot) {
    return g_store + static_cast<std::size_t>(slot) * kScreenSaveSlotBytes;
}

}  // namespace

bool saveScreenRect(int slot, int row, int col, int width, int height) {
    if (slot < 0 || slot >= kScreenSaveSlots) return false;
    SavedRect& s = g_saved[slot];
    // Cleared before the checks, so a refused save cannot leave an older rectangle to be restored
    // by mistake.
    s.valid = false;
    if (row < 0 || col < 0 || row >= platform::kConsoleRows || col >= platform::kConsoleCols) {
        return false;
    }
    // Rows are read one by one, so a rectangle past the right edge must not run on into the
    // next row.
    width = std::min(width, platform::kConsoleCols - col);
    // On a screen of 25 rows, a height of 10 at row 20 becomes 5.
    height = std::min(height, platform::kConsoleRows - row);
    if (width <= 0 || height <= 0) return false;

    // Rows are packed at the cut width, and restoreScreenRect must step by the same width to find
    // them.
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 2;
    uint8_t* p = slotStart(slot);
    for (int r = 0; r < height; ++r, p += rowBytes) {
        platform::consoleReadCellStr(row + r, col, p, rowBytes);
    }
    // The record turns valid only after the cells are in; the two zeros are then filled with the
    // cursor position.
    s = SavedRect{true, row, col, width, height, 0, 0};
    platform::consoleGetCursorPos(s.cursorRow, s.cursorCol);
    return true;
}

bool restoreScreenRect(int slot) {
    if (slot < 0 || slot >= kScreenSaveSlots || !g_saved[slot].valid) return false;
    const SavedRect& s = g_saved[slot];
    const std::size_t rowBytes = static_cast<std::size_t>(s.width) * 2;
    const uint8_t* p = slotStart(slot);
    for (int r = 0; r < s.height; ++r, p += rowBytes) {
        platform::consoleWriteCellStr(s.row + r, s.col, p, rowBytes);
    }
    platform::consoleSetCursorPos(s.cursorRow, s.cursorCol);
    return true;
}

void resetScreenSaveState() {
    std::memset(g_store, 0, sizeof g_store);
    for (SavedRect& s : g_saved) s = SavedRect{};
}

}  // namespace korvante
