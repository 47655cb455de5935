#include "core/commands.h"

#include <array>
#include <atomic>
#include <mutex>
#include <string_view>

#include "core/background_threads.h"
#include "core/startup.h"
#include "dialer/dialer.h"
#include "dialer/directory_screen.h"
#include "logs/capture_log.h"
#include "logs/online_notice.h"
#include "logs/printer_echo.h"
#include "macros/macros.h"
#include "macros/script_launch.h"
#include "platform/console/console.h"
#include "platform/system/timer.h"
#include "redisplay/redisplay_viewer.h"
#include "serial/modem_strings.h"
#include "serial/port_access.h"
#include "setup/extra_settings.h"
#include "setup/line_settings.h"
#include "setup/setup_menus.h"
#include "setup/setup_record.h"
#include "terminal/emulation.h"
#include "terminal/receive_thread.h"
#include "tools/file_directory.h"
#include "tools/hot_keys.h"
#include "tools/info_screen.h"
#include "transfer/transfer_menu.h"
#include "transfer/transfer_state.h"
#include "ui/cursor.h"
#include "ui/help_viewer.h"
#include "ui/key_reader.h"
#include "ui/screen_save.h"
#include "ui/sounds.h"
#include "ui/templates.h"

namespace korvante {

namespace {

using platform::consoleWriteCharStrAtt;

// F1-F10, F11, F12 send keyboard macros 1 to 12: the sender takes the slot 0 to 11.
void keyMacroCommand(uint8_t scan) {
    SendKeyMacro(scan >= 0x85 ? scan - 0x85 + 10 : scan - 0x3B);
}

// Alt-F1 to Alt-F10 are 68-71 hex; Alt-F11 and Alt-F12 (8B, 8C) come down by 19 hex to 72, 73.
void scriptMacroCommand(uint8_t scan) {
    RunScriptMacro(scan >= 0x8B ? static_cast<uint8_t>(scan - 0x19) : scan);
}

void breakCommand(uint8_t) {
    sendBreak();
}
void dtrPulseCommand(uint8_t) {
    pulseDtr();
}
void rtsPulseCommand(uint8_t) {
    pulseRts();
}
void clearCommand(uint8_t) {
    clearTerminalScreen();
}
void echoCommand(uint8_t) {
    toggleLocalEcho();
}
void lfCommand(uint8_t) {
    toggleLfAfterCr();
}
void hangUpCommand(uint8_t) {
    hangUpPrompt();
}
void quitCommand(uint8_t) {
    quitPrompt();
}
void answerCommand(uint8_t) {
    autoAnswer();
}
void directoryCommand(uint8_t) {
    OpenDirectoryScreen();
}
void queueCommand(uint8_t) {
    QueueDial();
}
void redialCommand(uint8_t) {
    RedialLast();
}
void uploadCommand(uint8_t) {
    runProtocolRow(chooseProtocol(), true);
}
void downloadCommand(uint8_t) {
    runProtocolRow(chooseProtocol(), false);
}
// Queued by the receive thread, never typed: the host's ZMODEM receiver waits for files.
void hostAsksUploadCommand(uint8_t) {
    zmodemUploadRequestTaken();
    zmodemUploadToWaitingReceiver();
}
// Queued by the receive thread, never typed: a lost port's adapter is back under its name.
void portBackCommand(uint8_t) {
    if (!reopenReturnedPort()) return;
    platform::consoleWriteTTY("\r\n" + std::string(nulText(setupRecord.portName)) + " back\r\n");
}
void setupCommand(uint8_t) {
    setupMenu();
}
void lineSettingsCommand(uint8_t) {
    lineSettings();
}
void executeScriptCommand(uint8_t) {
    ExecuteScript();
}
void macroMenuCommand(uint8_t) {
    MacroMenu();
}
void scriptMacroMenuCommand(uint8_t) {
    ScriptMacroMenu();
}
void captureCommand(uint8_t) {
    ToggleCapture();
}
void pauseCaptureCommand(uint8_t) {
    PauseCapture();
}
void printerCommand(uint8_t) {
    TogglePrinterEcho();
}
void fileDirectoryCommand(uint8_t) {
    ListFiles();
}
void changeDirectoryCommand(uint8_t) {
    ChangeDirectory();
}
void infoCommand(uint8_t) {
    ShowInfo();
}
void redisplayCommand(uint8_t) {
    redisplayViewer();
}
void helpCommand(uint8_t) {
    helpMenu();
}

constexpr Command kCommands[] = {
    {0x1E, Around::Itself, executeScriptCommand},          // Alt-A execute script
    {0x30, Around::None, breakCommand},                    // Alt-B send break
    {0x2E, Around::None, clearCommand},                    // Alt-C clear screen
    {0x20, Around::DialFrame, directoryCommand},           // Alt-D dialing directory
    {0x12, Around::Paused, echoCommand},                   // Alt-E local echo
    {0x21, Around::Paused, fileDirectoryCommand},          // Alt-F file directory
    {0x22, Around::Paused, changeDirectoryCommand},        // Alt-G change directory
    {0x23, Around::Paused, hangUpCommand},                 // Alt-H hang up
    {0x17, Around::Paused, infoCommand},                   // Alt-I information
    {0x24, Around::Itself, RunHotKey},                     // Alt-J user hot key 1
    {0x25, Around::Itself, RunHotKey},                     // Alt-K user hot key 2
    {0x26, Around::Itself, captureCommand},                // Alt-L log open or close
    {0x32, Around::PausedHidden, macroMenuCommand},        // Alt-M keyboard macros menu
    {0x31, Around::Paused, printerCommand},                // Alt-N printer
    {0x18, Around::PausedHidden, scriptMacroMenuCommand},  // Alt-O script macros menu
    {0x19, Around::Paused, lineSettingsCommand},           // Alt-P line settings
    {0x10, Around::DialFrameHidden, queueCommand},         // Alt-Q dialing queue
    {0x13, Around::DialFrameHidden, redialCommand},        // Alt-R redial
    {0x1F, Around::PausedThenColors, setupCommand},        // Alt-S setup menus
    {0x14, Around::PausedIfLogOpen, pauseCaptureCommand},  // Alt-T log pause
    {0x16, Around::Itself, RunHotKey},                     // Alt-U user hot key 3
    {0x2F, Around::Paused, lfCommand},                     // Alt-V LF after CR
    {0x11, Around::Paused, redisplayCommand},              // Alt-W redisplay buffer
    {0x2D, Around::Paused, quitCommand},                   // Alt-X exit
    {0x15, Around::None, answerCommand},                   // Alt-Y auto answer
    {0x2C, Around::PausedHidden, helpCommand},             // Alt-Z help
    {0x49, Around::UploadFrame, uploadCommand},            // PgUp upload
    {0x51, Around::DownloadFrame, downloadCommand},        // PgDn download
    {0x99, Around::UploadFrame, uploadCommand},            // Alt-PgUp upload
    {0xA1, Around::DownloadFrame, downloadCommand},        // Alt-PgDn download
    {kScanHostAsksUpload, Around::UploadFrame, hostAsksUploadCommand},
    {kScanPortBack, Around::Paused, portBackCommand},
    {0x82, Around::None, dtrPulseCommand},  // Alt-minus pulse DTR
    {0x83, Around::None, rtsPulseCommand},  // Alt-= pulse RTS
    {0x3B, Around::None, keyMacroCommand},  // F1
    {0x3C, Around::None, keyMacroCommand},
    {0x3D, Around::None, keyMacroCommand},
    {0x3E, Around::None, keyMacroCommand},
    {0x3F, Around::None, keyMacroCommand},
    {0x40, Around::None, keyMacroCommand},
    {0x41, Around::None, keyMacroCommand},
    {0x42, Around::None, keyMacroCommand},
    {0x43, Around::None, keyMacroCommand},
    {0x44, Around::None, keyMacroCommand},       // F10
    {0x85, Around::None, keyMacroCommand},       // F11
    {0x86, Around::None, keyMacroCommand},       // F12
    {0x68, Around::Itself, scriptMacroCommand},  // Alt-F1
    {0x69, Around::Itself, scriptMacroCommand},
    {0x6A, Around::Itself, scriptMacroCommand},
    {0x6B, Around::Itself, scriptMacroCommand},
    {0x6C, Around::Itself, scriptMacroCommand},
    {0x6D, Around::Itself, scriptMacroCommand},
    {0x6E, Around::Itself, scriptMacroCommand},
    {0x6F, Around::Itself, scriptMacroCommand},
    {0x70, Around::Itself, scriptMacroCommand},
    {0x71, Around::Itself, scriptMacroCommand},  // Alt-F10
    {0x8B, Around::Itself, scriptMacroCommand},  // Alt-F11
    {0x8C, Around::Itself, scriptMacroCommand},  // Alt-F12
};

// Test actions by scan code. Set by a test thread while the main thread waits for a key, so
// they are kept under a lock.
std::mutex g_testActionsMutex;
std::array<std::function<void()>, 256> g_testActions;

void runAction(const Command& c) {
    std::function<void()> testAction;
    {
        std::lock_guard lock(g_testActionsMutex);
        testAction = g_testActions[c.scan];
    }
    if (testAction) {
        testAction();
    } else {
        c.action(c.scan);
    }
}

void pausedFrame(const Command& c, bool hidden) {
    pauseReceiver();
    if (hidden) hideCursor();
    runAction(c);
    if (hidden) showCursor();
    resumeReceiver();
}

// The dialer has the port to itself, with one-second reads as the ticks of its waits.
void dialFrame(const Command& c, bool hidden) {
    pauseReceiver();
    if (hidden) hideCursor();
    dcbSettings.readTimeout = 100;
    dcbSettings.timeoutMode = 0x02;
    applyDcb();
    raisePriority();
    storeDialResult(255);
    runAction(c);
    ShowOnlineLine();
    normalPriority();
    dcbSettings.readTimeout = 0;
    dcbSettings.timeoutMode = 0x04;
    applyDcb();
    if (hidden) showCursor();
    resumeReceiver();
    if (loadDialResult() < 5) RunEntryScript();
}

// The protocol menu and the transfer it starts; the transfer sets up the port itself.
void transferFrame(const Command& c, bool uploading) {
    // Cleared only once the pause holds: a B session the host started runs on the receive thread
    // until then, and clearing its flag earlier would end it in the middle.
    pauseReceiver();
    transferStore(transferState.bSessionActive, 0);
    transferStore(transferState.streaming, 0);
    transferStore(transferState.uploading, uploading ? 1 : 0);
    runAction(c);
    resumeReceiver();
}

// Alt-E and Alt-V: the 15 x 3 box at row 10, column 32 with the new state for one second.
void showToggleBox(std::string_view text) {
    const ColorPair colors = setupRecord.popupColors;
    hideCursor();
    saveScreenRect(kSlotTerminal, 10, 32, 15, 3);
    drawDoubleBox(10, 32, 15, 3, colors.normal);
    consoleWriteCharStrAtt(11, 34, text, colors.highlight);
    platform::sleepMs(1000);
    restoreScreenRect(kSlotTerminal);
    showCursor();
}

}  // namespace

const Command* findCommand(uint8_t scan) {
    for (const Command& c : kCommands) {
        if (c.scan == scan) return &c;
    }
    return nullptr;
}

bool runCommand(uint8_t scan) {
    const Command* c = findCommand(scan);
    if (c == nullptr) return false;
    // Given to the host, PgUp and PgDn leave the transfers to Alt-PgUp and Alt-PgDn.
    if ((scan == 0x49 || scan == 0x51) && pageKeysToHost()) return false;
    switch (c->around) {
        case Around::None:
        case Around::Itself:
            runAction(*c);
            break;
        case Around::Paused:
            pausedFrame(*c, false);
            break;
        case Around::PausedHidden:
            pausedFrame(*c, true);
            break;
        case Around::PausedThenColors:
            pausedFrame(*c, false);
            applyTerminalColors();
            break;
        case Around::PausedIfLogOpen:
            if (loadSharedByte(captureOpen) == 1) pausedFrame(*c, false);
            break;
        case Around::DialFrame:
            dialFrame(*c, false);
            break;
        case Around::DialFrameHidden:
            dialFrame(*c, true);
            break;
        case Around::UploadFrame:
            transferFrame(*c, true);
            break;
        case Around::DownloadFrame:
            transferFrame(*c, false);
            break;
    }
    return true;
}

void showLogState(int state) {
    static constexpr std::string_view kStates[] = {"closed", "paused", "opened"};
    const uint8_t attr = setupRecord.popupColors.normal;
    hideCursor();
    saveScreenRect(kSlotTerminal, 10, 30, 19, 3);
    drawDoubleBox(10, 30, 19, 3, attr);
    consoleWriteCharStrAtt(11, 32, "Log file closed", attr);
    consoleWriteCharStrAtt(11, 41, kStates[state >= 0 && state <= 2 ? state : 0], attr);
    platform::sleepMs(1000);
    restoreScreenRect(kSlotTerminal);
    showCursor();
}

void toggleLocalEcho() {
    const uint8_t now = loadSharedByte(setupRecord.halfDuplex) == 0 ? 1 : 0;
    storeSharedByte(setupRecord.halfDuplex, now);
    showToggleBox(now == 1 ? "Half Duplex" : "Full Duplex");
}

void toggleLfAfterCr() {
    const uint8_t now = loadSharedByte(setupRecord.lfAfterCr) == 0 ? 1 : 0;
    storeSharedByte(setupRecord.lfAfterCr, now);
    showToggleBox(now == 1 ? "LF AFTER CR" : "  NO LF    ");
}

void quitPrompt() {
    int row = 0, col = 0;
    platform::consoleGetCursorPos(row, col);
    const uint8_t attr = setupRecord.popupColors.normal;
    saveScreenRect(kSlotTerminal, 4, 8, 26, 5);
    drawDoubleBox(4, 8, 26, 5, attr);
    consoleWriteCharStrAtt(6, 11, "Quit KorvANTE (Y/N)?", attr);
    platform::consoleSetCursorPos(6, 31);
    const int key = readKey();
    restoreScreenRect(kSlotTerminal);
    platform::consoleSetCursorPos(row, col);
    if (key == 'Y' || key == 'y') shutdownSequence();
}

void setCommandActionForTests(uint8_t scan, std::function<void()> action) {
    if (findCommand(scan) == nullptr) return;
    std::lock_guard lock(g_testActionsMutex);
    g_testActions[scan] = std::move(action);
}

void resetCommandsState() {
    std::lock_guard lock(g_testActionsMutex);
    for (auto& a : g_testActions) a = nullptr;
}

}  // namespace korvante
