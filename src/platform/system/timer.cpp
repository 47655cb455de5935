/*
 * Runs periodic timers, each on its own thread, and wraps the system clocks for sleeping, elapsed
 * time and local time. Starting a timer puts its record in a table under a global mutex and
 * returns the id that stopping looks up. Stopping takes the record out of the table, sets its
 * flag, wakes the thread and joins it. The thread holds a raw pointer to the record, so the record
 * must outlive the join.
 */
#include "platform/system/timer.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace korvante::platform {

namespace {

struct PeriodicTimer {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
};

std::mutex gTimersMutex;
TimerId gNextTimerId = 1;
std::map<TimerId, std::unique_ptr<PeriodicTimer>>& timers() {
    static auto* table = new std::map<TimerId, std::unique_ptr<PeriodicTimer>>();
    return *table;
}

// The by-value owned keeps its reference until this function returns; it is null when the caller
// keeps the semaphore alive.
void runTimer(PeriodicTimer* timer, std::chrono::milliseconds period,
              std::shared_ptr<RamSemaphore> owned, RamSemaphore* sem) {
    pthread_setname_np(pthread_self(), "timer");
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + period;
    std::unique_lock<std::mutex> lock(timer->mutex);
    // The wait returns the value of stop: false at the deadline means a tick is due, true ends the
    // loop at once, even in mid-period.
    while (!timer->wake.wait_until(lock, next, [timer] { return timer->stop; })) {
        // Cleared under the timer's own lock so that a stop that has returned is really final.
        sem->clear();
        next += period;
        auto now = Clock::now();
        // Jumps to the first deadline after now on the original grid. With a period of 100, a tick
        // due at 1000 and now 1350, next is 1100, then gains (250 / 100 + 1) * 100 = 300 and
        // becomes 1400.
        if (next <= now) next += ((now - next) / period + 1) * period;
    }
    (void)owned;
}

TimerId startTimer(uint32_t periodMs, RamSemaphore* sem, std::shared_ptr<RamSemaphore> owned) {
    if (periodMs == 0 || sem == nullptr) return 0;
    auto timer = std::make_unique<PeriodicTimer>();
    PeriodicTimer* raw = timer.get();
    std::lock_guard<std::mutex> lock(gTimersMutex);
    raw->thread =
        std::thread(runTimer, raw, std::chrono::milliseconds(periodMs), std::move(owned), sem);
    TimerId id = gNextTimerId++;
    // After the counter wraps, 0 is passed over because it reports failure.
    if (gNextTimerId == 0) gNextTimerId = 1;
    timers()[id] = std::move(timer);
    return id;
}

void stopTimer(std::unique_ptr<PeriodicTimer> timer) {
    {
        std::lock_guard<std::mutex> lock(timer->mutex);
        // Set under the mutex so the thread cannot miss the wake-up between testing stop and going
        // to sleep.
        timer->stop = true;
    }
    timer->wake.notify_all();
    if (timer->thread.joinable()) timer->thread.join();
}

}  // namespace

TimerId startPeriodicTimer(uint32_t periodMs, RamSemaphore& sem) {
    return startTimer(periodMs, &sem, nullptr);
}

TimerId startPeriodicTimer(uint32_t periodMs, std::shared_ptr<RamSemaphore> sem) {
    // Read before the move, which leaves sem empty.
    RamSemaphore* raw = sem.get();
    return startTimer(periodMs, raw, std::move(sem));
}

ErrorCode stopPeriodicTimer(TimerId id) {
    std::unique_ptr<PeriodicTimer> timer;
    {
        std::lock_guard<std::mutex> lock(gTimersMutex);
        auto it = timers().find(id);
        if (it == timers().end()) return kErrorInvalidHandle;
        // Taken out under the lock but joined after it is released, so other timers can start and
        // stop meanwhile. A second stop of the same id finds nothing.
        timer = std::move(it->second);
        timers().erase(it);
    }
    stopTimer(std::move(timer));
    return kNoError;
}

namespace {
std::atomic<bool> g_sleepsSkipped{false};
}  // namespace

void setSleepsSkippedForFuzzing(bool skipped) {
    g_sleepsSkipped.store(skipped);
}

void sleepMs(uint32_t ms) {
    if (ms == 0 || g_sleepsSkipped.load(std::memory_order_relaxed))
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

uint32_t secondsCounter() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(ts.tv_sec);
}

uint64_t monotonicMs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 12 s and 345678901 ns give 12345.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

DateTime dateTime() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
    DateTime dt;
    // On failure the result keeps its zero defaults, month and day included.
    if (localtime_r(&ts.tv_sec, &tm) == nullptr) return dt;
    dt.year = static_cast<uint16_t>(tm.tm_year + 1900);
    dt.month = static_cast<uint8_t>(tm.tm_mon + 1);
    dt.day = static_cast<uint8_t>(tm.tm_mday);
    dt.weekday = static_cast<uint8_t>(tm.tm_wday);
    dt.hours = static_cast<uint8_t>(tm.tm_hour);
    dt.minutes = static_cast<uint8_t>(tm.tm_min);
    dt.seconds = static_cast<uint8_t>(tm.tm_sec);
    // A hundredth is 10000000 ns, so the result is 0 to 99.
    dt.hundredths = static_cast<uint8_t>(ts.tv_nsec / 10000000);
    return dt;
}

void resetTimerState() {
    std::vector<std::unique_ptr<PeriodicTimer>> running;
    {
        std::lock_guard<std::mutex> lock(gTimersMutex);
        for (auto& [id, timer] : timers()) running.push_back(std::move(timer));
        timers().clear();
        // Ids are handed out again from 1, so one kept from before the reset may name a newer
        // timer.
        gNextTimerId = 1;
    }
    for (auto& timer : running) stopTimer(std::move(timer));
}

}  // namespace korvante::platform
