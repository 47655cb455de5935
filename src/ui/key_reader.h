// The key reader: every keyboard read of the program goes through here and lands in the one
// global KeyEvent, which other threads may watch (the B engine looks for ESC in it).
#pragma once

#include <cstdint>

#include "platform/keyboard/key_event.h"

namespace korvante {

// Key codes: a character key gives its character (1 to 255), an extended key (character 00 or
// E0 hex) minus its scan code.
constexpr int kKeyUp = -0x48;
constexpr int kKeyDown = -0x50;
constexpr int kKeyLeft = -0x4B;
constexpr int kKeyRight = -0x4D;
constexpr int kKeyHome = -0x47;
constexpr int kKeyEnd = -0x4F;
constexpr int kKeyPgUp = -0x49;
constexpr int kKeyPgDn = -0x51;
constexpr int kKeyIns = -0x52;
constexpr int kKeyDel = -0x53;
constexpr int kKeyF1 = -0x3B;
constexpr int kKeyF3 = -0x3D;
constexpr int kKeyEnter = 13;
constexpr int kKeyEsc = 27;
constexpr int kKeyBackspace = 8;

// The last key read by readKey or pollKey (status 0 after a poll found none). Written under a
// lock: from any thread other than the one reading keys, read it through currentKeyEvent or
// keyEventChar, never directly.
extern platform::KeyEvent keyEvent;

// The key code of a key record: its character, or minus its scan code for character 00 or E0.
// A character E0 with scan code 0 is the character itself (typed by its code), not a grey key.
int keyCodeOf(const platform::KeyEvent& key);

// Waits for a key, stores it in keyEvent and returns its key code. Never fails; see
// setKeyWaitLimit for the only way it returns without a key.
int readKey();

// As readKey, giving the key itself as it was read: keyEvent may already have been taken by
// another thread (takeEscKeyEvent) by the time the reader looks at it.
platform::KeyEvent readKeyEvent();

// The key code of a waiting key (read, and stored in keyEvent), or 0 at once when none waits.
// On a thread that has the main loop read its keys (setMainLoopReadsKeys), it takes no key from
// the keyboard: ESC when keyEvent holds one the main loop read (which is then taken), else 0.
int pollKey();

// Whether the calling thread leaves the keyboard to the main loop while it runs a transfer (the
// receive thread running one the host started): its pollKey only sees the main loop's ESC, and
// its questions take their answer from the main loop. Per thread; off at first.
void setMainLoopReadsKeys(bool on);
bool mainLoopReadsKeys();

// A copy of keyEvent, safe from any thread.
platform::KeyEvent currentKeyEvent();

// The character code of keyEvent, safe from any thread.
uint8_t keyEventChar();

// From another thread than the reader: true when keyEvent holds ESC, which is then cleared, so
// one ESC is seen once (a B session on the receive thread watches the main thread's keys).
bool takeEscKeyEvent();

// As readKey, but waiting at most ms milliseconds: 0 when no key came (keyEvent then cleared).
int readKeyWithin(int ms);

// The answer to a question asked on a thread that does not read the keyboard (a transfer the host
// started runs on the receive thread while the main loop reads the keys): the next key the main
// loop reads is handed over here, and nothing else sees it. Waits at most ms milliseconds; the
// key code, or 0 when no key came.
int keyFromMainLoopWithin(int ms);
// For the main loop, with the key it just read: true when a question waiting in
// keyFromMainLoopWithin took it (keyEvent is then cleared), false when the key is the loop's.
bool handKeyToWaitingQuestion(const platform::KeyEvent& key);

// For tests: readKey waits at most ms milliseconds and then returns ESC as if it had been
// pressed, so a missing key ends a screen instead of hanging the test; 0 waits without end.
void setKeyWaitLimit(int ms);

// keyEvent cleared, readKey waiting without end.
void resetKeyReaderState();

}  // namespace korvante
