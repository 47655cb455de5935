// VT100 escape handling: the ESC x pairs, and the control sequences ESC [ ... F read into
// ParamBuffer and emulated (scrolling region, tab stops, character sets, key modes, erases, line
// insert and delete, device attributes) or passed on to the console.
#pragma once

namespace korvante {

// After a received ESC in VT100 mode: fetches the rest of the sequence and acts on it. A control
// sequence of more than kMaxParamBytes parameter bytes is read to its final byte and dropped.
// Never fails.
void vt100EscapeSequence();

}  // namespace korvante
