// The dialer: one modem exchange for a directory entry, the "Dialing Number" window, single-entry
// dialing with automatic redialing, queue dialing over the marked entries, redial of the last
// number and manual dialing on the scratch slot. Main thread only; the caller has paused the
// receive thread and set a read timeout of about one second on the port (the dial frame), so an
// empty read is one tick of the wait for the modem's answer.
#pragma once

#include <cstdint>

namespace korvante {

struct DirectoryEntry;

// Dial results (kept in dialResult) for the keys that end a wait: the key's scan code with bit 7.
constexpr uint8_t kDialResultRecycle = 0xB9;  // SPACE
constexpr uint8_t kDialResultDelete = 0xD3;   // DEL
constexpr uint8_t kDialResultCancel = 0x81;   // ESC
// The result of a wait that saw carrierTimeout ticks without an answer.
constexpr uint8_t kDialResultTimeout = 8;

// Status indexes returned by DialNumber and DialAttempt: 0-3 connected (connect strings 1-4),
// 4 VOICE, 5 BUSY, 6 NO CARRIER, 7 TIMEOUT, 8 NO DIALTONE, 9 RECYCLING, 10 DELETED, 11 CANCELLED.
// Besides the connect strings the modem's answer lines are read as a Hayes modem words them:
// "CONNECT" and a speed no string names (CONNECT 19200) is a connection, status 0, whose words
// the window's STATUS shows; "NO DIALTONE" is status 8 as the "NO DIAL TONE" string is.
constexpr int kStatusConnect = 0;
constexpr int kStatusLastConnect = 3;
constexpr int kStatusNoCarrier = 6;
constexpr int kStatusTimeout = 7;
constexpr int kStatusRecycling = 9;
constexpr int kStatusDeleted = 10;
constexpr int kStatusCancelled = 11;

// Number (1-201) of the entry dialed most recently; 0 before the first dial.
extern int lastDialedEntry;
// The slot dialed most recently: the online line, the call log and the entry script read its
// name and script. nullptr before the first dial.
extern DirectoryEntry* dialedEntry;
// 0 no dial window, 1 open, 2 close requested (the next DialAttempt closes it).
extern int dialWindowState;
// Attempt counter shown as "DIAL COUNT:"; 1 when a window opens.
extern int dialCount;

// The 12-character status text for a status index; an index outside 0-11 gives "NO CARRIER  ".
const char* DialStatusText(int statusIndex);

// Status index for a dial result; a result not in the table gives 6 (NO CARRIER).
int DialStatusIndex(uint8_t result);

// Dials entry n (1-201) with automatic redialing until it connects or the user stops it.
// Returns 1 connected, -1 not connected (an empty slot or n outside 1-201: errorBeep and
// nothing sent; DEL or ESC while waiting; ESC between attempts).
int DialEntry(int n);

// Dials the marked entries in turn until one connects (its mark is then removed). Returns 1
// connected, 0 stopped or queue empty ("Dialing queue empty"), -1 directory unusable ("Unable
// to access directory: Invalid KORVANTE.DIR").
int QueueDial();

// Dials lastDialedEntry again as DialEntry does; -1 with "No number to redial" before any dial.
int RedialLast();

// Lets the user fill slot 201 in the entry editor and dials it as DialEntry does; -1 when the
// editor was left without storing the entry.
int ManualDial();

// One attempt on entry n with the dial window (opened on first use). With dialWindowState 2 it
// closes the window instead and returns 0. Returns the status index 0-11.
int DialAttempt(int n);

// One modem exchange for entry n (1-201): line settings from the entry, the flush, prefix,
// number with access codes, suffix, then the wait for a connect string, a key or the timeout.
// Leaves the result in dialResult, hangs up for a result of 5 or more, returns the status index.
int DialNumber(int n);

// Tests: how many empty reads the last wait for the modem's answer counted.
int lastWaitTicksForTests();

// Tests: the pause after each attempt (1000 ms) in milliseconds; a negative value restores it.
void setDialPauseForTests(int ms);

// Nothing dialed yet, no window, counter 1, the pause back to 1000 ms. Closes nothing: call it
// with no dial window open.
void resetDialerState();

}  // namespace korvante
