#include "macros/script_launch.h"

#include <atomic>
#include <mutex>
#include <string_view>
#include <utility>

#include "dialer/dialer.h"
#include "dialer/directory_file.h"
#include "platform/console/console.h"
#include "platform/system/paths.h"
#include "platform/system/timer.h"
#include "script/script_interpreter.h"
#include "setup/setup_record.h"
#include "terminal/receive_thread.h"
#include "ui/cursor.h"
#include "ui/line_editor.h"
#include "ui/message_box.h"
#include "ui/screen_save.h"
#include "ui/templates.h"

namespace korvante {

// 1 from the start of HandOverScript until the script has returned; RunScriptMacro ignores its key
// meanwhile.
uint8_t scriptRunning = 0;
char scriptFileName[kScriptFileNameMax + 1] = {};
// Opened exactly as it stands, without the dosToLinuxPath conversion that a typed name gets.
std::string startupScriptName;

namespace {

// Existing files only, for reading; others may read the script meanwhile but not change it.
constexpr uint16_t kScriptOpenMode =
    platform::kAccessRead | platform::kShareDenyWrite | platform::kOpenNoInherit;

// The file-name box of Alt-A (rows 10 to 14) and what is written in it.
constexpr int kBoxRow = 10;
constexpr int kBoxRows = 5;
constexpr int kTitleRow = 11;
constexpr int kTitleCol = 32;
constexpr int kNameRow = 12;
constexpr int kNameCol = 13;
constexpr int kRefusedRow = 13;
constexpr int kRefusedCol = 10;

// The script error box.
constexpr int kErrorRow = 11;
constexpr int kErrorCol = 24;
// The 28 characters of the text plus a border and a blank on each side: 28 + 4 = 32.
constexpr int kErrorWidth = 32;
constexpr int kErrorHeight = 3;
constexpr std::string_view kScriptErrorText = "Unable to access script file";
constexpr uint32_t kScriptErrorMs = 1000;

// An entry's script: at most 8 characters of name, then this.
constexpr std::size_t kEntryScriptNameMax = 8;
constexpr std::string_view kEntryScriptExtension = ".SCR";

std::atomic<int> g_startupScriptRuns{0};
std::atomic<int> g_entryScriptRuns{0};
std::atomic<int> g_handOvers{0};

// Set by tests on their thread, used on the program's main thread.
std::mutex g_testMutex;
std::string g_lastHandedOver;
std::function<void(platform::FileHandle, const std::string&)> g_standIn;

}  // namespace

// The handle is reset first, so the caller holds kNoFileHandle when an empty name returns early.
// With plainOnly, a file that is not a plain one is refused with its own error, which
// RunEntryScript tells apart.
platform::ErrorCode openScriptFile(const std::string& name, platform::FileHandle& file,
                                   bool plainOnly) {
    file = platform::kNoFileHandle;
    if (name.empty()) return platform::kErrorFileNotFound;
    return platform::fileOpen(
        name, platform::kOpenExisting,
        plainOnly ? kScriptOpenMode | platform::kOpenPlainFileOnly : kScriptOpenMode, file);
}

void showScriptError() {
    hideCursor();
    saveScreenRect(kSlotTerminal, kErrorRow, kErrorCol, kErrorWidth, kErrorHeight);
    const uint8_t attr = loadSharedByte(setupRecord.popupColors.normal);
    drawDoubleBox(kErrorRow, kErrorCol, kErrorWidth, kErrorHeight, attr);
    platform::consoleWriteCharStrAtt(kErrorRow + 1, kErrorCol + 2, kScriptErrorText, attr);
    // Blocks the calling thread, so callers that paused the receive thread keep it paused for this
    // second too.
    platform::sleepMs(kScriptErrorMs);
    restoreScreenRect(kSlotTerminal);
    showCursor();
}

void InterpretScript(platform::FileHandle file, const std::string& name) {
    runScript(file, name);
}

void HandOverScript(platform::FileHandle file, const std::string& name) {
    storeSharedByte(scriptRunning, 1);
    std::function<void(platform::FileHandle, const std::string&)> standIn;
    {
        std::lock_guard lock(g_testMutex);
        g_lastHandedOver = name;
        standIn = g_standIn;
    }
    g_handOvers.fetch_add(1);
    if (standIn) {
        standIn(file, name);
        platform::fileClose(file);
    } else {
        InterpretScript(file, name);
    }
    storeSharedByte(scriptRunning, 0);
}

void ExecuteScript() {
    pauseReceiver();
    const uint8_t highlight = loadSharedByte(setupRecord.popupColors.highlight);
    saveScreenRect(kSlotTerminal, kBoxRow, 0, platform::kConsoleCols, kBoxRows);
    fileNameBox();
    platform::consoleWriteCharStrAtt(kTitleRow, kTitleCol, "Execute Script", highlight);
    for (;;) {
        // A length of 0 is the only way out without running a script.
        if (promptLine(kNameRow, kNameCol, scriptFileName, kScriptFileNameMax, highlight) == 0) {
            restoreScreenRect(kSlotTerminal);
            resumeReceiver();
            return;
        }
        const std::string name = platform::dosToLinuxPath(scriptFileName);
        platform::FileHandle file = platform::kNoFileHandle;
        if (openScriptFile(name, file) == platform::kNoError) {
            // The box goes before the script starts; restoring afterwards would paint the old
            // screen over whatever the script had written there.
            restoreScreenRect(kSlotTerminal);
            HandOverScript(file, name);
            resumeReceiver();
            return;
        }
        // Blanks the refused name. The message below it stays up while the next name is typed and
        // goes when the box is restored.
        platform::consoleWriteCharStrAtt(kNameRow, kNameCol, std::string(kScriptFileNameMax, ' '),
                                         highlight);
        platform::consoleWriteCharStrAtt(kRefusedRow, kRefusedCol, "Unable to access file",
                                         highlight);
    }
}

void RunStartupScript() {
    // Counted before the open, so a run that ends in the error box counts too; g_handOvers counts
    // only files that were opened.
    g_startupScriptRuns.fetch_add(1);
    pauseReceiver();
    platform::FileHandle file = platform::kNoFileHandle;
    if (openScriptFile(startupScriptName, file) == platform::kNoError) {
        HandOverScript(file, startupScriptName);
    } else {
        showScriptError();
    }
    resumeReceiver();
}

void RunEntryScript() {
    g_entryScriptRuns.fetch_add(1);
    pauseReceiver();
    const DirectoryEntry* entry = dialedEntry;
    // With nothing dialed or a blank script field, nothing runs and no message appears.
    if (entry != nullptr && entry->script[0] != '\0' && entry->script[0] != ' ') {
        std::size_t length = 0;
        // The name ends at a blank, a 0 byte or eight characters, so a full field needs no
        // terminator. "LOGON   " gives length 5 and the file LOGON.SCR.
        while (length < kEntryScriptNameMax && entry->script[length] != ' ' &&
               entry->script[length] != '\0') {
            ++length;
        }
        // Opened by its path in the dialing directory's directory rather than by a visit there:
        // the current directory stays as it is even for a moment, and even when it was removed.
        const std::size_t slash = directoryFileName.rfind('/');
        // Keeps the slash: "/a/b/PHONE.DIR" gives "/a/b/". A name without a slash gives an empty
        // string, and the script is then looked for relative to the current directory.
        const std::string directory =
            slash == std::string::npos ? std::string() : directoryFileName.substr(0, slash + 1);
        const std::string name =
            directory + std::string(entry->script, length) + std::string(kEntryScriptExtension);
        // Beside the dialing directory, a data file of the program: only a plain file is run.
        platform::FileHandle file = platform::kNoFileHandle;
        const platform::ErrorCode rc = openScriptFile(name, file, true);
        if (rc == platform::kNoError) {
            HandOverScript(file, name);
        } else if (rc == platform::kErrorNotPlainFile) {
            messageBox(notPlainFileText(name), 2);
        } else {
            showScriptError();
        }
    }
    resumeReceiver();
}

int startupScriptRunsForTests() {
    return g_startupScriptRuns.load();
}

int entryScriptRunsForTests() {
    return g_entryScriptRuns.load();
}

int scriptHandOversForTests() {
    return g_handOvers.load();
}

std::string lastHandedOverScriptForTests() {
    std::lock_guard lock(g_testMutex);
    return g_lastHandedOver;
}

void setScriptInterpreterForTests(
    std::function<void(platform::FileHandle file, const std::string& name)> standIn) {
    // An empty function brings the real interpreter back. A hand-over already under way keeps the
    // copy it took.
    std::lock_guard lock(g_testMutex);
    g_standIn = std::move(standIn);
}

// Meant for use between scripts: it clears scriptRunning even if one is still active.
void resetScriptLaunchState() {
    startupScriptName.clear();
    storeSharedByte(scriptRunning, 0);
    scriptFileName[0] = '\0';
    g_startupScriptRuns.store(0);
    g_entryScriptRuns.store(0);
    g_handOvers.store(0);
    std::lock_guard lock(g_testMutex);
    g_lastHandedOver.clear();
    g_standIn = nullptr;
}

}  // namespace korvante
