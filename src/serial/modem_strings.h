// Modem command strings in their stored escape form ("~" pauses, "^" introduces a control
// character), the init string, hanging up and auto answer.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvante {

// Sends up to `length` characters of `text` (stopping at a NUL), one byte per write, with the
// escape form applied. No lock, no pause of the receive thread.
void sendModemString(const char* text, uint16_t length);
// Start-up: pause, send the init string, discard the modem's answer up to the first empty read,
// resume.
void sendInitString();
// By DTR (dtrControl 1) or by the hang-up string (0). Needs the receive thread paused.
void hangUp();
// Alt-H: the "Hang up (Y/N)?" box; "Y" hangs up. On a line to a program ("exec:"), which the
// hang-up leaves without one, the terminal then says that a key starts it again.
void hangUpPrompt();
constexpr std::string_view kProgramHungUpText = "Hung up: type a key to start the program again.";
// Alt-Y: the answer string.
void autoAnswer();

}  // namespace korvante
