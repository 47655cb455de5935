#include "core/background_threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

#include "logs/call_log.h"
#include "platform/console/console.h"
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
constexpr uint32_t kCarrierPollMs = 1000;
constexpr uint32_t kClockTickMs = 1000;
// How often a wait without limit looks whether a test wants the threads to stop.
constexpr auto kStopCheck = 100ms;

// The low byte of the seconds counter at the previous tick. Atomic because the clock thread sets
// it once before it ever holds the gate.
std::atomic<uint8_t> lastSeconds{0};
// The modem lines as last read; a failed read leaves them as they were.
uint8_t modemLines = 0;  // carrier thread only
std::atomic<uint64_t (*)()> clockSource{nullptr};
std::atomic<uint64_t> carrierCycles{0};

// Thread control, for start-up and for tests.
std::mutex lifeMutex;
std::condition_variable lifeChanged;
int liveThreads = 0;        // guarded by lifeMutex
bool stopping = false;      // guarded by lifeMutex
char timerPortDigit = '1';  // guarded by lifeMutex; read by the clock thread at its start

bool stopRequested() {
    std::lock_guard lock(lifeMutex);
    return stopping;
}

// Sleeps ms milliseconds; true if a test stopped the threads meanwhile.
bool sleepOrStop(uint32_t ms) {
    std::unique_lock lock(lifeMutex);
    return lifeChanged.wait_for(lock, std::chrono::milliseconds(ms), [] { return stopping; });
}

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

}  // namespace

uint8_t loadDialResult() {
    return std::atomic_ref<uint8_t>(dialResult).load(std::memory_order_relaxed);
}

void storeDialResult(uint8_t value) {
    std::atomic_ref<uint8_t>(dialResult).store(value, std::memory_order_relaxed);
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
    clockGate.clear();
}

void stopElapsedClock() {
    clockGate.request();
}

void carrierThreadBody() {
    for (;;) {
        if (loadDialResult() < 5) {
            uint8_t lines = 0;
            if (platform::portGetModemInput(portHandle, lines) == platform::kSerialOk)
                modemLines = lines;
            if ((modemLines & platform::kModemDcd) == 0) {
                storeDialResult(255);
                EndCall();
            }
        }
        carrierCycles.fetch_add(1);
        if (sleepOrStop(kCarrierPollMs)) return;
    }
}

void clockThreadBody() {
    lastSeconds.store(clockSeconds());
    std::string name;
    {
        std::lock_guard lock(lifeMutex);
        name = timerSemaphoreName(timerPortDigit);
    }
    std::shared_ptr<platform::RamSemaphore> timer = platform::createNamedSemaphore(name);
    platform::TimerId timerId = platform::startPeriodicTimer(kClockTickMs, timer);
    for (;;) {
        timer->set();
        while (!timer->waitFor(kStopCheck))
            if (stopRequested()) goto done;
        while (!clockGate.requestFor(kStopCheck))
            if (stopRequested()) goto done;
        clockTick();
        clockGate.clear();
        if (stopRequested()) break;
    }
done:
    platform::stopPeriodicTimer(timerId);
}

void startBackgroundThreads(char portDigit) {
    {
        std::lock_guard lock(lifeMutex);
        if (liveThreads > 0) return;
        stopping = false;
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

bool stopBackgroundThreadsForTests() {
    std::unique_lock lock(lifeMutex);
    stopping = true;
    lifeChanged.notify_all();
    bool ended = lifeChanged.wait_for(lock, 10s, [] { return liveThreads == 0; });
    stopping = false;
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
}

}  // namespace korvante
