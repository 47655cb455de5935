// Starting other programs as new sessions (the user hot keys). Programs are started from an
// argument vector, never through a shell.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/system/error_codes.h"

namespace korvante::platform {

struct SessionResult {
    uint32_t sessionId = 0;  // counts from 1 in this run
    pid_t processId = 0;     // the program's process; 0 when a multiplexer started it
    int exitStatus = -1;     // a foreground program on our own terminal: its exit status
};

// How the host terminal lends the screen to a foreground program and takes it back: before, it
// leaves raw mode and the alternate screen and stops reading the keyboard; after, it restores
// all that and redraws.
struct SessionHandover {
    std::function<void()> beforeForeground;
    std::function<void()> afterForeground;
};

// Sets the hand-over used when startSession is not given one (the host terminal registers it).
void setSessionHandover(SessionHandover handover);

// Starts program with parameters split into arguments (splitParameters). Background: a detached
// child in a session of its own, standard streams on /dev/null, not waited for. Foreground: a new
// window of the terminal multiplexer inside tmux ($TMUX) or screen ($STY), in the current
// directory; otherwise the program runs on our terminal between the hand-over's before and
// after, and this waits until it ends. Fails with 2 (program not found), 5 (not executable),
// 31 (the multiplexer refused), or the spawn's code; nothing is handed over then.
ErrorCode startSession(const std::string& program, const std::string& parameters, bool foreground,
                       SessionResult& result, const SessionHandover* handover = nullptr);
// Forgets the registered hand-over and restarts the session numbers.
void resetSessionsState();

}  // namespace korvante::platform
