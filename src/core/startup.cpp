#include "core/startup.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "core/background_threads.h"
#include "core/host_session.h"
#include "core/main_loop.h"
#include "logs/call_log.h"
#include "logs/capture_log.h"
#include "macros/macros.h"
#include "macros/script_launch.h"
#include "platform/console/console.h"
#include "platform/host_terminal/host_terminal.h"
#include "platform/keyboard/keyboard.h"
#include "platform/keyboard/pc_key_codes.h"
#include "platform/serial/modem_backend.h"
#include "platform/serial/serial_driver.h"
#include "platform/system/process_flag.h"
#include "platform/system/semaphores.h"
#include "platform/system/timer.h"
#include "redisplay/redisplay_buffer.h"
#include "serial/modem_strings.h"
#include "serial/port_access.h"
#include "setup/setup_file.h"
#include "setup/setup_record.h"
#include "terminal/emulation.h"
#include "terminal/receive_thread.h"
#include "ui/cursor.h"
#include "ui/message_box.h"

namespace korvante {

namespace {

// Thrown by the shutdown sequence and caught by runProgram: the main thread unwinds to it, so
// the rig can go on with the next test and the real program can end the process from main.
struct ProgramExit {
    int code;
};

std::atomic<uint8_t> g_startupAttribute{0x07};
std::atomic<bool> g_startupBrightBackground{false};
std::atomic<bool> g_hostTerminal{false};
std::atomic<bool> g_shutdownRequested{false};
// Set by whoever runs the shutdown sequence first; it runs once.
std::atomic<bool> g_shutdownStarted{false};
// --line and --flow, put over the setup's for the port opened at start.
LineOverride g_lineOverride;
int g_flowOverride = -1;
// Reserved for script timing; kept so that the name stays taken for the whole run.
std::shared_ptr<platform::RamSemaphore> g_countdownSemaphore;

// The console's colour digits for PC colours 0-7 (blue is 4 to the console, red is 1).
constexpr char kAnsiColorDigit[8] = {'0', '4', '2', '6', '1', '5', '3', '7'};

// ESC [0m, then ESC [3f;4bm with the colours found at start-up (intensity is not part of
// them), then ESC [2J in those colours.
std::string colourRestore(uint8_t attr) {
    std::string s = "\x1b[0m\x1b[3";
    s += kAnsiColorDigit[(attr & 0x0F) % 8];
    s += ";4";
    s += kAnsiColorDigit[(attr >> 4) % 8];
    s += "m\x1b[2J";
    return s;
}

// The shutdown sequence up to the end of the process: files and port closed, console colours
// and blink state back, the user's terminal given back.
void shutdownSteps() {
    closeSetupFile();
    // Closing the port is all that ends a call; no hang-up string is sent.
    platform::portClose(portHandle);
    captureFlushClose();
    CloseCallLog();
    platform::consoleWriteTTY(colourRestore(g_startupAttribute.load()));
    platform::consoleSetBrightBackground(g_startupBrightBackground.load());
    if (g_hostTerminal.load()) endHostSession();
}

// A signal or the end of the terminal's input, on a thread of its own: the main thread is asked
// first; when it is busy in a command that will not end by itself (the terminal is gone, so no
// key may come), this thread runs the sequence and ends the process.
void shutdownFromOtherThread() {
    requestShutdown();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!g_shutdownStarted.load() && std::chrono::steady_clock::now() < deadline) {
        platform::sleepMs(10);
    }
    if (!g_shutdownStarted.exchange(true)) {
        shutdownSteps();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    // The main thread has it and ends the process.
    for (;;) platform::sleepMs(1000);
}

// The settings of --line and --flow go into the setup as the line settings would put them: in force
// for the run, saved only by Save Settings. The setup's own rate is in force first, so a rate the
// device refuses leaves the line at it. The line format and the DCB are given by the caller.
void applyLineOverride() {
    const LineOverride& line = g_lineOverride;
    if (line.rate != 0 && setLineRate(setupRecord, line.rate) && setBaudRate() != 0)
        messageBox(refusedRateText(line.rate), kPeerNoticeSeconds);
    if (line.dataBits != 0) setupRecord.dataBits = line.dataBits;
    if (line.parity >= 0) setupRecord.parity = static_cast<uint8_t>(line.parity);
    if (line.stopBits >= 0) setupRecord.stopBits = static_cast<uint8_t>(line.stopBits);
    if (g_flowOverride >= 0) {
        setupRecord.flowControl = static_cast<uint8_t>(g_flowOverride);
        dcbSettings.flowReplace = flowReplaceFor(setupRecord.flowControl);
        dcbSettings.handshake = (setupRecord.flowControl & 0x80) ? 0x09 : 0x01;
    }
}

// Start-up, in its fixed order.
void startUp() {
    // The pop-up save store is the toolkit's static ScreenSave block.
    hideCursor();
    platform::consoleSetAnsi(true);
    platform::consoleWriteTTY("\x1b[2J");
    // Cleared in the console's own colours: this cell tells the shutdown what to put back.
    g_startupAttribute.store(platform::consoleCellAt(1, 1).attr);
    // No title screen.
    g_startupBrightBackground.store(platform::consoleBrightBackground());
    platform::consoleSetBrightBackground(true);
    OpenCallLog();
    if (loadSetup() == 255) shutdownSequence();
    // The clock's seconds and the process id come from the platform when asked for.
    allocateRedisplay();
    LoadDefaultMacros();
    applyTerminalColors();
    clearTerminalScreen();
    showCursor();
    // A program on an exec: line starts with the port, before resetTerminal: it must be told
    // the emulation of the setup already.
    platform::setModemTerminalType(loadSharedByte(setupRecord.emulation) == 1 ? "VT100" : "ANSI");
    if (openPort() == 255) shutdownSequence();
    const char digit = portDigit(setupRecord);
    // A port made as a new pseudo-terminal is of use only once the user knows where its other
    // end is.
    const std::string peer = platform::portPeerPath(portHandle);
    if (!peer.empty())
        messageBox("COM" + std::string(1, digit) + " is " + peer, kPeerNoticeSeconds);
    if (platform::portHandleType(portHandle) & platform::kHandleTypeRemote) {
        dcbSettings.timeoutMode = 0x05;
    }
    setupRecord.portRow = digit == '1' ? 10 : digit == '2' ? 11 : 12;
    setBaudRate();
    applyLineOverride();
    setLineControl();
    applyDcb();
    // A program at the far end would take the init string for typed text (a password, say).
    if (!platform::portIsDirectLine(portHandle)) sendInitString();
    resetTerminal();
    // The port digit in the names lets copies of the program run on different ports.
    g_countdownSemaphore = platform::createNamedSemaphore(std::string("\\sem\\cntdwn") + digit);
    startReceiveThread();
    startBackgroundThreads(digit);
    platform::kbdSetBinaryMode(true);
    if (!startupScriptName.empty()) RunStartupScript();
    // The handler stays armed after each flag, which is what re-installing it achieved.
    platform::installFlagAHandler([] { platform::kbdGetFocus(); });
}

}  // namespace

int runProgram(const CommandLine& cl, bool hostTerminal) {
    applyCommandLine(cl);
    startupScriptName = cl.startupScriptName;
    g_lineOverride = cl.line;
    g_flowOverride = cl.flowControl;
    g_hostTerminal.store(hostTerminal);
    if (hostTerminal) {
        std::string error;
        // The reader's thread must not wait for the end of the session it belongs to.
        auto onInputEnd = [] { std::thread(shutdownFromOtherThread).detach(); };
        if (!startHostSession(onInputEnd, error)) {
            std::fprintf(stderr, "korvante: %s\n", error.c_str());
            return 1;
        }
        platform::setHostTerminalSignalHandler([](int) { shutdownFromOtherThread(); });
    }
    try {
        startUp();
        mainLoop();
    } catch (const ProgramExit& exit) {
        return exit.code;
    }
}

void shutdownSequence() {
    if (g_shutdownStarted.exchange(true)) {
        // A signal's thread is running it and ends the process.
        for (;;) platform::sleepMs(1000);
    }
    shutdownSteps();
    throw ProgramExit{0};
}

void requestShutdown() {
    g_shutdownRequested.store(true);
    platform::kbdPushKey(platform::keyForChar(0x1B));
}

bool shutdownRequested() {
    return g_shutdownRequested.load();
}

uint8_t startupAttribute() {
    return g_startupAttribute.load();
}

void resetStartupState() {
    g_startupAttribute.store(0x07);
    g_startupBrightBackground.store(false);
    g_hostTerminal.store(false);
    g_shutdownRequested.store(false);
    g_shutdownStarted.store(false);
    g_countdownSemaphore.reset();
    g_lineOverride = LineOverride{};
    g_flowOverride = -1;
}

}  // namespace korvante
