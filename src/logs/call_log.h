// The call log KORVANTE.LOG: one line per connected call. Only the calls other parts make exist
// so far; the file comes with the logs.
#pragma once

namespace korvante {

// Start-up: finds or creates the call log and keeps it open. Does nothing yet.
void OpenCallLog();
// Exit: ends an active call's line and closes the call log. Does nothing yet.
void CloseCallLog();
// The end of the current call (the carrier dropped, a new call, exit): writes its line if a call
// is active. Safe on any thread; does nothing yet but count.
void EndCall();

// Tests: how many times EndCall was called since the last reset.
int endCallCountForTests();

void resetCallLogState();

}  // namespace korvante
