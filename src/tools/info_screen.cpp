/*
 * Draws a box of labelled values with a smaller box of modem lines under it, and leaves both up
 * until a key is read. The text builders return plain strings and draw nothing; ShowInfo gathers
 * the setup record, port state and shared flags, runs them through those builders and writes the
 * results beside the labels. The values are taken once per call and are not refreshed while the
 * box is up. The screen area must be saved before the first template is drawn and restored after
 * the key. The one state kept between calls is an optional test time, guarded by a mutex.
 */
#include "tools/info_screen.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "dialer/directory_file.h"
#include "logs/call_log.h"
#include "logs/capture_log.h"
#include "logs/printer_echo.h"
#include "platform/console/console.h"
#include "platform/serial/serial_driver.h"
#include "serial/port_access.h"
#include "ui/cursor.h"
#include "ui/key_reader.h"
#include "ui/screen_save.h"
#include "ui/templates.h"

namespace korvante {

namespace {

// Labels sit on rows 4 to 13 in the same order as the values array in ShowInfo, so a row added or
// moved here must change there too. Row 14, the last inside the frame, stays blank for the pty or
// device line.
constexpr auto kInfoTemplate = ScreenTemplate<kInfoWidth, kInfoHeight>::framed(kDoubleFrame)
                                   .with(1, 17, "INFO")
                                   .with(4, 3, "Line Settings:")
                                   .with(5, 3, "Duplex:")
                                   .with(6, 3, "CR/LF Toggle:")
                                   .with(7, 3, "DTR Control:")
                                   .with(8, 3, "XON/XOFF:")
                                   .with(9, 3, "Log File:")
                                   .with(10, 3, "Line status:")
                                   .with(11, 3, "Time:")
                                   .with(12, 3, "Elapsed time:")
                                   .with(13, 3, "Printer:");

constexpr auto kLinesTemplate = ScreenTemplate<kInfoWidth, kLinesHeight>::framed(kDoubleFrame)
                                    .with(1, 3, "Lines out:")
                                    .with(2, 3, "Lines in:");

// The value column's width inside the frame.
constexpr std::size_t kInfoPeerWidth = kInfoLeft + kInfoWidth - 1 - kInfoValueCol;

// Every piece of the line-settings value comes out of this one text.
constexpr std::string_view kLinePieces = "N,O,M,S,E,8,7,1,1.5,2,COM1COM2COM3";

// Gives a view into kLinePieces at the first match, so "1," is found at offset 14 and "1.5," at
// 16. The text must occur there: for a missing one find gives npos and substr throws.
constexpr std::string_view piece(std::string_view text) {
    return kLinePieces.substr(kLinePieces.find(text), text.size());
}

std::mutex g_timeMutex;
std::optional<platform::DateTime> g_testTime;

// The test time is checked and copied under one lock, so it cannot be cleared between the two.
platform::DateTime timeOfDay() {
    std::lock_guard lock(g_timeMutex);
    return g_testTime ? *g_testTime : platform::dateTime();
}

// A failed read of the modem lines counts as no carrier.
bool carrierPresent() {
    uint8_t lines = 0;
    return platform::portGetModemInput(portHandle, lines) == platform::kSerialOk &&
           (lines & platform::kModemDcd) != 0;
}

}  // namespace

// With a rate of 9600, parity 3, 9 data bits, stopBits 1 and port digit '4' the result is
// "9600,M,7,1.5,COM3": the unlisted data bits and port fall to their last choice.
std::string lineSettingsText(const SetupRecord& record) {
    std::string text;
    // Every speed as its number; one beyond six digits in the directory's short form.
    const uint32_t rate = lineRate(record);
    text += rate <= 999999 ? std::to_string(rate) : shortRateText(rate);
    text += ',';
    switch (record.parity) {
        case 0:
            text += piece("N,");
            break;
        case 1:
            text += piece("O,");
            break;
        case 3:
            text += piece("M,");
            break;
        case 4:
            text += piece("S,");
            break;
        default:
            text += piece("E,");
            break;
    }
    if (record.dataBits >= 5 && record.dataBits <= 8) {
        text += static_cast<char>('0' + record.dataBits);
        text += ',';
    } else {
        text += piece("7,");
    }
    // The stored value is a code, not a count: 0 is one stop bit, 1 is one and a half, anything
    // else two.
    text += record.stopBits == 0 ? piece("1,") : record.stopBits == 1 ? piece("1.5,") : piece("2,");
    const char digit = portDigit(record);
    text += digit == '1' ? piece("COM1") : digit == '2' ? piece("COM2") : piece("COM3");
    return text;
}

namespace {

// The space goes in front of every name but the first, so the text has none at either end; 0x02 as
// output lines gives "DTR- RTS+".
void addLine(std::string& text, std::string_view name, bool on) {
    if (!text.empty()) text += ' ';
    text += name;
    text += on ? '+' : '-';
}

}  // namespace

std::string modemOutputText(uint8_t out) {
    std::string text;
    addLine(text, "DTR", out & 0x01);
    addLine(text, "RTS", out & 0x02);
    return text;
}

std::string modemInputText(uint8_t in) {
    std::string text;
    addLine(text, "CTS", in & platform::kModemCts);
    addLine(text, "DSR", in & platform::kModemDsr);
    addLine(text, "RI", in & platform::kModemRi);
    addLine(text, "DCD", in & platform::kModemDcd);
    return text;
}

// 3725 seconds gives "01:02:05". The largest 32-bit value has seven hour digits, which still fits
// the buffer.
std::string callLengthText(uint32_t seconds) {
    char text[24];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", seconds / 3600u, seconds % 3600u / 60u,
                  seconds % 60u);
    return text;
}

