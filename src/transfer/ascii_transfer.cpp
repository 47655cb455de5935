#include "transfer/ascii_transfer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "core/background_threads.h"
#include "platform/console/console.h"
#include "platform/serial/serial_driver.h"
#include "platform/system/files.h"
#include "platform/system/paths.h"
#include "platform/system/timer.h"
#include "serial/port_access.h"
#include "setup/setup_record.h"
#include "transfer/status_window.h"
#include "transfer/transfer_state.h"
#include "transfer/xmodem.h"
#include "ui/cursor.h"
#include "ui/key_reader.h"
#include "ui/screen_save.h"
#include "ui/templates.h"

namespace korvante {
namespace {

using namespace platform;

constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kLf = 0x0A;
constexpr uint8_t kCtrlZ = 0x1A;  // where a text file ends, on disk and on the line
constexpr int kEndOfFile = -1;

constexpr std::string_view kAccessMessage = "Unable to access file";

// --- upload ---

constexpr int kBoxRow = 10;
constexpr int kBoxCol = 25;
constexpr auto kBoxTemplate = ScreenTemplate<29, 5>::framed(kDoubleFrame)
                                  .with(1, 1, " Ascii upload in progress  ")
                                  .with(3, 1, "    Press ESC to abort     ");
// With the host's echo shown the box only announces the start; it would hide the echo.
constexpr uint32_t kBoxShownMs = 750;
// Nobody may change the file while it is typed.
constexpr uint16_t kUploadMode = kAccessRead | kShareDenyWrite | kOpenNoInherit;

enum LineEnd : uint8_t { kLineEndIgnore = 0, kLineEndAdd = 1, kLineEndStrip = 2 };

// What one drain at a line end reads at most: a host that never stops talking must not hold the
// upload there, where ESC is not looked at. The rest is read at the next line end.
constexpr size_t kDrainLimit = 4096;
constexpr uint16_t kDrainChunk = 256;
// A port read that fails at once must not make the turn-around wait spin.
constexpr uint32_t kFailedReadBackoffMs = 10;

// --- download ---

constexpr uint16_t kDownloadChunk = 1024;
constexpr uint32_t kIdleMs = 32;
constexpr int kIdleRounds = 300;  // about ten seconds of a quiet line
constexpr uint16_t kDownloadMode = kAccessReadWrite | kShareDenyWrite | kOpenNoInherit;
constexpr std::string_view kWriteErrorText = "Disk write error";
// Long enough to read why, before the window goes and the notice says the transfer was aborted.
constexpr uint32_t kWriteErrorShownMs = 2000;

std::function<void(uint32_t)> pauseForTests;

void pause(uint32_t ms) {
    if (ms == 0) return;
    if (pauseForTests) {
        pauseForTests(ms);
        return;
    }
    sleepMs(ms);
}

// The CR pause: crPacing is in tenths of a second; a value too large for the sleep is its longest.
uint32_t crPauseMs(uint32_t tenths) {
    return static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{tenths} * 100, std::numeric_limits<uint32_t>::max()));
}

// Opens the name prompt and asks until a name opens; false after ESC or an empty name (the prompt
// is then closed). On success the prompt is still up and `path` holds the name as opened.
bool askAndOpen(const TransferTitle& title, uint16_t action, uint16_t mode, FileHandle& file,
                std::string& path) {
    openNamePrompt(title);
    char typed[64] = {};
    for (;;) {
        if (askFileName(typed) == 0) {
            closeNamePrompt();
            return false;
        }
        path = dosToLinuxPath(typed);
        // A file that is made (a download) is only ever a new regular file: never through a
        // symbolic link, never a FIFO or device.
        const ErrorCode rc = action == kOpenExisting ? fileOpen(path, action, mode, file)
                                                     : fileOpenPlain(path, action, mode, file);
        if (rc == kNoError) return true;
        file = kNoFileHandle;
        blankNamePrompt(true);
        showPromptMessage(kAccessMessage);
    }
}

// The file being typed, read a block at a time, with room for one byte put back.
struct UploadFile {
    FileHandle handle = kNoFileHandle;
    uint8_t buffer[1024] = {};
    uint32_t count = 0;
    uint32_t index = 0;
    int putBack = kEndOfFile;  // none
};

// The next byte, or kEndOfFile; a file that cannot be read ends there.
int nextByte(UploadFile& f) {
    if (f.putBack != kEndOfFile) return std::exchange(f.putBack, kEndOfFile);
    if (f.index == f.count) {
        f.index = 0;
        if (fileRead(f.handle, f.buffer, sizeof f.buffer, f.count) != kNoError) f.count = 0;
        if (f.count == 0) return kEndOfFile;
    }
    return f.buffer[f.index++];
}

