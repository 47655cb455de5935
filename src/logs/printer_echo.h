// Printer echo: received text copied to the printer LPT1 while it is on (Alt-N). Only the state
// and the write the receive thread makes exist so far; opening the printer comes with the logs.
#pragma once

#include <cstdint>
#include <string>

namespace korvante {

// 1 while echo is on; 0 at start. Read on the receive thread: use loadSharedByte/storeSharedByte.
extern uint8_t printerEcho;

// Writes one character to the printer; errors are ignored. Called on the receive thread.
void printerEchoChar(uint8_t b);

// Tests: every byte written since the last reset (the first 64 KiB of them).
std::string printedForTests();

// Echo off, nothing printed.
void resetPrinterEchoState();

}  // namespace korvante
