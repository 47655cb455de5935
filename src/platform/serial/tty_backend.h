// The termios backend: a tty device opened by path, raw, exclusive (TIOCEXCL plus the lock
// file), with DCD left to the program (CLOCAL on). A tty without modem lines, such as a pty
// slave, reports CTS, DSR and DCD on and only records DTR, RTS and break. A device that goes
// away (a USB adapter pulled, the tty hung up) is gone for good: its lines read all off.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/serial/serial_backend.h"

namespace korvante::platform {

// Opens the tty at path. inUse(device number) tells whether this process has it open already.
// Returns 0 and the backend, or kSerialNotFound, kSerialAccessDenied, kSerialBusy,
// kSerialNotSerialDevice or kSerialOpenFailed.
int openTtyBackend(const std::string& path, const std::string& lockDir,
                   const std::function<bool(dev_t)>& inUse, std::unique_ptr<SerialBackend>& out);
// A tty backend whose device has gone away gives up its lock file: the device it locked is no
// more, and the adapter plugged in again may be opened anew (by this program or another one).
void releaseGoneTtyLock(SerialBackend& backend);
// The device number of a tty backend's device (0 for other backends).
dev_t ttyBackendDevice(const SerialBackend& backend);

// Puts data bits, parity and stop bits into a termios (values already checked).
void setTermiosLineControl(termios& t, const LineControl& lc);
// Puts XON/XOFF and RTS/CTS flow control into a termios.
void setTermiosFlow(termios& t, const SerialFlow& flow);
// The termios speed constant for a standard rate; false for any other rate.
bool termiosSpeed(uint32_t bitsPerSecond, speed_t& speed);

}  // namespace korvante::platform
