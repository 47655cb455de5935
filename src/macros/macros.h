// Keyboard macros (F1 to F12: stored strings sent to the line) and script macros (Alt-F1 to
// Alt-F12: names of script files), each set loaded at start-up from its default file. Only the
// calls the rest of the program makes exist so far; what each does yet is said beside it.
#pragma once

#include <cstdint>

namespace korvante {

// Loads KORVANTE.MAC and KORVANTE.SMC into the two macro sets; nothing is loaded yet, so both
// sets stay empty. Never fails (a missing file leaves its set empty).
void LoadDefaultMacros();

// Sends the keyboard macro of F1..F12 (slot 0 to 11) to the line. Not built yet: the error beep.
void SendKeyMacro(int slot);

// Runs the script macro of Alt-F1..Alt-F12, given the key's scan code brought into 68 to 73 hex
// (Alt-F11 and Alt-F12 lowered by 19 hex). Not built yet: the error beep.
void RunScriptMacro(uint8_t scan);

// The slot the last SendKeyMacro was given, -1 before any; tests watch the function keys with it.
int lastKeyMacroSlotForTests();
// The scan code the last RunScriptMacro was given, -1 before any.
int lastScriptMacroScanForTests();

// Both sets empty, nothing sent or run yet.
void resetMacrosState();

}  // namespace korvante
