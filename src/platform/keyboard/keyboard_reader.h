// The reader of the host terminal's input: a thread that waits on a file descriptor, decodes the
// bytes into PC keys and queues them for kbdCharIn. After a short silence an unfinished sequence
// is settled (a lone ESC becomes the ESC key). Focus reports go to a handler; the end of input
// (EOF or a read error, as when the terminal goes away) ends the reader and calls another.
#pragma once

#include <functional>

#include "platform/keyboard/key_decoder.h"

namespace korvante::platform {

// How long the reader waits for the rest of a sequence before it settles what it has.
constexpr int kKeySequenceWaitMs = 40;
// The reader stops reading while this many keys wait in the queue, so a flood stays in the
// terminal's own buffer instead of growing without bound here.
constexpr size_t kKeyQueueLimit = 4096;

// Starts the reader thread on `fd` (which stays the caller's; it is never closed here), decoding
// in `dialect`. Returns false, starting nothing, when a reader is already running, `fd` is
// negative or the thread's wake-up descriptor cannot be made.
bool startKeyboardReader(int fd, KeyDialect dialect = KeyDialect::kXterm);

// Stops the reader and waits for its thread to end; the end handler is not called. Does nothing
// when no reader runs. May be called from the handlers themselves.
void stopKeyboardReader();

// True while a reader thread is running (started and not yet ended by EOF, error or stop).
bool keyboardReaderRunning();

// Called on the reader thread with true when the terminal gains the focus, false when it loses
// it. An empty function removes the handler.
void setKeyboardFocusHandler(std::function<void(bool)> handler);

// Called once on the reader thread when its input ends (EOF or a read error), after the keys
// decoded so far are queued. An empty function removes the handler.
void setKeyboardEndHandler(std::function<void()> handler);

// Stops a running reader and removes both handlers, as at start-up.
void resetKeyboardReaderState();

}  // namespace korvante::platform
