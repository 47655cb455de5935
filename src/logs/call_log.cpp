#include "logs/call_log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/console/console.h"
#include "platform/system/files.h"
#include "platform/system/paths.h"
#include "platform/system/timer.h"
#include "setup/setup_record.h"
#include "ui/cursor.h"
#include "ui/message_box.h"
#include "ui/templates.h"

namespace korvante {

std::string callLogFileName = "KORVANTE.LOG";

namespace {

using platform::FileHandle;

constexpr const char* kDefaultName = "KORVANTE.LOG";
constexpr int kMessageSeconds = 2;

// A line the file cannot take closes the call log for the rest of the run, and says so once.
constexpr std::string_view kDiskFullText = "Disk full: call log closed";
constexpr std::string_view kWriteErrorText = "Write error: call log closed";
// The box of that message, where messageBox puts its own; on a pop-up screen, since the
// carrier thread may be the one that meets the failure while the terminal or a menu has the
// screen. Another pop-up (a notice sounding its alarm) is waited for, up to its longest.
constexpr int kFailureRow = 10;
constexpr int kPopUpWaitMs = 210'000;

// Read and write, shared with others, written through; a plain file only, since a FIFO or a
// device of the name would hang the read of the signature or take the lines nowhere.
constexpr uint16_t kSharedMode = platform::kAccessReadWrite | platform::kShareDenyNone |
                                 platform::kOpenNoInherit | platform::kOpenFailErrors |
                                 platform::kOpenWriteThrough | platform::kOpenPlainFileOnly;
// While the header is written nobody else may have the file.
constexpr uint16_t kCreateMode = platform::kAccessReadWrite | platform::kShareDenyReadWrite |
                                 platform::kOpenNoInherit | platform::kOpenFailErrors |
                                 platform::kOpenWriteThrough | platform::kOpenPlainFileOnly;

// The carrier thread ends calls as well as the main thread: the handle, the call's record and the
// test clock are kept under this lock, so a call's line is written once.
std::mutex callMutex;
FileHandle callLogHandle = platform::kNoFileHandle;  // guarded by callMutex
bool callActive = false;                             // guarded by callMutex
CallLine callLine;                                   // guarded by callMutex
uint32_t startSeconds = 0;                           // guarded by callMutex
std::optional<CallClockReading> testClock;           // guarded by callMutex
std::string_view failureToTell;                      // guarded by callMutex
std::atomic<int> endCalls{0};

CallClockReading readClockLocked() {
    if (testClock) return *testClock;
    return {platform::secondsCounter(), platform::dateTime()};
}

// Two digits each, separated by `sep`, into exactly 8 characters.
void putTriple(char (&out)[8], unsigned a, unsigned b, unsigned c, char sep) {
    char text[9];
    std::snprintf(text, sizeof text, "%02u%c%02u%c%02u", a % 100, sep, b % 100, sep, c % 100);
    std::memcpy(out, text, 8);
}

void closeLocked() {
    if (callLogHandle != platform::kNoFileHandle) platform::fileClose(callLogHandle);
    callLogHandle = platform::kNoFileHandle;
}

// Adds line at the end of the call log. A write the file cannot take whole (a full disk or any
// other error) takes off again what got in, when nothing came after it, so the file keeps whole
// lines only; the log is then closed for the run and the failure left for tellFailure. False
// then. Holds the lock.
bool appendLocked(const std::string& line) {
    uint64_t end = 0;
    platform::fileSeek(callLogHandle, 0, platform::kSeekFromEnd, end);
    uint32_t written = 0;
    platform::ErrorCode rc = platform::fileWrite(callLogHandle, line.data(),
                                                 static_cast<uint32_t>(line.size()), written);
    if (rc == platform::kNoError && written == line.size()) return true;
    if (rc == platform::kNoError) rc = platform::kErrorDiskFull;  // only part of it fitted
    uint64_t size = 0;
    if (written > 0 && platform::fileSize(callLogHandle, size) == platform::kNoError &&
        size == end + written)
        platform::fileSetSize(callLogHandle, end);
    closeLocked();
    failureToTell = rc == platform::kErrorDiskFull ? kDiskFullText : kWriteErrorText;
    return false;
}

// Says what closed the call log, if a write just did: a box for two seconds like the call log's
// other messages. Called without the lock.
void tellFailure() {
    std::string_view text;
    {
        std::lock_guard lock(callMutex);
        text = failureToTell;
        failureToTell = {};
    }
    if (text.empty() || !platform::consoleTryPopUp(true, kPopUpWaitMs)) return;
    hideCursor();  // the pop-up's own cursor; the screen underneath keeps its own
    const int width = static_cast<int>(text.size()) + 4;
    const int col = (platform::kConsoleCols - width) / 2;
    const uint8_t attr = loadSharedByte(setupRecord.popupColors.normal);
    drawSingleBox(kFailureRow, col, width, 3, attr);
    platform::consoleWriteCharStrAtt(kFailureRow + 1, col + 2, text, attr);
    platform::sleepMs(kMessageSeconds * 1000);
    platform::consoleEndPopUp();
}

void endCallLocked() {
    if (!callActive) return;
    callActive = false;
    const CallClockReading now = readClockLocked();
    putTriple(callLine.ended, now.local.hours, now.local.minutes, now.local.seconds, ':');
    const uint32_t elapsed = now.seconds - startSeconds;
    // A 100-hour call keeps all its digits: the line grows rather than losing its end.
    char text[24];
    const int length = std::snprintf(text, sizeof text, "%02u:%02u:%02u", elapsed / 3600,
                                     elapsed % 3600 / 60, elapsed % 60);
    std::string line(reinterpret_cast<const char*>(&callLine), offsetof(CallLine, elapsed));
    line.append(text, static_cast<std::size_t>(length));
    line += "\r\n";
    if (callLogHandle == platform::kNoFileHandle) return;
    appendLocked(line);
}

// The call log's name in `dir`, as a full path when the directory can be named.
std::string inDirectory(std::string path) {
    if (path.empty()) return kDefaultName;
    if (path.back() != '/') path += '/';
    path += kDefaultName;
    return path;
}

// The path of the call log found in the current directory, along DPATH or in the program's
// directory; empty when none.
std::string findCallLog() {
    std::string found;
    // Searched as "." and named from the current directory's path: a path holding ':' would be
    // split as a list.
    if (platform::searchPath(".", kDefaultName, found) == platform::kNoError)
        return inDirectory(platform::currentDirectory());
    if (platform::searchEnvPath("DPATH", kDefaultName, found) == platform::kNoError) return found;
    const std::string own = platform::programDirectory();
    if (!own.empty() && platform::searchPath(own, kDefaultName, found) == platform::kNoError)
        return inDirectory(own);
    return {};
}

// Says why a file of the name cannot be the call log.
void tellUnableToOpen(platform::ErrorCode rc, const std::string& path) {
    messageBox(rc == platform::kErrorNotPlainFile ? notPlainFileText(path)
                                                  : std::string("Unable to open Log File"),
               kMessageSeconds);
}

// An existing file: open, and the signature checked. The handle, or none with the box shown.
FileHandle openExisting(const std::string& path) {
    FileHandle h = platform::kNoFileHandle;
    if (const platform::ErrorCode rc =
            platform::fileOpen(path, platform::kOpenExisting, kSharedMode, h)) {
        tellUnableToOpen(rc, path);
        return platform::kNoFileHandle;
    }
    char signature[kCallLogSignature.size()];
    uint32_t got = 0;
    platform::fileRead(h, signature, sizeof signature, got);
    if (got != sizeof signature ||
        std::string_view(signature, sizeof signature) != kCallLogSignature) {
        platform::fileClose(h);
        messageBox("Error opening log file: improper file type", kMessageSeconds);
        return platform::kNoFileHandle;
    }
    return h;
}

// No call log anywhere: a new one with its header in the program's directory (never the current
// one, where a download could plant one), then opened as any existing one. The handle, or none
// with the box shown.
FileHandle createCallLog(std::string& path) {
    path = inDirectory(platform::programDirectory());
    FileHandle h = platform::kNoFileHandle;
    if (const platform::ErrorCode rc =
            platform::fileOpen(path, platform::kOpenCreateNew, kCreateMode, h)) {
        tellUnableToOpen(rc, path);
        return platform::kNoFileHandle;
    }
    uint32_t written = 0;
    const platform::ErrorCode rc =
        platform::fileWrite(h, kCallLogHeader.data(), kCallLogHeader.size(), written);
    platform::fileClose(h);
    if (rc != platform::kNoError || written != kCallLogHeader.size()) {
        // A header cut short would make the file no call log at the next start: better none.
        platform::fileDelete(path);
        messageBox("Unable to open Log File", kMessageSeconds);
        return platform::kNoFileHandle;
    }
    // Opened again with the others let in. Should that fail, the file stays for the next run,
    // and this run has no call log.
    if (platform::fileOpen(path, platform::kOpenExisting, kSharedMode, h) != platform::kNoError) {
        messageBox("Unable to open Log File", kMessageSeconds);
        return platform::kNoFileHandle;
    }
    return h;
}

// A new call's record, the one still active ended first. Holds the lock.
void startCallLocked(const char (&name)[kCallNameLength]) {
    endCallLocked();
    const CallClockReading now = readClockLocked();
    startSeconds = now.seconds;
    std::memset(&callLine, ' ', sizeof callLine);
    std::memcpy(callLine.name, name, kCallNameLength);
    putTriple(callLine.date, now.local.month, now.local.day, now.local.year % 100, '/');
    putTriple(callLine.started, now.local.hours, now.local.minutes, now.local.seconds, ':');
    callLine.lineEnd[0] = '\r';
    callLine.lineEnd[1] = '\n';
    callActive = true;
}

}  // namespace

void OpenCallLog() {
    {
        std::lock_guard lock(callMutex);
        closeLocked();
    }
    std::string path = findCallLog();
    FileHandle h = platform::kNoFileHandle;
    if (!path.empty()) {
        callLogFileName = path;
        h = openExisting(path);
    } else {
        h = createCallLog(path);
        if (h != platform::kNoFileHandle) callLogFileName = path;
    }
    std::lock_guard lock(callMutex);
    callLogHandle = h;
}

void CloseCallLog() {
    std::lock_guard lock(callMutex);
    endCallLocked();
    closeLocked();
}

void recordCallStart(const char (&name)[kCallNameLength]) {
    {
        std::lock_guard lock(callMutex);
        startCallLocked(name);
    }
    tellFailure();
}

bool writeCallLogNote(std::string_view text) {
    std::string line(text);
    // One note, one line of the log: its own line breaks would look like other lines.
    for (char& c : line) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    line += "\r\n";
    bool written = false;
    {
        std::lock_guard lock(callMutex);
        if (callLogHandle == platform::kNoFileHandle) return false;
        written = appendLocked(line);
    }
    tellFailure();
    return written;
}

void EndCall() {
    endCalls.fetch_add(1);
    {
        std::lock_guard lock(callMutex);
        endCallLocked();
    }
    tellFailure();
}

uint32_t callElapsedSeconds() {
    std::lock_guard lock(callMutex);
    if (!callActive) return 0;
    return readClockLocked().seconds - startSeconds;
}

void setCallClockForTests(std::optional<CallClockReading> reading) {
    std::lock_guard lock(callMutex);
    testClock = reading;
}

int endCallCountForTests() {
    return endCalls.load();
}

void resetCallLogState() {
    {
        std::lock_guard lock(callMutex);
        closeLocked();
        callActive = false;
        std::memset(&callLine, ' ', sizeof callLine);
        startSeconds = 0;
        testClock.reset();
        failureToTell = {};
    }
    callLogFileName = kDefaultName;
    endCalls.store(0);
}

}  // namespace korvante
