// The check the line-rate benchmarks end each stream with: libvterm, fed what the renderer
// wrote, against the console's cells.
#pragma once

#include <vterm.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/console/console.h"
#include "platform/host_terminal/cp437.h"

namespace korvante::bench {

// The PC colour order (blue first) in ANSI's (red first).
constexpr int kPcToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The Unicode code point the terminal shows for a console character.
inline uint32_t codePoint(uint8_t code) {
    const std::string_view u = platform::cp437ToUtf8(code);
    const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(u[i])); };
    if (u.size() == 1) return b(0);
    if (u.size() == 2) return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
}

// The first way libvterm's screen differs from the console's cells, or "".
inline std::string mismatch(VTerm* vt, const platform::ConsoleFrame& f) {
    VTermScreen* screen = vterm_obtain_screen(vt);
    for (int r = 0; r < f.rows; ++r) {
        for (int c = 0; c < platform::kConsoleCols; ++c) {
            VTermScreenCell cell;
            vterm_screen_get_cell(screen, VTermPos{r, c}, &cell);
            const platform::Cell want = f.cells[r][c];
            const bool high = (want.attr & 0x80) != 0;
            const int fg = ((want.attr & 0x08) ? 8 : 0) + kPcToAnsi[want.attr & 7];
            const int bg = (high && f.brightBackground ? 8 : 0) + kPcToAnsi[(want.attr >> 4) & 7];
            const std::string at = " at " + std::to_string(r) + "," + std::to_string(c);
            const uint32_t ch = cell.chars[0] == 0 ? U' ' : cell.chars[0];
            if (ch != codePoint(want.ch)) return "character" + at;
            if (!VTERM_COLOR_IS_INDEXED(&cell.fg) || cell.fg.indexed.idx != fg)
                return "foreground" + at;
            if (!VTERM_COLOR_IS_INDEXED(&cell.bg) || cell.bg.indexed.idx != bg)
                return "background" + at;
            if ((cell.attrs.blink != 0) != (high && !f.brightBackground)) return "blink" + at;
        }
    }
    if (!f.cursor.hidden) {
        VTermPos pos;
        vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
        if (pos.row != f.cursorRow || pos.col != f.cursorCol) return "cursor";
    }
    return {};
}

}  // namespace korvante::bench
