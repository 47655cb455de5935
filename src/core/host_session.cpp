/*
 * Puts the user's terminal under the program's control and later undoes it in nearly the reverse
 * order. Start-up hands over the command line's settings first, then takes the terminal, starts
 * the renderer and last the key reader. Between start and end, a pair of callbacks lends the
 * terminal out and takes it back.
 */
#include "core/host_session.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/console/console.h"
#include "platform/host_terminal/beep.h"
#include "platform/host_terminal/host_terminal.h"
#include "platform/host_terminal/renderer.h"
#include "platform/keyboard/key_decoder.h"
#include "platform/keyboard/keyboard_reader.h"
#include "platform/serial/modem_backend.h"
#include "platform/serial/serial_driver.h"
#include "platform/system/paths.h"
#include "platform/system/printer.h"
#include "platform/system/sessions.h"

namespace korvante {

using namespace platform;

void applyCommandLine(const CommandLine& cl) {
    // The array counts from 0 and the ports from 1: comDevice[0] is COM1, comDevice[2] is COM3.
    for (int n = 0; n < 3; ++n) setComDevice(n + 1, cl.comDevice[n]);
    setModemListenAddress(cl.listen);
    if (!cl.home.empty()) setProgramHome(cl.home);
    setPrinterPath(cl.printer);
}

bool startHostSession(std::function<void()> onInputEnd, std::string& error) {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        error = "korvante needs a terminal on its standard input and output";
        return false;
    }
    if (hostTerminalStart(STDIN_FILENO, STDOUT_FILENO) != 0) {
        error = std::string("cannot take over the terminal: ") + std::strerror(errno);
        return false;
    }
    // A received BEL rings the user's terminal, a few times a second at most; it must not hold
    // up the receive thread.
    consoleSetBellHandler([] { ringTerminalBell(); });
    startRenderer(STDOUT_FILENO);
    setKeyboardFocusHandler([](bool focused) { hostSetFocus(focused); });
    setKeyboardEndHandler(std::move(onInputEnd));
    const char* term = std::getenv("TERM");
    // TERM may be unset, and a null pointer must not become a string.
    const KeyDialect dialect = keyDialectForTerm(term ? term : "");
    startKeyboardReader(STDIN_FILENO, dialect);
    // A foreground hot-key program gets the terminal to itself, its keys included, and the
    // screen comes back redrawn when it ends.
    auto reading = std::make_shared<bool>(false);
    // Both callbacks share this flag, so the second restarts the reader only if the first found it
    // running. The reader stops before the terminal is suspended and starts after it is resumed.
    setSessionHandover({[reading] {
                            *reading = keyboardReaderRunning();
                            stopKeyboardReader();
                            hostTerminalSuspend();
                        },
                        [reading, dialect] {
                            hostTerminalResume();
                            if (*reading) startKeyboardReader(STDIN_FILENO, dialect);
                        }});
    return true;
}

void endHostSession() {
    setSessionHandover({});
    stopKeyboardReader();
    // Draws what shutdown last wrote to the console, such as the restored colours, while the
    // renderer still runs.
    renderNow();
    stopRenderer();
    hostTerminalRestore();
}

}  // namespace korvante
