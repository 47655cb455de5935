// The keyboard side of the emulation: the bytes the cursor, editing and keypad keys send to the
// host, by the key modes the host has set.
#pragma once

#include <string>

#include "platform/keyboard/key_event.h"

namespace korvante {

// The bytes a terminal key sends, tried in the main loop's order for an extended key: the cursor
// and editing keys (character 00 or E0; the arrows by cursorKeyMode), keypad Enter with NumLock
// off in cursor-key application mode, then the keypad application table. Sets out and returns
// true; false (out untouched) when the key is none of these and goes out as an ordinary key.
bool terminalKeyBytes(const platform::KeyEvent& key, std::string& out);
// The keypad application table alone: NumLock on, keypadMode 1, scan 47-53 or E0 hex. Sets out
// and returns true; false (out untouched) for any other key or state.
bool keypadKeyBytes(const platform::KeyEvent& key, std::string& out);

}  // namespace korvante
