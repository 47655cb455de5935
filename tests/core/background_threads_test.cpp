// The carrier thread against the loopback's DCD, and the clock thread with the seconds counter
// under the test's control (ticks are given by clearing the named timer semaphore, as any other
// process could).
#include "core/background_threads.h"

#include <atomic>
#include <string>
#include <thread>

#include "logs/call_log.h"
#include "platform/console/console.h"
#include "platform/serial/serial_driver.h"
#include "platform/system/semaphores.h"
#include "serial/port_access.h"
#include "setup/setup_record.h"
#include "support/concat.h"
#include "support/rig.h"

namespace korvante::test {
namespace {

using namespace platform;

void resetBackgroundWorld() {
    resetBackgroundState();
    resetPortAccessState();
    resetSetupState();
    resetCallLogState();
}

class BackgroundThreadsTest : public RigTest {
  protected:
    void SetUp() override {
        resetBackgroundWorld();
        ASSERT_EQ(portOpen("COM1", portHandle), 0);
    }
    void TearDown() override {
        EXPECT_TRUE(stopBackgroundThreadsForTests());
        resetBackgroundWorld();
    }
    // Waits until the carrier thread has read the lines and waits for them to change.
    static bool carrierWatchesTheLine() {
        return waitUntil([] { return carrierWaitForTests() == CarrierWait::kForLine; });
    }
};

TEST_F(BackgroundThreadsTest, CarrierLossDuringACallEndsItAtOnceAndOnce) {
    rig.port().setDcd(true);
    storeDialResult(2);
    startBackgroundThreads('1');
    ASSERT_TRUE(carrierWatchesTheLine());
    EXPECT_EQ(loadDialResult(), 2) << "carrier present: the call stays up";
    EXPECT_EQ(endCallCountForTests(), 0);

    // Another line changing wakes it, but the call stays up.
    const uint64_t looks = carrierCyclesForTests();
    rig.port().setCts(false);
    ASSERT_TRUE(waitUntil([&] { return carrierCyclesForTests() > looks; }));
    ASSERT_TRUE(carrierWatchesTheLine());
    EXPECT_EQ(loadDialResult(), 2);

    rig.port().setDcd(false);
    EXPECT_TRUE(waitUntil([] { return loadDialResult() == 255; }, 2500ms));
    // Back to waiting for the next call, having ended this one once.
    ASSERT_TRUE(waitUntil([] { return carrierWaitForTests() == CarrierWait::kForCall; }));
    EXPECT_EQ(endCallCountForTests(), 1);
}

TEST_F(BackgroundThreadsTest, ACallDialledLaterIsWatchedFromItsStart) {
    rig.port().setDcd(false);
    startBackgroundThreads('1');
    ASSERT_TRUE(waitUntil([] { return carrierWaitForTests() == CarrierWait::kForCall; }));
    rig.port().setDcd(true);
    storeDialResult(1);
    ASSERT_TRUE(carrierWatchesTheLine());
    EXPECT_EQ(loadDialResult(), 1);
    rig.port().setDcd(false);
    EXPECT_TRUE(waitUntil([] { return loadDialResult() == 255; }, 2500ms));
    EXPECT_TRUE(waitUntil([] { return endCallCountForTests() == 1; }));
}

class NoCallTest : public BackgroundThreadsTest, public ::testing::WithParamInterface<int> {};

TEST_P(NoCallTest, WithoutACallUpTheCarrierIsNotLookedAt) {
    rig.port().setDcd(false);
    storeDialResult(static_cast<uint8_t>(GetParam()));
    startBackgroundThreads('1');
    ASSERT_TRUE(waitUntil([] { return carrierWaitForTests() == CarrierWait::kForCall; }));
    // A result that is no call, stored again, wakes it to nothing.
    storeDialResult(static_cast<uint8_t>(GetParam()));
    rig.port().setDcd(true);
    rig.port().setDcd(false);
    ASSERT_TRUE(waitUntil([] { return carrierWaitForTests() == CarrierWait::kForCall; }));
    EXPECT_EQ(carrierCyclesForTests(), 0u);
    EXPECT_EQ(loadDialResult(), GetParam());
    EXPECT_EQ(endCallCountForTests(), 0);
}

INSTANTIATE_TEST_SUITE_P(DialResults, NoCallTest, ::testing::Values(255, 5, 7));

// The seconds since 1970 as the tests set them. A tick can be held inside its reading of the
// clock, to catch it in progress.
std::atomic<uint64_t> fakeNow{0};
std::atomic<bool> holdNextRead{false}, readHeld{false}, releaseRead{false};

uint64_t fakeClock() {
    if (holdNextRead.exchange(false)) {
        readHeld = true;
        waitUntil([] { return releaseRead.load(); });
    }
    return fakeNow.load();
}

class ClockTest : public BackgroundThreadsTest {
  protected:
    void SetUp() override {
        BackgroundThreadsTest::SetUp();
        fakeNow = 1000;
        holdNextRead = readHeld = releaseRead = false;
        setClockSourceForTests(fakeClock);
        setupRecord.popupColors.highlight = 0x4F;
        startBackgroundThreads('1');  // the calling thread now holds the clock gate
        ASSERT_TRUE(waitUntil([] { return findNamedSemaphore("\\sem\\time1") != nullptr; }));
    }
    static std::string shown() {
        std::string s;
        for (int c = kElapsedCol; c < kElapsedCol + 8; ++c)
            s += static_cast<char>(consoleCellAt(kElapsedRow, c).ch);
        return s;
    }
    static void tick() { findNamedSemaphore("\\sem\\time1")->clear(); }
    // Gives ticks until the status window shows text.
    static bool shows(const std::string& text) {
        return waitUntil([&] {
            if (shown() == text) return true;
            tick();
            return false;
        });
    }
};

TEST_F(ClockTest, ElapsedTimeFollowsTheSystemSecondsNotTheTicks) {
    fakeNow = 250;  // the low byte wraps from 255 to 0 on the way
    startElapsedClock();
    ASSERT_TRUE(shows("00:00:00"));
    EXPECT_EQ(consoleCellAt(kElapsedRow, kElapsedCol).attr, 0x4F);
    // The second changes just after the start: the next tick already counts it.
    fakeNow = 251;
    ASSERT_TRUE(shows("00:00:01"));
    // Ticks that came late or not at all lose nothing: the seconds are added at once.
    fakeNow = 262;
    ASSERT_TRUE(shows("00:00:12"));
    // A stall of over a minute carries the whole minutes.
    fakeNow = 262 + 125;
    ASSERT_TRUE(shows("00:02:17"));
    stopElapsedClock();
    EXPECT_EQ(std::string(elapsedText), "00:02:17");
}

TEST_F(ClockTest, SixtyOneMinutesShowAnHourAndAMinuteAndTheNextTransferStartsAtZero) {
    startElapsedClock();
    ASSERT_TRUE(shows("00:00:00"));
    for (int minute = 1; minute <= 61; ++minute) {
        fakeNow += 60;
        const std::string expect =
            concat("0", std::to_string(minute / 60), ":", std::to_string(minute % 60 / 10),
                   std::to_string(minute % 10), ":00");
        ASSERT_TRUE(shows(expect)) << "at minute " << minute << " it shows " << shown();
    }
    stopElapsedClock();
    EXPECT_EQ(shown(), "01:01:00");

    startElapsedClock();
    ASSERT_TRUE(shows("00:00:00"));
    fakeNow += 5;
    ASSERT_TRUE(shows("00:00:05"));
    stopElapsedClock();
}

TEST_F(ClockTest, HoursPastNinetyNineStartAgainAtZero) {
    startElapsedClock();
    ASSERT_TRUE(shows("00:00:00"));
    stopElapsedClock();  // holding the gate, the counters are ours
    elapsedHours = 99;
    elapsedMinutes = 59;
    elapsedSeconds = 59;
    fakeNow += 2;
    clockGate.clear();
    ASSERT_TRUE(shows("00:00:01"));
    stopElapsedClock();
    EXPECT_EQ(elapsedHours, 0);
}

TEST_F(ClockTest, StopWaitsForATickInProgressToFinishWriting) {
    startElapsedClock();
    ASSERT_TRUE(shows("00:00:00"));
    fakeNow += 3;
    holdNextRead = true;
    tick();
    ASSERT_TRUE(waitUntil([] { return readHeld.load(); }));  // the tick holds the gate now

    std::atomic<bool> stopped{false};
    std::string shownWhenStopped;
    std::thread stopper([&] {
        stopElapsedClock();
        shownWhenStopped = shown();
        stopped = true;
    });
    // Nothing to wait for here but time: a stop that did not wait would be back by now.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(stopped.load());
    releaseRead = true;
    stopper.join();
    EXPECT_EQ(shownWhenStopped, "00:00:03");
}

TEST_F(ClockTest, NoTimeIsWrittenWhileTheGateIsClosed) {
    startElapsedClock();
    ASSERT_TRUE(shows("00:00:00"));
    stopElapsedClock();
    consoleWriteCharStrAtt(kElapsedRow, kElapsedCol, "terminal", 0x07);
    fakeNow += 9;
    const uint64_t changes = consoleChangeCount();
    for (int i = 0; i < 20; ++i) tick();
    // The clock thread is blocked at the gate; it may only get there after a real tick too.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(shown(), "terminal");
    EXPECT_EQ(consoleChangeCount(), changes);
}

TEST_F(BackgroundThreadsTest, ElapsedTimeComesFromTheRealClockByDefault) {
    startBackgroundThreads('3');
    ASSERT_TRUE(waitUntil([] { return findNamedSemaphore("\\sem\\time3") != nullptr; }));
    EXPECT_EQ(findNamedSemaphore("\\sem\\time1"), nullptr) << "the port digit names the timer";
    startElapsedClock();
    // Within about two real seconds the clock has counted one.
    EXPECT_TRUE(waitUntil(
        [] {
            std::string s;
            for (int c = kElapsedCol; c < kElapsedCol + 8; ++c)
                s += static_cast<char>(consoleCellAt(kElapsedRow, c).ch);
            return s == "00:00:01" || s == "00:00:02";
        },
        3000ms));
    stopElapsedClock();
}

// With no call up and no transfer, neither thread runs at all, and the clock's periodic timer
// runs only while a transfer's clock does. Nothing to wait for here but time: a thread on a
// periodic wake-up (the old one-second loops) would go round within it.
TEST_F(BackgroundThreadsTest, NothingRunsWithoutACallOrATransfer) {
    rig.port().setDcd(true);
    startBackgroundThreads('2');
    ASSERT_TRUE(waitUntil([] { return carrierWaitForTests() == CarrierWait::kForCall; }));
    ASSERT_TRUE(waitUntil([] { return clockCyclesForTests() == 1; }));
    // A transfer's clock runs and stops again.
    startElapsedClock();
    ASSERT_TRUE(waitUntil([] { return clockCyclesForTests() >= 2; }, 3000ms));
    stopElapsedClock();
    const uint64_t clockLooks = clockCyclesForTests();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(carrierCyclesForTests(), 0u);
    // At most the tick that was on its way when the clock stopped.
    EXPECT_LE(clockCyclesForTests(), clockLooks + 1);
    const uint64_t settled = clockCyclesForTests();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(clockCyclesForTests(), settled);
}

}  // namespace
}  // namespace korvante::test
