/*
 * Sends SIGUSR1 to the test process itself and checks that the installed handler runs in response,
 * on a thread other than the main one. The handlers count their runs in atomics, and the tests
 * poll those counts because a run happens some time after kill() returns. One handler is installed
 * at a time, and resetting the state gives the signal its earlier disposition back.
 */
#include "platform/system/process_flag.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/system/system_test_support.h"

namespace korvante::platform {
namespace {

using testing::waitUntil;

class SystemProcessFlag : public ::testing::Test {
  protected:
    void TearDown() override { resetProcessFlagState(); }
};

TEST_F(SystemProcessFlag, EachFlagRunsTheHandlerOnItsOwnThread) {
    std::atomic<int> runs{0};
    std::atomic<bool> onOtherThread{false};
    const std::thread::id self = std::this_thread::get_id();
    ASSERT_EQ(installFlagAHandler([&] {
                  onOtherThread = std::this_thread::get_id() != self;
                  ++runs;
              }),
              kNoError);
    kill(getpid(), SIGUSR1);
    // The first run must be seen before the next signal is sent. Two pending signals of the same
    // kind can merge into one, and then the count would never reach 2.
    ASSERT_TRUE(waitUntil([&] { return runs.load() == 1; }));
    EXPECT_TRUE(onOtherThread.load());
    // Still armed after the first flag.
    kill(getpid(), SIGUSR1);
    ASSERT_TRUE(waitUntil([&] { return runs.load() == 2; }));
}

TEST_F(SystemProcessFlag, HandlerMayBlockAndFlagsMeanwhileAreNotLost) {
    std::atomic<int> runs{0};
    std::atomic<bool> release{false};
    ASSERT_EQ(installFlagAHandler([&] {
                  ++runs;
                  // As the real handler waits for the keyboard focus.
                  waitUntil([&] { return release.load(); });
              }),
              kNoError);
    kill(getpid(), SIGUSR1);
    ASSERT_TRUE(waitUntil([&] { return runs.load() == 1; }));
    // Both signals arrive while the handler is still blocked. Since they may share a single run,
    // the final check asks for at least 2 runs and not for 3.
    kill(getpid(), SIGUSR1);
    kill(getpid(), SIGUSR1);
    release = true;
    // The flags raised while it ran are handled after it returns (possibly folded into one run).
    ASSERT_TRUE(waitUntil([&] { return runs.load() >= 2; }));
}

TEST_F(SystemProcessFlag, ReplacedHandlerAndResetDisposition) {
    struct sigaction before {};
    // Passing no new action just reads the current one, to compare with after the reset.
    sigaction(SIGUSR1, nullptr, &before);
    std::atomic<int> first{0}, second{0};
    ASSERT_EQ(installFlagAHandler([&] { ++first; }), kNoError);
    ASSERT_EQ(installFlagAHandler([&] { ++second; }), kNoError);
    kill(getpid(), SIGUSR1);
    ASSERT_TRUE(waitUntil([&] { return second.load() == 1; }));
    // The second installation replaced the first handler instead of adding to it.
    EXPECT_EQ(first.load(), 0);
    resetProcessFlagState();
    struct sigaction after {};
    sigaction(SIGUSR1, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace korvante::platform
