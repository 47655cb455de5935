// The receive thread and the pause protocol.
//
// Holding the port-read lock. The thread takes the lock to fetch a byte, or a run of ordinary
// bytes, and keeps it while they are processed, so a pausing thread can never get the lock while
// a fetched byte is still on its way to the screen, the capture log, the printer or the redisplay
// buffer. It gives the lock up only at a fetch boundary: when it is about to fetch the next byte
// or run and a pause has been asked for, or when a port read came back empty (which is what a
// pause makes it do). A run is at most what one read brought, so a pause waits for little. The
// escape handling fetches the rest of a sequence with fetchByte too; that fetch is the same
// boundary: everything fetched before it has been acted on as far as the emulation acts before
// asking for more, so handing over the lock there keeps the promise (nothing shown after
// pauseReceiver has returned) and lets a pause fall between two bytes of a sequence, which is
// finished after the resume. A host that never ends a sequence therefore cannot lock the user out
// of a pause. The lock is a plain binary semaphore that does not nest, so the thread remembers that
// it holds it (readLockOwner) instead of taking it again for a nested fetch.
#include "terminal/receive_thread.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "logs/capture_log.h"
#include "logs/printer_echo.h"
#include "platform/console/console.h"
#include "platform/system/threads.h"
#include "platform/system/timer.h"
#include "redisplay/redisplay_buffer.h"
#include "serial/port_access.h"
#include "setup/setup_record.h"
#include "terminal/emulation.h"
#include "transfer/host_b_transfer.h"

