// The window layer: a rectangle with its own picture that is drawn while hidden and shown by
// exchanging it with the screen cells it covers. Main thread only.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvante {

constexpr uint8_t kWindowDefaultAttr = 0x0F;

struct Window {
    uint8_t row;
    uint8_t col;
    uint8_t width;
    uint8_t height;
    uint8_t borderAttr;  // frame and separators
    uint8_t textAttr;    // inside and printed text
    bool shown;
    // width x height cells, character then attribute, allocated with the record. Hidden: the
    // window's own picture. Shown: the screen cells it covers.
    uint8_t* cells;
};

// A new hidden window, its picture blank in the default attribute; nullptr when memory is
// exhausted or the rectangle is empty or not wholly on the screen. Callers must not draw through
// a window they did not get (every call below ignores nullptr).
Window* windowCreate(int row, int col, int width, int height);

// Fills the window: a single-line frame in borderAttr, the inside blank in textAttr. Into the
// picture when hidden, on the screen when shown.
void windowFrame(Window* w);

// Writes text from (row, col) relative to the window's top-left corner in textAttr: on the
// screen when shown, into the picture when hidden. Not clipped at the window's edge (a long text
// runs on into the next row), but never written outside the picture or the screen.
void windowPrint(Window* w, int row, int col, std::string_view text);

// Gives count cells from (row, col) the attribute, on the screen or in the picture as
// windowPrint writes.
void windowPaint(Window* w, int row, int col, int count, uint8_t attr);

// A single horizontal line with tees at both ends across the window at `row`, in borderAttr.
void windowSeparator(Window* w, int row);

// If hidden: exchanges the picture with the screen cells it covers and marks the window shown.
void windowShow(Window* w);

// If shown: exchanges back, putting the covered cells back on the screen, and marks it hidden.
void windowHide(Window* w);

// Hides the window if shown, then frees it.
void windowClose(Window* w);

// For tests: while on, windowCreate fails as when memory is exhausted.
void setWindowCreateFails(bool fails);

// windowCreate succeeding again.
void resetWindowState();

}  // namespace korvante
