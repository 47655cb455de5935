// ScreenSave: what a pop-up covers, kept while it is up and written back when it closes. One
// store of three slots, one per nesting level, so a pop-up opened from a pop-up keeps the first
// one's cells intact. Main thread only.
#pragma once

#include <cstddef>

namespace korvante {

constexpr std::size_t kScreenSaveBytes = 12288;
constexpr std::size_t kScreenSaveSlotBytes = 4096;  // a whole screen (4000 bytes) fits
constexpr int kScreenSaveSlots = 3;

// Which slot a pop-up uses, by how deep it is opened.
enum ScreenSaveSlot : int {
    kSlotTerminal = 0,  // opened from the terminal screen
    kSlotPopUp = 1,     // opened from a pop-up
    kSlotHelp = 2,      // the help page, from any menu
};

// Saves the rectangle of width x height cells at (row, col), cut at the screen's edges, into
// the slot row by row, with the cursor position found. Returns false, leaving the slot empty,
// for a slot outside 0-2, a corner off the screen or an empty rectangle.
bool saveScreenRect(int slot, int row, int col, int width, int height);

// Writes the slot's rectangle back as it was saved and puts the cursor where it was found. The
// slot keeps its contents. Returns false, changing nothing, when the slot holds nothing.
bool restoreScreenRect(int slot);

// Every slot empty and zeroed.
void resetScreenSaveState();

}  // namespace korvante
