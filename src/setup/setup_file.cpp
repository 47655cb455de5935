#include "setup/setup_file.h"

#include <cstring>
#include <string>
#include <string_view>

#include "platform/console/console.h"
#include "platform/system/files.h"
#include "platform/system/paths.h"
#include "serial/port_access.h"
#include "setup/extra_settings.h"
#include "setup/setup_record.h"
#include "ui/cursor.h"
#include "ui/key_reader.h"
#include "ui/message_box.h"
#include "ui/screen_save.h"
#include "ui/templates.h"

namespace korvante {

using namespace platform;

namespace {

constexpr const char* kSetupFileName = "KORVANTE.INI";
// A FIFO or a device of the name would hang the read or never be the setup file.
constexpr uint16_t kSetupOpenMode =
    kAccessReadWrite | kShareDenyNone | kOpenNoInherit | kOpenPlainFileOnly;
constexpr const char* kOptionsFileName = "KORVANTE.OPT";

constexpr int kBoxRow = 9;
constexpr int kBoxCol = 24;
constexpr int kBoxWidth = 32;
constexpr int kBoxHeight = 7;
constexpr int kBoxTextCol = 26;
using BoxText = std::string_view[5];

constexpr BoxText kNotSetupFileText = {
    "The file KorvANTE.INI is not", "a valid initialization file.", "Please rename or delete it",
    "before using KorvANTE. Press", "any key to exit KorvANTE.",
};
// A file that is there but cannot be opened for reading and writing: the program would
// otherwise run on settings it can never save.
constexpr BoxText kCannotOpenText = {
    "The file KorvANTE.INI cannot", "be opened for reading and", "writing. Please check it",
    "before using KorvANTE. Press", "any key to exit KorvANTE.",
};
// A FIFO, a device or a link to one: nothing is read from it.
constexpr BoxText kNotPlainFileText = {
    "The file KorvANTE.INI is not", "a plain file (a pipe or a", "device). Please replace it",
    "before using KorvANTE. Press", "any key to exit KorvANTE.",
};

FileHandle g_setupHandle = kNoFileHandle;
// The file's full path, known once loadSetup has looked for it; saves go there.
std::string g_setupPath;

// The one remembered place of the directory switches. Linux paths have no 64-character limit,
// and a cut path would send RestoreDirectory somewhere else, so the whole path is kept.
int g_savedDrive = 0;
std::string g_savedDirectory;

// Clears the screen and shows a five-line refusal until a key is pressed.
void showRefusal(const BoxText& text) {
    hideCursor();
    consoleWriteTTY("\x1b[2J");
    saveScreenRect(kSlotTerminal, kBoxRow, kBoxCol, kBoxWidth, kBoxHeight);
    const uint8_t attr = setupRecord.popupColors.normal;
    drawDoubleBox(kBoxRow, kBoxCol, kBoxWidth, kBoxHeight, attr);
    for (int i = 0; i < 5; ++i) {
        consoleWriteCharStrAtt(kBoxRow + 1 + i, kBoxTextCol, text[i], attr);
    }
    readKey();
    restoreScreenRect(kSlotTerminal);
    showCursor();
}

void enterDirectory(std::string_view target) {
    g_savedDrive = currentDisk();
    g_savedDirectory = currentDirectory();
    if (target.size() >= 2 && target[1] == ':') {
        const char letter = static_cast<char>(target[0] & ~0x20);
        selectDisk(letter - 'A' + 1);
    }
    changeDirectory(dosToLinuxPath(target));
}

// The flow-control flags of the setup become the program's DCB values.
void copyFlowControl() {
    dcbSettings.flowReplace = flowReplaceFor(setupRecord.flowControl);
    if (setupRecord.flowControl & 0x80) dcbSettings.handshake = 0x09;
}

int readSetupFile(const std::string& path) {
    FileHandle h = kNoFileHandle;
    const ErrorCode rc = fileOpen(path, kOpenExisting, kSetupOpenMode, h);
    if (rc == kErrorFileNotFound) {
        g_setupPath = path;
        // First run: a new file holding the defaults, written whole or not at all. A file that
        // cannot be made shows when a save fails.
        const SetupRecord defaults = defaultSetupRecord();
        if (fileSaveReplacing(path, &defaults, kSetupRecordLength) == kNoError &&
            fileOpen(path, kOpenExisting, kSetupOpenMode, h) == kNoError)
            g_setupHandle = h;
        return 0;
    }
    if (rc != kNoError) {
        showRefusal(rc == kErrorNotPlainFile ? kNotPlainFileText : kCannotOpenText);
        return 255;
    }
    g_setupHandle = h;
    g_setupPath = path;

    // A refused file must leave the settings as they were (the message is drawn in them).
    const SetupRecord before = setupRecord;
    uint32_t got = 0;
    fileRead(h, &setupRecord, kSetupRecordLength, got);
    if (std::memcmp(setupRecord.signature, kSetupSignature.data(), kSetupSignature.size()) != 0) {
        setupRecord = before;
        g_setupPath.clear();  // never saved over
        showRefusal(kNotSetupFileText);
        return 255;
    }
    return 0;
}

}  // namespace

int loadSetup() {
    EnterProgramDirectory();
    // Named by its full path, so it is found in the program's directory even when the switch
    // above could not be made.
    const int result = readSetupFile(programDirectory() + "/" + kSetupFileName);
    RestoreDirectory();
    copyFlowControl();
    if (result == 0 && !loadExtraSettings(programDirectory()))
        messageBox(notPlainFileText(programDirectory() + "/" + kOptionsFileName), 2);
    return result;
}

namespace {

// The file as it is now, then the record over its start: bytes past the record stay.
std::string newSetupContents() {
    std::string contents;
    uint64_t size = 0;
    uint64_t position = 0;
    if (g_setupHandle != kNoFileHandle && fileSize(g_setupHandle, size) == kNoError &&
        size > kSetupRecordLength && size < (1u << 20) &&
        fileSeek(g_setupHandle, 0, kSeekFromStart, position) == kNoError) {
        contents.resize(size);
        uint32_t got = 0;
        if (fileRead(g_setupHandle, contents.data(), static_cast<uint32_t>(size), got) != kNoError)
            got = 0;
        contents.resize(got);
    }
    if (contents.size() < kSetupRecordLength) contents.resize(kSetupRecordLength);
    std::memcpy(contents.data(), &setupRecord, kSetupRecordLength);
    return contents;
}

}  // namespace

int saveSetup() {
    // A crash or a full disk during the save must leave the old file whole: the new one is
    // written beside it and renamed over it.
    if (g_setupPath.empty()) return kErrorInvalidHandle;  // no setup file was ever read
    const std::string contents = newSetupContents();
    const ErrorCode rc = fileSaveReplacing(g_setupPath, contents.data(), contents.size());
    if (rc != kNoError) {
        messageBox(kSetupSaveFailedText, 1);
        return rc;
    }
    // The handle kept open must follow the new file.
    FileHandle h = kNoFileHandle;
    if (fileOpen(g_setupPath, kOpenExisting, kSetupOpenMode, h) == kNoError) {
        if (g_setupHandle != kNoFileHandle) fileClose(g_setupHandle);
        g_setupHandle = h;
    }
    if (const ErrorCode extra = saveExtraSettings(programDirectory())) {
        messageBox(kOptionsSaveFailedText, 1);
        return extra;
    }
    return 0;
}

void closeSetupFile() {
    g_setupPath.clear();
    if (g_setupHandle == kNoFileHandle) return;
    fileClose(g_setupHandle);
    g_setupHandle = kNoFileHandle;
}

void EnterProgramDirectory() {
    enterDirectory(programDirectory());
}

void EnterDownloadDirectory() {
    const std::string_view dir = lengthText(setupRecord.downloadDir, setupRecord.downloadDirLength);
    enterDirectory(dir.substr(0, dir.find('\0')));
}

void RestoreDirectory() {
    selectDisk(g_savedDrive);
    changeDirectory(g_savedDirectory);
}

void resetSetupFileState() {
    closeSetupFile();
    resetExtraSettings();
    g_savedDrive = 0;
    g_savedDirectory.clear();
}

}  // namespace korvante
