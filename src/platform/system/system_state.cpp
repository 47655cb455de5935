/*
 * Runs the resets of the platform services in a fixed order. The timer and process-flag resets
 * join their threads, so no tick or flag handler is still running when the later ones clear shared
 * state.
 */
#include "platform/system/system_state.h"

#include "platform/system/files.h"
#include "platform/system/paths.h"
#include "platform/system/printer.h"
#include "platform/system/process_flag.h"
#include "platform/system/semaphores.h"
#include "platform/system/sessions.h"
#include "platform/system/threads.h"
#include "platform/system/timer.h"

namespace korvante::platform {

void resetSystemState() {
    // Timers first: they may still be clearing a named semaphore.
    resetTimerState();
    resetProcessFlagState();
    resetSemaphoresState();
    resetPathsState();
    resetThreadsState();
    resetSessionsState();
    resetPrinterState();
    setDiskSpaceForTests(-1);
}

}  // namespace korvante::platform
