// Draws the virtual console onto the user's terminal: the pure diff that turns one frame into
// the next as bytes for an xterm-compatible terminal, and the thread that sends those bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/console/console.h"

namespace korvante::platform {

// The smallest host terminal the console fits on.
constexpr int kMinTerminalCols = kConsoleCols;
constexpr int kMinTerminalRows = kConsoleRows;

// Appends to `out` the bytes that turn a terminal showing `previous` into one showing `next`
// (nullptr: what the terminal shows is unknown, so everything is drawn after a clear): cursor
// addressing only where a run of changed cells starts, SGR only where the attribute changes,
// then the cursor placed and shown, or hidden. Appends nothing when nothing changed. Never fails.
void renderDiff(const ConsoleFrame* previous, const ConsoleFrame& next, std::string& out);

// The one-line notice shown instead of the screen on a terminal of cols x rows characters.
std::string smallTerminalNotice(int cols, int rows);

// Starts the renderer thread drawing the console onto outFd (at once, then on every change, at
// most about 60 frames a second, one write() a frame) and watches the terminal size (SIGWINCH).
// Returns 0, or -1 when it already runs or the thread cannot be started.
int startRenderer(int outFd);
// Stops the renderer thread and waits for it; nothing is drawn after it returns. No-op when it
// does not run.
void stopRenderer();
// Asks for a frame at once rather than at the next frame slot (after a key, a pop-up).
void renderNow();
// While paused the renderer draws nothing; pausing waits for a frame being written. Unpausing
// draws the whole screen again, since the terminal may show anything by then.
void setRendererPaused(bool paused);
// Writes bytes to fd between two frames, so they never split an escape sequence of a frame.
// Returns false when the write failed.
bool writeBetweenFrames(int fd, std::string_view bytes);
// The number of console frames the renderer has written since it was started.
uint64_t rendererFrameCount();
// Stops the renderer and clears its counters and flags.
void resetRendererState();

// Writes all of bytes to fd, going on after EINTR and short writes and waiting a little while fd
// is full. Returns false when fd fails or stays full. Async-signal-safe.
bool writeFully(int fd, std::string_view bytes);

// For the host terminal's restore path: the renderer writes nothing from now on, until
// setRendererPaused(false). Async-signal-safe.
void cutRendererOutput();

// How many times the renderer thread has woken from its wait for something to draw (it sleeps
// without a timer while nothing changes).
uint64_t rendererIdleWakeCount();

}  // namespace korvante::platform
