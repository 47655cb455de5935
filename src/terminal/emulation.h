// ANSI (BBS) and VT100 emulation: the state the parser of received bytes (terminal_parser.h)
// keeps beside its own, the terminal colours, and the byte sequences the cursor, editing and
// keypad keys send.
//
// The emulation state below is changed only by the receive thread (received sequences) and by
// resetTerminal and applyTerminalColors, which the main thread calls while the receive thread is
// paused or not yet started. The main thread reads the two key modes at any time. None of the
// functions below fails: whatever a host sends, they act on the screen or ignore it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "terminal/charsets.h"
#include "terminal/terminal_keys.h"

namespace korvante {

constexpr int kTabColumns = 80;
constexpr int kMaxParamBytes = 255;  // parameter bytes of one control sequence; the final follows

// 1: the arrow keys send ESC "O" x instead of ESC "[" x.
extern std::atomic<uint8_t> cursorKeyMode;
// 1: keypad keys (NumLock on) send the application sequences.
extern std::atomic<uint8_t> keypadMode;
// One entry per column; 1 = tab stop.
extern uint8_t tabStops[kTabColumns];
// The scrolling region, lines 1-based (line n is screen row n - 1). Always 1 <= scrollTop <=
// scrollBottom <= 25: a host setting outside that is ignored.
extern uint8_t scrollTop;
extern uint8_t scrollBottom;
// 1: a host set the region (ESC [ top ; bottom r): line feeds, index and the line and scroll
// sequences keep to it. 0: the region is the whole screen of 25 lines, whatever the margins.
extern uint8_t scrollRegionActive;
// The sets designated as G0 and G1; never null.
extern const CharsetTable* charsetG0;
extern const CharsetTable* charsetG1;
// 1: G1 is in use (after SO), 0: G0 (after SI).
extern uint8_t shiftOut;

// How many parameter bytes the control sequence being read holds so far (it stops one past the
// limit: VT100 drops a longer sequence whole). The parser counts them; the bytes themselves
// are read into numbers as they come and not kept.
struct ParamBuffer {
    uint8_t bytes[kMaxParamBytes + 1];
    uint16_t count = 0;
};
extern ParamBuffer paramBuffer;

// VT100: tab stops every 8 columns, nothing else. ANSI: key modes, shift state and scrolling
// region back to their start; tab stops and designations kept. Never fails.
void resetTerminal();
// Sets the console colours from terminalColors.normal (ESC [0m, bright foreground and background,
// ESC [3x;4y;m) and prepares the sequence clearTerminalScreen writes. Never fails.
void applyTerminalColors();
// The terminal colours prepared by applyTerminalColors and ESC [2J, through the console's TTY
// output: the screen is cleared in the terminal colours and the cursor homed. Never fails.
void clearTerminalScreen();

// The byte `x` (5F hex or above) is shown as in the set in use; smaller bytes come back unchanged.
uint8_t vt100Translate(uint8_t x);

// Every emulation global back to its start-up value, the parser to its start and the prepared
// colours to light grey on black.
void resetEmulationState();

}  // namespace korvante
