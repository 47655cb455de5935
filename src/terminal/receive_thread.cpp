// The receive thread and the pause protocol.
//
// Holding the port-read lock. The thread takes the lock to fetch a byte and keeps it while that
// byte is processed, so a pausing thread can never get the lock while a fetched byte is still on
// its way to the screen, the capture log, the printer or the redisplay buffer. It gives the lock
// up only at a fetch boundary: when it is about to fetch the next byte and a pause has been asked
// for, or when a port read came back empty (which is what a pause makes it do). The escape
// handling fetches the rest of a sequence with fetchByte too; that fetch is the same boundary:
// everything fetched before it has been acted on as far as the emulation acts before asking for
// more, so handing over the lock there keeps the promise (nothing shown after pauseReceiver has
// returned) and lets a pause fall between two bytes of a sequence, which is finished after the
// resume. A host that never ends a sequence therefore cannot lock the user out of a pause. The
// lock is a plain binary semaphore that does not nest, so the thread remembers that it holds it
// (readLockOwner) instead of taking it again for a nested fetch.
#include "terminal/receive_thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "logs/capture_log.h"
#include "logs/printer_echo.h"
#include "platform/console/console.h"
#include "platform/system/threads.h"
#include "platform/system/timer.h"
#include "redisplay/redisplay_buffer.h"
#include "serial/port_access.h"
#include "setup/extra_settings.h"
#include "setup/setup_record.h"
#include "terminal/emulation.h"
#include "transfer/host_b_transfer.h"
#include "transfer/transfer_menu.h"
#include "transfer/zmodem.h"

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
// Bytes handed back by a transfer, taken before the port is read again; under the read lock.
std::vector<uint8_t> givenBack;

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

// A host's ZMODEM offer starts with a hex ZRQINIT header: "**", ZDLE, "B00". Its bytes are held
// back while they may still be one, so none of it reaches the screen; a held byte that turns out
// to be text is shown as soon as that is known, or when the line goes quiet for a moment (a
// lone "*" at a password prompt must not wait for the next byte). The match itself goes on
// across that, so an offer split by a pause in the line still starts the download.
constexpr uint8_t kZmodemOffer[] = {'*', '*', 0x18, 'B', '0', '0'};
constexpr size_t kZmodemOfferSize = sizeof kZmodemOffer;
constexpr int kHeldQuietChecks = 8;  // of 5 ms each before held bytes are shown
size_t zmodemMatched = 0;            // bytes of the offer seen, the receive thread's alone
size_t zmodemHeld = 0;               // the last of those not yet shown
std::function<void()> zmodemObserver;

void releaseHeldOfferBytes() {
    const size_t held = zmodemHeld;
    zmodemHeld = 0;
    for (size_t i = zmodemMatched - held; i < zmodemMatched; ++i) processByte(kZmodemOffer[i]);
}

void runHostStartedZmodem() {
    if (holdsReadLock()) releaseReadLock();
    requestStoppable(portWriteLock);
    struct WriteHeld {
        ~WriteHeld() { portWriteLock.clear(); }
    } writeHeld;
    requestStoppable(portReadLock);
    struct ReadHeld {
        ~ReadHeld() { portReadLock.clear(); }
    } readHeld;
    // The rest of the header (and anything the host sent with it) is the engine's to read
    // again: it answers a ZRQINIT with its ZRINIT whatever it has missed of it.
    readBuffer.count = 0;
    readBuffer.index = 0;
    if (zmodemObserver) {
        zmodemObserver();
        return;
    }
    zmodemKeysFromMainLoop(true);
    zmodemDownload();
    zmodemKeysFromMainLoop(false);
}

