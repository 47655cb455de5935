// VT100 escape handling: the ESC x pairs, and the control sequences ESC [ ... F read into
// ParamBuffer and emulated (scrolling region, tab stops, character sets, key modes, erases, line
// insert and delete, device attributes) or passed on to the console.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvante {

// After a received ESC in VT100 mode: fetches the rest of the sequence and acts on it. A control
// sequence of more than kMaxParamBytes parameter bytes is read to its final byte and dropped.
// Never fails.
void vt100EscapeSequence();

struct SequenceOutput;
// The same rules over bytes already received (those after the ESC): when they hold a whole
// control sequence whose only effect is console output (cursor moves, colours, most erases of
// the console's own), appends that output to out and returns how many bytes it took; 0 for any
// other sequence, or one not whole there.
size_t vt100BufferedSequence(const uint8_t* bytes, size_t n, SequenceOutput& out);

}  // namespace korvante
