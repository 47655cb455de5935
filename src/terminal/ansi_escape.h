// ANSI (BBS) escape handling: nearly every sequence goes to the console as it comes; a leading
// empty parameter is made explicit, erase below is emulated and mode changes never reach it.
#pragma once

namespace korvante {

// After a received ESC in ANSI mode: fetches the rest of the sequence and writes it, rewritten
// where needed, to the console. Never fails.
void ansiEscapeSequence();

}  // namespace korvante
