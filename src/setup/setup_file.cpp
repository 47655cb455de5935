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
#include "ui/screen_save.h"
#include "ui/templates.h"

namespace korvante {

using namespace platform;

namespace {

constexpr const char* kSetupFileName = "KORVANTE.INI";
constexpr uint16_t kSetupOpenMode = kAccessReadWrite | kShareDenyNone | kOpenNoInherit;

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

FileHandle g_setupHandle = kNoFileHandle;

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
    dcbSettings.flowReplace = setupRecord.flowControl;
    if (setupRecord.flowControl & 0x80) dcbSettings.handshake = 0x09;
}

int readSetupFile(const std::string& path) {
    FileHandle h = kNoFileHandle;
    const ErrorCode rc = fileOpen(path, kOpenExisting, kSetupOpenMode, h);
    if (rc == kErrorFileNotFound) {
        // First run: a new file holding the defaults. A file that cannot be created shows only
        // when a save fails, which is silent.
        if (fileOpen(path, kOpenCreateOrReplace, kSetupOpenMode, h) == kNoError) {
            const SetupRecord defaults = defaultSetupRecord();
            uint32_t written = 0;
            fileWrite(h, &defaults, kSetupRecordLength, written);
            g_setupHandle = h;
        }
        return 0;
    }
    if (rc != kNoError) {
        showRefusal(kCannotOpenText);
        return 255;
    }
    g_setupHandle = h;

    // A refused file must leave the settings as they were (the message is drawn in them).
    const SetupRecord before = setupRecord;
    uint32_t got = 0;
    fileRead(h, &setupRecord, kSetupRecordLength, got);
    if (std::memcmp(setupRecord.signature, kSetupSignature.data(), kSetupSignature.size()) != 0) {
        setupRecord = before;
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
    if (result == 0) loadExtraSettings(programDirectory());
    return result;
}

int saveSetup() {
    if (g_setupHandle == kNoFileHandle) return kErrorInvalidHandle;
    uint64_t position = 0;
    if (ErrorCode rc = fileSeek(g_setupHandle, 0, kSeekFromStart, position)) return rc;
    uint32_t written = 0;
    if (ErrorCode rc = fileWrite(g_setupHandle, &setupRecord, kSetupRecordLength, written)) {
        return rc;
    }
    if (written != kSetupRecordLength) return kErrorDiskFull;
    return saveExtraSettings(programDirectory());
}

void closeSetupFile() {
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
