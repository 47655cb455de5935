#include "dialer/directory_file.h"

#include <array>
#include <cassert>
#include <cctype>
#include <cstring>

#include "dialer/directory_screen.h"
#include "platform/console/console.h"
#include "platform/system/files.h"
#include "platform/system/paths.h"
#include "setup/setup_record.h"
#include "ui/cursor.h"
#include "ui/line_editor.h"
#include "ui/message_box.h"
#include "ui/sounds.h"
#include "ui/window.h"

namespace korvante {

namespace {

using platform::FileHandle;

// Read and write, denying others both, not inherited: nobody changes the file under us. A FIFO
// or device of the name would hang the read or feed it for ever: only a plain file will do.
constexpr uint16_t kExclusiveMode = platform::kAccessReadWrite | platform::kShareDenyReadWrite |
                                    platform::kOpenNoInherit | platform::kOpenPlainFileOnly;

constexpr std::size_t kSavedBytes =
    kDirectoryHeaderLength + kDirectoryEntries * sizeof(DirectoryEntry);

constexpr DirectoryEntry makeEmptyEntry() {
    DirectoryEntry e{};
    e.mark = kMarkBlank;
    for (char& c : e.name) c = ' ';
    for (char& c : e.number) c = ' ';
    e.baud = 1200;
    e.parityLetter = 'N';
    e.dataBitsChar = '8';
    e.stopCode = '0';
    e.inUse = 0;
    for (char& c : e.script) c = ' ';
    e.scriptEnd = 0;
    e.spare = 0;
    return e;
}

// The rate whose multiples an entry stores beyond 16 bits; old readers run at it.
constexpr uint32_t kEntryRateBase = 57600;

// name under dir; an absolute name stays where it is.
std::string joinName(const std::string& dir, const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

constexpr DirectoryBlock makeEmptyBlock() {
    DirectoryBlock b{};
    for (std::size_t i = 0; i < kDirectoryHeader.size(); ++i) b.header[i] = kDirectoryHeader[i];
    for (auto& slot : b.slots) slot = makeEmptyEntry();
    return b;
}

}  // namespace

constinit const DirectoryEntry EmptyEntry = makeEmptyEntry();

constinit DirectoryBlock directoryBlock = makeEmptyBlock();
std::string directoryFileName{kDefaultDirectoryName};
int directoryState = 0;
int directoryModified = 0;

namespace {

void writeFreshHeader() {
    std::memset(directoryBlock.header, 0, sizeof directoryBlock.header);
    std::memcpy(directoryBlock.header, kDirectoryHeader.data(), kDirectoryHeader.size());
}

// Writes all of data; false when the system refused or wrote less.

// A first run of an installed program starts from the samples installed with it: the sample is
// copied into the user's own directory and that copy is the file from then on, so the installed
// one is only ever read. The path of the copy; empty when there is no sample or it cannot be had.
std::string copyOfInstalledSample(const std::string& fileName, const std::string& programDir) {
    if (fileName.empty() || fileName.find('/') != std::string::npos || programDir.empty())
        return {};
    const std::string dataDir = platform::dataDirectory();
    if (dataDir.empty() || dataDir == programDir) return {};
    FileHandle h = platform::kNoFileHandle;
    if (platform::fileOpen(
            joinName(dataDir, fileName), platform::kOpenExisting,
            platform::kAccessRead | platform::kShareDenyWrite | platform::kOpenPlainFileOnly,
            h) != platform::kNoError)
        return {};
    // Every data file of the program is far smaller than this; a larger one is no sample.
    constexpr uint32_t kMostSampleBytes = 1 << 16;
    std::string bytes(kMostSampleBytes + 1, '\0');
    uint32_t got = 0;
    const bool read = platform::fileRead(h, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                         got) == platform::kNoError;
    platform::fileClose(h);
    if (!read || got > kMostSampleBytes) return {};
    bytes.resize(got);
    const std::string copy = joinName(programDir, fileName);
    if (platform::fileSaveReplacing(copy, bytes.data(), bytes.size()) != platform::kNoError)
        return {};
    return copy;
}

}  // namespace

DirectoryEntry& directoryEntry(int n) {
    assert(n >= 1 && n <= ManualDialSlot);
    if (n < 1 || n > ManualDialSlot) n = ManualDialSlot;
    return directoryBlock.slots[n - 1];
}

void MakeDataDirPath(std::string& fileName) {
    // A name with a directory part is a Linux path: upper-casing it would name another file.
    if (fileName.find('/') != std::string::npos) return;
    for (char& c : fileName) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Never the current directory: whatever lands there (a download, say) could be a data file
    // of the next run.
    const std::string dir = platform::programDirectory();
    if (dir.empty()) return;
    fileName = joinName(dir, fileName);
}

int FindDataFile(std::string& fileName, void* buffer, std::size_t length, std::string_view header,
                 std::size_t* bytesRead) {
    if (bytesRead != nullptr) *bytesRead = 0;

    std::string found;
    const std::string programDir = platform::programDirectory();
    if (!programDir.empty() && !fileName.empty()) {
        const std::string candidate = joinName(programDir, fileName);
        FileHandle h = platform::kNoFileHandle;
        const platform::ErrorCode rc =
            platform::fileOpen(candidate, platform::kOpenExisting, kExclusiveMode, h);
        if (rc == platform::kNoError) platform::fileClose(h);
        // A FIFO or device here is found, to be refused below, not passed over for another.
        if (rc == platform::kNoError || rc == platform::kErrorNotPlainFile) found = candidate;
    }
    // Searched as "." and named from the current directory's path: a path holding ':' would be
    // split as a list.
    if (found.empty()) {
        std::string inCurrent;
        if (platform::searchPath(".", fileName, inCurrent) == platform::kNoError) {
            found = joinName(platform::currentDirectory(), fileName);
        }
    }
    if (found.empty() && platform::searchEnvPath("DPATH", fileName, found) != platform::kNoError) {
        found.clear();
    }
    if (found.empty()) found = copyOfInstalledSample(fileName, programDir);
    if (!found.empty()) {
        fileName = found;
    } else {
        MakeDataDirPath(fileName);
    }

    FileHandle h = platform::kNoFileHandle;
    const platform::ErrorCode opened =
        fileName.empty() ? platform::kErrorFileNotFound
                         : platform::fileOpen(fileName, platform::kOpenExisting, kExclusiveMode, h);
    if (opened == platform::kErrorNotPlainFile) return 4;
    if (opened != platform::kNoError) return 1;

    int result = 0;
    std::string head(header.size(), '\0');
    uint32_t got = 0;
    const std::size_t compared = header.empty() ? 0 : header.size() - 1;
    if (platform::fileRead(h, head.data(), static_cast<uint32_t>(head.size()), got) !=
        platform::kNoError) {
        result = 2;
    } else if (got < compared || head.compare(0, compared, header.substr(0, compared)) != 0) {
        result = 3;
    } else {
        uint64_t position = 0;
        got = 0;
        if (platform::fileSeek(h, 0, platform::kSeekFromStart, position) != platform::kNoError ||
            platform::fileRead(h, buffer, static_cast<uint32_t>(length), got) !=
                platform::kNoError) {
            result = 2;
        }
        if (bytesRead != nullptr) *bytesRead = got;
    }
    platform::fileClose(h);
    return result;
}

int MoveReplacing(const std::string& oldName, const std::string& newName) {
    int rc = platform::fileMove(oldName, newName);
    if (rc == platform::kErrorAccessDenied) {
        platform::fileDelete(newName);
        rc = platform::fileMove(oldName, newName);
    }
    return rc;
}

std::string backupName(const std::string& fileName) {
    // Only a '.' of the file's own name counts: one in a directory name (~/.config) would move
    // the backup into another directory and replace whatever file has that name there.
    const std::size_t slash = fileName.rfind('/');
    const std::size_t dot = fileName.rfind('.');
    const bool dotInName = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (dotInName ? fileName.substr(0, dot) : fileName) + ".BAK";
}

int LoadDirectory() {
    // Read aside: the file's tail is ignored, so the scratch slot keeps a manual dial's number.
    static std::array<char, kDirectoryFileLength> file;
    std::size_t got = 0;
    const int result =
        FindDataFile(directoryFileName, file.data(), file.size(), kDirectoryHeader, &got);
    if (result == 3) messageBox("Not a directory file", 1);
    if (result == 2) messageBox("Error reading directory", 1);
    if (result == 4) messageBox(notPlainFileText(directoryFileName), 2);
    if (result == 0 || result == 2) {
        const std::size_t used = got < kSavedBytes ? got : kSavedBytes;
        if (used > 0) {
            std::memset(directoryBlock.header, 0, sizeof directoryBlock.header);
            std::memcpy(&directoryBlock, file.data(), used);
        }
        if (result == 0) {
            // Entries a short file does not hold wholly are free slots, not the old directory's.
            const std::size_t whole = used > kDirectoryHeaderLength
                                          ? (used - kDirectoryHeaderLength) / sizeof(DirectoryEntry)
                                          : 0;
            for (std::size_t i = whole; i < static_cast<std::size_t>(kDirectoryEntries); ++i) {
                directoryBlock.slots[i] = EmptyEntry;
            }
        }
    }
    return result;
}

int CreateEmptyDirectory() {
    FileHandle h = platform::kNoFileHandle;
    if (platform::fileOpen(directoryFileName, platform::kOpenCreateOrReplace, kExclusiveMode, h,
                           nullptr,
                           static_cast<uint32_t>(kDirectoryFileLength)) != platform::kNoError) {
        messageBox("Unable to open directory ", 1);
        return -1;
    }
    platform::fileClose(h);
    writeFreshHeader();
    for (int n = 1; n <= kDirectoryEntries; ++n) directoryEntry(n) = EmptyEntry;
    SaveDirectory();
    return 0;
}

int SaveDirectory() {
    directoryModified = 0;
    // The whole file in one piece, written beside the old one and renamed over it, so a crash or
    // a full disk leaves the old file whole; the old file becomes the .BAK only once the new one
    // is safely on the disk. The tail past entry 200 stays zero, as a created file has it.
    std::string bytes(kDirectoryFileLength, '\0');
    std::memcpy(bytes.data(), directoryBlock.header, kDirectoryHeaderLength);
    for (int n = 1; n <= kDirectoryEntries; ++n) {
        DirectoryEntry e = directoryEntry(n);
        e.mark = kMarkBlank;  // queue marks belong to this run only
        std::memcpy(bytes.data() + kDirectoryHeaderLength + (n - 1) * sizeof e, &e, sizeof e);
    }
    bool created = false;
    if (platform::fileSaveReplacing(directoryFileName, bytes.data(), bytes.size(),
                                    backupName(directoryFileName), &created) == platform::kNoError)
        return 0;
    // A full disk must not pass for a saved directory; the previous file is still in its place.
    messageBox(created ? "Error writing directory" : " Unable to open directory ", 1);
    return -1;
}

int EnsureDirectoryLoaded() {
    if (directoryState == 1) return 1;
    if (directoryState == -1) return -1;
    platform::consoleSetBrightBackground(true);
    // The block is static storage, so it cannot fail to be had; it starts as an empty directory.
    writeFreshHeader();
    for (auto& slot : directoryBlock.slots) slot = EmptyEntry;
    const int loaded = LoadDirectory();
    // A refused file is not replaced by a new one: it stays as it is, and so does the choice.
    if (loaded == 4 || (loaded == 1 && CreateEmptyDirectory() != 0)) {
        directoryState = -1;
        return -1;
    }
    topEntry = 1;
    currentEntry = 1;
    directoryState = 1;
    return 1;
}

void NewDirectory() {
    if (directoryModified == 1) SaveDirectory();

    Window* w = windowCreate(5, 5, 70, 3);
    if (w == nullptr) {
        errorBeep();
        return;
    }
    const uint8_t attr = loadSharedByte(setupRecord.popupColors.normal);
    w->borderAttr = attr;
    w->textAttr = attr;
    windowFrame(w);
    windowPrint(w, 1, 2, "New Directory: ");
    windowShow(w);
    char typed[kFileNameWidth + 1] = {};
    showCursor();
    const int length = promptLine(5 + 1, 5 + 17, typed, kFileNameWidth, attr);
    hideCursor();
    windowClose(w);
    if (length == 0) return;

    const std::string kept = directoryFileName;
    directoryFileName =
        platform::dosToLinuxPath(std::string_view(typed, static_cast<std::size_t>(length)));
    int result = LoadDirectory();
    if (result == 1) {
        if (CreateEmptyDirectory() == 0) {
            result = 0;
        } else {
            directoryFileName = kept;
        }
    } else if (result != 0) {
        directoryFileName = kept;
        return;
    }
    ShowDirectoryFileName();
    RedrawDirectoryPage();
}

void resetDirectoryState() {
    writeFreshHeader();
    for (auto& slot : directoryBlock.slots) slot = EmptyEntry;
    directoryFileName = kDefaultDirectoryName;
    directoryState = 0;
    directoryModified = 0;
}

uint32_t entryRate(const DirectoryEntry& e) {
    const uint16_t baud = e.baud;
    if (baud == kEntryRateBase && e.spare > 1) return kEntryRateBase * e.spare;
    return baud;
}

bool setEntryRate(DirectoryEntry& e, uint32_t rate) {
    if (rate == 0) return false;
    if (rate <= 0xFFFF) {
        e.baud = static_cast<uint16_t>(rate);
        if (rate == kEntryRateBase) e.spare = 0;
        return true;
    }
    if (rate % kEntryRateBase != 0 || rate / kEntryRateBase > 255) return false;
    e.baud = static_cast<uint16_t>(kEntryRateBase);
    e.spare = static_cast<uint8_t>(rate / kEntryRateBase);
    return true;
}

std::string shortRateText(uint32_t rate) {
    if (rate < 100000) return std::to_string(rate);
    if (rate < 1000000) {
        std::string text = std::to_string(rate / 1000) + "k";
        if (const uint32_t hundreds = rate / 100 % 10; hundreds != 0) text += char('0' + hundreds);
        return text;
    }
    if (rate < 10000000) return std::to_string(rate / 1000) + "k";
    return std::to_string(rate / 1000000) + "M" + char('0' + rate / 100000 % 10);
}

}  // namespace korvante
