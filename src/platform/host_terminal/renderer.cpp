#include "platform/host_terminal/renderer.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/host_terminal/cp437.h"

namespace korvante::platform {
namespace {

// PC colour numbers (blue 1, green 2, red 4) in ANSI order (red 1, green 2, blue 4).
constexpr int kPcToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
// Unchanged cells between two changed ones on a row are rewritten when there are at most this
// many; a cursor address costs about as much.
constexpr int kMaxRewriteGap = 4;
// A scroll of the terminal costs about 18 bytes and pays once it saves rows: it is sent when at
// least this many more rows match moved up than in place.
constexpr int kMinScrollGain = 2;

// The SGR state of the terminal as far as this frame knows it; -1 = unknown.
struct Pen {
    int fg = -1;
    int bg = -1;
    int blink = -1;
};

void appendNumber(std::string& out, int n) {
    char buf[12];
    auto result = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, result.ptr);
}

void appendCursorAddress(std::string& out, int row, int col) {
    out += "\x1b[";
    appendNumber(out, row + 1);
    out += ';';
    appendNumber(out, col + 1);
    out += 'H';
}

void appendSgr(std::string& out, Pen& pen, uint8_t attr, bool brightBackground) {
    const bool high = (attr & 0x80) != 0;
    const int fg = ((attr & 0x08) ? 90 : 30) + kPcToAnsi[attr & 7];
    const int bg = (high && brightBackground ? 100 : 40) + kPcToAnsi[(attr >> 4) & 7];
    const int blink = high && !brightBackground ? 1 : 0;
    if (pen.fg == fg && pen.bg == bg && pen.blink == blink) return;
    out += "\x1b[";
    bool first = true;
    auto param = [&](int value) {
        if (!first) out += ';';
        first = false;
        appendNumber(out, value);
    };
    if (pen.fg < 0) {
        // Start from a known state: the reset also clears bold, underline and the rest.
        param(0);
        param(fg);
        param(bg);
        if (blink) param(5);
    } else {
        if (fg != pen.fg) param(fg);
        if (bg != pen.bg) param(bg);
        if (blink != pen.blink) param(blink ? 5 : 25);
    }
    out += 'm';
    pen = {fg, bg, blink};
}

// DECSCUSR: a thin cursor (up to 4 scan lines) is an underline, anything else a block; both
// blink, as a PC cursor does.
void appendCursorShape(std::string& out, const CursorShape& shape) {
    const bool thin = shape.start <= shape.end && shape.end - shape.start < 4;
    out += thin ? "\x1b[3 q" : "\x1b[1 q";
}

bool sameRow(const ConsoleFrame& a, int ra, const ConsoleFrame& b, int rb) {
    return std::equal(a.cells[ra], a.cells[ra] + kConsoleCols, b.cells[rb]);
}

// How many lines the picture moved up since `previous` when a scroll of the terminal, and the
// rows that then come free, would cost less than redrawing the rows that moved; 0 otherwise.
int scrolledLines(const ConsoleFrame& previous, const ConsoleFrame& next, int rows) {
    int inPlace = 0;
    for (int r = 0; r < rows; ++r) inPlace += sameRow(previous, r, next, r) ? 1 : 0;
    if (inPlace == rows) return 0;
    int best = 0;
    int bestRows = inPlace + kMinScrollGain - 1;
    for (int k = 1; k < rows && rows - k > bestRows; ++k) {
        int moved = 0;
        for (int r = 0; r + k < rows; ++r) moved += sameRow(previous, r + k, next, r) ? 1 : 0;
        if (moved > bestRows) {
            best = k;
            bestRows = moved;
        }
    }
    return best;
}

}  // namespace

