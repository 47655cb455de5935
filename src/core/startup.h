// The program's main thread: start-up in its fixed order, the main loop, and the one shutdown
// sequence every way out goes through.
#pragma once

#include <cstdint>
#include <string>

#include "core/command_line.h"

namespace korvante {

// How long start-up shows where the other end of a "pty" port is.
constexpr int kPeerNoticeSeconds = 2;

// Runs the program on the calling thread (it becomes the main thread) until the shutdown
// sequence; returns the exit code: 0 from the shutdown sequence, 1 (with a message on stderr)
// when `hostTerminal` is true and stdin/stdout is not a terminal that can be taken over, before
// anything else is done. `hostTerminal` false: no user terminal (the rig). The other threads
// keep running afterwards: the real program ends the process at once, tests stop them.
int runProgram(const CommandLine& cl, bool hostTerminal);

// The shutdown sequence: setup file and port closed, capture and call log closed, console
// colours and blink state restored, the user's terminal given back; then ends runProgram with
// code 0 (by unwinding the main thread to it). Only ever called on the main thread.
[[noreturn]] void shutdownSequence();

// Asks the main thread to run the shutdown sequence: it does so at its next key in the main
// loop, and an ESC is queued so that a wait for a key ends now. From any thread; never blocks.
void requestShutdown();
// Whether requestShutdown was called.
bool shutdownRequested();

// The attribute of the cell at row 1, column 1 right after start-up cleared the screen: the
// console's own colours, which the shutdown sequence puts back.
uint8_t startupAttribute();

// Nothing started, nothing requested.
void resetStartupState();

}  // namespace korvante
