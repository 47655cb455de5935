/*
 * Keeps each window's cells in a picture stored behind its record. While a window is hidden,
 * drawing goes into the picture; while it is shown, drawing goes to the screen and the picture
 * holds what the window covers. windowShow and windowHide both swap the two through exchange, so
 * changes made on screen survive hiding. Overlapping windows must therefore be hidden in the
 * reverse order of showing, or the wrong cells come back.
 */
#include "ui/window.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <new>
#include <string>

#include "platform/console/console.h"
#include "ui/templates.h"

namespace korvante {
namespace {

// Relaxed order is enough, as the flag guards no other data.
std::atomic<bool> g_createFails{false};

int cellCount(const Window* w) {
    return w->width * w->height;
}

// Writes text (or, with keepChars, only attr) from window cell (row, col) onward, running on
// into the next rows, on the screen or into the picture.
void put(Window* w, int row, int col, std::string_view text, int count, uint8_t attr,
         bool keepChars) {
    // Empty text ends here too, such as the inside of a frame two columns wide.
    if (w == nullptr || count <= 0) return;
    const int screenRow = w->row + row;
    const int screenCol = w->col + col;
    if (w->shown) {
        if (keepChars) {
            platform::consoleWriteNAttr(screenRow, screenCol, attr, count);
        } else {
            platform::consoleWriteCharStrAtt(screenRow, screenCol, text, attr);
        }
        return;
    }
    // In a window 10 wide, four characters from row 1, column 8 fill cells 18 to 21, the last two
    // at the start of row 2.
    const int start = row * w->width + col;
    for (int i = 0; i < count; ++i) {
        const int index = start + i;
        // Cells before the picture are skipped and the first one past it ends the loop, so the
        // rest of the block is untouched.
        if (index < 0) continue;
        if (index >= cellCount(w)) break;
        uint8_t* cell = w->cells + static_cast<std::size_t>(index) * 2;
        // With keepChars the text is empty and must not be indexed.
        if (!keepChars) cell[0] = static_cast<uint8_t>(text[static_cast<std::size_t>(i)]);
        cell[1] = attr;
    }
}

void putText(Window* w, int row, int col, std::string_view text, uint8_t attr) {
    put(w, row, col, text, static_cast<int>(text.size()), attr, false);
}

void exchange(Window* w) {
    std::size_t length = 0;
    uint8_t* buffer = platform::consoleGetLogicalBuffer(&length);
    const std::size_t rowBytes = static_cast<std::size_t>(w->width) * 2;
    // Bytes up to the end of the window's bottom row: for 3 rows of 24 cells at row 10, column 28,
    // twelve full rows plus 56 plus 48.
    const std::size_t needed =
        static_cast<std::size_t>(w->row + w->height - 1) * platform::kLogicalRowBytes +
        static_cast<std::size_t>(w->col) * 2 + rowBytes;
    // Tested before the first swap, so a buffer that is too short is not left half exchanged.
    if (buffer == nullptr || length < needed) return;
    for (int r = 0; r < w->height; ++r) {
        uint8_t* screen = buffer +
                          static_cast<std::size_t>(w->row + r) * platform::kLogicalRowBytes +
                          static_cast<std::size_t>(w->col) * 2;
        uint8_t* picture = w->cells + static_cast<std::size_t>(r) * rowBytes;
        // A swap needs no second store, and doing it twice puts both sides back as they were.
        std::swap_ranges(screen, screen + rowBytes, picture);
    }
    // The swaps change only the logical buffer; this call brings them to the display.
    platform::consoleShowBuffer(0, length);
}

}  // namespace

Window* windowCreate(int row, int col, int width, int height) {
    // These limits also ensure that the four values fit the uint8_t fields they are narrowed to
    // below.
    if (row < 0 || col < 0 || width <= 0 || height <= 0 || row + height > platform::kConsoleRows ||
        col + width > platform::kConsoleCols) {
        return nullptr;
    }
    if (g_createFails.load(std::memory_order_relaxed)) return nullptr;
    const std::size_t pictureBytes = static_cast<std::size_t>(width) * height * 2;
    // One block: the record, then its picture.
    auto* block = new (std::nothrow) unsigned char[sizeof(Window) + pictureBytes];
    if (block == nullptr) return nullptr;
    // cells points into the same block, so the picture lives exactly as long as the record and is
    // not freed separately.
    auto* w = new (block) Window{static_cast<uint8_t>(row),
                                 static_cast<uint8_t>(col),
                                 static_cast<uint8_t>(width),
                                 static_cast<uint8_t>(height),
                                 kWindowDefaultAttr,
                                 kWindowDefaultAttr,
                                 false,
                                 block + sizeof(Window)};
    for (std::size_t i = 0; i < pictureBytes; i += 2) {
        w->cells[i] = ' ';
        w->cells[i + 1] = kWindowDefaultAttr;
    }
    return w;
}

void windowFrame(Window* w) {
    if (w == nullptr) return;
    const FrameChars& f = kSingleFrame;
    // Without the test, a width of 1 would wrap round to a huge unsigned length.
    const std::size_t inner = w->width >= 2 ? w->width - 2u : 0u;
    for (int r = 0; r < w->height; ++r) {
        const bool edge = r == 0 || r == w->height - 1;
        const char left = r == 0 ? f.topLeft : r == w->height - 1 ? f.bottomLeft : f.vertical;
        const char right = r == 0 ? f.topRight : r == w->height - 1 ? f.bottomRight : f.vertical;
        // One column has no room for corners: the end rows get a horizontal bar and the others a
        // vertical one.
        if (w->width == 1) {
            putText(w, r, 0, std::string(1, edge ? f.horizontal : f.vertical), w->borderAttr);
            continue;
        }
        putText(w, r, 0, std::string(1, left), w->borderAttr);
        if (edge) {
            putText(w, r, 1, std::string(inner, f.horizontal), w->borderAttr);
        } else {
            // Blanks the inside, so the frame must be drawn before the text; framing later erases
            // it.
            putText(w, r, 1, std::string(inner, ' '), w->textAttr);
        }
        putText(w, r, w->width - 1, std::string(1, right), w->borderAttr);
    }
}

void windowPrint(Window* w, int row, int col, std::string_view text) {
    if (w == nullptr) return;
    putText(w, row, col, text, w->textAttr);
}

void windowPaint(Window* w, int row, int col, int count, uint8_t attr) {
    put(w, row, col, {}, count, attr, true);
}

void windowSeparator(Window* w, int row) {
    if (w == nullptr || row < 0 || row >= w->height) return;
    const FrameChars& f = kSingleFrame;
    std::string line(w->width, f.horizontal);
    // A single column keeps the plain line, since both tees would fall on the same cell.
    if (w->width >= 2) {
        line.front() = f.leftTee;
        line.back() = f.rightTee;
    }
    putText(w, row, 0, line, w->borderAttr);
}

void windowShow(Window* w) {
    // A second exchange would undo the first and take the window off the screen while it is marked
    // as shown.
    if (w == nullptr || w->shown) return;
    exchange(w);
    w->shown = true;
}

void windowHide(Window* w) {
    if (w == nullptr || !w->shown) return;
    exchange(w);
    w->shown = false;
}

void windowClose(Window* w) {
    if (w == nullptr) return;
    // Must come before the block is freed, because the covered cells are kept in it.
    windowHide(w);
    auto* block = reinterpret_cast<unsigned char*>(w);
    // The record was placed in an unsigned char array, so its destructor is called by hand and the
    // array is deleted under its own type.
    w->~Window();
    delete[] block;
}

void setWindowCreateFails(bool fails) {
    g_createFails.store(fails, std::memory_order_relaxed);
}

void resetWindowState() {
    g_createFails.store(false, std::memory_order_relaxed);
}

}  // namespace korvante
