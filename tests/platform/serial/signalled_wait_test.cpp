// Ending, from another thread, a system call that only a signal can end: the end is never lost,
// whether it comes before the call, while the thread is on its way into it, or while it blocks.
// A read of an empty pipe stands in for the kernel's wait for the modem lines.
#include "platform/serial/signalled_wait.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <tuple>

#include "serial_fixture.h"

namespace korvante::platform::testing {
namespace {

class SignalledWaitTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    void TearDown() override {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // One run of a blocking read of the pipe on another thread: its outcome, rc and errno.
    std::future<std::tuple<SignalledWait::Outcome, int, int>> runRead() {
        return std::async(std::launch::async, [this] {
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            int rc = 0, err = 0;
            starting = true;
            const auto outcome = wait.run(
                [this] {
                    ++calls;
                    char c;
                    return static_cast<int>(::read(fds[0], &c, 1));
                },
                rc, err);
            return std::make_tuple(outcome, rc, err);
        });
    }

    int fds[2] = {-1, -1};
    SignalledWait wait;
    std::atomic<pid_t> tid{0};
    std::atomic<int> calls{0};
    std::atomic<bool> starting{false};
};

TEST_F(SignalledWaitTest, EndsACallThatBlocks) {
    auto run = runRead();
    while (tid.load() == 0) std::this_thread::yield();
    ASSERT_TRUE(waitUntilAsleep(tid.load(), in(5s)));
    wait.end();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    const auto [outcome, rc, err] = run.get();
    EXPECT_EQ(outcome, SignalledWait::Outcome::Ended);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EINTR);
}

TEST_F(SignalledWaitTest, AnEndBeforeTheRunSkipsTheCallOnce) {
    wait.end();
    auto first = runRead();
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(std::get<0>(first.get()), SignalledWait::Outcome::Ended);
    EXPECT_EQ(calls.load(), 0);
    // Used up: the next run makes its call, which here returns by itself.
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    auto second = runRead();
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    const auto [outcome, rc, err] = second.get();
    EXPECT_EQ(outcome, SignalledWait::Outcome::Returned);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(SignalledWaitTest, AnEndRacingTheStartOfTheCallIsNotLost) {
    // The end comes as the thread enters the run: before its call, on the way in, or in it.
    for (int round = 0; round < 300; ++round) {
        starting = false;
        auto run = runRead();
        while (!starting.load()) std::this_thread::yield();
        wait.end();
        const bool ended = run.wait_for(10s) == std::future_status::ready;
        if (!ended) {
            ASSERT_EQ(::write(fds[1], "x", 1), 1);  // lets the thread go
        }
        ASSERT_TRUE(ended) << "round " << round;
        EXPECT_EQ(std::get<0>(run.get()), SignalledWait::Outcome::Ended) << "round " << round;
    }
}

}  // namespace
}  // namespace korvante::platform::testing
