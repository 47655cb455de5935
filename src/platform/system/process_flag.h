// Process flag A: another process raises it with SIGUSR1 (kill -USR1 PID).
#pragma once

#include <functional>

#include "platform/system/error_codes.h"

namespace korvante::platform {

// Runs handler on a thread of its own (not in signal context, so it may wait, lock and draw) each
// time the flag is raised. The handler stays armed after every flag; flags raised while it runs
// are folded into one more run. A new call replaces the handler (calling it again from inside the
// handler, as an acknowledgement, is harmless). Fails with the code of the pipe, thread or signal
// set-up that failed, leaving SIGUSR1 as it was.
ErrorCode installFlagAHandler(std::function<void()> handler);
// Stops the handler thread and gives SIGUSR1 back its disposition from before the install.
void resetProcessFlagState();

}  // namespace korvante::platform
