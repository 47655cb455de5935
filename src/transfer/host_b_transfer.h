// The CompuServe B transfer a host starts by sending ENQ while automatic B transfers are on. It
// runs on the receive thread, which holds the port-write lock and the port-read lock around it.
#pragma once

#include <functional>

namespace korvante {

// Runs the host-started B session to its end, with transferActive set and bFromMenu 0.
void hostStartedBTransfer();

// Tests: how many times it was called since the last reset; an observer called instead of the
// session (set only while the receive thread is not running; an empty function removes it).
int hostBTransferCountForTests();
void setHostBTransferObserverForTests(std::function<void()> observer);

void resetHostBTransferState();

}  // namespace korvante
