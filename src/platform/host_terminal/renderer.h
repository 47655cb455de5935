// Draws the virtual console onto the user's terminal: the pure diff that turns one frame into
// the next as bytes for an xterm-compatible terminal, and the thread that sends those bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/console/console.h"

namespace korvante::platform {

// The smallest host terminal the console fits on.
constexpr int kMinTerminalCols = kConsoleCols;
constexpr int kMinTerminalRows = kConsoleRows;

// How far a terminal repeats the character before it (REP, CSI n b): not at all (the Linux
// console, GNU screen, anything not known to), only an ASCII one (tmux, which forgets a UTF-8
// character), or any.
enum class Repeat : uint8_t { kNone, kAscii, kAny };

// What the renderer knows of the user's terminal from one frame to the next: where its cursor
// stands (after the last column: waiting to wrap), the SGR colours in force, the scrolling region
// it set, and three facts of the terminal itself that the caller fills in.
struct TerminalState {
    static constexpr int kNoRegion = -1;       // the whole terminal scrolls
    static constexpr int kUnknownRegion = -2;  // anything may be set

    int row = -1;  // -1: unknown
    int col = -1;
    bool wrapPending = false;  // the last character went into the last column
    int fg = -1;               // SGR numbers in force; -1: unknown
    int bg = -1;
    int blink = -1;
    int regionTop = 0;
    int regionBottom = kUnknownRegion;
    int terminalRows = 0;         // the terminal's height; 0: unknown
    bool backgroundErase = true;  // erases and scrolls fill with the SGR background (bce)
    Repeat repeat = Repeat::kNone;
    // The last bytes written were this character, just left of the cursor, so a REP may go on
    // with it.
    bool repeatable = false;
    Cell repeatCell;

    // After anything else wrote to the terminal: nothing is known but the terminal's facts.
    void forget() {
        row = col = fg = bg = blink = -1;
        wrapPending = false;
        repeatable = false;
        regionTop = 0;
        regionBottom = kUnknownRegion;
    }
};

// Appends to `out` the bytes that turn a terminal showing `previous` into one showing `next`
// (nullptr: what the terminal shows is unknown, so everything is drawn after a clear), starting
// from the cursor, colours and scrolling region `terminal` says are in force and leaving it
// saying what is in force after them. A change costs about what it is: text where the cursor
// stands goes out as the text, a colour or a cursor position already in force is not sent again,
// the cursor moves by CR, LF, BS and relative steps where they are shorter than an address,
// short gaps are rewritten where that is shorter than a jump, blank tails are erased (EL) and
// mostly blank screens cleared where the terminal erases in the background colour, a run of one
// character in one colour is the character and a repeat where the terminal repeats it, and a
// picture or a region of rows that moved up is scrolled with LF inside a scrolling region.
// Appends nothing when nothing changed. Never fails.
void renderDiff(const ConsoleFrame* previous, const ConsoleFrame& next, TerminalState& terminal,
                std::string& out);
// The same for a caller that keeps no state: the terminal's cursor is taken to stand where
// `previous` shows it, its colours as unknown, and no scrolling region is left set.
void renderDiff(const ConsoleFrame* previous, const ConsoleFrame& next, std::string& out);

// Whether the terminal named by TERM (and TMUX) fills erased cells with the background colour:
// every terminal but GNU screen, which does so only when told (defbce).
bool terminalErasesInBackground(const char* term, const char* tmux);

// Whether the user's terminal repeats characters, from the environment (`env` looks a variable
// up, nullptr when unset): KORVANTE_REPEAT says so when set ("on", "ascii" or "off"); else
// inside tmux (TMUX, or a TERM of tmux) ASCII ones; xterm itself (XTERM_VERSION), VTE
// (VTE_VERSION), kitty, foot, alacritty and WezTerm any; every other terminal none.
Repeat terminalRepeats(const std::function<const char*(const char*)>& env);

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
