// The pseudo-terminal backend: a new pty whose master is the port and whose slave another
// program attaches to. There are no modem lines: CTS, DSR and DCD read on, and the line speed,
// format, flow control, DTR, RTS and break are only recorded by the driver.
#pragma once

#include <memory>

#include "platform/serial/serial_backend.h"

namespace korvante::platform {

// Makes a new pty. The slave starts raw, so a peer that does not set it up gets bytes unchanged.
// Returns 0 and the backend, or kSerialOpenFailed.
int openPtyBackend(std::unique_ptr<SerialBackend>& out);

}  // namespace korvante::platform
