#include "core/main_loop.h"

#include <atomic>
#include <string>

#include "core/commands.h"
#include "core/startup.h"
#include "logs/capture_log.h"
#include "platform/console/console.h"
#include "platform/keyboard/pc_key_codes.h"
#include "platform/serial/serial_driver.h"
#include "serial/port_access.h"
#include "setup/setup_record.h"
#include "terminal/emulation.h"
#include "terminal/receive_thread.h"
#include "ui/event_notice.h"
#include "ui/key_reader.h"

namespace korvante {

namespace {

std::atomic<bool> g_mainLoopEntered{false};

// Terminal key sequences go out in one write and without the port-write lock.
void writeSequence(const std::string& bytes) {
    uint16_t written = 0;
    platform::portWrite(portHandle, bytes.data(), static_cast<uint16_t>(bytes.size()), written);
}

}  // namespace

void mainLoop() {
    g_mainLoopEntered.store(true);
    for (;;) {
        if (shutdownRequested()) shutdownSequence();
        const platform::KeyEvent key = readKeyEvent();
        // A request from another thread wakes this one with a key that is not the user's.
        if (shutdownRequested()) shutdownSequence();
        // A host-started transfer asking the user a question takes the key as its answer.
        if (handKeyToWaitingQuestion(key)) continue;
        handleKey(key);
    }
}

void handleKey(const platform::KeyEvent& key) {
    if (dismissNotice(key)) return;
    const bool extended = key.charCode == platform::kCharExtended ||
                          key.charCode == platform::kCharGrey ||
                          key.scanCode == platform::kScanKeypadEnter;
    std::string sequence;
    if (extended) {
        if (runCommand(key.scanCode)) return;
        if (terminalKeyBytes(key, sequence)) {
            writeSequence(sequence);
            return;
        }
        // No meaning: nothing goes out, not even the 00 or E0 that marks the key. Keypad
        // Enter is the CR it is, Ctrl-2 (Ctrl-@) the NUL it types, and E0 with no scan code
        // the code page 437 character typed.
        const bool character = key.scanCode == platform::kScanKeypadEnter ||
                               (key.charCode == platform::kCharExtended && key.scanCode == 0x03) ||
                               (key.charCode == platform::kCharGrey && key.scanCode == 0x00);
        if (!character) return;
    } else if (loadSharedByte(setupRecord.emulation) == 1 && keypadKeyBytes(key, sequence)) {
        writeSequence(sequence);
        return;
    }
    sendTypedChar(key.charCode);
}

void sendTypedChar(uint8_t ch) {
    const uint8_t halfDuplex = loadSharedByte(setupRecord.halfDuplex);
    if (halfDuplex == 1 && ch == '\r') {
        platform::consoleWriteTTY("\r\n");
    } else if (halfDuplex != 0 && ch != '\r') {
        platform::consoleWriteTTY(std::string_view(reinterpret_cast<const char*>(&ch), 1));
    }
    // Straight to the file, a CR as a single CR: ahead of received text still buffered.
    if (halfDuplex == 1 && loadSharedByte(captureOpen) == 1 && loadSharedByte(capturePaused) == 0) {
        CaptureTypedByte(ch);
    }
    portWriteLock.request();
    uint16_t written = 0;
    platform::portWrite(portHandle, &ch, 1, written);
    portWriteLock.clear();
}

bool mainLoopEntered() {
    return g_mainLoopEntered.load();
}

void resetMainLoopState() {
    g_mainLoopEntered.store(false);
}

}  // namespace korvante
