// The code tables of a PC keyboard with the US layout: which character and scan code each key
// gives, alone and with Shift, Ctrl or Alt. The key decoder builds its keys from these, and tests
// and the test rig use the same helpers to say which key they mean.
#pragma once

#include <cstdint>

#include "platform/keyboard/key_event.h"

namespace korvante::platform {

// Character codes that mark an extended key (the scan code then identifies it).
constexpr uint8_t kCharExtended = 0x00;
constexpr uint8_t kCharGrey = 0xE0;  // keys of the grey cursor block
// Scan code of the keypad Enter key (its character is CR).
constexpr uint8_t kScanKeypadEnter = 0xE0;

// Modifier bits as the decoder passes them around (not the shift-state bits of a KeyEvent).
constexpr uint8_t kModShift = 0x01;
constexpr uint8_t kModAlt = 0x02;
constexpr uint8_t kModCtrl = 0x04;

// The key a PC keyboard gives for the code page 437 character `ch`: printable ASCII with its US
// key's scan code ("a" 61/1E), the control characters as their Ctrl keys (01-1A with the letter's
// scan code, Enter 0D/1C, Tab 09/0F, ESC 1B/01, Backspace 08/0E, Ctrl-Backspace 7F/0E, Ctrl-2
// 00/03), and 80-FF with scan code 00, as a character typed by its code. Never fails.
KeyEvent keyForChar(uint8_t ch);

// The key `ch` (an ASCII character or control code) gives with the modifiers `mods` (kMod...):
// Alt gives the key's Alt code (Alt-A 00/1E, Alt-1 00/78, Alt-Enter 00/1C, Alt-Tab 00/A5...) and
// the plain character with the Alt bit where the key has none; Ctrl gives the control character
// where one exists (Ctrl-A 01/1E, Ctrl-Enter 0A/1C, Ctrl-Tab 00/94); Shift-Tab is 00/0F. A code
// of 80 or above gives keyForChar(ch) with the modifier bits set.
KeyEvent keyForModifiedChar(uint8_t ch, uint8_t mods);

// The Alt key for a letter, digit or other ASCII character: Alt-A..Alt-Z (either case) 00 with the
// letter's scan code, Alt-1..Alt-0 00/78..81, Alt-"-" 00/82, Alt-"=" 00/83. Never fails.
KeyEvent keyForAlt(char letter);

// A complete key record with the given scan and character codes and no shift bits; for extended
// keys (character 00, or E0 for the grey block) and anything a test wants exactly.
KeyEvent keyForScan(uint8_t scan, uint8_t charCode = 0);

// The keypad key for '0'-'9', '.', '+', '-', '*', '/' or '\r' (Enter), with NumLock on, as the
// keypad gives it in application mode ('5' is 35/4C, Enter 0D/E0). Any other character gives a
// record with status 0 (no key).
KeyEvent keyForKeypad(char ch);

// The scan code a PC function key F1..F12 (n = 1..12) gives with the modifiers `mods`: F1 3B,
// Shift-F1 54, Ctrl-F1 5E, Alt-F1 68, F11 85, F12 86 and so on; Alt before Ctrl before Shift.
// Returns 0 for n outside 1..12.
uint8_t functionKeyScan(int n, uint8_t mods = 0);

// The code page 437 character for a Unicode code point, or 0 when code page 437 has none. Only the
// upper half (80-FF) is mapped; ASCII maps to itself and the control pictures are not mapped.
uint8_t cp437FromUnicode(char32_t codePoint);

}  // namespace korvante::platform
