/*
 * Runs the real reader thread on the read end of a pipe, with the test writing at the other end
 * like a terminal. Bytes go from the pipe through the decoder into the key queue, and the test
 * takes keys from there with a time limit; focus changes and end of input reach it through
 * handlers. Reader and queue are global to the process, so the fixture resets them around each
 * test. A handler has to be set before the reader starts, and the reader has to stop before its
 * pipe is closed.
 */
#include "platform/keyboard/keyboard_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/keyboard/keyboard.h"
#include "platform/keyboard/pc_key_codes.h"
#include "platform/keyboard/watchdog.h"

namespace korvante::platform {
namespace {

using namespace std::chrono_literals;
using testing::Watchdog;

#define ESC "\x1b"

// Something a handler sets on the reader thread and the test waits for.
class Signal {
  public:
    // Notifies under the lock: the waiter may destroy the signal as soon as it wakes.
    void raise(bool value = true) {
        std::lock_guard lock(mutex_);
        values_.push_back(value);
        cv_.notify_all();
    }
    // Waits until `count` values were raised; false if that took longer than `limit`.
    bool waitFor(size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        // The predicate is checked before sleeping and after each wake-up, so a value raised
        // before the wait began still counts and a spurious wake-up does not.
        return cv_.wait_for(lock, limit, [&] { return values_.size() >= count; });
    }
    std::vector<bool> values() {
        // Returns a copy made under the lock, since the reader thread may still be adding values.
        std::lock_guard lock(mutex_);
        return values_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<bool> values_;
};

class KeyboardReader : public ::testing::Test {
  protected:
    void SetUp() override {
        resetKeyboardState();
        resetKeyboardReaderState();
        ASSERT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    }
    void TearDown() override {
        {
            // The inner block ends the deadline as soon as the reset is done, so it covers only
            // the step that could hang.
            Watchdog deadline(10s, "stopping the reader");
            // Must come before the descriptors are closed; a running reader could otherwise read
            // from a closed number or from one reused for another file.
            resetKeyboardReaderState();
        }
        closeWriter();
        if (fds_[0] >= 0) close(fds_[0]);
        resetKeyboardState();
    }

    void send(std::string_view bytes) {
        ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void closeWriter() {
        if (fds_[1] >= 0) close(fds_[1]);
        // Marks the end as closed, so that TearDown can call this again after a test that already
        // closed the writer.
        fds_[1] = -1;
    }

    // The next `count` keys, each within a generous deadline (the reader settles a lone ESC
    // after a short silence); fewer if they do not come.
    static std::vector<KeyEvent> takeKeys(size_t count) {
        // The first timeout ends the loop, so missing keys cost one wait of five seconds, not one
        // each. Callers must check the size before indexing.
        std::vector<KeyEvent> keys;
        KeyEvent k;
        while (keys.size() < count && kbdCharInFor(k, 5000)) keys.push_back(k);
        return keys;
    }

    int fds_[2] = {-1, -1};
};

TEST_F(KeyboardReader, BurstOfKeysArrivesInOrder) {
    ASSERT_TRUE(startKeyboardReader(fds_[0]));
    EXPECT_TRUE(keyboardReaderRunning());
    send("ab" ESC "[A" ESC
         "OP"
         "\xc3\xa9" ESC "x");
    // Twelve bytes make six keys: "a", "b", Up, F1, the accented e as 82, and Alt-x.
    std::vector<KeyEvent> keys = takeKeys(6);
    ASSERT_EQ(keys.size(), 6u);
    const uint8_t want[6][2] = {{'a', 0x1E},  {'b', 0x30},  {0xE0, 0x48},
                                {0x00, 0x3B}, {0x82, 0x00}, {0x00, 0x2D}};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(keys[i].charCode, want[i][0]) << i;
        EXPECT_EQ(keys[i].scanCode, want[i][1]) << i;
        EXPECT_NE(uint32_t{keys[i].time}, 0u) << "time stamped";
    }
}

TEST_F(KeyboardReader, LoneEscBecomesTheEscKeyAfterSilence) {
    ASSERT_TRUE(startKeyboardReader(fds_[0]));
    send(ESC);
    std::vector<KeyEvent> keys = takeKeys(1);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].charCode, 0x1B);
    EXPECT_EQ(keys[0].scanCode, 0x01);
    // The reader goes on after settling.
    send("q");
    keys = takeKeys(1);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].charCode, 'q');
}

TEST_F(KeyboardReader, UnterminatedReplyEndsAfterSilence) {
    ASSERT_TRUE(startKeyboardReader(fds_[0]));
    send(ESC "P1$r0m");  // a reply cut off before its terminator
    KeyEvent k;
    // The wait has a second purpose: it is the silence after which the reader gives up the reply.
    // Sent sooner, the "w" would be swallowed as part of it.
    EXPECT_FALSE(kbdCharInFor(k, 300)) << "nothing of the reply is a key";
    send("w");
    std::vector<KeyEvent> keys = takeKeys(1);
    ASSERT_EQ(keys.size(), 1u) << "the keyboard works again after the silence";
    EXPECT_EQ(keys[0].charCode, 'w');
}

