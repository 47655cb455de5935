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

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "logs/capture_log.h"
#include "logs/printer_echo.h"
#include "platform/console/console.h"
#include "platform/keyboard/keyboard.h"
#include "platform/keyboard/pc_key_codes.h"
#include "platform/serial/modem_backend.h"
#include "platform/serial/serial_devices.h"
#include "platform/system/threads.h"
#include "platform/system/timer.h"
#include "redisplay/redisplay_buffer.h"
#include "serial/port_access.h"
#include "setup/extra_settings.h"
#include "setup/setup_record.h"
#include "terminal/emulation.h"
#include "terminal/terminal_parser.h"
#include "transfer/host_b_transfer.h"
#include "transfer/transfer_menu.h"
#include "transfer/zmodem.h"
#include "ui/key_reader.h"

namespace korvante {

platform::PauseEvent pauseFlag;
platform::RamSemaphore portReadLock;
platform::RamSemaphore portWriteLock;

namespace {

using namespace std::chrono_literals;

constexpr size_t kReceiveStack = 8192;
// A read that fails (a closed or broken port) is repeated after this, not in a spin.
constexpr uint32_t kReadErrorBackoffMs = 10;
// Told on the terminal, after the port's name, when its device goes away.
constexpr std::string_view kDeviceGoneNotice = " lost: the device is gone. Alt-P to choose a port";

ReadBuffer readBuffer;  // the receive thread's alone (or the one thread fetching in a test)
// Bytes handed back by a transfer, taken before the port is read again; under the read lock.
std::vector<uint8_t> givenBack;

// The thread that holds the port-read lock through fetchByte; default id when none does.
std::atomic<std::thread::id> readLockOwner{};

std::atomic<bool> idle{false};           // fetching with nothing buffered
std::atomic<uint64_t> readsWithData{0};  // port reads that brought bytes
std::atomic<uint64_t> bytesReceived{0};

// Pauses ended so far. A port whose device went away is not read again until one has ended (the
// port may have been opened anew in it); counted under the port-read lock, so a pause that ends
// after a read that found the device gone is always seen.
std::mutex resumeMutex;
std::condition_variable resumed;
std::atomic<uint64_t> resumes{0};  // moved under resumeMutex, read without it
// The port whose lost device has been told of: it is told once.
platform::PortHandle goneTold = 0;  // the receive thread's alone

// A lost port opened by a device path: its name watched for the adapter to come back. Made and
// waited on by the receive thread; woken under watchMutex by a resume or a stop.
std::mutex watchMutex;
std::unique_ptr<platform::DeviceNameWatch> deviceWatch;  // guarded by watchMutex
platform::PortHandle watchedPort = 0;                    // the receive thread's alone
// The main thread has been asked to open the name again, and nothing changed since: a failed
// open is tried again only when the directory changes, never in a loop.
bool reopenAsked = false;                     // the receive thread's alone
std::atomic<uint64_t> watchWakeupsBefore{0};  // of watches dropped since the last reset
std::atomic<uint64_t> lostPortReads{0};

void wakeDeviceWatch() {
    std::lock_guard lock(watchMutex);
    if (deviceWatch) deviceWatch->wake();
}

// Thread control, for start-up and for tests.
std::atomic<bool> stopRequested{false};
std::mutex lifeMutex;
std::condition_variable lifeChanged;
bool running = false;  // guarded by lifeMutex

// Thrown by fetchByte when a test stops the thread, to leave any sequence in progress.
struct ReceiveStop {};

// Whether the carrier was seen up while the parser waited inside an escape sequence for a read,
// and whether the last read filled the buffer. When the line drops under a sequence, the bytes
// after the drop are the modem's ("NO CARRIER"), not the rest of the host's sequence, which is
// dropped so that they are shown whole. The receive thread's alone, as ReadBuffer.
bool sequenceCarrier = false;
bool lastReadFull = false;

// A read inside a sequence that may be a modem's result rather than the sequence's rest: it
// starts with a control byte (the CR before a word result) or is a digit and a CR (a number
// result).
bool mayBeModemWords(const uint8_t* bytes, uint16_t n) {
    return n > 0 && (bytes[0] < 0x20 || (n > 1 && bytes[1] == 0x0D));
}

bool carrierUp() {
    uint8_t lines = 0;
    return platform::portGetModemInput(portHandle, lines) == platform::kSerialOk &&
           (lines & platform::kModemDcd) != 0;
}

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
// limit that cost nothing while they wait; in tests they must still end when the thread is
// stopped (stopReceiveThreadForTests wakes them).
void requestStoppable(platform::RamSemaphore& sem) {
    while (!sem.requestUnless(stopRequested)) throwIfStopping();
}

void takeReadLockForFetch() {
    while (!pauseFlag.waitUntilClearUnless(stopRequested)) throwIfStopping();
    requestStoppable(portReadLock);
    readLockOwner.store(std::this_thread::get_id());
}

bool printerOn() {
    return loadSharedByte(printerEcho) != 0;
}

// A transfer the host starts runs on this thread holding the port-write lock and then the
// port-read lock, the order every holder of both keeps. The read lock this thread holds for the
// byte that started it is given up first so the order is never reversed.
// The write lock may be given up before the end (releaseHostTransferWriteLock).
thread_local bool hostTransferHoldsWriteLock = false;

class HostTransferLocks {
  public:
    HostTransferLocks() {
        if (holdsReadLock()) releaseReadLock();
        requestStoppable(portWriteLock);
        try {
            requestStoppable(portReadLock);
        } catch (...) {
            portWriteLock.clear();
            throw;
        }
        hostTransferHoldsWriteLock = true;
    }
    ~HostTransferLocks() {
        portReadLock.clear();
        releaseHostTransferWriteLock();
    }
    HostTransferLocks(const HostTransferLocks&) = delete;
    HostTransferLocks& operator=(const HostTransferLocks&) = delete;
};

// While the transfer runs here the main loop goes on reading the keys.
class MainLoopReadsKeys {
  public:
    MainLoopReadsKeys() { setMainLoopReadsKeys(true); }
    ~MainLoopReadsKeys() { setMainLoopReadsKeys(false); }
    MainLoopReadsKeys(const MainLoopReadsKeys&) = delete;
    MainLoopReadsKeys& operator=(const MainLoopReadsKeys&) = delete;
};

// ENQ with automatic B transfers; nothing of the ENQ is shown.
void runHostStartedTransfer() {
    const HostTransferLocks locks;
    const MainLoopReadsKeys keys;
    hostStartedBTransfer();
}

// A host's ZMODEM offer starts with a hex ZRQINIT header: "**", ZDLE, "B00". Its bytes are held
// back while they may still be one, so none of it reaches the screen; a held byte that turns out
// to be text is shown as soon as that is known, or when the line goes quiet for a moment (a
// lone "*" at a password prompt must not wait for the next byte). The match itself goes on
// across that, so an offer split by a pause in the line still starts the download.
// A host's receiver (rz) that waits for files says so with a ZRINIT, "B01" in the same place:
// the main thread is asked to open the upload prompt, and the header is never shown.
constexpr uint8_t kZmodemOffer[] = {'*', '*', 0x18, 'B', '0', '0'};
constexpr size_t kZmodemOfferSize = sizeof kZmodemOffer;
constexpr uint8_t kZrinitTypeDigit = '1';  // in place of the offer's last byte
// What follows a hex header's type: eight digits of flags, four of CRC, then CR, LF and XON.
constexpr int kHexHeaderDigitsLeft = 12;
constexpr int kHexHeaderEndLeft = 3;
constexpr int kHeldQuietChecks = 8;  // of 5 ms each before held bytes are shown
size_t zmodemMatched = 0;            // bytes of the offer seen, the receive thread's alone
size_t zmodemHeld = 0;               // the last of those not yet shown
int headerDigitsLeft = 0;            // of a ZRINIT header being swallowed
int headerEndLeft = 0;
std::atomic<bool> uploadAsked{false};  // a request is with the main thread
std::function<void()> zmodemObserver;
std::function<void()> uploadRequestObserver;

// A download by itself needs the switch and a call the host may start it on; an upload asked
// for waits at the user's prompt, so only its own switch counts.
bool zmodemDownloadsStartHere() {
    return zmodemAutoDownload() && hostMayStartTransfers();
}

bool zmodemWatchOn() {
    return zmodemDownloadsStartHere() || zmodemAutoUpload();
}

// The rest of a ZRINIT header, byte by byte: true when x was part of it.
bool swallowHeaderRest(uint8_t x) {
    const auto hex = [](uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    if (headerDigitsLeft > 0 && hex(x)) {
        --headerDigitsLeft;
        return true;
    }
    headerDigitsLeft = 0;
    if (headerEndLeft > 0 && (x == '\r' || x == '\n' || x == 0x8A || x == 0x11)) {
        --headerEndLeft;
        return true;
    }
    headerEndLeft = 0;
    return false;
}

void askForZmodemUpload() {
    headerDigitsLeft = kHexHeaderDigitsLeft;
    headerEndLeft = kHexHeaderEndLeft;
    // The receiver repeats its ZRINIT until a sender answers: one request is enough.
    if (uploadAsked.exchange(true)) return;
    if (uploadRequestObserver) {
        uploadRequestObserver();
        return;
    }
    platform::KeyEvent key;
    key.charCode = platform::kCharExtended;
    key.scanCode = kScanHostAsksUpload;
    key.status = 0x40;
    key.time = platform::kbdTimeNow();
    platform::kbdPushKey(key);
}

void releaseHeldOfferBytes() {
    const size_t held = zmodemHeld;
    zmodemHeld = 0;
    for (size_t i = zmodemMatched - held; i < zmodemMatched; ++i) processByte(kZmodemOffer[i]);
}

void runHostStartedZmodem() {
    const HostTransferLocks locks;
    // Keys stay the main loop's: the download and its notice see only an ESC it read, and no
    // other key typed meanwhile is taken from the queue and lost.
    const MainLoopReadsKeys keys;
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
    if ((headerDigitsLeft > 0 || headerEndLeft > 0) && swallowHeaderRest(x)) return true;
    if (zmodemMatched == 0 && x != kZmodemOffer[0]) return false;
    if (!zmodemWatchOn()) {
        releaseHeldOfferBytes();
        zmodemMatched = 0;
        return false;
    }
    const bool last = zmodemMatched == kZmodemOfferSize - 1;
    if (last && x == kZrinitTypeDigit && zmodemAutoUpload()) {
        zmodemMatched = 0;
        zmodemHeld = 0;
        askForZmodemUpload();
        return true;
    }
    if (x == kZmodemOffer[zmodemMatched] && (!last || zmodemDownloadsStartHere())) {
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

void releaseHostTransferWriteLock() {
    if (!hostTransferHoldsWriteLock) return;
    hostTransferHoldsWriteLock = false;
    portWriteLock.clear();
}

bool hostMayStartTransfers() {
    return incomingAutoDownloads() || !platform::modemAnsweredCallUp();
}

void giveBackReceivedBytes(const uint8_t* data, size_t size) {
    if (size == 0) return;
    // After what the receive thread had buffered and not yet handled: that came first.
    std::vector<uint8_t> bytes(readBuffer.data + readBuffer.index,
                               readBuffer.data + readBuffer.index + readBuffer.count);
    bytes.insert(bytes.end(), givenBack.begin(), givenBack.end());
    bytes.insert(bytes.end(), data, data + size);
    givenBack = std::move(bytes);
    // The receive thread may look at the count before it takes the lock back (see awaitBuffered).
    __atomic_store_n(&readBuffer.count, uint16_t{0}, __ATOMIC_RELAXED);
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
    {
        std::lock_guard lock(resumeMutex);
        resumes.fetch_add(1);
    }
    resumed.notify_all();
    wakeDeviceWatch();
    portReadLock.clear();
    pauseFlag.clear();
}

namespace {

// The port's device went away (a USB adapter pulled): said once on the terminal, with the
// port-read lock held so no pause has been granted.
void tellDeviceGone(platform::PortHandle h) {
    if (h == goneTold) return;
    goneTold = h;
    std::string text = "\r\n";
    text += nulText(setupRecord.portName);
    text += kDeviceGoneNotice;
    text += "\r\n";
    platform::consoleWriteTTY(text);
}

// Reading a port whose device is gone could only fail again: the thread stands still until a
// pause has ended, in which the main thread may have opened another port.
void waitForResumeAfter(uint64_t seen) {
    {
        std::unique_lock lock(resumeMutex);
        resumed.wait(lock, [&] {
            return resumes.load() != seen || stopRequested.load(std::memory_order_relaxed);
        });
    }
    throwIfStopping();
}

void dropDeviceWatch() {
    std::lock_guard lock(watchMutex);
    if (deviceWatch) watchWakeupsBefore.fetch_add(deviceWatch->wakeups());
    deviceWatch.reset();
    watchedPort = 0;
    reopenAsked = false;
}

// Queues the key no keyboard sends that has the main loop open the port's name again. Only
// outside a pause, so no menu reads it as its own key; a pause that ended meanwhile may have
// changed the port, and nothing is asked.
void askForReopen(uint64_t seen) {
    takeReadLockForFetch();
    if (resumes.load() == seen) {
        platform::KeyEvent key;
        key.charCode = platform::kCharExtended;
        key.scanCode = kScanPortBack;
        key.status = 0x40;
        key.time = platform::kbdTimeNow();
        platform::kbdPushKey(key);
        reopenAsked = true;
    }
    releaseReadLock();
}

// The lost port was opened by a device path: until a pause ends, the thread sleeps on a watch of
// the directory holding the name, and when the name leads to a device made anew (the adapter
// plugged in again) asks the main thread to open it. Other ports wait for the pause alone.
void waitForResumeOrReturn(platform::PortHandle h, uint64_t seen) {
    const std::string path = platform::portDevicePath(h);
    if (path.empty()) {
        waitForResumeAfter(seen);
        return;
    }
    if (watchedPort != h) {
        auto watch = std::make_unique<platform::DeviceNameWatch>(path);
        std::lock_guard lock(watchMutex);
        deviceWatch = std::move(watch);
        watchedPort = h;
        reopenAsked = false;
    }
    // Out of descriptors: no watch that a resume could wake, so the pause alone is waited for.
    if (!deviceWatch->usable()) {
        waitForResumeAfter(seen);
        return;
    }
    for (;;) {
        throwIfStopping();
        if (resumes.load() != seen) break;
        if (!reopenAsked && platform::portDeviceBack(h)) {
            askForReopen(seen);
            continue;
        }
        // The watch is only replaced by this thread, so it is used here without the lock.
        if (deviceWatch->wait()) reopenAsked = false;
    }
    // Another port took over in the pause: its own loss, if any, gets a watch of its own.
    if (portHandle != h) dropDeviceWatch();
}

// The fetch boundary: returns holding the port-read lock with at least one byte in ReadBuffer,
// reading the port when it is empty. A pause asked for gets the lock here first.
void awaitBuffered() {
    for (;;) {
        throwIfStopping();
        if (holdsReadLock() && pauseFlag.isSet()) {
            // Nothing may be drawn once the pause is granted.
            releaseHeldOfferBytes();
            releaseReadLock();
        }
        if (!holdsReadLock()) {
            // Looked at without the lock: a paused caller may be handing bytes back meanwhile.
            if (__atomic_load_n(&readBuffer.count, __ATOMIC_RELAXED) == 0) idle.store(true);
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
        if (readBuffer.count != 0) return;
        showHeldBytesWhenQuiet();
        idle.store(true);
        readBuffer.index = 0;
        uint16_t got = 0;
        const platform::PortHandle h = portHandle;
        const uint64_t resumesBefore = resumes.load();
        // A sequence left unfinished by a read that did not fill the buffer (the line went
        // quiet, or a call's last bytes) looks at the carrier; a flood's full reads cost
        // nothing more.
        const bool inSequence = terminalInSequence();
        if (!inSequence) sequenceCarrier = false;
        if (inSequence && !lastReadFull && !sequenceCarrier) sequenceCarrier = carrierUp();
        int rc = platform::portRead(h, readBuffer.data, kReadBufferSize, got);
        if (got == 0 && rc == platform::kSerialDeviceGone) {
            lostPortReads.fetch_add(1);
            tellDeviceGone(h);
            releaseReadLock();
            waitForResumeOrReturn(h, resumesBefore);
            continue;
        }
        if (got == 0) {
            // Nothing came (a pause shortened the wait, or the read failed): let a pause in
            // before trying again.
            releaseReadLock();
            if (rc != platform::kSerialOk) platform::sleepMs(kReadErrorBackoffMs);
            continue;
        }
        readBuffer.count = got;
        lastReadFull = got == kReadBufferSize;
        bytesReceived.fetch_add(got);
        readsWithData.fetch_add(1);
        idle.store(false);
        // The line went down while the sequence waited: what came is the modem's.
        if (inSequence && sequenceCarrier && mayBeModemWords(readBuffer.data, got) &&
            !carrierUp()) {
            terminalAbandonSequence();
            sequenceCarrier = false;
        }
    }
}

void consumeBuffered(uint16_t n) {
    readBuffer.index = static_cast<uint16_t>(readBuffer.index + n);
    readBuffer.count = static_cast<uint16_t>(readBuffer.count - n);
}

// Bytes with a rule of their own end a run and go through processByte alone; every other byte,
// escape sequences and the VT100 controls among them, goes to the parser in the run. This table
// is the one place that says which.
constexpr std::array<bool, 256> makeOwnRules(bool lfAfterCr) {
    std::array<bool, 256> t{};
    t[0x00] = true;  // dropped
    t[0x0C] = true;  // clears the terminal screen
    t[0x05] = true;  // ENQ: a host-started transfer, or nothing shown
    t['*'] = true;   // "*" and CAN: the start of a transfer's header, which the rules may
    t[0x18] = true;  // watch for
    if (lfAfterCr) t[0x0D] = true;
    return t;
}

// Indexed by lfAfterCr.
constexpr std::array<std::array<bool, 256>, 2> kOwnRule = {makeOwnRules(false), makeOwnRules(true)};

bool pauseAsked() {
    return pauseFlag.isSet();
}

// A run may go on past ReadBuffer: while the buffer holds nothing but the run, the next blocks
// the port has at once (each read as ReadBuffer would be, at most 100 bytes) join it, so that a
// flood costs one parser pass, one console change and one call each to the printer, capture and
// redisplay per few thousand bytes rather than per read. A block joins only when nothing would
// have treated it otherwise one read at a time: no pause asked, nothing handed back, the read
// before it full and the carrier watch of a sequence off (see awaitBuffered). What is left of the
// last block after its first byte with a rule of its own stays in ReadBuffer, as after a read.
constexpr size_t kRunMax = 80 * kReadBufferSize;

// What a run gave: the characters shown (printer and redisplay) and those captured.
struct Run {
    uint8_t bytes[kRunMax];  // a run that spans several reads
    uint8_t captured[kRunMax];
    uint8_t shown[kRunMax];
};

Run run;  // the receive thread's alone, as ReadBuffer

// Bytes before the first with a rule of its own.
uint16_t runLength(const uint8_t* bytes, uint16_t count, const std::array<bool, 256>& own) {
    uint16_t end = 0;
    while (end < count && !own[bytes[end]]) ++end;
    return end;
}

// One pass of the parser over the bytes into the console, one call each to the printer, capture
// and redisplay; a write the parser ends early (its answers filled up) goes on where it ended.
// A test's capture observer sees each captured byte before the next is shown, so that a pause it
// lets in comes between two of them: then only one is taken. Returns how many bytes it took.
size_t writeRun(const uint8_t* bytes, size_t n) {
    Run& r = run;
    const bool observed = captureObserved();
    size_t at = 0;
    do {
        TerminalOutput out{r.shown, r.captured};
        if (observed) out.maxCaptured = 1;
        const size_t taken = terminalWrite(bytes + at, n - at, out);
        if (observed) observeCapturedRun(out.capturedBytes(), out.capturedCount, pauseAsked);
        if (printerOn()) {
            for (size_t k = 0; k < out.shownCount; ++k) printerEchoChar(r.shown[k]);
        }
        CaptureBytes(out.capturedBytes(), out.capturedCount);
        appendRedisplay(r.shown, out.shownCount);
        at += taken;
        if (observed || taken == 0) break;
    } while (at < n);
    return at;
}

// Shows the run that starts the buffered bytes (up to the first byte with a rule of its own),
// with the blocks that join it. Returns false when the first byte goes to the byte rules.
bool showRun() {
    const std::array<bool, 256>& own = kOwnRule[loadSharedByte(setupRecord.lfAfterCr) != 0];
    const uint8_t* bytes = readBuffer.data + readBuffer.index;
    const uint16_t end = runLength(bytes, readBuffer.count, own);
    if (end == 0) return false;
    if (end < readBuffer.count || captureObserved()) {
        consumeBuffered(static_cast<uint16_t>(writeRun(bytes, end)));
        return true;
    }
    Run& r = run;
    std::memcpy(r.bytes, bytes, end);
    size_t length = end;
    consumeBuffered(end);
    // The blocks that join, read as ReadBuffer would be (each full but maybe the last).
    size_t got = 0, reads = 0, stopAt = 0;
    if (lastReadFull && !sequenceCarrier && !pauseFlag.isSet() && givenBack.empty())
        platform::portReadBlocksNoWait(portHandle, r.bytes + length, kRunMax - length,
                                       kReadBufferSize, own.data(), got, reads, stopAt);
    if (got > 0) {  // a fault shows again in the next ordinary read
        bytesReceived.fetch_add(got);
        readsWithData.fetch_add(reads);
        lastReadFull = got % kReadBufferSize == 0;
        // The last block from its first byte with a rule of its own stays, as after a read.
        const size_t left = got - stopAt;
        std::memcpy(readBuffer.data, r.bytes + length + stopAt, left);
        readBuffer.index = 0;
        readBuffer.count = static_cast<uint16_t>(left);
        length += stopAt;
    }
    writeRun(r.bytes, length);
    return true;
}

}  // namespace

uint8_t fetchByte() {
    awaitBuffered();
    const uint8_t x = readBuffer.data[readBuffer.index];
    consumeBuffered(1);
    return x;
}

void processByte(uint8_t x) {
    uint8_t shown[2], captured[2];
    TerminalOutput out{shown, captured};
    if (terminalTakesRawBytes()) {
        terminalWrite(&x, 1, out);
        return;
    }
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
        const uint8_t crLf[] = {0x0D, 0x0A};
        terminalWrite(crLf, 2, out);
        CaptureByte(0x0D);
        CaptureByte(0x0A);
        return;
    }
    if (x == 0x05) {
        if (printerOn()) printerEchoChar(x);
        if (loadSharedByte(setupRecord.cisAutoTransfers) == 1 && hostMayStartTransfers())
            runHostStartedTransfer();
        return;
    }
    terminalWrite(&x, 1, out);
    if (printerOn()) {
        for (size_t k = 0; k < out.shownCount; ++k) printerEchoChar(shown[k]);
    }
    for (size_t k = 0; k < out.capturedCount; ++k) CaptureByte(out.capturedBytes()[k]);
    appendRedisplay(shown, out.shownCount);
}

void receiveThreadBody() {
    pthread_setname_np(pthread_self(), "receive");
    try {
        for (;;) {
            awaitBuffered();
            // While a ZMODEM offer may be starting, bytes go one by one to the watch, so none
            // overtakes a held one.
            const bool watching = zmodemMatched != 0 || headerDigitsLeft != 0 || headerEndLeft != 0;
            if (watching || !showRun()) {
                const uint8_t x = fetchByte();
                if (!watchForZmodemOffer(x)) processByte(x);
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

void zmodemUploadRequestTaken() {
    uploadAsked.store(false);
}

void setZmodemUploadRequestObserverForTests(std::function<void()> observer) {
    uploadRequestObserver = std::move(observer);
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
    {
        // Under the lock, so a wait for a resume cannot miss it.
        std::lock_guard resumeLock(resumeMutex);
        stopRequested.store(true);
    }
    resumed.notify_all();
    // Its waits for the pause to end and for the port locks look at the stop when woken.
    pauseFlag.wakeWaiters();
    portReadLock.wakeWaiters();
    portWriteLock.wakeWaiters();
    wakeDeviceWatch();
    // Make a read waiting without limit come back; the program's own settings are left alone.
    platform::DeviceControlBlock dcb;
    if (platform::portGetDcb(portHandle, dcb) == platform::kSerialOk) {
        dcb.usReadTimeout = 0;
        platform::portSetDcb(portHandle, dcb);
    }
    return lifeChanged.wait_for(lock, 10s, [] { return !running; });
}

uint64_t deviceWatchWakeupsForTests() {
    std::lock_guard lock(watchMutex);
    return watchWakeupsBefore.load() + (deviceWatch ? deviceWatch->wakeups() : 0);
}

uint64_t lostPortReadsForTests() {
    return lostPortReads.load();
}

void resetReceiveState() {
    stopReceiveThreadForTests();
    stopRequested.store(false);
    readBuffer.count = 0;
    readBuffer.index = 0;
    zmodemMatched = 0;
    zmodemHeld = 0;
    headerDigitsLeft = 0;
    headerEndLeft = 0;
    uploadAsked.store(false);
    zmodemObserver = nullptr;
    uploadRequestObserver = nullptr;
    givenBack.clear();
    goneTold = 0;
    dropDeviceWatch();
    watchWakeupsBefore.store(0);
    lostPortReads.store(0);
    readLockOwner.store(std::thread::id{});
    idle.store(false);
    readsWithData.store(0);
    bytesReceived.store(0);
    pauseFlag.clear();
    portReadLock.clear();
    portWriteLock.clear();
}

}  // namespace korvante