void showOnTerminal(const uint8_t* bytes, size_t n) {
    consoleWriteTTY(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

// What the host sent while the line was typed, shown or dropped, so the turn-around wait sees
// only what comes after this line end.
void drainEcho(bool show) {
    uint8_t chunk[kDrainChunk];
    size_t total = 0;
    while (total < kDrainLimit) {
        uint16_t got = 0;
        portRead(portHandle, chunk, sizeof chunk, got);
        if (got == 0) return;
        total += got;
        if (show) showOnTerminal(chunk, got);
    }
}

// Sends the line end of a CR followed by `next` (1A for the end of the file). Returns whether
// `next` belonged to the line end; otherwise it is the next character of the file.
bool sendLineEnd(int next, uint8_t mode, uint32_t charPause, uint32_t crPause) {
    const bool lfFollows = next == kLf;
    const bool sendLf = mode == kLineEndAdd || (mode != kLineEndStrip && lfFollows);
    writeLineByte(kCr);
    if (sendLf) {
        pause(charPause);
        writeLineByte(kLf);
    }
    pause(crPause);
    return lfFollows;
}

// Waits after a line end until the host sends the turn-around character (with none set, for one
// read). False when ESC was pressed.
bool turnaroundWait(bool show, uint16_t turnaround) {
    for (;;) {
        const int b = readLineByte();
        if (b >= 0 && show) {
            const uint8_t c = static_cast<uint8_t>(b);
            showOnTerminal(&c, 1);
        }
        if (pollKey() == kKeyEsc) return false;
        if (turnaround == 0 || b == (turnaround & 0xFF)) return true;
        if (b == kReadFailed) pause(kFailedReadBackoffMs);
    }
}

// The name for the Filename field: what follows the last directory separator.
std::string baseName(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

void asciiUpload() {
    UploadFile file;
    std::string path;
    if (!askAndOpen(kAsciiUploadTitle, kOpenExisting, kUploadMode, file.handle, path)) return;
    hideCursor();
    closeNamePrompt();
    saveScreenRect(kSlotTerminal, kBoxRow, kBoxCol, kBoxTemplate.width, kBoxTemplate.height);
    drawTemplate(kBoxRow, kBoxCol, kBoxTemplate, loadSharedByte(setupRecord.popupColors.normal));
    const bool show = loadSharedByte(setupRecord.asciiViewOutput) == 1;
    if (show) {
        pause(kBoxShownMs);
        restoreScreenRect(kSlotTerminal);
    }

    const uint8_t mode = setupRecord.asciiLineEnd;
    const uint32_t charPause = setupRecord.charPacing;
    const uint32_t crPause = crPauseMs(setupRecord.crPacing);
    const uint16_t turnaround = setupRecord.turnaroundChar;
    for (;;) {
        const int b = nextByte(file);
        if (b == kEndOfFile || b == kCtrlZ) break;
        if (b != kCr) {
            writeLineByte(static_cast<uint8_t>(b));
            pause(charPause);
            continue;
        }
        int next = nextByte(file);
        if (next == kEndOfFile) next = kCtrlZ;
        drainEcho(show);
        if (!sendLineEnd(next, mode, charPause, crPause)) file.putBack = next;
        if (!turnaroundWait(show, turnaround)) break;
    }

    showCursor();
    if (!show) restoreScreenRect(kSlotTerminal);
    fileClose(file.handle);
}

void asciiDownload() {
    transferStore(transferState.byteCount, 0);
    FileHandle file = kNoFileHandle;
    std::string path;
    // Create-new: a download never replaces a file that is already there.
    if (!askAndOpen(kAsciiDownloadTitle, kOpenCreateNew, kDownloadMode, file, path)) return;
    closeNamePrompt();
    hideCursor();
    openStatusWindow();
    showTitle(kAsciiDownloadTitle);
    showStatus("Type ESC to end");
    const std::string shown = baseName(path);
    showFileName(shown.c_str(), static_cast<int>(shown.size()));
    startElapsedClock();

    uint8_t buffer[kDownloadChunk];
    int idle = 0;
    bool writeFailed = false;
    for (;;) {
        if (pollKey() == kKeyEsc) break;
        uint16_t got = 0;
        portRead(portHandle, buffer, kDownloadChunk, got);
        if (got == 0) {
            pause(kIdleMs);
            if (++idle >= kIdleRounds) break;
            continue;
        }
        idle = 0;
        // Text ends at a Ctrl-Z; it stays in the file as its last byte.
        const void* ctrlZ = std::memchr(buffer, kCtrlZ, got);
        const uint32_t take =
            ctrlZ ? static_cast<uint32_t>(static_cast<const uint8_t*>(ctrlZ) - buffer) + 1 : got;
        uint32_t written = 0;
        const bool stored = fileWrite(file, buffer, take, written) == kNoError && written == take;
        addBytes(got);
        if (!stored) {
            // Going on would lose what follows while the user believes it kept.
            writeFailed = true;
            showStatus(kWriteErrorText);
            pause(kWriteErrorShownMs);
            break;
        }
        if (ctrlZ) break;
    }

    stopElapsedClock();
    fileClose(file);
    closeStatusWindow();
    showCursor();
    transferStore(transferState.transferFailed, writeFailed ? 1 : 0);
}

void setAsciiPauseForTests(std::function<void(uint32_t ms)> pause) {
    pauseForTests = std::move(pause);
}

void resetAsciiTransferState() {
    pauseForTests = nullptr;
}

}  // namespace korvante
