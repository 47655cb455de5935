// The carrier thread (notices the remote end hanging up during a dialled call) and the clock
// thread (the elapsed time of a transfer, written into the status window once a second). Both
// sleep without a timer while there is nothing for them: the carrier thread until a call is up and
// then until the line's modem lines change, the clock thread until a transfer's clock runs.
#pragma once

#include <cstdint>
#include <string>

#include "platform/system/semaphores.h"

namespace korvante {

// The dialer's last result: below 5 while a dialled call is up, 255 when none. One byte shared by
// the main and carrier threads: use loadDialResult/storeDialResult.
extern uint8_t dialResult;
uint8_t loadDialResult();
void storeDialResult(uint8_t value);

// HH:MM:SS of the running (or last) transfer.
extern char elapsedText[9];
// The elapsed time's counters; written by the clock thread and startElapsedClock, only by whoever
// holds the clock gate. Hours count on from 99 to 0: the field has two digits.
extern uint8_t elapsedSeconds;
extern uint8_t elapsedMinutes;
extern uint8_t elapsedHours;
// Released by a transfer to start the clock, taken back to stop it.
extern platform::RamSemaphore clockGate;

// Where the elapsed time is written: row 14, column 37, in popupColors.highlight.
constexpr int kElapsedRow = 14;
constexpr int kElapsedCol = 37;

// The low eight bits of the system clock's seconds since 1 January 1970.
uint8_t clockSeconds();

// Zeroes the elapsed time from the current second and opens the clock gate. Call it while holding
// the gate (the main thread holds it from start-up). Never fails.
void startElapsedClock();
// Takes the clock gate, waiting for a tick in progress to finish writing. Never fails.
void stopElapsedClock();

// The thread bodies: they run until the process ends (or stopBackgroundThreadsForTests).
void carrierThreadBody();
void clockThreadBody();
// Start-up: the clock semaphore name with the port digit, the clock gate taken, both threads.
// Does nothing if they are running; a thread that cannot be created is left out.
void startBackgroundThreads(char portDigit);
// The name of the clock thread's timer semaphore for a port digit: "\sem\time1" for '1'.
std::string timerSemaphoreName(char portDigit);

// Tests: the seconds since 1970 come from fn instead of the system clock (null: the clock again).
// fn runs on the clock thread and must be safe to call from there.
void setClockSourceForTests(uint64_t (*fn)());
// Tests: how many times the carrier thread has looked at the modem lines since the last reset.
uint64_t carrierCyclesForTests();
// Tests: what the carrier thread waits for now.
enum class CarrierWait : uint8_t { kNotWaiting, kForCall, kForLine };
CarrierWait carrierWaitForTests();
// Tests: how many times the clock thread has started waiting for a tick since the last reset.
uint64_t clockCyclesForTests();

// Tests: ends both threads and their timer (waiting up to 10 s); false if a thread did not end.
bool stopBackgroundThreadsForTests();
// Stops the threads; dialResult 255, the counters and elapsedText zero, the gate clear, the
// system clock as the seconds source.
void resetBackgroundState();

}  // namespace korvante
