// ANSI (BBS) escape handling: nearly every sequence goes to the console as it comes; a leading
// empty parameter is made explicit, erase below is emulated and mode changes never reach it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvante {

// After a received ESC in ANSI mode: fetches the rest of the sequence and writes it, rewritten
// where needed, to the console. Never fails.
void ansiEscapeSequence();

struct SequenceOutput;
// The same rules over bytes already received (those after the ESC): when they hold the whole
// sequence and it only writes to the console, appends what it writes to out and returns how many
// bytes it took; 0 when the sequence is not whole there or does more (erase below).
size_t ansiBufferedSequence(const uint8_t* bytes, size_t n, SequenceOutput& out);

}  // namespace korvante
