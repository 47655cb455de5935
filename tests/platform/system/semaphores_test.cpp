/*
 * Tests the semaphores and the pause event with real threads. A set RamSemaphore is held: a
 * request blocks until it is clear and then sets it again, while a wait passes and leaves it
 * clear. The blocking tests let a thread run into the wait, check after a short sleep that it has
 * not come through, then clear and join. Named semaphores are shared objects found through a
 * registry that the tests reset.
 */
#include "platform/system/semaphores.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "platform/system/system_test_support.h"

namespace korvante::platform {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

TEST(SystemRamSemaphore, RequestWaitsUntilAnotherThreadClears) {
    RamSemaphore gate;
    gate.request();  // taken by this thread, as start-up takes the clock gate
    EXPECT_TRUE(gate.isSet());
    EXPECT_FALSE(gate.tryRequest());

    std::atomic<bool> got{false};
    std::thread waiter([&] {
        // The limit keeps a lost wake-up from blocking the join for good; got then stays false and
        // the test fails.
        if (gate.requestFor(10s)) got = true;
    });
    // Gives the waiter time to block. If it starts late the check below still holds, so a slow
    // machine causes no false failure.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(got.load());
    // Released by a thread that never requested it.
    std::thread([&] { gate.clear(); }).join();
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_TRUE(gate.isSet());  // now owned by the waiter
}

TEST(SystemRamSemaphore, OnlyOneOfManyRequestersGetsItPerClear) {
    RamSemaphore lock;
    // Held before the threads start, so that none gets through before the first clear.
    lock.set();
    std::atomic<int> owners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            // A thread that gets it never clears it, so each further owner needs another clear
            // from the main thread.
            if (lock.requestFor(5s)) ++owners;
        });
    for (int round = 1; round <= 4; ++round) {
        lock.clear();
        ASSERT_TRUE(waitUntil([&] { return owners.load() == round; }));
        // Leaves time for a second thread let through by the same clear to show up; in round 1 the
        // count would then be 2.
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(owners.load(), round);
    }
    for (auto& t : threads) t.join();
}

TEST(SystemRamSemaphore, WaitDoesNotTakeIt) {
    RamSemaphore timerSem;
    timerSem.set();
    // A wait that times out reports false and leaves the semaphore set.
    EXPECT_FALSE(timerSem.waitFor(10ms));
    std::atomic<int> passed{0};
    std::thread a([&] {
        if (timerSem.waitFor(10s)) ++passed;
    });
    std::thread b([&] {
        if (timerSem.waitFor(10s)) ++passed;
    });
    timerSem.clear();
    a.join();
    b.join();
    // One clear lets both threads through, because neither takes the semaphore. It is therefore
    // still free for the tryRequest below.
    EXPECT_EQ(passed.load(), 2);
    EXPECT_FALSE(timerSem.isSet());
    EXPECT_TRUE(timerSem.tryRequest());
}

TEST(SystemPauseEvent, WaitersHoldUntilCleared) {
    PauseEvent pause;
    EXPECT_FALSE(pause.isSet());
    // With a limit of zero this succeeds only because the event is clear already.
    EXPECT_TRUE(pause.waitUntilClearFor(0ms));
    pause.set();
    EXPECT_TRUE(pause.isSet());
    EXPECT_FALSE(pause.waitUntilClearFor(10ms));
    std::atomic<bool> through{false};
    std::thread receiver([&] {
        pause.waitUntilClear();
        through = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(through.load());
    pause.clear();
    receiver.join();
    EXPECT_TRUE(through.load());
    EXPECT_FALSE(pause.isSet());
}

// The waits without limit that a stop flag ends: request, wait, and the pause event's wait. Each
// is ended once by its flag (set, then the waiters woken) and once by the clear it waits for.
TEST(SystemCancellableWaits, EndForTheirFlagOrForTheClear) {
    RamSemaphore sem;
    PauseEvent pause;
    struct Case {
        const char* name;
        // Gives true when the wait got through and false when the flag ended it.
        std::function<bool(const std::atomic<bool>&)> wait;
        // hold makes the wait block and release lets it through; wake only rouses the waiters and
        // leaves the state as it is.
        std::function<void()> hold, release, wake;
        std::function<bool()> isSet;
        bool takes;  // the semaphore is owned after a wait that got through
    };
    // The lambdas refer to the one sem and the one pause above, so the first two rows work on the
    // same semaphore.
    const Case cases[] = {
        {"request", [&](const std::atomic<bool>& c) { return sem.requestUnless(c); },
         [&] { sem.set(); }, [&] { sem.clear(); }, [&] { sem.wakeWaiters(); },
         [&] { return sem.isSet(); }, true},
        {"wait", [&](const std::atomic<bool>& c) { return sem.waitUnless(c); }, [&] { sem.set(); },
         [&] { sem.clear(); }, [&] { sem.wakeWaiters(); }, [&] { return sem.isSet(); }, false},
        {"pause", [&](const std::atomic<bool>& c) { return pause.waitUntilClearUnless(c); },
         [&] { pause.set(); }, [&] { pause.clear(); }, [&] { pause.wakeWaiters(); },
         [&] { return pause.isSet(); }, false},
    };
    for (const Case& c : cases) {
        for (bool byFlag : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (byFlag ? " ended by its flag" : " got through"));
            c.hold();
            std::atomic<bool> cancel{false};
            // -1 stands for a wait that has not returned, 0 for one ended by its flag and 1 for
            // one that got through.
            std::atomic<int> result{-1};
            std::thread waiter([&] { result = c.wait(cancel) ? 1 : 0; });
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(result.load(), -1) << "it waits";
            if (byFlag) {
                // The flag has to be set before the wake-up: a waiter roused earlier would find
                // nothing changed and go back to waiting.
                cancel = true;
                c.wake();
            } else {
                c.wake();  // a wake-up alone changes nothing
                std::this_thread::sleep_for(20ms);
                EXPECT_EQ(result.load(), -1);
                c.release();
            }
            waiter.join();
            EXPECT_EQ(result.load(), byFlag ? 0 : 1);
            // Given up: still held as before. Got through: taken, or only waited for.
            EXPECT_EQ(c.isSet(), byFlag || c.takes);
            // Leaves the shared object clear for the next pass, as a flag-ended wait or a
            // successful request leaves it set.
            c.release();
        }
    }
}

TEST(SystemNamedSemaphore, OneSemaphorePerName) {
    // The registry outlives a test, so names left by others are dropped first.
    resetSemaphoresState();
    auto time1 = createNamedSemaphore("\\sem\\time1");
    ASSERT_NE(time1, nullptr);
    // Names are compared without regard to case, and creating a name that exists gives back the
    // same object.
    EXPECT_EQ(createNamedSemaphore("\\SEM\\TIME1"), time1);
    EXPECT_EQ(findNamedSemaphore("\\sem\\Time1"), time1);
    auto time2 = createNamedSemaphore("\\sem\\time2");
    EXPECT_NE(time2, time1);
    // Looking up an unknown name gives null and does not create it.
    EXPECT_EQ(findNamedSemaphore("\\sem\\cntdwn1"), nullptr);
    time1->set();
    EXPECT_TRUE(findNamedSemaphore("\\sem\\time1")->isSet());
    EXPECT_FALSE(time2->isSet());
    // Forgets the names but not the semaphores that are still referred to.
    resetSemaphoresState();
    EXPECT_EQ(findNamedSemaphore("\\sem\\time1"), nullptr);
    EXPECT_TRUE(time1->isSet());  // a holder keeps its semaphore
}

}  // namespace
}  // namespace korvante::platform
