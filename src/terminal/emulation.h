// ANSI (BBS) and VT100 emulation: what the receive thread hands over for escape sequences, VT100
// line feeds, tabs and character sets, the terminal colours, and the byte sequences the cursor,
// editing and keypad keys send.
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
// 1: line feeds on the bottom margin scroll only the region.
extern uint8_t scrollRegionActive;
// The sets designated as G0 and G1; never null.
extern const CharsetTable* charsetG0;
extern const CharsetTable* charsetG1;
// 1: G1 is in use (after SO), 0: G0 (after SI).
extern uint8_t shiftOut;

// The parameter bytes and the final byte of the VT100 control sequence being read.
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

// After a received ESC: reads the rest of the sequence with the receive thread's fetch and acts
// on it by the emulation in use. Unknown sequences go to the console (ANSI) or are dropped
// (VT100); nothing a host sends can make it touch memory outside the screen or its buffers.
void escapeSequence();
struct SequenceOutput;
// For the receive thread's batches: bytes[0..n) follow a received ESC. When they hold the whole
// sequence and, by the emulation in use, its only effect is console output, appends that output
// to out and returns how many bytes the sequence took; otherwise 0, and escapeSequence handles
// it when the ESC comes through the byte rules. Never fails.
size_t bufferedEscapeSequence(const uint8_t* bytes, size_t n, SequenceOutput& out);
// VT100 line feed: scrolls only the region on the bottom margin while a region is set, else the
// console's own line feed. Never fails.
void vt100LineFeed();
// VT100 tab: moves the cursor right to the next tab stop (column 79 if none), writing nothing.
void vt100Tab();
// SO (true): G1 in use from now on; SI (false): G0.
void vt100ShiftOut(bool useG1);
// The byte `x` (5F hex or above) is shown as in the set in use; smaller bytes come back unchanged.
uint8_t vt100Translate(uint8_t x);

// The next byte of a sequence: the receive thread's fetchByte, or the source a fuzz or benchmark
// driver installed. Waits as long as fetchByte does.
uint8_t fetchSequenceByte();
// Makes the escape handling fetch through `fetch` (nullptr: fetchByte again): a script reading
// the line itself hands it the rest of a sequence from its own buffer.
void setSequenceFetch(uint8_t (*fetch)());

// Every emulation global back to its start-up value, the prepared colours to light grey on black
// and the sequence fetch to fetchByte.
void resetEmulationState();

}  // namespace korvante
