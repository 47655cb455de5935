// The redisplay buffer: the last 32000 characters the terminal showed, for paging back (Alt-W).
// Only the start-up allocation and the receive thread's append exist so far.
#pragma once

#include <cstdint>
#include <string>

namespace korvante {

// Start-up: allocates the block the ring and the viewer's copy live in. Does nothing yet.
void allocateRedisplay();
// Appends one shown character; a backspace removes the last one. Receive thread only.
void appendRedisplay(uint8_t ch);

// Tests: every byte handed to appendRedisplay since the last reset (the first 64 KiB of them).
std::string redisplayedForTests();

void resetRedisplayState();

}  // namespace korvante
