/*
 * Holds the text console's state behind one mutex: the main screen, a pop-up screen that one
 * thread at a time may own, and an overlay laid over whichever is shown. Drawing calls pass a
 * lambda to changeCallersScreen, which picks the calling thread's screen, edits it under the lock
 * and, if that screen is the visible one, counts the change and calls the change handler after
 * unlocking. Queries go through readCallersScreen, which counts and announces nothing.
 * consoleSnapshot takes the opposite view: it copies the visible screen, whoever asks, with the
 * overlay on top.
 */
#include "platform/console/console.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/console/screen_cells.h"
#include "platform/console/tty_interpreter.h"

namespace korvante::platform {
namespace {

constexpr size_t kLogicalBytes = size_t{kConsoleRows} * kLogicalRowBytes;
constexpr int kCellCount = kConsoleRows * kConsoleCols;

// A picture the program can draw on: the program's own screen, or the pop-up screen.
struct Screen {
    ScreenCells cells;
    TtyState tty;
    CursorShape shape;
    // Each screen has its own logical buffer, 25 x 160 = 4000 bytes. resetScreen leaves it alone,
    // so a new pop-up starts with the bytes of an earlier one until consoleGetLogicalBuffer
    // refreshes them.
    uint8_t logical[kLogicalBytes] = {};
};

using Handler = std::shared_ptr<const std::function<void()>>;

struct ConsoleWorld {
    std::mutex mutex;
    // Waited on with `mutex` by threads that want the pop-up; notified when the last level ends
    // and on a reset.
    std::condition_variable popUpEnded;
    Screen main;
    Screen popUp;
    bool popUpActive = false;
    // Meaningful only while popUpActive is true; cleared to the id of no thread when the pop-up
    // ends.
    std::thread::id popUpOwner;
    // Levels the owner has open: 1 after the first grant, one more for each nested request.
    int popUpDepth = 0;
    bool brightBackground = false;
    uint64_t changeCount = 0;
    Handler bellHandler;
    bool overlayShown = false;
    int overlayRow = 0, overlayCol = 0, overlayWidth = 0, overlayHeight = 0;
    // Row after row, overlayWidth x overlayHeight cells; consoleSnapshot indexes it by those two,
    // so all three must change together under the lock.
    std::vector<Cell> overlay;
    Handler changeHandler;
};

// Built on first use, so other start-up code may draw before main(), and never destroyed: the
// program ends with its threads still drawing.
ConsoleWorld& world() {
    static ConsoleWorld& w = *new ConsoleWorld;
    return w;
}

void resetScreen(Screen& s) {
    s.cells = ScreenCells{};
    s.tty = TtyState{};
    s.shape = CursorShape{};
}

// The screen the calling thread draws on: the pop-up for its owner, the main screen for all
// others. Called with the lock held.
Screen& screenOfCaller(ConsoleWorld& w) {
    if (w.popUpActive && w.popUpOwner == std::this_thread::get_id()) return w.popUp;
    return w.main;
}

Screen& visibleScreen(ConsoleWorld& w) {
    return w.popUpActive ? w.popUp : w.main;
}

// Takes both a null pointer (no handler set since start or reset) and a pointer to an empty
// function (a handler set to nothing). Call it without the lock: the mutex is not recursive, so a
// handler that called the console would deadlock.
void callHandler(const Handler& h) {
    if (h && *h) (*h)();
}

// Runs f on the caller's screen under the lock; counts the change and calls the change handler
// afterwards, outside the lock, when that screen is the one shown.
template <typename F>
auto changeCallersScreen(F&& f) {
    ConsoleWorld& w = world();
    Handler handler;
    std::unique_lock lock(w.mutex);
    Screen& s = screenOfCaller(w);
    // f must return a value, since the result is stored here; that is why drawing lambdas with
    // nothing to report return 0.
    auto result = f(s);
    // A thread drawing on the main screen beneath a pop-up changes nothing visible, so it neither
    // moves the count nor wakes the change handler. On the visible screen the change is counted
    // even if f drew nothing, for example when its start lay off the screen.
    if (&s == &visibleScreen(w)) {
        ++w.changeCount;
        // The shared pointer is copied under the lock, so the function stays alive through the
        // call even if another thread replaces the handler meanwhile.
        handler = w.changeHandler;
    }
    lock.unlock();
    callHandler(handler);
    return result;
}

template <typename F>
auto readCallersScreen(F&& f) {
    ConsoleWorld& w = world();
    std::lock_guard lock(w.mutex);
    return f(screenOfCaller(w));
}

// Index 85 is row 1, column 5. There is no range check: callers keep index within 0..kCellCount -
// 1.
Cell& cellAtIndex(ScreenCells& sc, int index) {
    return sc.cells[index / kConsoleCols][index % kConsoleCols];
}

// Marks a global change of what is shown (pop-up up or down, intensity state).
void changeShown(std::unique_lock<std::mutex>& lock, ConsoleWorld& w) {
    ++w.changeCount;
    Handler handler = w.changeHandler;
    lock.unlock();
    callHandler(handler);
}

void startPopUp(ConsoleWorld& w, bool transparent) {
    w.popUpActive = true;
    w.popUpOwner = std::this_thread::get_id();
    w.popUpDepth = 1;
    resetScreen(w.popUp);
    if (transparent) {
        // The cells carry the cursor position with them, so a transparent pop-up starts with the
        // main screen's cursor. The TTY state is not copied and stays at its defaults.
        w.popUp.cells = w.main.cells;
        w.popUp.shape = w.main.shape;
    } else {
        clearScreenCells(w.popUp.cells, Cell{});
    }
}

// Grants the pop-up to the calling thread, waiting while another holds it; without a deadline
// the wait has no end.
bool acquirePopUp(bool transparent, std::optional<std::chrono::steady_clock::time_point> deadline) {
    ConsoleWorld& w = world();
    std::unique_lock lock(w.mutex);
    const auto me = std::this_thread::get_id();
    // This test has to come before the wait: an owner waiting for its own pop-up to end would
    // block itself until the deadline, or for good without one.
    if (w.popUpActive && w.popUpOwner == me) {
        ++w.popUpDepth;  // nested request of the owner: it stays one pop-up
        return true;
    }
    auto free = [&] { return !w.popUpActive; };
    if (deadline) {
        // The predicate is tested before sleeping, so a timeout of 0 still succeeds when the
        // pop-up is free. It is tested again after each wake-up, because one release wakes all
        // waiters and only the first to get the lock finds it free.
        if (!w.popUpEnded.wait_until(lock, *deadline, free)) return false;
    } else {
        w.popUpEnded.wait(lock, free);
    }
    startPopUp(w, transparent);
    changeShown(lock, w);
    return true;
}

}  // namespace

void consoleWriteCharStrAtt(int row, int col, std::string_view text, uint8_t attr) {
    changeCallersScreen([&](Screen& s) {
        int i = cellIndex(row, col);
        if (i < 0) return 0;
        // Cells are numbered straight through the rows, which is what carries text on to the next
        // line. Five characters from row 24, column 78 start at index 1998, fill 1998 and 1999,
        // and the other three are dropped.
        for (size_t k = 0; k < text.size() && i < kCellCount; ++k, ++i) {
            cellAtIndex(s.cells, i) = Cell{static_cast<uint8_t>(text[k]), attr};
        }
        return 0;
    });
}

void consoleWriteCellStr(int row, int col, const uint8_t* cells, size_t bytes) {
    if (cells == nullptr) return;
    changeCallersScreen([&](Screen& s) {
        int i = cellIndex(row, col);
        if (i < 0) return 0;
        for (size_t k = 0; k + 1 < bytes && i < kCellCount; k += 2, ++i) {
            cellAtIndex(s.cells, i) = Cell{cells[k], cells[k + 1]};
        }
        return 0;
    });
}

size_t consoleReadCellStr(int row, int col, uint8_t* out, size_t bytes) {
    if (out == nullptr) return 0;
    return readCallersScreen([&](Screen& s) {
        int i = cellIndex(row, col);
        if (i < 0) return size_t{0};
        size_t k = 0;
        // k + 1 < bytes lets only whole pairs through: with room for 5 bytes, two cells are read
        // and 4 is returned, the fifth byte staying untouched.
        for (; k + 1 < bytes && i < kCellCount; k += 2, ++i) {
            const Cell c = cellAtIndex(s.cells, i);
            out[k] = c.ch;
            out[k + 1] = c.attr;
        }
        return k;
    });
}

void consoleWriteNAttr(int row, int col, uint8_t attr, int n) {
    changeCallersScreen([&](Screen& s) {
        int i = cellIndex(row, col);
        if (i < 0) return 0;
        // Only the attribute is replaced, the characters stay. An n of zero or less leaves the
        // loop at once.
        for (int k = 0; k < n && i < kCellCount; ++k, ++i) cellAtIndex(s.cells, i).attr = attr;
        return 0;
    });
}

void consoleWriteNCell(int row, int col, Cell cell, int n) {
    changeCallersScreen([&](Screen& s) {
        int i = cellIndex(row, col);
        if (i < 0) return 0;
        for (int k = 0; k < n && i < kCellCount; ++k, ++i) cellAtIndex(s.cells, i) = cell;
        return 0;
    });
}

Cell consoleCellAt(int row, int col) {
    return readCallersScreen([&](Screen& s) {
        const int i = cellIndex(row, col);
        return i < 0 ? Cell{} : cellAtIndex(s.cells, i);
    });
}

void consoleScrollUp(int top, int left, int bottom, int right, int lines, Cell fill) {
    changeCallersScreen([&](Screen& s) {
        scrollScreenCells(s.cells, top, left, bottom, right, lines, fill, true);
        return 0;
    });
}

void consoleScrollDown(int top, int left, int bottom, int right, int lines, Cell fill) {
    changeCallersScreen([&](Screen& s) {
        scrollScreenCells(s.cells, top, left, bottom, right, lines, fill, false);
        return 0;
    });
}

void consoleWriteTTY(std::string_view bytes) {
    if (bytes.empty()) return;
    ConsoleWorld& w = world();
    Handler bell;
    // The change handler has already run inside this call when the bells are rung below, once for
    // each BEL met.
    const int bells = changeCallersScreen([&](Screen& s) {
        const int n = ttyWrite(s.tty, s.cells, bytes);
        if (n > 0) bell = w.bellHandler;  // still under the lock
        return n;
    });
    for (int i = 0; i < bells; ++i) callHandler(bell);
}

void consoleEditScreen(ScreenEdit edit, void* context) {
    ConsoleWorld& w = world();
    Handler bell;
    const int bells = changeCallersScreen([&](Screen& s) {
        const int n = edit(context, s.cells, s.tty, s.shape);
        if (n > 0) bell = w.bellHandler;  // still under the lock
        return n;
    });
    for (int i = 0; i < bells; ++i) callHandler(bell);
}

void consoleSetAnsi(bool on) {
    // Goes through the reading path although it alters the TTY state: nothing visible changes, so
    // no change is counted or announced.
    readCallersScreen([&](Screen& s) {
        ttySetAnsi(s.tty, on);
        return 0;
    });
}

bool consoleAnsi() {
    return readCallersScreen([](Screen& s) { return s.tty.ansi; });
}

uint8_t consoleTTYAttr() {
    return readCallersScreen([](Screen& s) { return ttyAttr(s.tty); });
}

void consoleGetCursorPos(int& row, int& col) {
    readCallersScreen([&](Screen& s) {
        row = s.cells.cursorRow;
        col = s.cells.cursorCol;
        return 0;
    });
}

void consoleSetCursorPos(int row, int col) {
    changeCallersScreen([&](Screen& s) {
        // Each coordinate is clamped by itself: (30, -2) becomes row 24, column 0.
        s.cells.cursorRow = std::clamp(row, 0, kConsoleRows - 1);
        s.cells.cursorCol = std::clamp(col, 0, kConsoleCols - 1);
        return 0;
    });
}

CursorShape consoleGetCursorType() {
    return readCallersScreen([](Screen& s) { return s.shape; });
}

void consoleSetCursorType(CursorShape shape) {
    changeCallersScreen([&](Screen& s) {
        s.shape = shape;
        return 0;
    });
}

uint8_t* consoleGetLogicalBuffer(size_t* length) {
    if (length != nullptr) *length = kLogicalBytes;
    // The lock is released on return, so the caller reads and writes the buffer without it. The
    // pointer leads into the caller's own screen: a thread that then opens a pop-up gets a
    // different buffer, and consoleShowBuffer copies from the pop-up's until it ends.
    return readCallersScreen([](Screen& s) {
        uint8_t* p = s.logical;
        for (const auto& row : s.cells.cells) {
            for (const Cell& c : row) {
                *p++ = c.ch;
                *p++ = c.attr;
            }
        }
        return s.logical;
    });
}

void consoleShowBuffer(size_t offset, size_t length) {
    if (offset >= kLogicalBytes) return;
    // Limiting by subtraction avoids an overflow in offset + length: offset 160 with the largest
    // possible length becomes 4000 - 160 = 3840 bytes.
    length = std::min(length, kLogicalBytes - offset);
    changeCallersScreen([&](Screen& s) {
        for (size_t i = offset; i < offset + length; ++i) {
            // Even bytes are characters and odd ones attributes, so a range may begin or end in
            // the middle of a cell. Byte 163 is the attribute of cell 81, at row 1, column 1.
            Cell& c = cellAtIndex(s.cells, static_cast<int>(i / 2));
            (i % 2 == 0 ? c.ch : c.attr) = s.logical[i];
        }
        return 0;
    });
}

int consoleRowCount() {
    return kConsoleRows;
}

bool consoleBrightBackground() {
    ConsoleWorld& w = world();
    std::lock_guard lock(w.mutex);
    return w.brightBackground;
}

void consoleSetBrightBackground(bool on) {
    ConsoleWorld& w = world();
    std::unique_lock lock(w.mutex);
    w.brightBackground = on;
    changeShown(lock, w);
}

bool consoleTryPopUp(bool transparent, int timeoutMs) {
    return acquirePopUp(transparent,
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
}

void consolePopUp(bool transparent) {
    acquirePopUp(transparent, std::nullopt);
}

void consoleEndPopUp() {
    ConsoleWorld& w = world();
    std::unique_lock lock(w.mutex);
    if (!w.popUpActive || w.popUpOwner != std::this_thread::get_id()) return;
    // An inner level only lowers the depth; the pop-up stays up and nothing is announced.
    if (--w.popUpDepth > 0) return;
    w.popUpActive = false;
    w.popUpOwner = std::thread::id{};
    // Woken waiters still need the mutex, which changeShown releases, so they find popUpActive
    // already false.
    w.popUpEnded.notify_all();
    changeShown(lock, w);
}

bool consolePopUpActive() {
    ConsoleWorld& w = world();
    std::lock_guard lock(w.mutex);
    return w.popUpActive;
}

uint64_t consoleChangeCount() {
    ConsoleWorld& w = world();
    std::lock_guard lock(w.mutex);
    return w.changeCount;
}

void consoleShowOverlay(int row, int col, int width, int height, const Cell* cells) {
    ConsoleWorld& w = world();
    std::unique_lock lock(w.mutex);
    w.overlayShown = width > 0 && height > 0;
    w.overlayRow = row;
    w.overlayCol = col;
    w.overlayWidth = std::max(width, 0);
    w.overlayHeight = std::max(height, 0);
    // The cells are copied, so the caller's array need not outlive the call. Negative sizes were
    // raised to 0 above, which makes the range empty instead of running backwards.
    w.overlay.assign(cells, cells + static_cast<size_t>(w.overlayWidth) * w.overlayHeight);
    changeShown(lock, w);
}

bool consoleHideOverlay() {
    ConsoleWorld& w = world();
    std::unique_lock lock(w.mutex);
    if (!w.overlayShown) return false;
    w.overlayShown = false;
    w.overlay.clear();
    changeShown(lock, w);
    return true;
}

bool consoleOverlayShown() {
    ConsoleWorld& w = world();
    std::lock_guard lock(w.mutex);
    return w.overlayShown;
}

void consoleSnapshot(ConsoleFrame& frame) {
    ConsoleWorld& w = world();
    std::lock_guard lock(w.mutex);
    const Screen& s = visibleScreen(w);
    std::memcpy(frame.cells, s.cells.cells, sizeof frame.cells);
    if (w.overlayShown) {
        for (int r = 0; r < w.overlayHeight; ++r) {
            for (int c = 0; c < w.overlayWidth; ++c) {
                const int row = w.overlayRow + r, col = w.overlayCol + c;
                // Clipped cell by cell, so an overlay may hang over any edge: at column 78 with
                // width 5, only its first two columns are shown.
                if (row < 0 || row >= kConsoleRows || col < 0 || col >= kConsoleCols) continue;
                frame.cells[row][col] = w.overlay[static_cast<size_t>(r) * w.overlayWidth + c];
            }
        }
    }
    frame.rows = kConsoleRows;
    frame.cursorRow = s.cells.cursorRow;
    frame.cursorCol = s.cells.cursorCol;
    frame.cursor = s.shape;
    frame.brightBackground = w.brightBackground;
    // Read under the same lock as the cells, so the count belongs to exactly this picture and can
    // be compared with a later consoleChangeCount.
    frame.changeCount = w.changeCount;
}

void consoleSetBellHandler(std::function<void()> handler) {
    auto h = std::make_shared<const std::function<void()>>(std::move(handler));
    ConsoleWorld& w = world();
    std::lock_guard lock(w.mutex);
    w.bellHandler = std::move(h);
}

void consoleSetChangeHandler(std::function<void()> handler) {
    auto h = std::make_shared<const std::function<void()>>(std::move(handler));
    ConsoleWorld& w = world();
    std::lock_guard lock(w.mutex);
    w.changeHandler = std::move(h);
}

void resetConsoleState() {
    ConsoleWorld& w = world();
    Handler oldBell, oldChange;  // released outside the lock
    // Declared after the two handler variables on purpose: locals are destroyed in reverse order,
    // so the mutex is released before the old handlers are.
    std::lock_guard lock(w.mutex);
    resetScreen(w.main);
    resetScreen(w.popUp);
    std::memset(w.main.logical, 0, sizeof w.main.logical);
    std::memset(w.popUp.logical, 0, sizeof w.popUp.logical);
    w.popUpActive = false;
    w.popUpOwner = std::thread::id{};
    w.popUpDepth = 0;
    w.brightBackground = false;
    w.changeCount = 0;
    w.overlayShown = false;
    w.overlay.clear();
    oldBell = std::move(w.bellHandler);
    oldChange = std::move(w.changeHandler);
    // A thread waiting in acquirePopUp can now be granted the pop-up, since popUpActive has just
    // been cleared.
    w.popUpEnded.notify_all();
}

}  // namespace korvante::platform
