// One call that puts every system service back to its start-up state, for tests.
#pragma once

namespace korvante::platform {

// Stops the timers and the process-flag thread, then clears the named semaphores, the path
// overrides, the remembered priority class, the session hand-over and the printer path.
void resetSystemState();

}  // namespace korvante::platform
