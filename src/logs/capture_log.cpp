#include "logs/capture_log.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "core/commands.h"
#include "platform/console/console.h"
#include "platform/system/files.h"
#include "platform/system/paths.h"
#include "setup/extra_settings.h"
#include "setup/setup_record.h"
#include "terminal/receive_thread.h"
#include "ui/key_reader.h"
#include "ui/line_editor.h"
#include "ui/message_box.h"
#include "ui/screen_save.h"

namespace korvante {

char captureFileName[kCaptureNameMax + 1] = {};
uint8_t captureOpen = 0;
uint8_t capturePaused = 0;

namespace {

using platform::consoleWriteCharStrAtt;
using platform::FileHandle;

// Read and write for us, others may read and write it too.
constexpr uint16_t kCaptureMode =
    platform::kAccessReadWrite | platform::kShareDenyNone | platform::kOpenNoInherit;

// The prompt's places in the file-name box.
constexpr int kBoxRow = 10;
constexpr int kBoxRows = 5;
constexpr int kTitleRow = 11;
constexpr int kTitleCol = 32;
constexpr int kNameRow = 12;
constexpr int kNameCol = 13;
constexpr int kMessageRow = 13;
constexpr int kMessageCol = 10;
constexpr int kAnswerCol = 61;

constexpr std::string_view kExistsQuestion = "File exists. [A]ppend, [R]etype, [O]verwrite, ESC? ";

// The file, its buffer and the paused flag change together under this lock: the receive thread
// fills the buffer, the main thread writes typed bytes and opens and closes, and the shutdown may
// run on a signal's thread while the receive thread goes on. Nobody takes it while no capture is
// open, so the receive thread pays for it only while capturing.
std::mutex captureMutex;
FileHandle captureHandle = platform::kNoFileHandle;  // guarded by captureMutex
uint8_t captureBuffer[kCaptureBufferSize];           // guarded by captureMutex
int captureCount = 0;                                // guarded by captureMutex
// The next byte for the file begins one of its lines (a timestamp goes before it when they are
// on): at the open and after each LF, whichever way the bytes came.
bool atLineStart = true;  // guarded by captureMutex

std::mutex clockMutex;
std::function<uint32_t()> testClock;  // guarded by clockMutex

// The time of day in milliseconds since midnight, local time.
uint32_t millisecondsOfDay() {
    {
        std::lock_guard lock(clockMutex);
        if (testClock) return testClock();
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    return static_cast<uint32_t>(((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000 +
                                 now.tv_nsec / 1000000);
}

// What tests see of the received bytes. Only the receive thread appends, so the bytes need no
// lock: each is in place before the length that covers it is published.
constexpr size_t kKeptForTests = 64 * 1024;
char kept[kKeptForTests];
std::atomic<size_t> keptLength{0};
std::atomic<uint64_t> capturedCount{0};
std::function<void(uint8_t)> observer;  // set only while the receive thread is not running

std::mutex typedMutex;
std::string typedCaptured;  // guarded by typedMutex

// Told on the terminal when the disk fills: the capture is closed by then.
constexpr std::string_view kDiskFullNotice = "\r\nDisk full: log file closed\r\n";

// Writes what the buffer holds; false when the disk took only part of it (or none). Holds the
// lock.
bool flushLocked() {
    bool whole = true;
    if (captureCount > 0 && captureHandle != platform::kNoFileHandle) {
        uint32_t written = 0;
        whole =
            platform::fileWrite(captureHandle, captureBuffer, static_cast<uint32_t>(captureCount),
                                written) == platform::kNoError &&
            written == static_cast<uint32_t>(captureCount);
    }
    captureCount = 0;
    return whole;
}

// Flushes and closes the file, and the capture is off. Holds the lock.
void closeLocked() {
    flushLocked();
    if (captureHandle != platform::kNoFileHandle) platform::fileClose(captureHandle);
    captureHandle = platform::kNoFileHandle;
    storeSharedByte(capturePaused, 0);
    storeSharedByte(captureOpen, 0);
}

// A write the disk could not take: the file is closed with what it holds, the capture is off,
// and the caller tells the user once the lock is released. Holds the lock.
void stopOnFullDiskLocked() {
    if (captureHandle != platform::kNoFileHandle) platform::fileClose(captureHandle);
    captureHandle = platform::kNoFileHandle;
    captureCount = 0;
    storeSharedByte(capturePaused, 0);
    storeSharedByte(captureOpen, 0);
}

// Copies bytes into the buffer, writing it to the file each time it is full. False when the disk
// took only part of it: the caller stops the capture. Holds the lock.
bool putLocked(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n;) {
        const size_t room = static_cast<size_t>(kCaptureBufferSize - captureCount);
        const size_t part = std::min(room, n - i);
        std::memcpy(captureBuffer + captureCount, bytes + i, part);
        captureCount += static_cast<int>(part);
        i += part;
        if (captureCount == kCaptureBufferSize && !flushLocked()) return false;
    }
    return true;
}

// The bytes for the file, each line begun with its time when timestamps are on: the time the
// line's first byte came, so a line cut across reads keeps the time it began at, and CR LF (or
// a CR alone, which only goes back on the same line) ends nothing before its LF. Holds the lock.
bool appendLocked(const uint8_t* bytes, size_t n) {
    if (n == 0) return true;
    if (!captureTimestamps()) {
        atLineStart = bytes[n - 1] == '\n';
        return putLocked(bytes, n);
    }
    std::string stamp;
    for (size_t i = 0; i < n;) {
        if (atLineStart) {
            if (stamp.empty()) stamp = captureTimestampText(millisecondsOfDay());
            if (!putLocked(reinterpret_cast<const uint8_t*>(stamp.data()), stamp.size()))
                return false;
            atLineStart = false;
        }
        const auto* lf = static_cast<const uint8_t*>(std::memchr(bytes + i, '\n', n - i));
        const size_t end = lf ? static_cast<size_t>(lf - bytes) + 1 : n;
        if (!putLocked(bytes + i, end - i)) return false;
        if (lf) atLineStart = true;
        i = end;
    }
    return true;
}

void startCapture(FileHandle h) {
    std::lock_guard lock(captureMutex);
    captureHandle = h;
    captureCount = 0;
    atLineStart = true;
    storeSharedByte(capturePaused, 0);
    storeSharedByte(captureOpen, 1);
}

void blankCells(int row, int col, uint8_t attr) {
    consoleWriteCharStrAtt(row, col, std::string(kCaptureNameMax, ' '), attr);
}

enum class Answer { Opened, Retype, Failed, Refused };

// The file exists: the question on the message row, one key, and what it leads to.
Answer askAboutExisting(const std::string& path, uint8_t highlight, uint8_t normal) {
    int row = 0, col = 0;
    platform::consoleGetCursorPos(row, col);
    consoleWriteCharStrAtt(kMessageRow, kMessageCol, kExistsQuestion, highlight);
    platform::consoleSetCursorPos(kMessageRow, kAnswerCol);
    const int key = readKey();
    platform::consoleSetCursorPos(row, col);

    FileHandle h = platform::kNoFileHandle;
    switch (key) {
        case 'A':
        case 'a': {
            if (platform::fileOpenPlain(path, platform::kOpenOrCreate, kCaptureMode, h) !=
                platform::kNoError)
                return Answer::Failed;
            uint64_t end = 0;
            platform::fileSeek(h, 0, platform::kSeekFromEnd, end);
            startCapture(h);
            return Answer::Opened;
        }
        case 'R':
        case 'r':
            blankCells(kMessageRow, kMessageCol, normal);
            blankCells(kNameRow, kNameCol, normal);
            return Answer::Retype;
        case 'O':
        case 'o':
            if (platform::fileOpenPlain(path, platform::kOpenCreateOrReplace, kCaptureMode, h) !=
                platform::kNoError)
                return Answer::Failed;
            startCapture(h);
            return Answer::Opened;
        default:
            return Answer::Refused;
    }
}

// The file-name box until a file is open or the user gives up.
void openCapture() {
    const uint8_t normal = loadSharedByte(setupRecord.popupColors.normal);
    const uint8_t highlight = loadSharedByte(setupRecord.popupColors.highlight);
    saveScreenRect(kSlotTerminal, kBoxRow, 0, platform::kConsoleCols, kBoxRows);
    fileNameBox();
    consoleWriteCharStrAtt(kTitleRow, kTitleCol, "Log File Capture", highlight);
    for (;;) {
        if (promptLine(kNameRow, kNameCol, captureFileName, kCaptureNameMax, highlight) == 0) break;
        const std::string path = platform::dosToLinuxPath(captureFileName);
        FileHandle h = platform::kNoFileHandle;
        // Only a regular file is captured into: a symbolic link is not followed, a FIFO or a
        // device is refused ("Unable to access file"), whichever way it is opened.
        const platform::ErrorCode rc =
            platform::fileOpenPlain(path, platform::kOpenCreateNew, kCaptureMode, h);
        if (rc == platform::kNoError) {
            startCapture(h);
            break;
        }
        if (rc == platform::kErrorOpenFailed) {
            const Answer answer = askAboutExisting(path, highlight, normal);
            if (answer == Answer::Opened || answer == Answer::Refused) break;
            if (answer == Answer::Retype) continue;
        }
        blankCells(kNameRow, kNameCol, normal);
        blankCells(kMessageRow, kNameCol, normal);
        consoleWriteCharStrAtt(kMessageRow, kMessageCol, "Unable to access file", highlight);
    }
    restoreScreenRect(kSlotTerminal);
}

}  // namespace

void CaptureByte(uint8_t b) {
    const size_t n = keptLength.load(std::memory_order_relaxed);
    if (n < kKeptForTests) {
        kept[n] = static_cast<char>(b);
        keptLength.store(n + 1, std::memory_order_release);
    }
    if (observer) observer(b);
    bool diskFull = false;
    if (loadSharedByte(captureOpen) == 1) {
        std::lock_guard lock(captureMutex);
        if (captureHandle != platform::kNoFileHandle && loadSharedByte(capturePaused) == 0 &&
            !appendLocked(&b, 1)) {
            stopOnFullDiskLocked();
            diskFull = true;
        }
    }
    if (diskFull) platform::consoleWriteTTY(kDiskFullNotice);
    // Counted last, so a test that sees the count move also sees the byte, the observer's work
    // and the file's.
    capturedCount.fetch_add(1, std::memory_order_release);
}

void CaptureBytes(const uint8_t* bytes, size_t n) {
    if (n == 0) return;
    const size_t k = keptLength.load(std::memory_order_relaxed);
    if (k < kKeptForTests) {
        const size_t keep = std::min(n, kKeptForTests - k);
        std::memcpy(kept + k, bytes, keep);
        keptLength.store(k + keep, std::memory_order_release);
    }
    bool diskFull = false;
    if (loadSharedByte(captureOpen) == 1) {
        std::lock_guard lock(captureMutex);
        if (captureHandle != platform::kNoFileHandle && loadSharedByte(capturePaused) == 0 &&
            !appendLocked(bytes, n)) {
            stopOnFullDiskLocked();
            diskFull = true;
        }
    }
    if (diskFull) platform::consoleWriteTTY(kDiskFullNotice);
    capturedCount.fetch_add(n, std::memory_order_release);
}

bool captureObserved() {
    return static_cast<bool>(observer);
}

size_t observeCapturedRun(const uint8_t* bytes, size_t n, bool (*stopAfter)()) {
    if (!observer) return n;
    for (size_t i = 0; i < n; ++i) {
        observer(bytes[i]);
        if (stopAfter()) return i + 1;
    }
    return n;
}

void CaptureTypedByte(uint8_t b) {
    {
        std::lock_guard lock(typedMutex);
        if (typedCaptured.size() < kKeptForTests) typedCaptured += static_cast<char>(b);
    }
    {
        std::lock_guard lock(captureMutex);
        if (captureHandle == platform::kNoFileHandle || loadSharedByte(capturePaused) != 0) return;
        // With timestamps the typed byte takes its place among the received lines, so each
        // line still begins with its time; without them it goes ahead, as it always did.
        if (captureTimestamps()) {
            if (appendLocked(&b, 1)) return;
            stopOnFullDiskLocked();
            platform::consoleWriteTTY(kDiskFullNotice);
            return;
        }
        uint32_t written = 0;
        if (platform::fileWrite(captureHandle, &b, 1, written) == platform::kNoError &&
            written == 1) {
            return;
        }
        stopOnFullDiskLocked();
    }
    platform::consoleWriteTTY(kDiskFullNotice);
}

void ToggleCapture() {
    pauseReceiver();
    if (loadSharedByte(captureOpen) == 1) {
        {
            std::lock_guard lock(captureMutex);
            closeLocked();
        }
        showLogState(0);
    } else {
        openCapture();
    }
    resumeReceiver();
}

bool openCaptureFile(const std::string& path) {
    FileHandle h = platform::kNoFileHandle;
    if (path.empty() || platform::fileOpenPlain(path, platform::kOpenOrCreate, kCaptureMode, h) !=
                            platform::kNoError) {
        return false;
    }
    uint64_t end = 0;
    platform::fileSeek(h, 0, platform::kSeekFromEnd, end);
    {
        std::lock_guard lock(captureMutex);
        closeLocked();
    }
    startCapture(h);
    return true;
}

void PauseCapture() {
    if (loadSharedByte(captureOpen) != 1) return;
    uint8_t now = 0;
    {
        std::lock_guard lock(captureMutex);
        now = loadSharedByte(capturePaused) == 0 ? 1 : 0;
        storeSharedByte(capturePaused, now);
    }
    showLogState(now == 1 ? 1 : 2);
}

void captureFlushClose() {
    std::lock_guard lock(captureMutex);
    closeLocked();
}

std::string captureTimestampText(uint32_t ms) {
    char text[24];
    ms %= 24u * 3600u * 1000u;
    std::snprintf(text, sizeof text, "[%02u:%02u:%02u.%03u] ", ms / 3600000u, ms / 60000u % 60u,
                  ms / 1000u % 60u, ms % 1000u);
    return text;
}

void setCaptureClockForTests(std::function<uint32_t()> clock) {
    std::lock_guard lock(clockMutex);
    testClock = std::move(clock);
}

std::string capturedForTests() {
    return std::string(kept, keptLength.load(std::memory_order_acquire));
}

std::string typedCapturedForTests() {
    std::lock_guard lock(typedMutex);
    return typedCaptured;
}

uint64_t capturedCountForTests() {
    return capturedCount.load(std::memory_order_acquire);
}

void setCaptureObserverForTests(std::function<void(uint8_t)> fn) {
    observer = std::move(fn);
}

void resetCaptureLogState() {
    {
        std::lock_guard lock(captureMutex);
        if (captureHandle != platform::kNoFileHandle) platform::fileClose(captureHandle);
        captureHandle = platform::kNoFileHandle;
        captureCount = 0;
        atLineStart = true;
        storeSharedByte(capturePaused, 0);
        storeSharedByte(captureOpen, 0);
    }
    setCaptureClockForTests(nullptr);
    std::memset(captureFileName, 0, sizeof captureFileName);
    keptLength.store(0);
    capturedCount.store(0);
    {
        std::lock_guard lock(typedMutex);
        typedCaptured.clear();
    }
    observer = nullptr;
}

}  // namespace korvante
