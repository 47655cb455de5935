// The capture log: received text (and typed text in half duplex) copied into a file the user
// names. Only the hook the receive thread calls and the open/paused state exist so far; the file
// itself (Alt-L, Alt-T) comes with the logs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace korvante {

// 1 while a capture file is open; 1 while it is paused (meaningful only while open). Read across
// threads: use loadSharedByte/storeSharedByte.
extern uint8_t captureOpen;
extern uint8_t capturePaused;

// Hands one received character to the capture log. Called on the receive thread; never fails.
void CaptureByte(uint8_t b);
// Half duplex: a typed character written straight to the open capture file, ahead of what the
// buffer still holds. Main thread; the caller checks that the log is open and not paused. Does
// nothing yet but keep the byte for tests.
void CaptureTypedByte(uint8_t b);
// At exit: writes what is buffered and closes an open capture file; nothing when none is open.
void captureFlushClose();

// Tests: every byte handed to CaptureByte since the last reset (the first 64 KiB of them), and
// how many there were in all.
std::string capturedForTests();
uint64_t capturedCountForTests();
// Tests: every byte handed to CaptureTypedByte since the last reset.
std::string typedCapturedForTests();
// Tests: called on the receive thread for every byte handed over. Set it only while the receive
// thread is not running; an empty function removes it.
void setCaptureObserverForTests(std::function<void(uint8_t)> observer);

// Closed, not paused, nothing captured, no observer.
void resetCaptureLogState();

}  // namespace korvante
