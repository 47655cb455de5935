#include "terminal/ansi_escape.h"

#include <cstdint>

#include "terminal/emulation.h"
#include "terminal/erase_emulation.h"
#include "terminal/sequence_writer.h"

namespace korvante {

namespace {

// Bytes below "A" are parameters and intermediates; the first from "A" up ends the sequence.
constexpr bool isFinal(uint8_t b) {
    return b >= 'A';
}

// The rest of a sequence after its first three bytes: parameters go through as they are and the
// final byte too, except that set and reset mode become "q", which the console ignores, so no
// host can change the screen mode or line wrapping.
void passThrough(SequenceWriter& out) {
    for (;;) {
        const uint8_t n = fetchSequenceByte();
        if (!isFinal(n)) {
            out.put(n);
            continue;
        }
        out.put(n == 'h' || n == 'l' ? uint8_t{'q'} : n);
        return;
    }
}

}  // namespace

void ansiEscapeSequence() {
    // The second byte is not looked at: hosts send "[".
    const uint8_t s = fetchSequenceByte();
    const uint8_t t = fetchSequenceByte();
    SequenceWriter out;
    if (t == ';') {
        // ESC [;5H: the console would not take the empty first parameter as 0.
        out.put("\x1b[0;");
        passThrough(out);
    } else if (t == 'J') {
        eraseBelow();
        return;
    } else if (t == 'h' || t == 'l') {
        return;
    } else {
        out.put(0x1B);
        out.put(s);
        out.put(t);
        if (!isFinal(t)) passThrough(out);
    }
    out.flush();
}

}  // namespace korvante
