/*
 * Exercises the keyboard queue through its free functions: keys are pushed, then read back without
 * waiting, with a time limit or blocking. The state behind these functions outlives a single test,
 * so the fixture resets it before and after each one. Two tests put a second thread on the other
 * end of the queue, and there a Watchdog turns a read or join that hangs into an abort with a
 * message.
 */
#include "platform/keyboard/keyboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/keyboard/pc_key_codes.h"
#include "platform/keyboard/watchdog.h"

namespace korvante::platform {
namespace {

using namespace std::chrono_literals;
using testing::Watchdog;

class KeyboardService : public ::testing::Test {
  protected:
    void SetUp() override { resetKeyboardState(); }
    void TearDown() override { resetKeyboardState(); }
};

TEST_F(KeyboardService, NotWaitingWithNothingQueuedClearsTheRecord) {
    // The record starts out filled, so a read that left it untouched would fail the checks below.
    KeyEvent key = keyForChar(0x1B);
    key.time = 1234;
    EXPECT_EQ(kbdCharIn(key, false), kKbdNoKey);
    EXPECT_EQ(key.status, 0);
    EXPECT_EQ(key.charCode, 0) << "a stale ESC must not be seen again";
    EXPECT_EQ(uint32_t{key.time}, 0u);
}

TEST_F(KeyboardService, KeysComeOutInOrderFinalAndStamped) {
    const uint32_t before = kbdTimeNow();
    KeyEvent a = keyForChar('a');
    a.status = 0;  // pushed without the final bit
    kbdPushKey(a);
    KeyEvent stamped = keyForAlt('x');
    stamped.time = 77;
    kbdPushKey(stamped);
    kbdPushKey(keyForScan(0x48, kCharGrey));
    EXPECT_EQ(kbdQueuedKeys(), 3u);

    KeyEvent k;
    ASSERT_EQ(kbdCharIn(k, false), 0);
    EXPECT_EQ(k.charCode, 'a');
    EXPECT_EQ(k.status, kKeyStatusFinal);
    // Both sides are unsigned distances from the first reading, so the comparison still holds if
    // the counter wraps during the test.
    EXPECT_LE(k.time - before, kbdTimeNow() - before) << "stamped when queued";

    ASSERT_EQ(kbdCharIn(k, true), 0);
    EXPECT_EQ(k.scanCode, 0x2D);
    EXPECT_EQ(uint32_t{k.time}, 77u) << "a given time stamp is kept";

    ASSERT_TRUE(kbdCharInFor(k, 1000));
    EXPECT_EQ(k.charCode, kCharGrey);
    EXPECT_EQ(k.scanCode, 0x48);
    EXPECT_EQ(kbdCharIn(k, false), kKbdNoKey);
    EXPECT_EQ(kbdQueuedKeys(), 0u);
}

TEST_F(KeyboardService, TimedReadGivesUpWhenNothingComes) {
    KeyEvent k = keyForChar('z');
    EXPECT_FALSE(kbdCharInFor(k, 20));
    EXPECT_EQ(k.status, 0);
}

// A waiting reader on one thread, a producer on another: every key arrives, in order.
TEST_F(KeyboardService, WaitingReaderGetsEveryKeyFromAnotherThread) {
    // More than 256 keys, so the index is spread over two bytes: key 300 travels as scan code 44
    // and character 1.
    constexpr int kCount = 2000;
    std::vector<KeyEvent> got;
    Watchdog deadline(20s, "waiting reads across threads");
    std::thread reader([&] {
        for (int i = 0; i < kCount; ++i) {
            KeyEvent k;
            if (kbdCharIn(k, true) != 0) return;
            got.push_back(k);
        }
    });
    std::thread producer([] {
        for (int i = 0; i < kCount; ++i)
            kbdPushKey(keyForScan(static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)));
    });
    producer.join();
    reader.join();
    // The vector is filled by the reader thread alone and looked at only after the join, so it
    // needs no lock.
    ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(got[i].scanCode, static_cast<uint8_t>(i)) << i;
        ASSERT_EQ(got[i].charCode, static_cast<uint8_t>(i >> 8)) << i;
    }
}

TEST_F(KeyboardService, WaitForRoomWakesWhenAKeyIsTaken) {
    for (char c : std::string("abc")) kbdPushKey(keyForChar(static_cast<uint8_t>(c)));
    // Room means fewer queued keys than the first argument: with three queued, a limit of 3 times
    // out and a limit of 4 succeeds at once.
    EXPECT_FALSE(kbdWaitForRoom(3, 10));
    EXPECT_TRUE(kbdWaitForRoom(4, 10));
    Watchdog deadline(20s, "room in the queue");
    std::thread taker([] {
        KeyEvent k;
        kbdCharIn(k, true);
    });
    EXPECT_TRUE(kbdWaitForRoom(3, 10000));
    taker.join();
}

TEST_F(KeyboardService, BinaryModeIsKeptAndResetEmptiesEverything) {
    EXPECT_FALSE(kbdBinaryMode());
    kbdSetBinaryMode(true);
    EXPECT_TRUE(kbdBinaryMode());
    kbdGetFocus();
    EXPECT_TRUE(kbdBinaryMode()) << "taking the focus changes no mode";
    kbdPushKey(keyForChar('a'));
    resetKeyboardState();
    EXPECT_FALSE(kbdBinaryMode());
    EXPECT_EQ(kbdQueuedKeys(), 0u);
}

}  // namespace
}  // namespace korvante::platform