void renderDiff(const ConsoleFrame* previous, const ConsoleFrame& next, std::string& out) {
    const int rows = std::clamp(next.rows, 1, kConsoleRows);
    if (previous && std::clamp(previous->rows, 1, kConsoleRows) != rows) previous = nullptr;
    const bool backgroundModeChanged =
        previous && previous->brightBackground != next.brightBackground;

    Pen pen;
    // Where the terminal's cursor stands; -1 = unknown, so the next write must address it.
    int termRow = -1;
    int termCol = -1;
    // Lines the terminal's picture is scrolled up first: previous row r + shift is then row r,
    // and the rows that came free at the bottom are drawn whole.
    int shift = 0;
    if (!previous) {
        out += "\x1b[0m\x1b[2J";
    } else {
        if (!previous->cursor.hidden) {
            termRow = std::clamp(previous->cursorRow, 0, rows - 1);
            termCol = std::clamp(previous->cursorCol, 0, kConsoleCols - 1);
        }
        shift = scrolledLines(*previous, next, rows);
        if (shift > 0) {
            // Lines deleted at the top of a region of the console's rows (the terminal may be
            // taller): every terminal has DECSTBM and DL, the Linux console among them, where
            // SU (CSI S) is missing. The region is reset at once, which homes the cursor.
            out += "\x1b[1;";
            appendNumber(out, rows);
            out += "r\x1b[H\x1b[";
            appendNumber(out, shift);
            out += "M\x1b[r";
            termRow = termCol = -1;
        }
    }

    auto changed = [&](int r, int c) {
        if (!previous || r + shift >= rows) return true;
        const Cell& now = next.cells[r][c];
        return !(previous->cells[r + shift][c] == now) ||
               (backgroundModeChanged && (now.attr & 0x80));
    };
    auto put = [&](int r, int c) {
        const Cell& cell = next.cells[r][c];
        appendSgr(out, pen, cell.attr, next.brightBackground);
        out += cp437ToUtf8(cell.ch);
        if (c == kConsoleCols - 1) {
            // The terminal now waits to wrap; never rely on where that leaves the cursor.
            termRow = termCol = -1;
        } else {
            termCol = c + 1;
        }
    };

    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < kConsoleCols; ++c) {
            if (!changed(r, c)) continue;
            if (termRow == r && termCol >= 0 && termCol <= c && c - termCol <= kMaxRewriteGap) {
                while (termCol < c) put(r, termCol);
            } else {
                appendCursorAddress(out, r, c);
                termRow = r;
                termCol = c;
            }
            put(r, c);
        }
    }

    if (!previous || previous->cursor.start != next.cursor.start ||
        previous->cursor.end != next.cursor.end) {
        appendCursorShape(out, next.cursor);
    }
    if (!next.cursor.hidden) {
        const int cursorRow = std::clamp(next.cursorRow, 0, rows - 1);
        const int cursorCol = std::clamp(next.cursorCol, 0, kConsoleCols - 1);
        if (termRow != cursorRow || termCol != cursorCol) {
            appendCursorAddress(out, cursorRow, cursorCol);
        }
        if (!previous || previous->cursor.hidden) out += "\x1b[?25h";
    } else if (!previous || !previous->cursor.hidden) {
        out += "\x1b[?25l";
    }
}

std::string smallTerminalNotice(int cols, int rows) {
    std::string text = "KORVANTE needs a terminal of at least ";
    appendNumber(text, kMinTerminalCols);
    text += " x ";
    appendNumber(text, kMinTerminalRows);
    text += " characters; this one is ";
    appendNumber(text, cols);
    text += " x ";
    appendNumber(text, rows);
    text += '.';
    return text;
}

bool writeFully(int fd, std::string_view bytes) {
    size_t done = 0;
    int stalls = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking terminal that is full: wait for room, but not for ever.
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 200) <= 0 && ++stalls >= 10) return false;
            continue;
        }
        return false;
    }
    return true;
}

