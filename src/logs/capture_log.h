// The capture log: received text (and typed text in half duplex) copied into a file the user
// names. Alt-L opens and closes it, Alt-T pauses and resumes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace korvante {

constexpr int kCaptureNameMax = 63;
constexpr int kCaptureBufferSize = 512;

// The name typed at the last Alt-L (at most 63 characters, NUL-terminated). Main thread only.
extern char captureFileName[kCaptureNameMax + 1];
// 1 while a capture file is open; 1 while it is paused (meaningful only while open). Read across
// threads: use loadSharedByte/storeSharedByte.
extern uint8_t captureOpen;
extern uint8_t capturePaused;

// Hands one received character to the capture log: kept in the 512-byte buffer while a capture
// is open and not paused, the buffer written to the file each time it is full. Called on the
// receive thread (one thread at a time). A write the disk cannot take closes the file with what
// it holds, turns the capture off and says "Disk full: log file closed" on the terminal.
void CaptureByte(uint8_t b);
// A run of received characters, as CaptureByte gives each of them but for the test observer
// (observeCapturedRun has shown them to it): the file's buffer is filled under one lock, and the
// count moves once, after the last byte.
void CaptureBytes(const uint8_t* bytes, size_t n);
// Tests: hands the run's bytes to the observer one by one, before the run is shown, and returns
// how many it handed over: all n, or fewer when stopAfter() holds after one of them (a pause
// asked for while the observer held the thread), so the run ends after that byte. Without an
// observer: n, at once.
size_t observeCapturedRun(const uint8_t* bytes, size_t n, bool (*stopAfter)());
// Tests: whether an observer is set (the receive thread then shows one captured byte at a time).
bool captureObserved();
// Half duplex: a typed character written straight to the open capture file, ahead of what the
// buffer still holds, a full disk handled as CaptureByte does. Main thread; the caller checks
// that the log is open and not paused.
void CaptureTypedByte(uint8_t b);

// Alt-L: closes an open capture (what is buffered written first, then "Log file closed"), or asks
// for a file name in the file-name box and opens it, offering to append, retype or overwrite a
// file that exists. Pauses the receive thread itself. Main thread.
void ToggleCapture();
// A script's capture: `path` opened for capture with no box, appended to when it exists, in place
// of a capture that was open (which is closed first, its buffer written). False, with an open
// capture left as it was, when the file cannot be opened. Main thread.
bool openCaptureFile(const std::string& path);
// Alt-T: pauses or resumes an open capture and tells so for one second; nothing at all when no
// capture is open. Main thread, with the receive thread paused (the command's frame does it).
void PauseCapture();
// At exit: writes what is buffered and closes an open capture file, with no box. Safe while the
// receive thread runs.
void captureFlushClose();

// The stamp a line of the capture begins with when timestamps are on: "[HH:MM:SS.mmm] " for a
// time of day in milliseconds since midnight.
std::string captureTimestampText(uint32_t millisecondsOfDay);
// Tests: the time of day (milliseconds since midnight) the stamps are taken from, in place of
// the clock; an empty function for the clock again.
void setCaptureClockForTests(std::function<uint32_t()> clock);

// Tests: every byte handed to CaptureByte since the last reset (the first 64 KiB of them), and
// how many there were in all, whether or not a file was open.
std::string capturedForTests();
uint64_t capturedCountForTests();
// Tests: every byte handed to CaptureTypedByte since the last reset.
std::string typedCapturedForTests();
// Tests: called on the receive thread for every byte handed over. Set it only while the receive
// thread is not running; an empty function removes it.
void setCaptureObserverForTests(std::function<void(uint8_t)> observer);

// Closed (an open file is closed, what it buffered dropped), not paused, nothing captured, no
// observer. Call it while the receive thread is not running.
void resetCaptureLogState();

}  // namespace korvante
