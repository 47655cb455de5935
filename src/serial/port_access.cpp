#include "serial/port_access.h"

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console/console.h"
#include "platform/system/threads.h"
#include "platform/system/timer.h"
#include "serial/device_list.h"
#include "setup/setup_record.h"
#include "ui/cursor.h"
#include "ui/key_reader.h"
#include "ui/screen_save.h"
#include "ui/templates.h"

namespace korvante {

using namespace platform;

DcbSettings dcbSettings;
PortHandle portHandle = 0;

PortHandle loadPortHandle() {
    return std::atomic_ref<PortHandle>(portHandle).load(std::memory_order_relaxed);
}

void storePortHandle(PortHandle h) {
    std::atomic_ref<PortHandle>(portHandle).store(h, std::memory_order_relaxed);
}

namespace {

// The rate the driver last took; 0 before the first.
uint32_t g_rateInForce = 0;

// The prompt can come up from the line-settings screen, which holds the terminal's slot, so it
// keeps its cells in the pop-up slot (free at start-up too).
constexpr int kPromptSlot = kSlotPopUp;

constexpr int kPromptRow = 10;
constexpr int kPromptCol = 21;
constexpr int kPromptWidth = 38;
constexpr int kPromptHeight = 5;
constexpr int kPromptTextCol = 24;
constexpr std::string_view kPromptText[3] = {
    "The specified COM port cannot be",
    "accessed. Choose COM1, COM2, or",
    "COM3 (1,2,3) or ESC to exit:",
};
constexpr int kPromptCursorRow = 13;
constexpr int kPromptCursorCol = 53;
// The serial adapters plugged in, listed under the prompt when there are any.
constexpr int kListRow = kPromptRow + kPromptHeight;

// The driver's own bits that the program leaves alone when it writes the DCB back.
constexpr uint8_t kKeepHandshake = 0xA4;  // DCD output handshaking and the reserved bits
constexpr uint8_t kKeepFlow = 0x20;       // full duplex
constexpr uint8_t kKeepTimeout = 0xF9;    // everything but the read-timeout mode

// The driver reports a busy transmitter in these bits of its status.
constexpr uint8_t kTransmitBusyBits = 0x0F;

// COM port digit for a grid row of the line-settings screen, and back.
char digitForPortRow(uint8_t row) {
    if (row == 10) return '1';
    if (row == 11) return '2';
    return '3';
}

uint8_t portRowForDigit(char digit) {
    if (digit == '1') return 10;
    if (digit == '2') return 11;
    return 12;
}

// Only the digit of a sound name changes; a name that was not COMn becomes one.
void setPortDigit(char digit) {
    setupRecord.portName[0] = 'C';
    setupRecord.portName[1] = 'O';
    setupRecord.portName[2] = 'M';
    setupRecord.portName[3] = digit;
    setupRecord.portName[4] = '\0';
}

// The setup file names the port, so only COM1-COM3 are taken from it: any other text would have
// the driver open whatever device or pseudo port the file happens to name.
bool isComName(std::string_view name) {
    if (name.size() != 4 || name[3] < '1' || name[3] > '3') return false;
    for (int i = 0; i < 3; ++i) {
        if ((name[i] & ~0x20) != "COM"[i]) return false;
    }
    return true;
}

// Opens portName, asking for another port after each failure. 0, or 255 after ESC.
int openWithPrompt() {
    for (;;) {
        PortHandle h = 0;
        const std::string_view name = nulText(setupRecord.portName);
        if (isComName(name) && portOpen(name, h) == kSerialOk) {
            storePortHandle(h);
            return 0;
        }
        std::string picked;
        const int key = askForPort(&picked);
        if (key == kKeyEsc) return 255;
        if (!picked.empty()) {
            // The adapter picked becomes the device of the port asked for, for this run.
            const char digit = isComName(name) ? name[3] : '1';
            setPortDigit(digit);
            setComDevice(digit - '0', picked);
            continue;
        }
        setPortDigit(static_cast<char>(key));
    }
}

}  // namespace

int openPort() {
    return openWithPrompt();
}

int askForPort(std::string* pickedDevice) {
    const std::vector<SerialDeviceEntry> devices = listedDevices();
    if (devices.empty()) {
        saveScreenRect(kPromptSlot, kPromptRow, kPromptCol, kPromptWidth, kPromptHeight);
    } else {
        saveScreenRect(kPromptSlot, kPromptRow, kDeviceListCol, kDeviceListWidth,
                       kPromptHeight + deviceListHeight(devices.size()));
    }
    const uint8_t attr = setupRecord.popupColors.normal;
    drawDoubleBox(kPromptRow, kPromptCol, kPromptWidth, kPromptHeight, attr);
    for (int i = 0; i < 3; ++i) {
        consoleWriteCharStrAtt(kPromptRow + 1 + i, kPromptTextCol, kPromptText[i], attr);
    }
    if (!devices.empty()) {
        const std::string_view name = nulText(setupRecord.portName);
        const char digit = isComName(name) ? name[3] : '1';
        drawDeviceList(
            kListRow,
            std::string("Or a serial adapter plugged in: its letter opens it as COM") + digit,
            devices, attr, setupRecord.popupColors.highlight);
    }
    int savedRow = 0, savedCol = 0;
    consoleGetCursorPos(savedRow, savedCol);
    int key;
    int device = -1;
    do {
        consoleSetCursorPos(kPromptCursorRow, kPromptCursorCol);
        key = readKey();
        device = deviceForKey(key, devices.size());
    } while (key != '1' && key != '2' && key != '3' && key != kKeyEsc && device < 0);
    if (device >= 0 && pickedDevice) *pickedDevice = devices[static_cast<size_t>(device)].path;
    restoreScreenRect(kPromptSlot);
    showCursor();
    consoleSetCursorPos(savedRow, savedCol);
    return key;
}

int reopenPort() {
    portClose(portHandle);
    storePortHandle(0);
    setPortDigit(digitForPortRow(setupRecord.portRow));
    if (openWithPrompt() != 0) return 255;
    setupRecord.portRow = portRowForDigit(setupRecord.portName[3]);
    applyDcb();
    return 0;
}

bool reopenReturnedPort() {
    if (!portDeviceBack(portHandle)) return false;
    PortHandle h = 0;
    if (portOpen(portDevicePath(portHandle), h) != kSerialOk) return false;
    const PortHandle lost = portHandle;
    storePortHandle(h);
    portClose(lost);
    setBaudRate();
    setLineControl();
    applyDcb();
    return true;
}

int setBaudRate() {
    const uint32_t rate = lineRate(setupRecord);
    const int rc = portSetBaudRate(portHandle, rate);
    if (rc == kSerialOk) {
        g_rateInForce = rate;
    } else if (g_rateInForce != 0 && (rc == kSerialInvalidParameter || rc == kSerialNotSupported)) {
        // The line still runs at the rate before, so that is the rate of the settings too.
        setLineRate(setupRecord, g_rateInForce);
    }
    updateBaudRows(setupRecord);
    return rc;
}

uint32_t rateInForce() {
    return g_rateInForce;
}

std::string refusedRateText(uint32_t rate) {
    std::string text = "The line cannot run at " + std::to_string(rate) + " baud";
    if (g_rateInForce != 0) text += "; it stays at " + std::to_string(g_rateInForce);
    return text;
}

void setLineControl() {
    waitTransmitDrained();
    const LineControl lc{setupRecord.dataBits, setupRecord.parity, setupRecord.stopBits};
    portSetLineControl(portHandle, lc);
    updateLineControlRows(setupRecord);
}

void waitTransmitDrained() {
    for (;;) {
        uint8_t status = 0;
        // A port that is gone has nothing left to send.
        if (portGetTransmitStatus(portHandle, status) != kSerialOk) return;
        if ((status & kTransmitBusyBits) == 0) return;
        // A short sleep rather than a spin: a draining line takes milliseconds per character.
        sleepMs(1);
    }
}

DeviceControlBlock mergeDcb(const DeviceControlBlock& driver, const DcbSettings& settings) {
    DeviceControlBlock d = driver;
    d.usWriteTimeout = settings.writeTimeout;
    d.usReadTimeout = settings.readTimeout;
    d.fbCtlHndShake =
        static_cast<uint8_t>((driver.fbCtlHndShake & kKeepHandshake) | settings.handshake);
    d.fbFlowReplace =
        static_cast<uint8_t>((driver.fbFlowReplace & kKeepFlow) | settings.flowReplace);
    d.fbTimeout = static_cast<uint8_t>((driver.fbTimeout & kKeepTimeout) | settings.timeoutMode);
    return d;
}

void applyDcb() {
    DeviceControlBlock d{};
    if (portGetDcb(portHandle, d) != kSerialOk) return;
    portSetDcb(portHandle, mergeDcb(d, dcbSettings));
}

void sendBreak() {
    portSetBreakOn(portHandle);
    sleepMs(1000);
    portSetBreakOff(portHandle);
}

void dtrOff() {
    portSetModemControl(portHandle, ModemControl{0x00, 0xFE});
}

void dtrOn() {
    portSetModemControl(portHandle, ModemControl{0x01, 0xFF});
}

namespace {

void pulseModemLine(uint8_t bit) {
    uint8_t out = 0;
    if (portGetModemOutput(portHandle, out) != kSerialOk) return;
    const ModemControl raise{bit, 0xFF};
    const ModemControl lower{0x00, static_cast<uint8_t>(~bit)};
    const bool on = (out & bit) != 0;
    if (portSetModemControl(portHandle, on ? lower : raise) != kSerialOk) return;
    sleepMs(kModemLinePulseMs);
    portSetModemControl(portHandle, on ? raise : lower);
}

}  // namespace

void pulseDtr() {
    pulseModemLine(0x01);
}

void pulseRts() {
    pulseModemLine(0x02);
}

void raisePriority() {
    if (setupRecord.downloadPriority == 1) {
        setProcessPriority(kPriorityTimeCritical, 31);
    } else {
        setProcessPriority(kPriorityRegular, 0);
    }
}

void normalPriority() {
    setProcessPriority(kPriorityRegular, 0);
}

void resetPortAccessState() {
    portClose(portHandle);
    storePortHandle(0);
    dcbSettings = DcbSettings{};
    g_rateInForce = 0;
}

}  // namespace korvante
