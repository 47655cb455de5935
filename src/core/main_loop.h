// The main loop: reads the keyboard for the rest of the run. Every key is a command, a terminal
// key that sends its escape sequence to the host, or an ordinary character sent unchanged.
#pragma once

#include <cstdint>

#include "platform/keyboard/key_event.h"

namespace korvante {

// Reads and handles keys until the shutdown sequence ends the program. Main thread only.
[[noreturn]] void mainLoop();

// One key as the main loop handles it: a command, a terminal key's sequence written to the port,
// or a typed character (sendTypedChar). An extended key that is none of these sends nothing.
// Main thread only.
void handleKey(const platform::KeyEvent& key);

// A typed character: echoed on the screen in half duplex (CR as CR LF), written straight to an
// open capture log in half duplex, then written to the port under the port-write lock. Write
// failures are not looked at.
void sendTypedChar(uint8_t ch);

// True once start-up has reached the main loop; the test rig waits for it.
bool mainLoopEntered();

// Not entered yet.
void resetMainLoopState();

}  // namespace korvante
