// The PC keyboard service: one queue of keys, fed by the terminal reader (and by tests through
// the same call), read key by key by the program. All functions are safe to call from any thread.
//
// Both input modes deliver every key as it is; the host terminal is raw, so Ctrl-C, Ctrl-S and
// Ctrl-P never turn into signals or flow control on the way. Binary mode is kept as a state the
// program sets and may read back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/keyboard/key_event.h"

namespace korvante::platform {

// kbdCharIn's result when not waiting and no key is queued.
constexpr int kKbdNoKey = 1;

// Reads the next key into `key`. Waiting: blocks until a key is there and returns 0. Not waiting:
// returns 0 with the next key, or kKbdNoKey with `key` cleared (status 0) when none is queued.
int kbdCharIn(KeyEvent& key, bool wait);

// Waits at most `timeoutMs` milliseconds for a key; true with the key, false with `key` cleared.
bool kbdCharInFor(KeyEvent& key, int timeoutMs);

// Queues a key behind those already queued and wakes a waiting reader. The status is made
// final; a time stamp of 0 is replaced by the current time. Never blocks, never fails.
void kbdPushKey(const KeyEvent& key);

// The number of keys queued and not yet read.
size_t kbdQueuedKeys();

// Waits at most `timeoutMs` until fewer than `limit` keys are queued; false if the time ran out.
// The terminal reader uses it so that a flood of input waits in the terminal, never lost here.
bool kbdWaitForRoom(size_t limit, int timeoutMs);

// Binary (raw) input mode on or off; the state is kept and read back, it changes no key.
void kbdSetBinaryMode(bool on);
bool kbdBinaryMode();

// Takes the keyboard focus. The program's keyboard is its own terminal, which it always holds, so
// this returns at once.
void kbdGetFocus();

// Milliseconds of the monotonic clock, as key time stamps carry them (wraps after 49 days).
uint32_t kbdTimeNow();

// Empties the queue and puts binary mode back off, as at start-up. A reader already waiting stays
// waiting for the next key.
void resetKeyboardState();

}  // namespace korvante::platform
