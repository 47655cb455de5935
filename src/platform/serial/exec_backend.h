// The program backend: "exec:COMMAND" runs COMMAND on a new pseudo-terminal as the far end of
// the line, as if a host were wired to the port. Its words are split into arguments as the hot
// keys split theirs (no shell). DCD is on while it runs; lowering DTR sends its session SIGHUP;
// its end drops DCD; DTR raised again after a drop starts it anew.
#pragma once

#include <memory>
#include <string>

#include "platform/serial/serial_backend.h"

namespace korvante::platform {

// Starts the command. Returns 0 and the backend, kSerialNotFound when the program is not there
// or not executable, kSerialInvalidParameter for an empty command, or kSerialOpenFailed.
int openExecBackend(const std::string& command, std::unique_ptr<SerialBackend>& out);

}  // namespace korvante::platform
