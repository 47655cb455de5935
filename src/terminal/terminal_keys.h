// The keyboard side of the emulation: the bytes the cursor, editing and keypad keys send to the
// host, by the key modes the host has set.
#pragma once

#include <string>

#include "platform/keyboard/key_event.h"

namespace korvante {

// The bytes a terminal key sends, tried in the main loop's order for an extended key: the PF keys
// (Shift-F1 to Shift-F4) and Shift-Tab (ESC [Z) for both kinds of host; then the cursor and
// editing keys (character 00 or E0) by the emulation. ANSI: the old console's table (the arrows
// by cursorKeyMode, Home ESC [H, End ESC [K, Del 7F, Ctrl-Home, Ctrl-PgUp, Ctrl-PgDn) and Ins
// ESC [@. VT100: as xterm sends them, arrows, Home and End by cursorKeyMode (ESC [A / ESC OA,
// ESC [H / ESC OH, ESC [F / ESC OF), Ins ESC [2~, Del ESC [3~, and with Shift, Alt or Ctrl
// (from the shift state or the key's own Ctrl or Alt scan code) ESC [1;mX or ESC [n;m~. PgUp and
// PgDn only while pageKeysToHost() holds: ESC [V and ESC [U (ANSI), ESC [5~ and ESC [6~ (VT100).
// Then keypad Enter with NumLock off in cursor-key application mode, then the keypad application
// table. Sets out and returns true; false (out untouched) when the key is none of these.
bool terminalKeyBytes(const platform::KeyEvent& key, std::string& out);
// The keypad application table alone: NumLock on, keypadMode 1, scan 47-53 or E0 hex. Sets out
// and returns true; false (out untouched) for any other key or state.
bool keypadKeyBytes(const platform::KeyEvent& key, std::string& out);

}  // namespace korvante
