/*
 * Maps an Alt key's scan code to one of three setup entries and starts that entry's program as a
 * new session, reporting the result in a short-lived box. RunHotKey serves the keyboard and may
 * first ask for parameters; runHotKeyProgram serves scripts and looks the program up by path
 * instead. Both end in startProgram, which uses the replaceable starter when one is set and the
 * platform's session start otherwise. The boxes share one screen slot, so each is restored before
 * the next is saved, and the receive thread is paused around them unless a script is running.
 */
#include "tools/hot_keys.h"

#include <mutex>
#include <string_view>
#include <utility>

#include "macros/script_launch.h"
#include "platform/console/console.h"
#include "platform/system/paths.h"
#include "platform/system/sessions.h"
#include "platform/system/timer.h"
#include "setup/setup_record.h"
#include "terminal/receive_thread.h"
#include "ui/cursor.h"
#include "ui/line_editor.h"
#include "ui/screen_save.h"
#include "ui/sounds.h"
#include "ui/templates.h"

namespace korvante {

char hotKeyParameters[kHotKeyParametersMax + 1] = {};

namespace {

// The parameter prompt: rows 11 to 13, the box from column 1.
constexpr int kPromptRow = 11;
constexpr int kPromptRows = 3;
constexpr int kPromptCol = 1;
constexpr int kPromptWidth = 77;
constexpr int kPromptLabelCol = 3;
// The 19-character label fills columns 3 to 21; 53 typed characters from column 23 end at column
// 75, inside the right border at 77.
constexpr int kPromptFieldCol = 23;

// The one-second boxes after a start.
constexpr int kNoticeRow = 11;
constexpr int kNoticeCol = 27;
constexpr int kNoticeTextCol = 29;
constexpr uint32_t kNoticeMs = 1000;

// Guards g_starter, which is replaced and copied under this lock.
std::mutex g_starterMutex;
SessionStarter g_starter;

// The result indexes both hotKeys and hotKeyModes in the setup record, so the order here must
// match the order there; -1 means the scan code is no hot key.
int hotKeyIndex(uint8_t scan) {
    switch (scan) {
        case 0x24:
            return 0;  // Alt-J
        case 0x25:
            return 1;  // Alt-K
        case 0x16:
            return 2;  // Alt-U
        default:
            return -1;
    }
}

// A script that starts a hot key has the port to itself: the receive thread stays as it is.
void pauseUnlessScript(bool script) {
    if (!script) pauseReceiver();
}
void resumeUnlessScript(bool script) {
    if (!script) resumeReceiver();
}

// The parameters typed at the prompt, whether it ended with Enter or ESC.
std::string askForParameters(bool script) {
    const uint8_t normal = loadSharedByte(setupRecord.popupColors.normal);
    const uint8_t highlight = loadSharedByte(setupRecord.popupColors.highlight);
    pauseUnlessScript(script);
    // The covered rows are saved before the box is drawn and put back before the receiver resumes,
    // so arriving text cannot land under the box and then be overwritten by the restore.
    saveScreenRect(kSlotTerminal, kPromptRow, 0, platform::kConsoleCols, kPromptRows);
    drawDoubleBox(kPromptRow, kPromptCol, kPromptWidth, kPromptRows, normal);
    platform::consoleWriteCharStrAtt(kPromptRow + 1, kPromptLabelCol,
                                     "Hot Key Parameters:", normal);
    promptLine(kPromptRow + 1, kPromptFieldCol, hotKeyParameters, kHotKeyParametersMax, highlight);
    restoreScreenRect(kSlotTerminal);
    resumeUnlessScript(script);
    return hotKeyParameters;
}

// The text starts two columns inside the box, so the width is the text length plus 4: 22
// characters need 26, 19 need 23. The call blocks for the whole notice time.
void showNotice(std::string_view text, int width, bool script) {
    const uint8_t normal = loadSharedByte(setupRecord.popupColors.normal);
    pauseUnlessScript(script);
    hideCursor();
    saveScreenRect(kSlotTerminal, kNoticeRow, kNoticeCol, width, 3);
    drawDoubleBox(kNoticeRow, kNoticeCol, width, 3, normal);
    platform::consoleWriteCharStrAtt(kNoticeRow + 1, kNoticeTextCol, text, normal);
    platform::sleepMs(kNoticeMs);
    restoreScreenRect(kSlotTerminal);
    showCursor();
    resumeUnlessScript(script);
}

platform::ErrorCode startProgram(const std::string& program, const std::string& parameters,
                                 bool foreground) {
    SessionStarter starter;
    {
        // The starter is copied under the lock and called after it is released, so a slow starter,
        // or one that replaces itself, does not hold the mutex.
        std::lock_guard lock(g_starterMutex);
        starter = g_starter;
    }
    if (starter) return starter(program, parameters, foreground);
    platform::SessionResult result;
    return platform::startSession(program, parameters, foreground, result);
}

}  // namespace

void RunHotKey(uint8_t scan) {
    const int index = hotKeyIndex(scan);
    if (index < 0) return;
    // A local copy keeps the path and parameters the same for the whole call, even while the
    // prompt is open.
    const HotKeyStrings hotKey = setupRecord.hotKeys[index];
    if (hotKey.pathLength == 0) return;
    const bool script = loadSharedByte(scriptRunning) != 0;

    // The path is a file name like any other the user gives, so a DOS "\" is a "/" here.
    const std::string program =
        platform::dosToLinuxPath(lengthText(hotKey.path, hotKey.pathLength));
    const std::string_view stored = lengthText(hotKey.parameters, hotKey.parametersLength);
    const std::string parameters = !stored.empty() && stored[0] == kAskForParameters
                                       ? askForParameters(script)
                                       : std::string(stored);
    // Mode 1 is the foreground; any other value counts as background.
    const bool foreground = setupRecord.hotKeyModes[index] == 1;

    if (startProgram(program, parameters, foreground) != platform::kNoError) {
        errorBeep();
        showNotice("Error starting session", 26, script);
        return;
    }
    // A foreground program has the screen now, or had it until it ended: nothing to tell.
    if (!foreground) showNotice("New session started", 23, script);
}

// Both paths are converted before they are compared, so backslashes and slashes match each other.
// The first matching key wins, and its mode decides foreground or background when two keys name
// the same program.
HotKeyRun runHotKeyProgram(const std::string& program, const std::string& parameters) {
    const std::string wanted = platform::dosToLinuxPath(program);
    int index = -1;
    for (int i = 0; i < 3 && index < 0; ++i) {
        const HotKeyStrings& hotKey = setupRecord.hotKeys[i];
        // A key without a path is unused and must not match an empty request.
        if (hotKey.pathLength == 0) continue;
        if (platform::dosToLinuxPath(lengthText(hotKey.path, hotKey.pathLength)) == wanted) {
            index = i;
        }
    }
    if (index < 0 || wanted.empty()) return HotKeyRun::NotAHotKeyProgram;
    const bool script = loadSharedByte(scriptRunning) != 0;
    const bool foreground = setupRecord.hotKeyModes[index] == 1;
    if (startProgram(wanted, parameters, foreground) != platform::kNoError) {
        errorBeep();
        showNotice("Error starting session", 26, script);
        return HotKeyRun::NotStarted;
    }
    if (!foreground) showNotice("New session started", 23, script);
    return HotKeyRun::Started;
}

void setSessionStarterForTests(SessionStarter starter) {
    std::lock_guard lock(g_starterMutex);
    g_starter = std::move(starter);
}

// Only the first character is cleared, which is enough to make the C string empty.
void resetHotKeysState() {
    hotKeyParameters[0] = '\0';
    setSessionStarterForTests(nullptr);
}

}  // namespace korvante
