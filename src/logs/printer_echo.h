// Printer echo: received text copied to the printer LPT1 while it is on (Alt-N). The printer is
// the device or command the platform's printer names (--printer).
#pragma once

#include <cstdint>
#include <string>

namespace korvante {

// 1 while echo is on; 0 at start. Read on the receive thread: use loadSharedByte/storeSharedByte.
extern uint8_t printerEcho;

// Alt-N: opens the printer and turns echo on ("Printer Online"), or closes it and turns echo off
// ("Printer Offline"); a printer that cannot be opened gives "Unable to access printer" and echo
// stays off. Each box is shown for one second. Main thread, with the receive thread paused (the
// command's frame does it).
void TogglePrinterEcho();

// Writes one character to the open printer; errors are ignored and echo stays on. Called on the
// receive thread while printerEcho is 1.
void printerEchoChar(uint8_t b);

// Tests: every byte handed to printerEchoChar since the last reset (the first 64 KiB of them),
// whether or not a printer was open.
std::string printedForTests();

// Echo off and an open printer closed, nothing printed.
void resetPrinterEchoState();

}  // namespace korvante
