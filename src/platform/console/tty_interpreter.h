// The console's TTY output: controls, line wrap and the ANSI escape sequences a PC console
// driver knows, as a table-driven state machine over one screen's cells. It keeps its whole state
// in TtyState, reads only the bytes it is given, allocates nothing and never calls back into the
// console, so the console runs it under its own lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/console/screen_cells.h"

namespace korvante::platform {

constexpr int kTtyMaxParams = 16;        // further parameters of a sequence are ignored
constexpr int kTtyMaxParamValue = 9999;  // larger numbers saturate here

// TTY output state of one screen. A sequence in progress lives here too, so a sequence split
// across writes acts as if written in one piece.
struct TtyState {
    bool ansi = true;         // off: ESC and what follows are drawn as glyphs
    bool wrap = true;         // mode 7: writing in column 79 moves to the next line
    uint8_t baseAttr = 0x07;  // colours, bright (bit 3) and blink (bit 7) as set by SGR
    bool reverse = false;     // SGR 7: foreground and background colours exchanged
    bool concealed = false;   // SGR 8: foreground drawn in the background colour
    bool haveSavedCursor = false;
    int savedRow = 0;
    int savedCol = 0;

    // The sequence being read.
    uint8_t parseState = 0;
    uint8_t paramIndex = 0;      // parameter the digits go to; kTtyMaxParams once past the last
    bool paramsStarted = false;  // any digit or ";" seen (ESC[m differs from ESC[;m)
    bool privateMarker = false;  // "=" or "?" right after "["
    bool invalid = false;        // a byte no known sequence holds: the sequence does nothing
    int16_t params[kTtyMaxParams] = {};  // -1: empty
};

// The attribute TTY output draws with: the SGR colours with reverse and concealed applied.
uint8_t ttyAttr(const TtyState& state);

// Switches ANSI interpretation; a sequence in progress is abandoned.
void ttySetAnsi(TtyState& state, bool on);

// Interprets bytes onto the screen at its cursor; returns how many BEL bytes were met, for the
// caller to ring outside its lock. Never fails: unknown bytes and sequences are drawn or dropped.
int ttyWrite(TtyState& state, ScreenCells& screen, std::string_view bytes);

}  // namespace korvante::platform
