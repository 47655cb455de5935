// Periodic timers, sleeping, the seconds counter and the time of day.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/system/error_codes.h"
#include "platform/system/semaphores.h"

namespace korvante::platform {

using TimerId = uint32_t;  // 0 means "no timer"

// Clears sem once every periodMs milliseconds on a timer thread of its own. The ticks keep to
// the steady clock's schedule (no drift); ticks missed while the system was busy are skipped, not
// fired in a burst. sem must outlive the timer. Returns the timer's id, or 0 for a period of 0.
TimerId startPeriodicTimer(uint32_t periodMs, RamSemaphore& sem);
// As above, keeping the semaphore alive while the timer runs.
TimerId startPeriodicTimer(uint32_t periodMs, std::shared_ptr<RamSemaphore> sem);
// Stops the timer; once it returns the semaphore is not touched again. Fails with 6 for an id
// that is not running.
ErrorCode stopPeriodicTimer(TimerId id);
// Sleeps for ms milliseconds; 0 only gives up the processor.
void sleepMs(uint32_t ms);
// Fuzz targets: every sleepMs only gives up the processor while set (message boxes, a
// transfer's pauses), so one input takes no wall-clock time.
void setSleepsSkippedForFuzzing(bool skipped);
// Whole seconds since an arbitrary start, never going back (the clock being set changes nothing).
uint32_t secondsCounter();
// Milliseconds since an arbitrary start, never going back.
uint64_t monotonicMs();

// Local date and time of day.
struct DateTime {
    uint16_t year = 0;
    uint8_t month = 0;    // 1-12
    uint8_t day = 0;      // 1-31
    uint8_t weekday = 0;  // 0 = Sunday
    uint8_t hours = 0;
    uint8_t minutes = 0;
    uint8_t seconds = 0;
    uint8_t hundredths = 0;
};
// The local date and time now.
DateTime dateTime();
// Stops every running timer.
void resetTimerState();

}  // namespace korvante::platform
