// The one parser of what a host sends: controls, escape and control sequences, strings and ANSI
// music, by the emulation in use (ANSI-BBS or VT100/VT102), written straight into the console's
// cells under its lock. Received bytes are read once, here; the console's own TTY interpreter
// is left to the program's own text. The parser's state (a sequence in progress among it) lives
// here and in the emulation globals, so a sequence split across reads, or across a pause, acts as
// if it came in one piece.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvante {

// What a write gave besides the cells: the characters shown (for the printer and the redisplay
// buffer), the bytes captured (VT100 captures its line feeds besides) and an answer for the host
// (cursor position, status, device attributes), which the caller sends.
struct TerminalOutput {
    TerminalOutput(uint8_t* shownTo, uint8_t* capturedTo) : shown(shownTo), captured(capturedTo) {}
    uint8_t* shown;     // room for as many bytes as the write has
    uint8_t* captured;  // the same
    size_t shownCount = 0;
    size_t capturedCount = 0;
    // The write stops after this many captured bytes (a test's capture observer sees each one
    // before the next is shown).
    size_t maxCaptured = SIZE_MAX;
    char answer[256];  // a write ends early (taking fewer bytes) when its answers fill it
    size_t answerLength = 0;
    // The ANSI emulation captures exactly what it shows: `captured` is then left alone.
    bool capturedIsShown = false;
    const uint8_t* capturedBytes() const { return capturedIsShown ? shown : captured; }
};

// Interprets host bytes onto the screen of the calling thread; returns how many it took (all of
// them unless maxCaptured or a full answer buffer stopped it, which the caller then writes again).
// Never fails: whatever a host sends stays on the screen.
size_t terminalWrite(const uint8_t* bytes, size_t n, TerminalOutput& out);
// Whether the last write ended inside a sequence, a string or ANSI music.
bool terminalInSequence();
// Whether the next byte goes to the parser as it is, past the byte rules (NUL and form feed
// included): the ANSI emulation's bytes after ESC and a byte that starts no sequence.
bool terminalTakesRawBytes();
// Drops a sequence in progress (the line went down under it): what follows is text again.
void terminalAbandonSequence();
// The parser back to its start: no sequence in progress, no pending wrap, origin mode off.
void resetTerminalParser();

}  // namespace korvante
