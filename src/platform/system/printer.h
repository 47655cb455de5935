// The printer "LPT1": a device or file path (--printer, default /dev/lp0), or "|command" for a
// program that takes the printed text on its standard input.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/system/error_codes.h"

namespace korvante::platform {

struct PrinterHandle {
    int fd = -1;    // -1 when closed
    pid_t pid = 0;  // the command's process, for "|command"
};

constexpr const char* kDefaultPrinterPath = "/dev/lp0";

// Sets what the printer is (from --printer); an empty path goes back to the default.
void setPrinterPath(const std::string& path);
// What the printer is now.
std::string printerPath();
// Opens the printer: an existing device or file, written at its end (never created, so a
// missing /dev/lp0 is "no printer"); or, for "|command", starts the command (split into
// arguments, no shell, its output thrown away) with a pipe to its standard input. Fails with
// 2/3 (no such device or command), 5 (no permission), 21 (device not ready), 87 (empty command).
ErrorCode printerOpen(PrinterHandle& h);
// Writes count bytes to the printer. Fails with 109 when the command has gone away (never a
// SIGPIPE), 6 when the printer is not open, or the device's error.
ErrorCode printerWrite(PrinterHandle& h, const void* data, uint32_t count, uint32_t& bytesWritten);
// Closes the printer; a command sees the end of its input and is left to finish on its own.
// Fails with 6 when the printer is not open.
ErrorCode printerClose(PrinterHandle& h);
// Puts the printer path back to the default.
void resetPrinterState();

}  // namespace korvante::platform
