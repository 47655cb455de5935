/*
 * Checks periodic timers, which signal by clearing a semaphore, and the clock functions, which are
 * compared with the C library. A test arms a semaphore with set and then blocks in waitFor, which
 * gives true if the timer cleared it in time and false on a timeout. Timers live in state shared
 * by the process, so the fixture resets it after each test, and a stopped or reset timer's id must
 * then be refused as an invalid handle.
 */
#include "platform/system/timer.h"

#include <gtest/gtest.h>
#include <time.h>

#include <memory>

#include "platform/system/semaphores.h"

namespace korvante::platform {
namespace {

using namespace std::chrono_literals;

class SystemTimer : public ::testing::Test {
  protected:
    void TearDown() override { resetTimerState(); }
};

TEST_F(SystemTimer, PeriodicTimerClearsTheSemaphoreEveryPeriod) {
    RamSemaphore tick;
    TimerId id = startPeriodicTimer(10, tick);
    ASSERT_NE(id, 0u);
    // As the clock thread does: set it, then wait for the timer to clear it.
    int ticks = 0;
    for (int i = 0; i < 5; ++i) {
        tick.set();
        if (tick.waitFor(5s)) ++ticks;
    }
    EXPECT_EQ(ticks, 5);
    EXPECT_EQ(stopPeriodicTimer(id), kNoError);
    tick.set();
    EXPECT_FALSE(tick.waitFor(50ms));  // five periods and no tick after the stop
    EXPECT_EQ(stopPeriodicTimer(id), kErrorInvalidHandle);
}

TEST_F(SystemTimer, TwoTimersAndANamedSemaphoreKeptAlive) {
    auto named = createNamedSemaphore("\\sem\\time1");
    RamSemaphore other;
    TimerId a = startPeriodicTimer(10, named);
    TimerId b = startPeriodicTimer(15, other);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, a);
    // From here the semaphore is kept by the handles of the test and the timer, so it must go on
    // ticking without the shared semaphore state.
    resetSemaphoresState();
    named->set();
    other.set();
    EXPECT_TRUE(named->waitFor(5s));
    EXPECT_TRUE(other.waitFor(5s));
    named.reset();  // the timer still holds it
    resetTimerState();
    // The reset has already ended both timers, so the id no longer names one.
    EXPECT_EQ(stopPeriodicTimer(a), kErrorInvalidHandle);
}

TEST_F(SystemTimer, ZeroPeriodIsRefused) {
    RamSemaphore sem;
    EXPECT_EQ(startPeriodicTimer(0, sem), 0u);
}

TEST(SystemClock, CountersAndDateTime) {
    uint64_t before = monotonicMs();
    uint32_t seconds = secondsCounter();
    sleepMs(20);
    sleepMs(0);
    EXPECT_GE(monotonicMs() - before, 20u);
    EXPECT_GE(secondsCounter(), seconds);

    // Compared with the C library's local time, retried if a second boundary falls between.
    for (int attempt = 0; attempt < 3; ++attempt) {
        time_t now = time(nullptr);
        DateTime dt = dateTime();
        // A second that ended between the two time calls could make dt and now disagree, so that
        // attempt is thrown away.
        if (time(nullptr) != now) continue;
        struct tm tm {};
        localtime_r(&now, &tm);
        // The C library counts years from 1900 and months from 0, while DateTime holds the
        // calendar numbers.
        EXPECT_EQ(dt.year, tm.tm_year + 1900);
        EXPECT_EQ(dt.month, tm.tm_mon + 1);
        EXPECT_EQ(dt.day, tm.tm_mday);
        EXPECT_EQ(dt.weekday, tm.tm_wday);
        EXPECT_EQ(dt.hours, tm.tm_hour);
        EXPECT_EQ(dt.minutes, tm.tm_min);
        EXPECT_EQ(dt.seconds, tm.tm_sec);
        EXPECT_LT(dt.hundredths, 100);
        return;
    }
    FAIL() << "the clock never held still for a second";
}

}  // namespace
}  // namespace korvante::platform
