// The program backend: "exec:COMMAND" runs COMMAND on a new pseudo-terminal as the far end of
// the line, as if a host were wired to the port. Its words are split into arguments as the hot
// keys split theirs (no shell). The program leads a session of its own with the pty as its
// controlling terminal, set up as a fresh login terminal of 80 x 25, with TERM set to the
// terminal type in use (modemTerminalType() in lower case: "ansi" or "vt100", read at each start)
// and no LINES, COLUMNS, COLORTERM or TERMCAP of the user's terminal. DCD is on while it runs;
// lowering DTR sends its session SIGHUP (SIGKILL 2 s later if it is still there); its end drops
// DCD, and writes then fail as on a hung-up tty. DTR raised again after a drop starts nothing by
// itself: the first write after it (a typed key, a dial string) starts the program anew on a new
// pty and is dropped (when the start fails, the write fails and the next one tries again). Line
// speed, format, flow control and break mean nothing to a program and are accepted as they are.
#pragma once

#include <memory>
#include <string>

#include "platform/serial/serial_backend.h"

namespace korvante::platform {

// Starts the command. Returns 0 and the backend, kSerialNotFound when the program is not there
// or not executable, kSerialInvalidParameter for an empty command, or kSerialOpenFailed.
int openExecBackend(const std::string& command, std::unique_ptr<SerialBackend>& out);

}  // namespace korvante::platform