namespace korvante {

platform::PauseEvent pauseFlag;
platform::RamSemaphore portReadLock;
platform::RamSemaphore portWriteLock;

namespace {

using namespace std::chrono_literals;

constexpr size_t kReceiveStack = 8192;
// A read that fails (a closed or broken port) is repeated after this, not in a spin.
constexpr uint32_t kReadErrorBackoffMs = 10;
// How often a wait without limit looks whether a test wants the thread to stop.
constexpr auto kStopCheck = 100ms;

ReadBuffer readBuffer;  // the receive thread's alone (or the one thread fetching in a test)

// The thread that holds the port-read lock through fetchByte; default id when none does.
std::atomic<std::thread::id> readLockOwner{};

std::atomic<bool> idle{false};           // fetching with nothing buffered
std::atomic<uint64_t> readsWithData{0};  // port reads that brought bytes
std::atomic<uint64_t> bytesReceived{0};

// Thread control, for start-up and for tests.
std::atomic<bool> stopRequested{false};
std::mutex lifeMutex;
std::condition_variable lifeChanged;
bool running = false;  // guarded by lifeMutex

// Thrown by fetchByte when a test stops the thread, to leave any sequence in progress.
struct ReceiveStop {};

void throwIfStopping() {
    if (stopRequested.load(std::memory_order_relaxed)) throw ReceiveStop{};
}

bool holdsReadLock() {
    return readLockOwner.load() == std::this_thread::get_id();
}

void releaseReadLock() {
    readLockOwner.store(std::thread::id{});
    portReadLock.clear();
}

// The lock order of a host-started transfer, and the wait for the pause flag, are waits without
// limit; in tests they must still end when the thread is stopped.
void requestStoppable(platform::RamSemaphore& sem) {
    while (!sem.requestFor(kStopCheck)) throwIfStopping();
}

void takeReadLockForFetch() {
    while (!pauseFlag.waitUntilClearFor(kStopCheck)) throwIfStopping();
    requestStoppable(portReadLock);
    readLockOwner.store(std::this_thread::get_id());
}

void writeScreen(uint8_t x) {
    const char c = static_cast<char>(x);
    platform::consoleWriteTTY(std::string_view(&c, 1));
}

bool printerOn() {
    return loadSharedByte(printerEcho) != 0;
}

// ENQ with automatic B transfers: the session runs here, holding the port-write lock and then
// the port-read lock, the order every holder of both keeps. The read lock this thread holds for
// the ENQ is given up first so the order is never reversed; nothing of the ENQ is shown.
void runHostStartedTransfer() {
    if (holdsReadLock()) releaseReadLock();
    requestStoppable(portWriteLock);
    struct WriteHeld {
        ~WriteHeld() { portWriteLock.clear(); }
    } writeHeld;
    requestStoppable(portReadLock);
    struct ReadHeld {
        ~ReadHeld() { portReadLock.clear(); }
    } readHeld;
    hostStartedBTransfer();
}

}  // namespace

void pauseReceiver() {
    dcbSettings.readTimeout = 0;
    applyDcb();
    pauseFlag.set();
    // A thread that is itself fetching (a test driving the emulation) already holds the lock:
    // it becomes this pause's.
    if (holdsReadLock()) {
        readLockOwner.store(std::thread::id{});
        return;
    }
    portReadLock.request();
}

void resumeReceiver() {
    dcbSettings.readTimeout = platform::kReadTimeoutForever;
    applyDcb();
    portReadLock.clear();
    pauseFlag.clear();
}

namespace {

// The fetch boundary: returns holding the port-read lock with at least one byte in ReadBuffer,
// reading the port when it is empty. A pause asked for gets the lock here first.
void awaitBuffered() {
    for (;;) {
        throwIfStopping();
        if (holdsReadLock() && pauseFlag.isSet()) releaseReadLock();
        if (!holdsReadLock()) {
            if (readBuffer.count == 0) idle.store(true);
            takeReadLockForFetch();
        }
        if (readBuffer.count != 0) return;
        idle.store(true);
        readBuffer.index = 0;
        uint16_t got = 0;
        int rc = platform::portRead(portHandle, readBuffer.data, kReadBufferSize, got);
        if (got == 0) {
            // Nothing came (a pause shortened the wait, or the read failed): let a pause in
            // before trying again.
            releaseReadLock();
            if (rc != platform::kSerialOk) platform::sleepMs(kReadErrorBackoffMs);
            continue;
        }
        readBuffer.count = got;
        bytesReceived.fetch_add(got);
        readsWithData.fetch_add(1);
        idle.store(false);
    }
}

void consumeBuffered(uint16_t n) {
    readBuffer.index = static_cast<uint16_t>(readBuffer.index + n);
    readBuffer.count = static_cast<uint16_t>(readBuffer.count - n);
}

// The bytes that end a run: each has, or may have, a rule of its own in processByte in some
// setting, so it goes there alone. Every other byte is shown, captured and kept for redisplay as it
// stands (in VT100, after the character set in use), so a run of them is handed on in one piece.
// This is the one place that says which bytes those are.
constexpr std::array<bool, 256> makeRunEnders(bool vt100, bool lfAfterCr) {
    std::array<bool, 256> t{};
    t[0x00] = true;  // dropped
    t[0x0C] = true;  // clears the terminal screen
    t[0x1B] = true;  // starts an escape sequence
    t[0x05] = true;  // ENQ: a host-started transfer, or nothing shown
    t['*'] = true;   // "*" and CAN: the start of a transfer's header, which the rules may watch
    t[0x18] = true;  // for
    if (lfAfterCr) t[0x0D] = true;
    if (vt100) {
        t[0x0A] = true;  // line feed within the scrolling region
        t[0x09] = true;  // tab stops
        t[0x0E] = true;  // shift out and in
        t[0x0F] = true;
    }
    return t;
}

// Indexed by vt100 * 2 + lfAfterCr.
constexpr std::array<std::array<bool, 256>, 4> kRunEnders = {
    makeRunEnders(false, false), makeRunEnders(false, true), makeRunEnders(true, false),
    makeRunEnders(true, true)};

// After the character set, a byte that must still go through the rules (none of today's sets
// gives one, but a set is only a table).
constexpr bool endsRunAfterTranslation(uint8_t x) {
    return x == 0x1B || x == 0x05;
}

bool pauseAsked() {
    return pauseFlag.isSet();
}

// Shows the run of ordinary bytes that starts the buffered bytes: one console write, one call
// each to the printer, capture and redisplay. Returns how many bytes it took: 0 when the first
// has a rule of its own. The settings it reads change only while the thread is paused, and the
// character set only by bytes that end a run.
uint16_t showRun(const uint8_t* bytes, uint16_t count) {
    const bool vt100 = loadSharedByte(setupRecord.emulation) == 1;
    const bool lfAfterCr = loadSharedByte(setupRecord.lfAfterCr) != 0;
    const std::array<bool, 256>& ends = kRunEnders[(vt100 ? 2 : 0) + (lfAfterCr ? 1 : 0)];
    uint16_t n = 0;
    while (n < count && !ends[bytes[n]]) ++n;
    if (n == 0) return 0;

    uint8_t translated[kReadBufferSize];
    const uint8_t* shown = bytes;
    if (vt100) {
        for (uint16_t i = 0; i < n; ++i) {
            const uint8_t x = bytes[i] >= 0x5F ? vt100Translate(bytes[i]) : bytes[i];
            if (endsRunAfterTranslation(x)) {
                n = i;
                break;
            }
            translated[i] = x;
        }
        if (n == 0) return 0;
        shown = translated;
    }
    n = static_cast<uint16_t>(observeCapturedRun(shown, n, pauseAsked));
    if (printerOn()) {
        for (uint16_t i = 0; i < n; ++i) printerEchoChar(shown[i]);
    }
    platform::consoleWriteTTY(std::string_view(reinterpret_cast<const char*>(shown), n));
    CaptureBytes(shown, n);
    appendRedisplay(shown, n);
    return n;
}

}  // namespace

uint8_t fetchByte() {
    awaitBuffered();
    const uint8_t x = readBuffer.data[readBuffer.index];
    consumeBuffered(1);
    return x;
}

void processByte(uint8_t x) {
    if (x == 0x00) return;
    if (x == 0x0C) {
        clearTerminalScreen();
        return;
    }
    if (x == 0x0D && loadSharedByte(setupRecord.lfAfterCr) != 0) {
        if (printerOn()) {
            printerEchoChar(0x0D);
            printerEchoChar(0x0A);
        }
        writeScreen(0x0D);
        writeScreen(0x0A);
        CaptureByte(0x0D);
        CaptureByte(0x0A);
        return;
    }
    if (loadSharedByte(setupRecord.emulation) == 1) {
        switch (x) {
            case 0x0A:
                vt100LineFeed();
                CaptureByte(0x0A);
                return;
            case 0x09:
                vt100Tab();
                return;
            case 0x0E:
                vt100ShiftOut(true);
                return;
            case 0x0F:
                vt100ShiftOut(false);
                return;
            default:
                break;
        }
        if (x >= 0x5F) x = vt100Translate(x);
    }
    if (x == 0x1B) {
        escapeSequence();
        return;
    }
    if (printerOn()) printerEchoChar(x);
    if (x == 0x05) {
        if (loadSharedByte(setupRecord.cisAutoTransfers) == 1) runHostStartedTransfer();
        return;
    }
    writeScreen(x);
    CaptureByte(x);
    appendRedisplay(x);
}

void receiveThreadBody() {
    try {
        for (;;) {
            awaitBuffered();
            const uint16_t shown = showRun(readBuffer.data + readBuffer.index, readBuffer.count);
            if (shown != 0) {
                consumeBuffered(shown);
            } else {
                processByte(fetchByte());
            }
        }
    } catch (const ReceiveStop&) {
    }
    if (holdsReadLock()) releaseReadLock();
}

void startReceiveThread() {
    {
        std::lock_guard lock(lifeMutex);
        if (running) return;
        running = true;
    }
    stopRequested.store(false);
    platform::ThreadId id = platform::startThread(
        [] {
            receiveThreadBody();
            std::lock_guard lock(lifeMutex);
            running = false;
            lifeChanged.notify_all();
        },
        kReceiveStack);
    if (id == 0) {
        std::lock_guard lock(lifeMutex);
        running = false;
    }
}

bool receiveIdle() {
    auto quiet = [] {
        if (!idle.load()) return false;
        platform::InputQueueCount q{0, 0};
        if (platform::portGetInputQueueCount(portHandle, q) == platform::kSerialOk &&
            q.waiting != 0)
            return false;
        return true;
    };
    {
        std::lock_guard lock(lifeMutex);
        if (!running) return false;
    }
    if (!quiet()) return false;
    // A read that has just taken bytes off the port looks idle until it returns: look again a
    // moment later and make sure no read brought anything meanwhile.
    uint64_t reads = readsWithData.load();
    std::this_thread::sleep_for(1ms);
    return quiet() && readsWithData.load() == reads;
}

uint64_t receivedByteCount() {
    return bytesReceived.load();
}

bool stopReceiveThreadForTests() {
    std::unique_lock lock(lifeMutex);
    if (!running) return true;
    stopRequested.store(true);
    // Make a read waiting without limit come back; the program's own settings are left alone.
    platform::DeviceControlBlock dcb;
    if (platform::portGetDcb(portHandle, dcb) == platform::kSerialOk) {
        dcb.usReadTimeout = 0;
        platform::portSetDcb(portHandle, dcb);
    }
    return lifeChanged.wait_for(lock, 10s, [] { return !running; });
}

void resetReceiveState() {
    stopReceiveThreadForTests();
    stopRequested.store(false);
    readBuffer.count = 0;
    readBuffer.index = 0;
    readLockOwner.store(std::thread::id{});
    idle.store(false);
    readsWithData.store(0);
    bytesReceived.store(0);
    pauseFlag.clear();
    portReadLock.clear();
    portWriteLock.clear();
}

}  // namespace korvante
