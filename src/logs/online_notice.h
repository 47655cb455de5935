// What a connected dial leaves on the terminal and in the call log: the "Online to" line with the
// system's name and the start of the call's record. Only the calls the dial frame makes exist so
// far; what each does yet is said beside it.
#pragma once

namespace korvante {

// After a directory, Alt-Q or Alt-R command: when dialResult is below 5 (the dial connected),
// writes the "Online to" line and starts the call's record with StartCall. Not built yet: it only
// counts the calls that would act. Main thread, with the receive thread paused.
void ShowOnlineLine();

// Starts the call-log record of the entry just dialed (ending a call still active first). Not
// built yet: it only counts the call.
void StartCall();

// How many times ShowOnlineLine acted and StartCall was called; tests watch with them.
int onlineLinesForTests();
int callStartsForTests();

// Nothing shown or started yet.
void resetOnlineNoticeState();

}  // namespace korvante
