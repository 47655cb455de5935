/*
 * Plays stored modem strings out to the port and builds the init, hang-up and answer actions on
 * that. A stored string goes through sendField, which bounds it by its field, and then
 * sendModemString, which turns the escapes into pauses and bytes. It all works on the shared
 * portHandle and setupRecord and holds up the calling thread during the pauses. Only
 * sendInitString pauses the receive thread itself; hanging up relies on the caller having done so.
 */
#include "serial/modem_strings.h"

#include <string>
#include <string_view>

#include "platform/console/console.h"
#include "platform/system/timer.h"
#include "serial/port_access.h"
#include "setup/setup_record.h"
#include "terminal/receive_thread.h"
#include "ui/cursor.h"
#include "ui/key_reader.h"
#include "ui/screen_save.h"
#include "ui/templates.h"

namespace korvante {

using namespace platform;

namespace {

constexpr uint32_t kTildePauseMs = 500;
constexpr uint32_t kBeforeDtrDropMs = 250;
constexpr uint32_t kDtrDropMs = 1000;
constexpr uint32_t kAfterHangupStringMs = 1000;

// The box covers columns 30 to 49 and rows 11 to 13. The 14 characters of the question fill
// columns 32 to 45, so the cursor at 47 has a blank before it and room for the echoed key.
constexpr int kHangUpRow = 11;
constexpr int kHangUpCol = 30;
constexpr int kHangUpWidth = 20;
constexpr int kHangUpHeight = 3;
constexpr int kHangUpTextCol = 32;
constexpr std::string_view kHangUpText = "Hang up (Y/N)?";
constexpr int kHangUpCursorRow = 12;
constexpr int kHangUpCursorCol = 47;

void writeByte(uint8_t b) {
    uint16_t written = 0;
    portWrite(portHandle, &b, 1, written);
}

// Reads and drops what the port holds, up to the first read that comes back empty. Only sound
// while the receive thread is paused (the read timeout is then about 10 ms).
void discardUntilQuiet() {
    for (;;) {
        uint8_t b = 0;
        uint16_t got = 0;
        if (portRead(portHandle, &b, 1, got) != kSerialOk || got == 0) return;
    }
}

// A stored string is sent through its length field, which a damaged setup file may set past the
// end of the field: never read beyond it.
template <std::size_t N>
void sendField(const char (&field)[N], uint16_t length) {
    const std::string_view text = lengthText(field, length);
    sendModemString(text.data(), static_cast<uint16_t>(text.size()));
}

}  // namespace

void sendModemString(const char* text, uint16_t length) {
    if (text == nullptr) return;
    for (uint16_t i = 0; i < length && text[i] != '\0'; ++i) {
        const auto c = static_cast<uint8_t>(text[i]);
        if (c == '~') {
            sleepMs(kTildePauseMs);
            continue;
        }
        if (c != '^') {
            writeByte(c);
            continue;
        }
        // A caret with nothing counted after it (or only the terminator) sends nothing.
        if (i + 1 >= length || text[i + 1] == '\0') return;
        const auto next = static_cast<uint8_t>(text[++i]);
        // "^M" sends 0x4D - 0x40 = 0x0D, a carriage return; a character below "A", as in "^1",
        // goes out unchanged, and "^^" sends one caret.
        if (next == '~') {
            sleepMs(kTildePauseMs);
        } else if (next == '^' || next < 'A') {
            writeByte(next);
        } else {
            writeByte(static_cast<uint8_t>(next - 0x40));
        }
    }
}

// The receive thread is paused before the string goes out, so that it cannot take the modem's
// answer before discardUntilQuiet does.
void sendInitString() {
    pauseReceiver();
    sendField(setupRecord.initString, setupRecord.initLength);
    discardUntilQuiet();
    resumeReceiver();
}

void hangUp() {
    if (setupRecord.dtrControl == 1) {
        sleepMs(kBeforeDtrDropMs);
        dtrOff();
        sleepMs(kDtrDropMs);
        dtrOn();
        return;
    }
    sendField(setupRecord.hangupString, setupRecord.hangupLength);
    // Gives the modem time to answer; without the wait the first read could come back empty and
    // the answer would arrive after the discard.
    sleepMs(kAfterHangupStringMs);
    discardUntilQuiet();
}

void hangUpPrompt() {
    hideCursor();
    saveScreenRect(kSlotTerminal, kHangUpRow, kHangUpCol, kHangUpWidth, kHangUpHeight);
    const uint8_t attr = setupRecord.popupColors.normal;
    drawDoubleBox(kHangUpRow, kHangUpCol, kHangUpWidth, kHangUpHeight, attr);
    consoleWriteCharStrAtt(kHangUpRow + 1, kHangUpTextCol, kHangUpText, attr);
    int savedRow = 0, savedCol = 0;
    consoleGetCursorPos(savedRow, savedCol);
    consoleSetCursorPos(kHangUpCursorRow, kHangUpCursorCol);
    showCursor();
    int key;
    do {
        key = readKey();
    } while (key != 'y' && key != 'Y' && key != 'n' && key != 'N');
    if (key == 'y' || key == 'Y') {
        const char typed = static_cast<char>(key);
        consoleWriteCharStrAtt(kHangUpCursorRow, kHangUpCursorCol, std::string_view(&typed, 1),
                               attr);
        hangUp();
    }
    consoleSetCursorPos(savedRow, savedCol);
    // The box comes off before the message below is written; restoring afterwards could put the
    // saved cells over it.
    restoreScreenRect(kSlotTerminal);
    showCursor();
    if ((key == 'y' || key == 'Y') && portIsDirectLine(portHandle)) {
        std::string text = "\r\n";
        text += kProgramHungUpText;
        text += "\r\n";
        consoleWriteTTY(text);
    }
}

void autoAnswer() {
    sendField(setupRecord.answerString, setupRecord.answerLength);
}

}  // namespace korvante
