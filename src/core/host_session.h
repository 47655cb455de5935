// Connects the virtual console and keyboard to the user's terminal: raw mode, the renderer, the
// key reader, focus and the bell. The rig runs the program without any of this.
#pragma once

#include <functional>
#include <string>

#include "core/command_line.h"

namespace korvante {

// Gives the platform the devices, directories and printer named on the command line.
void applyCommandLine(const CommandLine& cl);

// Takes over the terminal on stdin/stdout and starts drawing the console on it; a foreground
// session (a hot key) is lent the terminal and keyboard until it ends. `onInputEnd`
// runs (on the reader's thread) when the terminal's input ends. Returns false, with a message in
// `error`, when stdin or stdout is not a terminal.
bool startHostSession(std::function<void()> onInputEnd, std::string& error);

// Stops the reader and the renderer after a last frame, and gives the terminal back as found.
void endHostSession();

}  // namespace korvante
