/*
 * Draws packed rows of characters straight to the console. Both frame helpers go through drawBox,
 * which composes the whole box as a string and hands it to drawTemplateRows, the one place that
 * cuts rows at the right edge.
 */
#include "ui/templates.h"

#include <algorithm>
#include <string>

#include "platform/console/console.h"

namespace korvante {

void drawTemplateRows(int row, int col, const char* cells, int width, int height, uint8_t attr) {
    if (cells == nullptr || width <= 0 || col >= platform::kConsoleCols) return;
    // On an 80-column screen, a width of 76 at column 10 shows 70 characters.
    const int shown = std::min(width, platform::kConsoleCols - col);
    for (int r = 0; r < height; ++r) {
        // Rows are found by the full width, not by shown, so a cut row does not shift the ones
        // below it.
        platform::consoleWriteCharStrAtt(
            row + r, col, std::string_view(cells + static_cast<std::size_t>(r) * width, shown),
            attr);
    }
}

void drawBox(int row, int col, int width, int height, uint8_t attr, const FrameChars& frame) {
    if (width < 2 || height < 2) return;
    const std::size_t inner = static_cast<std::size_t>(width) - 2;
    std::string cells;
    // Top, middle and bottom rows are appended in screen order without gaps: a 5 x 3 box makes 15
    // characters.
    cells.reserve(static_cast<std::size_t>(width) * height);
    cells += frame.topLeft;
    cells.append(inner, frame.horizontal);
    cells += frame.topRight;
    for (int r = 1; r < height - 1; ++r) {
        cells += frame.vertical;
        cells.append(inner, ' ');
        cells += frame.vertical;
    }
    cells += frame.bottomLeft;
    cells.append(inner, frame.horizontal);
    cells += frame.bottomRight;
    drawTemplateRows(row, col, cells.data(), width, height, attr);
}

void drawDoubleBox(int row, int col, int width, int height, uint8_t attr) {
    drawBox(row, col, width, height, attr, kDoubleFrame);
}

void drawSingleBox(int row, int col, int width, int height, uint8_t attr) {
    drawBox(row, col, width, height, attr, kSingleFrame);
}

}  // namespace korvante