void ShowInfo() {
    const uint8_t normal = loadSharedByte(setupRecord.popupColors.normal);
    const uint8_t highlight = loadSharedByte(setupRecord.popupColors.highlight);
    hideCursor();
    // One save spans both boxes, 20 rows from row 5, so the single restore at the end puts back
    // everything covered.
    saveScreenRect(kSlotTerminal, kInfoTop, kInfoLeft, kInfoWidth, kInfoHeight + kLinesHeight);
    drawTemplate(kInfoTop, kInfoLeft, kInfoTemplate, normal);
    // The lines a board's console is reset and watched by, read once as the carrier is.
    drawTemplate(kLinesTop, kInfoLeft, kLinesTemplate, normal);
    // Starting from zero, a read that stores nothing shows its lines as off.
    uint8_t out = 0, in = 0;
    platform::portGetModemOutput(portHandle, out);
    platform::portGetModemInput(portHandle, in);
    platform::consoleWriteCharStrAtt(kLinesTop + 1, kInfoValueCol, modemOutputText(out), highlight);
    platform::consoleWriteCharStrAtt(kLinesTop + 2, kInfoValueCol, modemInputText(in), highlight);

    const auto on = [](bool yes) { return yes ? "ON " : "OFF"; };
    const platform::DateTime now = timeOfDay();
    // The remainders hold each number to two digits, so the text is five characters and fits.
    char time[8];
    std::snprintf(time, sizeof time, "%02u:%02u", now.hours % 100u, now.minutes % 100u);
    // One entry per label row, top to bottom. XON/XOFF shows ON when both low bits of flowControl
    // are set; one alone shows OFF.
    const std::string values[] = {
        lineSettingsText(setupRecord),
        loadSharedByte(setupRecord.halfDuplex) == 1 ? "Half" : "Full",
        on(loadSharedByte(setupRecord.lfAfterCr) == 1),
        on(setupRecord.dtrControl == 1),
        on((setupRecord.flowControl & 0x03) == 0x03),
        loadSharedByte(captureOpen) == 1 ? "Open  " : "Closed",
        carrierPresent() ? "Online " : "Offline",
        time,
        callLengthText(callElapsedSeconds()),
        loadSharedByte(printerEcho) == 1 ? "Online " : "Offline",
    };
    // Runs from row 9 to 18 over the ten values and is left at 19, the blank row the pty or device
    // line uses.
    int row = kInfoTop + 4;
    for (const std::string& value : values)
        platform::consoleWriteCharStrAtt(row++, kInfoValueCol, value, highlight);
    // A port made as a new pty: where another program finds its other end, told at start-up
    // only for a moment.
    const std::string peer = platform::portPeerPath(portHandle);
    const std::string deviceNode = platform::portDeviceNode(portHandle);
    if (!peer.empty()) {
        platform::consoleWriteCharStrAtt(row, kInfoLeft + 3, "Pty other end:", normal);
        platform::consoleWriteCharStrAtt(
            row, kInfoValueCol, std::string_view(peer).substr(0, kInfoPeerWidth), highlight);
    }
    // A device opened by a name or a pattern: which one it found (ttyUSB0, ttyACM1).
    std::string_view device = deviceNode;
    // "/dev/ttyUSB0" becomes "ttyUSB0"; a path elsewhere keeps its full text. The view points into
    // deviceNode, which must outlive it.
    if (device.substr(0, 5) == "/dev/") device.remove_prefix(5);
    // Both lines would use the same row, so the pty path wins when there is one.
    if (peer.empty() && !device.empty()) {
        platform::consoleWriteCharStrAtt(row, kInfoLeft + 3, "Device:", normal);
        platform::consoleWriteCharStrAtt(row, kInfoValueCol, device.substr(0, kInfoPeerWidth),
                                         highlight);
    }

    readKey();
    restoreScreenRect(kSlotTerminal);
    showCursor();
}

void setInfoTimeForTests(std::optional<platform::DateTime> time) {
    std::lock_guard lock(g_timeMutex);
    g_testTime = time;
}

void resetInfoScreenState() {
    setInfoTimeForTests(std::nullopt);
}

}  // namespace korvante
