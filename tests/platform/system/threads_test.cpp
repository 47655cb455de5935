/*
 * Runs real threads to check that startThread gives each one at least a minimum stack, and that
 * setProcessPriority changes the nice value of threads already running, not only the caller's. The
 * test body and its thread talk through atomics and RamSemaphore objects: set arms one, waitFor
 * blocks on it and clear lets the waiter go. A semaphore is therefore set before its thread
 * starts, so that an early clear is not lost. The body then waits for the thread's last clear,
 * because the thread uses the body's locals by reference.
 */
#include "platform/system/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>

#include "platform/system/semaphores.h"
#include "platform/system/system_test_support.h"

namespace korvante::platform {
namespace {

using namespace std::chrono_literals;

class SystemThreads : public ::testing::Test {
  protected:
    void TearDown() override { resetThreadsState(); }
};

// Uses most of a 256 KiB frame, far beyond the 2048 bytes asked for.
size_t touchDeepStack() {
    volatile char frame[256 * 1024];
    memset(const_cast<char*>(frame), 1, sizeof frame);
    size_t sum = 0;
    // One byte is read in every 4096, so 256 KiB gives 64 reads of 1 and a sum of 64.
    for (size_t i = 0; i < sizeof frame; i += 4096) sum += frame[i];
    return sum;
}

TEST_F(SystemThreads, SmallRequestedStacksAreRaisedToTheFloor) {
    std::set<ThreadId> ids;
    for (size_t requested : {size_t{2048}, size_t{8192}, size_t{4 * 1024 * 1024}}) {
        SCOPED_TRACE(requested);
        std::atomic<size_t> usable{0};
        std::atomic<size_t> touched{0};
        RamSemaphore done;
        done.set();
        ThreadId id = startThread(
            [&] {
                // What is left below this frame, whatever the library keeps at the top.
                pthread_attr_t attr;
                void* low = nullptr;
                size_t size = 0;
                if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                    pthread_attr_getstack(&attr, &low, &size);
                    pthread_attr_destroy(&attr);
                }
                char here;
                usable = static_cast<size_t>(&here - static_cast<char*>(low));
                touched = touchDeepStack();
                done.clear();
            },
            requested);
        ASSERT_NE(id, 0u);
        EXPECT_TRUE(ids.insert(id).second);
        ASSERT_TRUE(done.waitFor(10s));
        // The 64 KiB allows for what lies above the measured frame: a 4 MiB request must leave at
        // least 4032 KiB. A request below the floor is measured against the floor.
        EXPECT_GE(usable.load(), std::max(requested, kMinThreadStack) - 64 * 1024);
        EXPECT_EQ(touched.load(), 64u);
    }
}

TEST_F(SystemThreads, PriorityReachesEveryThreadOfTheProcess) {
    int start = getpriority(PRIO_PROCESS, 0);
    // Without privileges a nice value can only go up, so a process already above the target could
    // not reach the 9 expected below.
    if (start > niceValueFor(kPriorityRegular, -31)) GTEST_SKIP() << "already running below it";
    std::atomic<pid_t> workerTid{0};
    RamSemaphore release;
    release.set();
    RamSemaphore finished;
    finished.set();
    startThread(
        [&] {
            workerTid = gettid();
            release.waitFor(30s);
            finished.clear();
        },
        8192);
    // The worker has to be running before the priority changes, and on Linux its tid lets
    // getpriority read that one thread's nice value.
    ASSERT_TRUE(testing::waitUntil([&] { return workerTid.load() != 0; }));

    EXPECT_EQ(currentPriorityClass(), kPriorityRegular);
    // Lowering the priority is always allowed, so this one must take effect.
    setProcessPriority(kPriorityRegular, -31);
    EXPECT_EQ(getpriority(PRIO_PROCESS, workerTid.load()), 9);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 9);

    // Raising needs privileges; without them it is quietly refused.
    setProcessPriority(kPriorityTimeCritical, 31);
    // The class is remembered even if the system refuses the nice value, which is why the thread
    // may show either -19 or the earlier 9.
    EXPECT_EQ(currentPriorityClass(), kPriorityTimeCritical);
    int raised = getpriority(PRIO_PROCESS, workerTid.load());
    EXPECT_TRUE(raised == -19 || raised == 9) << raised;

    setProcessPriority(kPriorityRegular, 0);
    EXPECT_EQ(currentPriorityClass(), kPriorityRegular);
    setProcessPriority(7, 0);  // no such class: nothing changes
    EXPECT_EQ(currentPriorityClass(), kPriorityRegular);
    EXPECT_EQ(processId(), getpid());
    release.clear();
    EXPECT_TRUE(finished.waitFor(10s));
}

}  // namespace
}  // namespace korvante::platform
