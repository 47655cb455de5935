/*
 * Checks how often bells may ring and what tones leave behind. The limiter tests pass in made-up
 * times and so need no waiting, while the others call the real functions and count rings through a
 * hook or, in the last test, read the bell from a pseudo-terminal. Recording and ringing are
 * separate: every tone made while recording is kept, but a run of tones close together rings once.
 * This state is shared by the whole process, so the fixture resets it around each test.
 */
#include "platform/host_terminal/beep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/host_terminal/host_terminal.h"
#include "platform/host_terminal/pty_pair.h"
#include "platform/host_terminal/vt_screen.h"

namespace korvante::platform {
namespace {

class Beep : public ::testing::Test {
  protected:
    void SetUp() override {
        resetHostTerminalState();
        // Set after the reset, which starts from a fresh state. The hook captures this fixture, so
        // it must not outlive it.
        setBellHook([this] { ++bells; });
    }
    void TearDown() override { resetHostTerminalState(); }

    // Atomic because the hook may be called from whichever thread makes the tone, and one test
    // beeps from two.
    std::atomic<int> bells{0};
};

TEST(BellLimiterTest, ABurstOfAFewThenOneEachSpacingAndAWholeBurstAfterQuiet) {
    BellLimiter limit;
    const auto t0 = std::chrono::steady_clock::now();
    // Asks the limiter `tries` times at one and the same instant and returns how often it said
    // yes.
    auto rings = [&](std::chrono::milliseconds at, int tries) {
        int n = 0;
        for (int i = 0; i < tries; ++i) n += limit.allow(t0 + at) ? 1 : 0;
        return n;
    };
    EXPECT_EQ(rings(std::chrono::milliseconds(0), 100), BellLimiter::kBellBurst);
    EXPECT_EQ(rings(std::chrono::milliseconds(100), 100), 0);
    EXPECT_EQ(rings(BellLimiter::kBellSpacing, 100), 1);
    // More than thirty spacings have passed, yet only one burst is allowed: quiet time refills the
    // limiter up to the burst and no further.
    EXPECT_EQ(rings(std::chrono::milliseconds(10000), 100), BellLimiter::kBellBurst);
}

TEST(BellLimiterTest, AMegabyteOfBelOverTenSecondsRingsAFewASecond) {
    BellLimiter limit;
    const auto t0 = std::chrono::steady_clock::now();
    int rung = 0;
    for (int i = 0; i < 1 << 20; ++i)
        rung += limit.allow(t0 + std::chrono::microseconds(i * 10)) ? 1 : 0;
    // Ten and a half seconds: the burst, then one a spacing.
    EXPECT_GE(rung, 30);
    // 1,048,576 calls 10 microseconds apart span about 10,486 ms. At 300 ms a spacing that is 34
    // more bells after the burst, and one is left as slack.
    EXPECT_LE(rung, BellLimiter::kBellBurst + 10486 / 300 + 1);
}

TEST_F(Beep, AFloodOfReceivedBellsRingsAFew) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1 << 20; ++i) ringTerminalBell();
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_GE(bells.load(), 1);
    // How long the loop takes depends on the machine, so the limit follows the time measured. With
    // a spacing of 300 ms, 650 ms would allow the burst, 2 and 1 more.
    EXPECT_LE(bells.load(), BellLimiter::kBellBurst + spent / BellLimiter::kBellSpacing + 1)
        << "in " << spent.count() << " ms";
}

TEST_F(Beep, AnAlarmIsRecordedAndRingsOneBell) {
    // The 48 tones of 50 ms would otherwise take 2.4 seconds.
    setBeepSleeps(false);
    startToneRecording();
    std::vector<BeepTone> alarm;
    for (int i = 0; i < 24; ++i) {
        dosBeep(2000, 50);
        dosBeep(1000, 50);
        alarm.push_back({2000, 50});
        alarm.push_back({1000, 50});
    }
    EXPECT_EQ(recordedTones(), alarm);
    EXPECT_EQ(bells.load(), 1);

    stopToneRecording();
    dosBeep(400, 50);
    EXPECT_EQ(recordedTones(), alarm);  // kept, but nothing added
    startToneRecording();
    EXPECT_TRUE(recordedTones().empty());
}

TEST_F(Beep, ToneSleepsAndAPauseStartsANewSequence) {
    startToneRecording();
    const auto start = std::chrono::steady_clock::now();
    dosBeep(400, 30);
    dosBeep(200, 30);
    // Two tones of 30 ms each, so dosBeep must have waited for both.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
    EXPECT_EQ(bells.load(), 1);
    // A pause longer than a sequence's gap: the next tone is a sequence of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    dosBeep(200, 200);
    EXPECT_EQ(bells.load(), 2);
    EXPECT_EQ(recordedTones(), (std::vector<BeepTone>{{400, 30}, {200, 30}, {200, 200}}));
}

TEST_F(Beep, TonesFromTwoThreadsAreAllRecorded) {
    setBeepSleeps(false);
    startToneRecording();
    auto beeper = [](unsigned frequency) {
        for (int i = 0; i < 200; ++i) dosBeep(frequency, 10);
    };
    std::thread a(beeper, 1000);
    std::thread b(beeper, 2000);
    a.join();
    b.join();
    const auto tones = recordedTones();
    EXPECT_EQ(tones.size(), 400u);
    // Each thread has its own frequency, so this also shows that the 400 are 200 from each and
    // that no entry was mixed up.
    EXPECT_EQ(std::count(tones.begin(), tones.end(), BeepTone{1000, 10}), 200);
}

TEST_F(Beep, TheDefaultBellIsBelOnTheHostTerminal) {
    setBellHook(nullptr);
    setBeepSleeps(false);
    dosBeep(800, 10);  // no terminal: nothing to ring, nothing fails
    vt::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(hostTerminalStart(pty.slave, pty.slave), 0);
    resetBeepState();  // forget that tone, so the next one starts a sequence
    setBeepSleeps(false);
    dosBeep(800, 10);
    // Follows at once, so it belongs to the same sequence and must not send a second BEL.
    dosBeep(800, 10);
    std::string bytes;
    ASSERT_TRUE(vt::readUntil(
        pty.master, bytes, [](const std::string& b) { return b.find('\a') != std::string::npos; }));
    vt::VtScreen screen;
    screen.feed(bytes);
    // Counted by the screen's parser rather than by searching for 07 bytes, since that byte can
    // also end an OSC sequence.
    EXPECT_EQ(screen.bells, 1);
}

}  // namespace
}  // namespace korvante::platform
