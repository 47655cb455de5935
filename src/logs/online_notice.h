// What a connected dial leaves on the terminal and in the call log: the "Online to" line with the
// system's name and the start of the call's record.
#pragma once

#include "logs/call_log.h"

namespace korvante {

// After a directory, Alt-Q or Alt-R command: when dialResult is below 5 (the dial connected),
// writes CR LF "Online to " and the dialed entry's 30-character name, then CR LF, to the
// terminal, and starts the call's record with StartCall. Main thread, with the receive thread
// paused.
void ShowOnlineLine();

// Starts the call-log record of the entry just dialed (ending a call still active first, its
// line written). Main thread.
void StartCall();

// How many times ShowOnlineLine acted and StartCall was called; tests watch with them.
int onlineLinesForTests();
int callStartsForTests();

// Nothing shown or started yet.
void resetOnlineNoticeState();

}  // namespace korvante