TEST_F(KeyboardReader, EndOfInputQueuesWhatCameAndCallsTheEndHandler) {
    Signal ended;
    size_t queuedAtEnd = 0;
    setKeyboardEndHandler([&] {
        // Written on the reader thread before raise(). The mutex inside Signal makes the value
        // visible to the test once waitFor returns.
        queuedAtEnd = kbdQueuedKeys();
        ended.raise();
    });
    ASSERT_TRUE(startKeyboardReader(fds_[0]));
    send("z" ESC);
    // Closing the only write end makes the reader see end of input. That must settle the pending
    // ESC just as silence would, and before the handler runs.
    closeWriter();
    ASSERT_TRUE(ended.waitFor(1, 5s));
    EXPECT_EQ(queuedAtEnd, 2u) << "keys before the end, a last lone ESC included";
    std::vector<KeyEvent> keys = takeKeys(2);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].charCode, 'z');
    EXPECT_EQ(keys[1].charCode, 0x1B);
    EXPECT_FALSE(keyboardReaderRunning());
    EXPECT_EQ(ended.values().size(), 1u);
}

TEST_F(KeyboardReader, EndHandlerMayStopAndRestartTheReader) {
    Signal ended;
    setKeyboardEndHandler([&] {
        // This runs on the reader thread itself, so stopping must not wait for that thread to
        // finish; it would wait for itself.
        stopKeyboardReader();
        ended.raise();
    });
    ASSERT_TRUE(startKeyboardReader(fds_[0]));
    closeWriter();
    ASSERT_TRUE(ended.waitFor(1, 5s));
    EXPECT_FALSE(keyboardReaderRunning());

    int again[2];
    // A new pipe is needed because the first has lost its writer and would only report end of
    // input again.
    ASSERT_EQ(pipe2(again, O_CLOEXEC), 0);
    ASSERT_TRUE(startKeyboardReader(again[0]));
    ASSERT_EQ(write(again[1], "k", 1), 1);
    std::vector<KeyEvent> keys = takeKeys(1);
    {
        Watchdog deadline(10s, "stopping the second reader");
        // Stops the reader before its pipe is closed, and the keys are checked only afterwards,
        // because a failing ASSERT would leave the test with the pipe still open.
        stopKeyboardReader();
    }
    close(again[0]);
    close(again[1]);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].charCode, 'k');
}

TEST_F(KeyboardReader, FocusReportsGoToTheHandlerNotTheQueue) {
    Signal focus;
    setKeyboardFocusHandler([&](bool gained) { focus.raise(gained); });
    ASSERT_TRUE(startKeyboardReader(fds_[0]));
    send(ESC
         "[O"
         "k" ESC "[I");
    // The second report was sent after the "k", so the reader has read past the key by the time
    // this returns.
    ASSERT_TRUE(focus.waitFor(2, 5s));
    EXPECT_EQ(focus.values(), (std::vector<bool>{false, true}));
    std::vector<KeyEvent> keys = takeKeys(1);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].charCode, 'k');
    EXPECT_EQ(kbdQueuedKeys(), 0u);
}

TEST_F(KeyboardReader, StopEndsItWithoutTheEndHandler) {
    Signal ended;
    setKeyboardEndHandler([&] { ended.raise(); });
    ASSERT_TRUE(startKeyboardReader(fds_[0]));
    {
        // Nothing was sent and the writer is still open, so the reader has no input to wake it;
        // stopping must work without any.
        Watchdog deadline(10s, "stopping an idle reader");
        stopKeyboardReader();
    }
    EXPECT_FALSE(keyboardReaderRunning());
    EXPECT_TRUE(ended.values().empty());
    stopKeyboardReader();  // a second stop does nothing
}

TEST_F(KeyboardReader, OnlyOneReaderAtATime) {
    EXPECT_FALSE(startKeyboardReader(-1));
    ASSERT_TRUE(startKeyboardReader(fds_[0]));
    EXPECT_FALSE(startKeyboardReader(fds_[0]));
    {
        Watchdog deadline(10s, "stopping the reader");
        stopKeyboardReader();
    }
    // The same descriptor works again, which shows that stopping does not close it; it stays the
    // caller's.
    EXPECT_TRUE(startKeyboardReader(fds_[0]));
}

// More keys than the queue takes at once: the rest waits in the pipe and nothing is lost.
TEST_F(KeyboardReader, FloodArrivesWhole) {
    std::string flood;
    // The letter at position i is 'a' + i % 26, so position 27 holds "b". A lost or swapped key
    // shifts the letters, and the total count catches a loss of exactly 26.
    for (size_t i = 0; flood.size() < kKeyQueueLimit * 2 + 100; ++i)
        flood += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(startKeyboardReader(fds_[0]));
    send(flood);
    // Taking keys is what makes room in the queue, so the reader can fetch the rest from the pipe
    // only while this runs.
    std::vector<KeyEvent> keys = takeKeys(flood.size());
    ASSERT_EQ(keys.size(), flood.size());
    for (size_t i = 0; i < flood.size(); ++i)
        ASSERT_EQ(keys[i].charCode, static_cast<uint8_t>(flood[i])) << i;
}

}  // namespace
}  // namespace korvante::platform
