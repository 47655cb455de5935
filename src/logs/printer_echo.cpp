#include "logs/printer_echo.h"

#include <mutex>

namespace korvante {

uint8_t printerEcho = 0;

namespace {

constexpr size_t kKeptForTests = 64 * 1024;

std::mutex printedMutex;
std::string printed;  // guarded by printedMutex

}  // namespace

void printerEchoChar(uint8_t b) {
    std::lock_guard lock(printedMutex);
    if (printed.size() < kKeptForTests) printed += static_cast<char>(b);
}

std::string printedForTests() {
    std::lock_guard lock(printedMutex);
    return printed;
}

void resetPrinterEchoState() {
    printerEcho = 0;
    std::lock_guard lock(printedMutex);
    printed.clear();
}

}  // namespace korvante