namespace {

// What the renderer thread draws with; guarded by g_frameMutex, which is held for a whole frame
// and for writes between frames. Never destroyed, so a late frame at exit finds it intact.
struct DrawState {
    int fd = -1;
    bool paused = false;
    bool haveLast = false;  // `last` is what the terminal shows
    bool noticeShown = false;
    int cols = -1;  // terminal size when last looked at; -1 = not a terminal
    int rows = -1;
    ConsoleFrame last;
    ConsoleFrame next;
    std::string out;
};

std::mutex g_frameMutex;
std::mutex g_controlMutex;  // start and stop
DrawState& drawState() {
    static DrawState* state = new DrawState;
    return *state;
}
// Never destroyed either: destroying a joinable std::thread at exit would end the process.
std::thread* g_thread = nullptr;

// Wakes the thread; written by change handlers, renderNow, SIGWINCH. Created once, never closed,
// so a late writer can never hit a reused descriptor.
std::atomic<int> g_wakeFd{-1};
std::atomic<bool> g_pending{false};  // the console changed since the last frame
std::atomic<bool> g_urgent{false};   // draw without waiting for the frame slot
std::atomic<bool> g_stop{false};
std::atomic<bool> g_cut{false};
std::atomic<uint64_t> g_frames{0};

struct sigaction g_oldWinch;
bool g_winchInstalled = false;

constexpr auto kFrameInterval = std::chrono::microseconds(16667);
// Times the thread woke from its wait for something to draw.
std::atomic<uint64_t> g_idleWakes{0};

void wake() {
    int fd = g_wakeFd.load();
    if (fd < 0) return;
    uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
}

// Waits for a wake-up, at most `timeout` (nullopt: without limit).
void waitForWake(std::optional<std::chrono::nanoseconds> timeout) {
    if (timeout && *timeout < std::chrono::nanoseconds(0)) timeout = std::chrono::nanoseconds(0);
    pollfd p{g_wakeFd.load(), POLLIN, 0};
    timespec ts{};
    if (timeout) {
        ts.tv_sec = static_cast<time_t>(timeout->count() / 1000000000);
        ts.tv_nsec = static_cast<long>(timeout->count() % 1000000000);
    }
    if (ppoll(&p, 1, timeout ? &ts : nullptr, nullptr) > 0) {
        uint64_t count;
        ssize_t ignored = read(p.fd, &count, sizeof count);
        (void)ignored;
    }
}

void onWinch(int sig, siginfo_t* info, void* context) {
    int savedErrno = errno;
    g_urgent.store(true);
    wake();
    if (g_oldWinch.sa_flags & SA_SIGINFO) {
        if (g_oldWinch.sa_sigaction) g_oldWinch.sa_sigaction(sig, info, context);
    } else if (g_oldWinch.sa_handler != SIG_DFL && g_oldWinch.sa_handler != SIG_IGN) {
        g_oldWinch.sa_handler(sig);
    }
    errno = savedErrno;
}

void drawFrame() {
    std::lock_guard lock(g_frameMutex);
    DrawState& s = drawState();
    if (s.paused || g_cut.load()) return;

    winsize ws{};
    const bool known = ioctl(s.fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0;
    const int cols = known ? ws.ws_col : -1;
    const int rows = known ? ws.ws_row : -1;
    if (cols != s.cols || rows != s.rows) {
        // Terminals reflow or clear on a resize: draw everything again.
        s.cols = cols;
        s.rows = rows;
        s.haveLast = false;
        s.noticeShown = false;
    }
    if (known && (cols < kMinTerminalCols || rows < kMinTerminalRows)) {
        if (!s.noticeShown) {
            s.out = "\x1b[0m\x1b[?25l\x1b[2J\x1b[H";
            s.out += smallTerminalNotice(cols, rows);
            s.noticeShown = writeFully(s.fd, s.out);
        }
        return;
    }

    consoleSnapshot(s.next);
    s.out.clear();
    renderDiff(s.haveLast ? &s.last : nullptr, s.next, s.out);
    if (!s.out.empty()) {
        if (g_cut.load()) return;
        if (!writeFully(s.fd, s.out)) {
            s.haveLast = false;  // the terminal got part of it at best
            return;
        }
        g_frames.fetch_add(1);
    }
    s.last = s.next;
    s.haveLast = true;
}

void rendererMain() {
    pthread_setname_np(pthread_self(), "renderer");
    auto lastFrame = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    while (!g_stop.load()) {
        const bool urgent = g_urgent.load();
        if (!urgent && !g_pending.load()) {
            // Nothing to draw: asleep until the console changes, a frame is asked for, the
            // terminal's size changes (SIGWINCH) or the renderer stops.
            waitForWake(std::nullopt);
            g_idleWakes.fetch_add(1);
            continue;
        }
        if (!urgent) {
            // Coalesce a flood of changes: nothing before the next frame slot.
            auto due = lastFrame + kFrameInterval;
            auto now = std::chrono::steady_clock::now();
            if (now < due) {
                waitForWake(due - now);
                continue;
            }
        }
        g_urgent.store(false);
        g_pending.store(false);
        drawFrame();
        lastFrame = std::chrono::steady_clock::now();
    }
}

void onConsoleChange() {
    if (!g_pending.exchange(true)) wake();
}

void installWinch() {
    struct sigaction sa {};
    sa.sa_sigaction = onWinch;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGWINCH, &sa, &g_oldWinch) == 0) g_winchInstalled = true;
}

