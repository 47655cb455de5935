#include "logs/printer_echo.h"

#include <mutex>
#include <string_view>

#include "platform/console/console.h"
#include "platform/system/printer.h"
#include "platform/system/timer.h"
#include "setup/setup_record.h"
#include "ui/cursor.h"
#include "ui/screen_save.h"
#include "ui/templates.h"

namespace korvante {

uint8_t printerEcho = 0;

namespace {

constexpr size_t kKeptForTests = 64 * 1024;
constexpr int kBoxRow = 11;
constexpr uint32_t kBoxMs = 1000;

// The handle is opened and closed on the main thread while the receive thread is paused; the
// lock also keeps the test record whole. Taken only while echo is on.
std::mutex printerMutex;
platform::PrinterHandle printer;  // guarded by printerMutex
std::string printed;              // guarded by printerMutex

// `text` in a box with a blank either side, in the pop-up colours, for one second.
void showPrinterBox(int col, std::string_view text) {
    const int width = static_cast<int>(text.size()) + 4;
    const uint8_t attr = loadSharedByte(setupRecord.popupColors.normal);
    saveScreenRect(kSlotTerminal, kBoxRow, col, width, 3);
    drawDoubleBox(kBoxRow, col, width, 3, attr);
    platform::consoleWriteCharStrAtt(kBoxRow + 1, col + 2, text, attr);
    platform::sleepMs(kBoxMs);
    restoreScreenRect(kSlotTerminal);
}

}  // namespace

void TogglePrinterEcho() {
    hideCursor();
    if (loadSharedByte(printerEcho) == 0) {
        platform::ErrorCode rc;
        {
            std::lock_guard lock(printerMutex);
            rc = platform::printerOpen(printer);
        }
        if (rc == platform::kNoError) {
            storeSharedByte(printerEcho, 1);
            showPrinterBox(31, "Printer Online");
        } else {
            showPrinterBox(26, "Unable to access printer");
        }
    } else {
        {
            std::lock_guard lock(printerMutex);
            if (printer.fd >= 0) platform::printerClose(printer);
        }
        storeSharedByte(printerEcho, 0);
        showPrinterBox(31, "Printer Offline");
    }
    showCursor();
}

void printerEchoChar(uint8_t b) {
    std::lock_guard lock(printerMutex);
    if (printed.size() < kKeptForTests) printed += static_cast<char>(b);
    if (printer.fd < 0) return;
    uint32_t written = 0;
    platform::printerWrite(printer, &b, 1, written);
}

std::string printedForTests() {
    std::lock_guard lock(printerMutex);
    return printed;
}

void resetPrinterEchoState() {
    std::lock_guard lock(printerMutex);
    if (printer.fd >= 0) platform::printerClose(printer);
    printer = platform::PrinterHandle{};
    storeSharedByte(printerEcho, 0);
    printed.clear();
}

}  // namespace korvante