// True when the byte was taken by the watch for a ZMODEM offer (held, or shown with the bytes
// it released); false when it goes through the byte rules as usual.
bool watchForZmodemOffer(uint8_t x) {
    if (zmodemMatched == 0 && x != kZmodemOffer[0]) return false;
    if (!zmodemAutoDownload()) {
        releaseHeldOfferBytes();
        zmodemMatched = 0;
        return false;
    }
    if (x == kZmodemOffer[zmodemMatched]) {
        ++zmodemMatched;
        ++zmodemHeld;
        if (zmodemMatched == kZmodemOfferSize) {
            zmodemMatched = 0;
            zmodemHeld = 0;
            runHostStartedZmodem();
        }
        return true;
    }
    // Not the offer: the longest end of what came that can still begin one stays.
    uint8_t seen[kZmodemOfferSize];
    std::copy(kZmodemOffer, kZmodemOffer + zmodemMatched, seen);
    seen[zmodemMatched] = x;
    const size_t n = zmodemMatched + 1;
    size_t keep = 0;
    for (size_t k = zmodemMatched; k > 0; --k) {
        if (std::equal(seen + n - k, seen + n, kZmodemOffer)) {
            keep = k;
            break;
        }
    }
    const size_t shownAlready = zmodemMatched - zmodemHeld;
    const size_t releaseEnd = n - keep;
    zmodemMatched = keep;
    zmodemHeld = n - std::max(releaseEnd, shownAlready);
    for (size_t i = shownAlready; i < releaseEnd; ++i) processByte(seen[i]);
    return true;
}

// Before a read that may wait: held bytes are shown unless more comes at once.
void showHeldBytesWhenQuiet() {
    if (zmodemHeld == 0) return;
    for (int i = 0; i < kHeldQuietChecks; ++i) {
        platform::InputQueueCount q{0, 0};
        if (platform::portGetInputQueueCount(portHandle, q) == platform::kSerialOk &&
            q.waiting != 0)
            return;
        if (pauseFlag.isSet()) break;
        platform::sleepMs(5);
    }
    releaseHeldOfferBytes();
}

}  // namespace

void giveBackReceivedBytes(const uint8_t* data, size_t size) {
    if (size == 0) return;
    // After what the receive thread had buffered and not yet handled: that came first.
    std::vector<uint8_t> bytes(readBuffer.data + readBuffer.index,
                               readBuffer.data + readBuffer.index + readBuffer.count);
    bytes.insert(bytes.end(), givenBack.begin(), givenBack.end());
    bytes.insert(bytes.end(), data, data + size);
    givenBack = std::move(bytes);
    readBuffer.count = 0;
    readBuffer.index = 0;
}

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

uint8_t fetchByte() {
    for (;;) {
        throwIfStopping();
        if (holdsReadLock() && pauseFlag.isSet()) {
            // Nothing may be drawn once the pause is granted.
            releaseHeldOfferBytes();
            releaseReadLock();
        }
        if (!holdsReadLock()) {
            if (readBuffer.count == 0) idle.store(true);
            takeReadLockForFetch();
        }
        if (readBuffer.count == 0 && !givenBack.empty()) {
            const size_t n = std::min<size_t>(givenBack.size(), kReadBufferSize);
            std::copy(givenBack.begin(), givenBack.begin() + static_cast<std::ptrdiff_t>(n),
                      readBuffer.data);
            givenBack.erase(givenBack.begin(), givenBack.begin() + static_cast<std::ptrdiff_t>(n));
            readBuffer.index = 0;
            readBuffer.count = static_cast<uint16_t>(n);
        }
        if (readBuffer.count == 0) {
            showHeldBytesWhenQuiet();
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
        uint8_t x = readBuffer.data[readBuffer.index];
        ++readBuffer.index;
        --readBuffer.count;
        return x;
    }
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
            const uint8_t x = fetchByte();
            if (!watchForZmodemOffer(x)) processByte(x);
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

void setZmodemOfferObserverForTests(std::function<void()> observer) {
    zmodemObserver = std::move(observer);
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
    zmodemMatched = 0;
    zmodemHeld = 0;
    zmodemObserver = nullptr;
    givenBack.clear();
    readLockOwner.store(std::thread::id{});
    idle.store(false);
    readsWithData.store(0);
    bytesReceived.store(0);
    pauseFlag.clear();
    portReadLock.clear();
    portWriteLock.clear();
}

}  // namespace korvante
