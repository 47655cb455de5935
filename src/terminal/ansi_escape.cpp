#include "terminal/ansi_escape.h"

#include <cstdint>
#include <cstring>

#include "terminal/emulation.h"
#include "terminal/erase_emulation.h"
#include "terminal/sequence_writer.h"

namespace korvante {

namespace {

// Bytes below "A" are parameters and intermediates; the first from "A" up ends the sequence.
constexpr bool isFinal(uint8_t b) {
    return b >= 'A';
}

// Where a sequence's bytes come from: the receive thread's fetch (always a byte, waiting for it),
// or bytes already buffered (none past their end).
struct FetchedBytes {
    bool next(uint8_t& b) {
        b = fetchSequenceByte();
        return true;
    }
};

struct BufferedBytes {
    const uint8_t* bytes;
    size_t n;
    size_t taken = 0;
    bool next(uint8_t& b) {
        if (taken == n) return false;
        b = bytes[taken++];
        return true;
    }
};

enum class Outcome { Written, EraseBelow, Incomplete };

// The rest of a sequence after its first three bytes: parameters go through as they are and the
// final byte too, except that set and reset mode become "q", which the console ignores, so no
// host can change the screen mode or line wrapping.
template <typename Source, typename Out>
Outcome passThrough(Source& in, Out& out) {
    for (;;) {
        uint8_t n;
        if (!in.next(n)) return Outcome::Incomplete;
        if (!isFinal(n)) {
            out.put(n);
            continue;
        }
        out.put(n == 'h' || n == 'l' ? uint8_t{'q'} : n);
        return Outcome::Written;
    }
}

// The sequence after ESC, by the ANSI rules: what goes to the console into out, or erase below
// (which the caller does itself).
template <typename Source, typename Out>
Outcome translate(Source& in, Out& out) {
    // The second byte is not looked at: hosts send "[".
    uint8_t s, t;
    if (!in.next(s) || !in.next(t)) return Outcome::Incomplete;
    if (t == ';') {
        // ESC [;5H: the console would not take the empty first parameter as 0.
        out.put("\x1b[0;");
        return passThrough(in, out);
    }
    if (t == 'J') return Outcome::EraseBelow;
    if (t == 'h' || t == 'l') return Outcome::Written;
    out.put(0x1B);
    out.put(s);
    out.put(t);
    if (!isFinal(t)) return passThrough(in, out);
    return Outcome::Written;
}

}  // namespace

void ansiEscapeSequence() {
    FetchedBytes in;
    SequenceWriter out;
    if (translate(in, out) == Outcome::EraseBelow) {
        eraseBelow();
        return;
    }
    out.flush();
}

size_t ansiBufferedSequence(const uint8_t* bytes, size_t n, SequenceOutput& out) {
    // Most sequences go to the console as they came (bytes[1] is the third byte of the
    // sequence): those are copied whole. The rest take the general way below.
    if (n >= 2 && bytes[1] != ';' && bytes[1] != 'J' && bytes[1] != 'h' && bytes[1] != 'l') {
        size_t end = 1;
        char* to = out.data + out.length;
        if (out.capacity - out.length >= n + 1) {
            // Room for all the bytes there are: copied while the final byte is looked for (the
            // sequences are a few bytes long, a call to memcpy costs more).
            to[1] = static_cast<char>(bytes[0]);
            for (; end < n && !isFinal(bytes[end]); ++end)
                to[end + 1] = static_cast<char>(bytes[end]);
            if (end == n) return 0;
            to[end + 1] = static_cast<char>(bytes[end]);
        } else {
            while (end < n && !isFinal(bytes[end])) ++end;
            if (end == n) return 0;
            if (out.capacity - out.length < end + 2) return 0;
            std::memcpy(to + 1, bytes, end + 1);
        }
        const size_t length = end + 1;  // ESC is not among the bytes
        to[0] = 0x1B;
        // Set and reset mode become "q" (the third byte, checked above, is never one of them).
        if (end >= 2 && (bytes[end] == 'h' || bytes[end] == 'l')) to[length] = 'q';
        out.length += length + 1;
        return length;
    }
    BufferedBytes in{bytes, n};
    const size_t before = out.length;
    if (translate(in, out) != Outcome::Written || out.overflow) {
        out.length = before;
        out.overflow = false;
        return 0;
    }
    return in.taken;
}

}  // namespace korvante
