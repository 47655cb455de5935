// The redisplay buffer: the last 32000 characters the terminal showed, kept in a ring so the
// user can page back through them (Alt-W) after they have scrolled off the screen.
//
// The receive thread is the only writer. The viewer reads and clears the ring on the main thread
// while the receive thread is paused, and the pause hands the port-read lock over, which orders
// every append before the viewer's reads. The ring's bytes and indices are still accessed
// atomically (relaxed stores cost a plain store), so a reader outside a pause sees an older or a
// newer text, never a data race.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace korvante {

// The block the ring and the viewer's copy live in: bytes 0 to 31999 are the ring, 32000 to
// 63999 the viewer's copy, so no text position of the copy is 0.
constexpr std::size_t kRedisplayBlockBytes = 65535;
constexpr uint16_t kRingBytes = 32000;
constexpr uint16_t kViewCopyStart = 32000;

extern uint8_t redisplayBlock[kRedisplayBlockBytes];

// Where the next character goes, 0 to 31999.
extern std::atomic<uint16_t> ringIndex;
// Set the first time ringIndex wraps to 0: from then on all 32000 bytes are text. Cleared only
// by the viewer's Clear.
extern std::atomic<bool> ringWrapped;

// Start-up: the ring starts empty. The block is static storage for the whole run, so the
// receive thread never has to ask whether it exists.
void allocateRedisplay();

// Appends one shown character. A backspace stores nothing and removes the last character,
// unless that is a CR or LF or the ring is at position 0. One store and one index step, no lock
// and no allocation: the receive thread calls it for every character it shows.
void appendRedisplay(uint8_t ch);

// Appends a run of shown characters, as appendRedisplay does each of them, publishing the index
// once at the end.
void appendRedisplay(const uint8_t* chars, std::size_t n);

// Copies the stored text, oldest first, to the viewer's copy (from kViewCopyStart) and returns
// its length: ringIndex bytes, or 32000 once the ring has wrapped.
uint16_t copyRedisplayText();

// The viewer's Clear: the ring is empty again.
void clearRedisplay();

// Tests: every byte handed to appendRedisplay since the last reset, backspaces included (the
// first 64 KiB of them).
std::string redisplayedForTests();

// The ring empty and not wrapped, the test record emptied. Only while no thread appends.
void resetRedisplayState();

}  // namespace korvante
