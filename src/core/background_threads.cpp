#include "core/background_threads.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

#include "logs/call_log.h"
#include "platform/console/console.h"
#include "platform/serial/serial_backend.h"
#include "platform/serial/serial_driver.h"
#include "platform/system/threads.h"
#include "platform/system/timer.h"
#include "serial/port_access.h"
#include "setup/setup_record.h"

namespace korvante {

uint8_t dialResult = 255;
char elapsedText[9] = "00:00:00";
uint8_t elapsedSeconds = 0;
uint8_t elapsedMinutes = 0;
uint8_t elapsedHours = 0;
platform::RamSemaphore clockGate;

namespace {

using namespace std::chrono_literals;

constexpr size_t kBackgroundStack = 2048;
constexpr uint32_t kClockTickMs = 1000;

// The low byte of the seconds counter at the previous tick. Atomic because the clock thread sets
// it once before it ever holds the gate.
std::atomic<uint8_t> lastSeconds{0};
// The modem lines as last read; a failed read leaves them as they were.
uint8_t modemLines = 0;  // carrier thread only
std::atomic<uint64_t (*)()> clockSource{nullptr};
std::atomic<uint64_t> carrierCycles{0};
std::atomic<uint64_t> clockCycles{0};
std::atomic<CarrierWait> carrierWait{CarrierWait::kNotWaiting};

// Thread control, for start-up and for tests. Every wait of the two threads is without limit
// and ends when a test sets `stopFlag` and wakes what they wait on.
std::mutex lifeMutex;
std::condition_variable lifeChanged;  // also: dialResult changed
int liveThreads = 0;                  // guarded by lifeMutex
bool stopping = false;                // guarded by lifeMutex
char timerPortDigit = '1';            // guarded by lifeMutex; read by the clock thread at its start
std::atomic<bool> stopFlag{false};
// The clock thread's timer semaphore while the thread lives.
std::shared_ptr<platform::RamSemaphore> clockTimer;  // guarded by lifeMutex

// The periodic timer runs only while a transfer's clock runs: armed by startElapsedClock,
// stopped by stopElapsedClock.
std::mutex timerMutex;
platform::TimerId clockTimerId = 0;  // guarded by timerMutex

void threadEnded() {
    std::lock_guard lock(lifeMutex);
    --liveThreads;
    lifeChanged.notify_all();
}

void startOne(void (*body)()) {
    {
        std::lock_guard lock(lifeMutex);
        ++liveThreads;
    }
    platform::ThreadId id = platform::startThread(
        [body] {
            body();
            threadEnded();
        },
        kBackgroundStack);
    if (id == 0) threadEnded();
}

std::shared_ptr<platform::RamSemaphore> timerSemaphore() {
    std::lock_guard lock(lifeMutex);
    return platform::createNamedSemaphore(timerSemaphoreName(timerPortDigit));
}

void armClockTimer() {
    std::shared_ptr<platform::RamSemaphore> timer;
    {
        std::lock_guard lock(lifeMutex);
        timer = clockTimer;
    }
    // The thread's own, or the one it is about to create.
    if (!timer) timer = timerSemaphore();
    std::lock_guard lock(timerMutex);
    // Started afresh: an id left over may name a timer that is gone (a reset of the timers).
    if (clockTimerId != 0) platform::stopPeriodicTimer(clockTimerId);
    clockTimerId = platform::startPeriodicTimer(kClockTickMs, timer);
}

void disarmClockTimer() {
    std::lock_guard lock(timerMutex);
    if (clockTimerId != 0) platform::stopPeriodicTimer(clockTimerId);
    clockTimerId = 0;
}

char digit(int n) {
    return static_cast<char>('0' + n);
}

void writeElapsedText() {
    elapsedText[0] = digit(elapsedHours / 10);
    elapsedText[1] = digit(elapsedHours % 10);
    elapsedText[3] = digit(elapsedMinutes / 10);
    elapsedText[4] = digit(elapsedMinutes % 10);
    elapsedText[6] = digit(elapsedSeconds / 10);
    elapsedText[7] = digit(elapsedSeconds % 10);
}

// One tick, with the gate held: the seconds the system clock moved since the last tick are added
// at once, so a late or missed tick loses nothing. A jump of more than a minute (a long stall)
// carries every whole minute, never showing a seconds field of 60 or more.
void clockTick() {
    uint8_t now = clockSeconds();
    uint8_t delta = static_cast<uint8_t>(now - lastSeconds.exchange(now));
    unsigned seconds = elapsedSeconds + delta;
    while (seconds >= 60) {
        seconds -= 60;
        if (++elapsedMinutes >= 60) {
            elapsedMinutes = 0;
            elapsedHours = static_cast<uint8_t>((elapsedHours + 1) % 100);
        }
    }
    elapsedSeconds = static_cast<uint8_t>(seconds);
    writeElapsedText();
    platform::consoleWriteCharStrAtt(kElapsedRow, kElapsedCol, std::string_view(elapsedText, 8),
                                     loadSharedByte(setupRecord.popupColors.highlight));
}

// The carrier thread's wait for a dialled call to come up; false when a test stops the thread.
bool waitForCall() {
    std::unique_lock lock(lifeMutex);
    carrierWait.store(CarrierWait::kForCall);
    lifeChanged.wait(lock, [] { return stopping || loadDialResult() < 5; });
    carrierWait.store(CarrierWait::kNotWaiting);
    return !stopping;
}

}  // namespace

uint8_t loadDialResult() {
    return std::atomic_ref<uint8_t>(dialResult).load(std::memory_order_relaxed);
}

void storeDialResult(uint8_t value) {
    std::atomic_ref<uint8_t>(dialResult).store(value, std::memory_order_relaxed);
    // The carrier thread sleeps until a call is up: tell it. Under the lock, so its look at the
    // value and its sleep cannot both come between the store and the notice.
    std::lock_guard lock(lifeMutex);
    lifeChanged.notify_all();
}

uint8_t clockSeconds() {
    if (uint64_t(*fn)() = clockSource.load()) return static_cast<uint8_t>(fn());
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint8_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::string timerSemaphoreName(char portDigit) {
    return std::string("\\sem\\time") + portDigit;
}

void startElapsedClock() {
    lastSeconds.store(clockSeconds());
    elapsedSeconds = 0;
    elapsedMinutes = 0;
    elapsedHours = 0;
    elapsedText[0] = elapsedText[1] = '0';
    elapsedText[3] = elapsedText[4] = '0';
    armClockTimer();
    clockGate.clear();
}

void stopElapsedClock() {
    clockGate.request();
    disarmClockTimer();
}

void carrierThreadBody() {
    pthread_setname_np(pthread_self(), "carrier");
    while (waitForCall()) {
        // While the call is up: the lines are read, then waited on until they change (or, for a
        // device that cannot tell, read again a second later).
        platform::PortHandle h = loadPortHandle();
        uint8_t lines = 0;
        int rc = platform::portGetModemInput(h, lines);
        while (!stopFlag.load()) {
            if (rc == platform::kSerialOk) modemLines = lines;
            carrierCycles.fetch_add(1);
            if (loadDialResult() >= 5) break;
            if ((modemLines & platform::kModemDcd) == 0) {
                storeDialResult(255);
                EndCall();
                break;
            }
            carrierWait.store(CarrierWait::kForLine);
            lines = modemLines;
            rc = platform::portWaitModemInput(h, lines);
            if (rc != platform::kSerialOk) {
                // No port to wait on (it is being replaced): look again in a second.
                std::unique_lock lock(lifeMutex);
                lifeChanged.wait_for(lock, platform::kModemLinesPollPeriod,
                                     [] { return stopping; });
            }
            carrierWait.store(CarrierWait::kNotWaiting);
            // Another port may have been opened meanwhile (the line settings).
            if (h != loadPortHandle()) {
                h = loadPortHandle();
                rc = platform::portGetModemInput(h, lines);
            }
        }
    }
}

void clockThreadBody() {
    pthread_setname_np(pthread_self(), "clock");
    lastSeconds.store(clockSeconds());
    std::shared_ptr<platform::RamSemaphore> timer = timerSemaphore();
    {
        std::lock_guard lock(lifeMutex);
        clockTimer = timer;
    }
    for (;;) {
        clockCycles.fetch_add(1);
        timer->set();
        if (!timer->waitUnless(stopFlag) || stopFlag.load()) break;
        if (!clockGate.requestUnless(stopFlag)) break;
        if (stopFlag.load()) {
            clockGate.clear();
            break;
        }
        clockTick();
        clockGate.clear();
    }
    std::lock_guard lock(lifeMutex);
    clockTimer.reset();
}

void startBackgroundThreads(char portDigit) {
    {
        std::lock_guard lock(lifeMutex);
        if (liveThreads > 0) return;
        stopping = false;
        stopFlag.store(false);
        timerPortDigit = portDigit;
    }
    clockGate.request();
    startOne(carrierThreadBody);
    startOne(clockThreadBody);
}

void setClockSourceForTests(uint64_t (*fn)()) {
    clockSource.store(fn);
}

uint64_t carrierCyclesForTests() {
    return carrierCycles.load();
}

CarrierWait carrierWaitForTests() {
    return carrierWait.load();
}

uint64_t clockCyclesForTests() {
    return clockCycles.load();
}

bool stopBackgroundThreadsForTests() {
    disarmClockTimer();
    std::unique_lock lock(lifeMutex);
    stopping = true;
    stopFlag.store(true);
    lifeChanged.notify_all();
    if (clockTimer) clockTimer->wakeWaiters();
    clockGate.wakeWaiters();
    const platform::PortHandle h = loadPortHandle();
    bool ended = false;
    // The carrier thread may be waiting on the line, perhaps on a port about to change.
    for (int i = 0; i < 100 && !ended; ++i) {
        lock.unlock();
        platform::portWakeModemWaiters(h);
        if (loadPortHandle() != h) platform::portWakeModemWaiters(loadPortHandle());
        lock.lock();
        ended = lifeChanged.wait_for(lock, 100ms, [] { return liveThreads == 0; });
    }
    stopping = false;
    stopFlag.store(false);
    return ended;
}

void resetBackgroundState() {
    stopBackgroundThreadsForTests();
    storeDialResult(255);
    elapsedSeconds = elapsedMinutes = elapsedHours = 0;
    std::copy_n("00:00:00", 9, elapsedText);
    clockGate.clear();
    lastSeconds.store(0);
    modemLines = 0;
    clockSource.store(nullptr);
    carrierCycles.store(0);
    clockCycles.store(0);
}

}  // namespace korvante
