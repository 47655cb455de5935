// The call log KORVANTE.LOG: found in the current directory, along DPATH or in the program's
// directory (or created in the program's directory) at start-up, kept open for the run, and given
// one line per connected call: the system's name, the date, the times the call started and ended
// and how long it lasted. A line the file cannot take (a full disk, any write error) is taken off
// again, so the file keeps whole lines; the call log is then closed for the rest of the run and the
// user told once, in a box for two seconds: "Disk full: call log closed" (or "Write error: call log
// closed"). The box goes on a pop-up screen, so any thread may be the one to tell it; it is not
// shown for a line written at the exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system/timer.h"

namespace korvante {

// The first bytes of the file, written when it is created.
inline constexpr std::string_view kCallLogHeader =
    "KorvANTE  Log file\n\r\n\t   SYSTEM\t\t     DATE     Online\tOffline   Elapsed\n\r"
    "------------------------------\t   --------  --------  --------  --------\n\r\n";
static_assert(kCallLogHeader.size() == 148);
// What an existing file must begin with to be taken for a call log.
inline constexpr std::string_view kCallLogSignature = kCallLogHeader.substr(0, 18);

constexpr std::size_t kCallNameLength = 30;

#pragma pack(push, 1)
// One call's line. A call of 100 hours or more has a longer elapsed field: the line then grows
// by the extra digits and still ends in CR LF.
struct CallLine {
    char name[kCallNameLength];  // the entry's name as stored, blank padded
    char gap1[5];
    char date[8];  // MM/DD/YY the call started
    char gap2[2];
    char started[8];  // HH:MM:SS
    char gap3[2];
    char ended[8];
    char gap4[2];
    char elapsed[8];  // HH:MM:SS, the hours with at least two digits
    char lineEnd[2];  // CR LF
};
#pragma pack(pop)
static_assert(sizeof(CallLine) == 75);
static_assert(offsetof(CallLine, date) == 35);
static_assert(offsetof(CallLine, started) == 45);
static_assert(offsetof(CallLine, ended) == 55);
static_assert(offsetof(CallLine, elapsed) == 65);
static_assert(offsetof(CallLine, lineEnd) == 73);

// "KORVANTE.LOG" until start-up found or created the file, then its full path. Main thread.
extern std::string callLogFileName;

// Start-up: looks for the call log in the current directory, then along DPATH, then in the
// program's directory, and opens it if it begins with the call log's signature; creates it with
// its header in the program's directory when it is found nowhere. Tells in a box for two seconds
// when it cannot: there is then no call log this run, and an existing file is left untouched. A
// file of the name that is no plain file (a FIFO, a device, a link to one) is refused without
// being read (notPlainFileText). Main thread.
void OpenCallLog();
// Exit: ends an active call's line and closes the call log. Safe against EndCall on another
// thread.
void CloseCallLog();
// The start of a call to the system named `name` (30 characters as stored, blank padded): a call
// still active is ended first, with its line written. Safe against EndCall on another thread.
void recordCallStart(const char (&name)[kCallNameLength]);
// The end of the current call (the carrier dropped): writes its line at the end of the call log,
// if a call is active and the log is open. The carrier thread and the main thread may both end
// the same call at once: the line is written once. A failed write closes the log and is told.
void EndCall();
// A line of the script's own at the end of the call log: `text` (its CR and LF made blanks), then
// CR LF. False when there is no call log this run or the write failed (the log is then closed
// and the failure told, as for a call's line).
bool writeCallLogNote(std::string_view text);
// The seconds the current call has lasted so far; 0 when no call is active.
uint32_t callElapsedSeconds();

// What the call log reads of the clock: the system's seconds counter and the local time.
struct CallClockReading {
    uint32_t seconds = 0;
    platform::DateTime local;
};
// Tests: the call log reads `reading` instead of the clock; nothing puts the clock back.
void setCallClockForTests(std::optional<CallClockReading> reading);
// Tests: how many times EndCall was called since the last reset.
int endCallCountForTests();

// No call log open (an open one is closed, no line written), no call active, the name back to
// KORVANTE.LOG, the system clock.
void resetCallLogState();

}  // namespace korvante