void uninstallWinch() {
    if (!g_winchInstalled) return;
    sigaction(SIGWINCH, &g_oldWinch, nullptr);
    g_winchInstalled = false;
}

void stopAtExit() {
    stopRenderer();
}

}  // namespace

int startRenderer(int outFd) {
    std::lock_guard control(g_controlMutex);
    if (g_thread) return -1;
    if (g_wakeFd.load() < 0) {
        int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) return -1;
        g_wakeFd.store(fd);
    }
    // Touch the console first so that its state outlives our exit handler.
    (void)consoleChangeCount();
    {
        std::lock_guard lock(g_frameMutex);
        DrawState& s = drawState();
        s.fd = outFd;
        s.paused = false;
        s.haveLast = false;
        s.noticeShown = false;
        s.cols = s.rows = -1;
    }
    g_stop.store(false);
    g_cut.store(false);
    g_urgent.store(false);
    g_pending.store(true);
    g_frames.store(0);
    installWinch();
    consoleSetChangeHandler(onConsoleChange);
    // The thread starts with SIGPIPE blocked: a terminal that went away is a write error there,
    // not the end of the process.
    sigset_t pipeOnly, saved;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &saved);
    try {
        g_thread = new std::thread(rendererMain);
    } catch (...) {
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (!g_thread) {
        consoleSetChangeHandler(nullptr);
        uninstallWinch();
        return -1;
    }
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(stopAtExit); });
    return 0;
}

void stopRenderer() {
    std::lock_guard control(g_controlMutex);
    if (!g_thread) return;
    consoleSetChangeHandler(nullptr);
    g_stop.store(true);
    wake();
    g_thread->join();
    delete g_thread;
    g_thread = nullptr;
    uninstallWinch();
}

void renderNow() {
    g_urgent.store(true);
    wake();
}

void setRendererPaused(bool paused) {
    {
        std::lock_guard lock(g_frameMutex);
        DrawState& s = drawState();
        s.paused = paused;
        if (!paused) {
            s.haveLast = false;
            s.noticeShown = false;
            g_cut.store(false);
        }
    }
    if (!paused) renderNow();
}

bool writeBetweenFrames(int fd, std::string_view bytes) {
    std::lock_guard lock(g_frameMutex);
    return writeFully(fd, bytes);
}

uint64_t rendererFrameCount() {
    return g_frames.load();
}

uint64_t rendererIdleWakeCount() {
    return g_idleWakes.load();
}

void cutRendererOutput() {
    g_cut.store(true);
}

void resetRendererState() {
    stopRenderer();
    std::lock_guard lock(g_frameMutex);
    DrawState& s = drawState();
    s.fd = -1;
    s.paused = false;
    s.haveLast = false;
    s.noticeShown = false;
    s.cols = s.rows = -1;
    g_pending.store(false);
    g_urgent.store(false);
    g_stop.store(false);
    g_cut.store(false);
    g_frames.store(0);
}

}  // namespace korvante::platform
