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
#include <string_view>
#include <thread>

#include "platform/host_terminal/cp437.h"

namespace korvante::platform {
namespace {

// PC colour numbers (blue 1, green 2, red 4) in ANSI order (red 1, green 2, blue 4), and back
// (the same swap of red and blue).
constexpr int kPcToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
constexpr int kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
// Unchanged cells between two changed ones on a row are rewritten, when that is shorter than
// moving over them, if there are at most this many; a move costs 1 to 8 bytes.
constexpr int kMaxRewriteGap = 8;
// A scroll pays once it saves rows: it is sent when at least this many more rows match moved up
// than in place.
constexpr int kMinScrollGain = 2;
// A screen may be cleared (ED 2) once this many rows come out blank in one colour.
constexpr int kMinClearedRows = 3;

struct Sgr {
    int fg;
    int bg;
    int blink;
};

Sgr sgrOf(uint8_t attr, bool brightBackground) {
    const bool high = (attr & 0x80) != 0;
    return {((attr & 0x08) ? 90 : 30) + kPcToAnsi[attr & 7],
            (high && brightBackground ? 100 : 40) + kPcToAnsi[(attr >> 4) & 7],
            high && !brightBackground ? 1 : 0};
}

void appendNumber(std::string& out, int n) {
    char buf[12];
    auto result = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, result.ptr);
}

// CSI n final, n left out where it is 1 (the default of every sequence sent with it).
void appendCsi(std::string& out, int n, char final) {
    out += "\x1b[";
    if (n != 1) appendNumber(out, n);
    out += final;
}

void appendCursorAddress(std::string& out, int row, int col) {
    out += "\x1b[";
    if (row > 0 || col > 0) appendNumber(out, row + 1);
    if (col > 0) {
        out += ';';
        appendNumber(out, col + 1);
    }
    out += 'H';
}

void appendSgr(std::string& out, TerminalState& t, uint8_t attr, bool brightBackground) {
    const Sgr s = sgrOf(attr, brightBackground);
    if (t.fg == s.fg && t.bg == s.bg && t.blink == s.blink) return;
    // From a reset (which also clears bold, underline and the rest), or only what differs,
    // whichever is shorter.
    std::string reset = "\x1b[0;";
    appendNumber(reset, s.fg);
    reset += ';';
    appendNumber(reset, s.bg);
    if (s.blink) reset += ";5";
    reset += 'm';
    if (t.fg >= 0 && t.bg >= 0 && t.blink >= 0) {
        std::string changes = "\x1b[";
        auto param = [&](int value) {
            if (changes.size() > 2) changes += ';';
            appendNumber(changes, value);
        };
        if (s.fg != t.fg) param(s.fg);
        if (s.bg != t.bg) param(s.bg);
        if (s.blink != t.blink) param(s.blink ? 5 : 25);
        changes += 'm';
        if (changes.size() < reset.size()) reset = std::move(changes);
    }
    out += reset;
    t.fg = s.fg;
    t.bg = s.bg;
    t.blink = s.blink;
}

// DECSCUSR: a thin cursor (up to 4 scan lines) is an underline, anything else a block; both
// blink, as a PC cursor does.
void appendCursorShape(std::string& out, const CursorShape& shape) {
    const bool thin = shape.start <= shape.end && shape.end - shape.start < 4;
    out += thin ? "\x1b[3 q" : "\x1b[1 q";
}

// A blank that an erase can make: a space, and not blinking (erased cells never blink).
bool erasable(const Cell& cell, bool brightBackground) {
    return cell.ch == ' ' && (brightBackground || (cell.attr & 0x80) == 0);
}

// The cell an erase or a scroll leaves under the colours in force, when the terminal erases in
// the background colour and a console cell looks like it. Not while blinking: some terminals
// (libvterm) give erased cells the blink too, others do not.
bool erasedCell(const TerminalState& t, bool brightBackground, Cell& cell) {
    if (!t.backgroundErase || t.blink != 0) return false;
    int attr;
    if (t.fg >= 30 && t.fg <= 37) {
        attr = kAnsiToPc[t.fg - 30];
    } else if (t.fg >= 90 && t.fg <= 97) {
        attr = kAnsiToPc[t.fg - 90] | 8;
    } else {
        return false;
    }
    if (t.bg >= 40 && t.bg <= 47) {
        attr |= kAnsiToPc[t.bg - 40] << 4;
    } else if (t.bg >= 100 && t.bg <= 107 && brightBackground) {
        attr |= kAnsiToPc[t.bg - 100] << 4 | 0x80;
    } else {
        return false;
    }
    cell = {' ', static_cast<uint8_t>(attr)};
    return true;
}

uint64_t rowHash(const Cell* row) {
    uint64_t h = 1469598103934665603ull;
    for (int c = 0; c < kConsoleCols; ++c) {
        h = (h ^ row[c].ch) * 1099511628211ull;
        h = (h ^ row[c].attr) * 1099511628211ull;
    }
    return h;
}

struct Scroll {
    int top = 0;
    int bottom = 0;
    int lines = 0;  // 0: none
};

// One frame's writing: what the terminal shows (cells, and whether each is known), kept as the
// bytes go out, and the cheapest bytes for each step.
class FrameWriter {
  public:
    FrameWriter(TerminalState& t, std::string& out, const ConsoleFrame& next, int rows)
        : t_(t), out_(out), next_(next), bright_(next.brightBackground), rows_(rows) {}

    // What the terminal shows: `previous`, or nothing known.
    void start(const ConsoleFrame* previous) {
        const bool modeChanged = previous && previous->brightBackground != bright_;
        for (int r = 0; r < rows_; ++r) {
            for (int c = 0; c < kConsoleCols; ++c) {
                if (previous) {
                    base_[r][c] = previous->cells[r][c];
                    // Under the other background mode a high attribute shows differently.
                    known_[r][c] = !(modeChanged && (base_[r][c].attr & 0x80));
                } else {
                    known_[r][c] = false;
                }
            }
        }
    }

    // Clears the screen (ED 2) when enough rows turn blank in one colour and drawing what is
    // not blank after it costs less than drawing the changes.
    void clearIfMostlyBlank() {
        if (!t_.backgroundErase) return;
        int count[256] = {};
        int best = 0;
        for (int r = 0; r < rows_; ++r) {
            const Cell first = next_.cells[r][0];
            if (!erasable(first, bright_) || !uniform(next_.cells[r], first)) continue;
            if (rowShown(r, next_.cells[r])) continue;
            if (++count[first.attr] > count[best]) best = first.attr;
        }
        if (count[best] < kMinClearedRows) return;
        const Cell blank{' ', static_cast<uint8_t>(best)};
        // About a byte a cell written; a blank row an erase and a move.
        int withClear = 4;
        int without = 0;
        for (int r = 0; r < rows_; ++r) {
            const Cell* want = next_.cells[r];
            int changes = 0;
            int left = 0;
            for (int c = 0; c < kConsoleCols; ++c) {
                changes += changed(r, c, want) ? 1 : 0;
                left += want[c] == blank ? 0 : 1;
            }
            without += uniform(want, blank) ? std::min(changes, 6) : changes;
            withClear += left;
        }
        if (withClear >= without) return;
        appendSgr(out_, t_, blank.attr, bright_);
        out_ += "\x1b[2J";
        for (int r = 0; r < rows_; ++r) {
            std::fill_n(base_[r], kConsoleCols, blank);
            std::fill_n(known_[r], kConsoleCols, true);
        }
    }

    // The picture, or a region of its rows, moved up since `previous` by more than it costs.
    Scroll findScroll(const ConsoleFrame& previous) const {
        int inPlace = 0;
        bool same[kConsoleRows];
        for (int r = 0; r < rows_; ++r) {
            same[r] = sameRow(previous.cells[r], next_.cells[r]);
            inPlace += same[r] ? 1 : 0;
        }
        Scroll best;
        if (inPlace + kMinScrollGain > rows_) return best;
        uint64_t was[kConsoleRows];
        uint64_t now[kConsoleRows];
        for (int r = 0; r < rows_; ++r) {
            was[r] = rowHash(previous.cells[r]);
            now[r] = rowHash(next_.cells[r]);
        }
        int bestGain = kMinScrollGain - 1;
        for (int k = 1; k < rows_ && rows_ - k - inPlace > bestGain; ++k) {
            auto moved = [&](int r) {
                return now[r] == was[r + k] && sameRow(previous.cells[r + k], next_.cells[r]);
            };
            for (int r = 0; r + k < rows_;) {
                if (!moved(r)) {
                    ++r;
                    continue;
                }
                const int first = r;
                while (r + k < rows_ && moved(r)) ++r;
                // Rows next to the run that changed anyway go into the region too: they are
                // drawn either way, and a region that reaches them is more often the one set.
                int top = first;
                while (top > 0 && !same[top - 1]) --top;
                int bottom = r - 1 + k;
                while (bottom + 1 < rows_ && !same[bottom + 1]) ++bottom;
                int gain = r - first;
                for (int q = top; q <= bottom; ++q) gain -= same[q] ? 1 : 0;
                if (gain > bestGain) {
                    bestGain = gain;
                    best = {top, bottom, k};
                }
            }
        }
        return best;
    }

    // Scrolls rows top..bottom up by `lines` with LF at the bottom of a scrolling region around
    // them, drawing each row that goes up from the bottom before the LF that lifts it.
    void scroll(const Scroll& s) {
        const bool whole = s.top == 0 && s.bottom == rows_ - 1 && t_.terminalRows == rows_;
        const bool inForce =
            (t_.regionBottom == TerminalState::kNoRegion && whole) ||
            (t_.regionBottom >= 0 && t_.regionTop == s.top && t_.regionBottom == s.bottom);
        if (!inForce) {
            if (whole) {
                out_ += "\x1b[r";
                t_.regionBottom = TerminalState::kNoRegion;
            } else {
                out_ += "\x1b[";
                appendNumber(out_, s.top + 1);
                out_ += ';';
                appendNumber(out_, s.bottom + 1);
                out_ += 'r';
                t_.regionTop = s.top;
                t_.regionBottom = s.bottom;
            }
            // Setting the region homes the cursor.
            t_.row = t_.col = 0;
            t_.wrapPending = false;
        }
        for (int j = 0; j < s.lines; ++j) {
            drawRow(s.bottom, next_.cells[s.bottom - s.lines + j]);
            if (t_.wrapPending || t_.row < 0 || t_.col < 0) {
                moveTo(s.bottom, 0);
            } else {
                moveTo(s.bottom, t_.col);
            }
            out_ += '\n';
            for (int r = s.top; r < s.bottom; ++r) {
                std::copy_n(base_[r + 1], kConsoleCols, base_[r]);
                std::copy_n(known_[r + 1], kConsoleCols, known_[r]);
            }
            Cell blank;
            const bool erased = erasedCell(t_, bright_, blank);
            std::fill_n(base_[s.bottom], kConsoleCols, blank);
            std::fill_n(known_[s.bottom], kConsoleCols, erased);
        }
    }

    // Makes terminal row r show `want`.
    void drawRow(int r, const Cell* want) {
        // Where the row's blank tail starts, if an erase can make it.
        int tail = kConsoleCols;
        if (t_.backgroundErase && erasable(want[kConsoleCols - 1], bright_)) {
            tail = kConsoleCols - 1;
            while (tail > 0 && want[tail - 1] == want[kConsoleCols - 1]) --tail;
        }
        for (int c = 0; c < kConsoleCols; ++c) {
            if (!changed(r, c, want)) continue;
            if (c >= tail) {
                int last = kConsoleCols - 1;
                while (!changed(r, last, want)) --last;
                // EL costs 3 bytes and leaves the cursor where it is; writing costs a byte a
                // cell from here to the last change.
                if (last - c + 1 > 3) {
                    moveTo(r, c);
                    appendSgr(out_, t_, want[c].attr, bright_);
                    out_ += "\x1b[K";
                    std::fill(base_[r] + c, base_[r] + kConsoleCols, want[c]);
                    std::fill(known_[r] + c, known_[r] + kConsoleCols, true);
                    return;
                }
            }
            // A run of the character that went out last, right where the cursor stands (in
            // this frame or at the end of the one before), goes on as a repeat alone.
            const int went = repeatFrom(r, c, want, tail);
            if (went >= c) {
                c = went;
                continue;
            }
            reach(r, c, want);
            put(r, c, want[c]);
            c = std::max(c, repeatFrom(r, c + 1, want, tail));
        }
    }

    // The cells from `from` on that are the character just written, up to the last of them
    // that changed, as one REP where the terminal repeats that character and it is shorter. Only
    // right after the character, with nothing written since. Never into the last two columns:
    // terminals differ on a repeat that reaches the end of the row (xterm and tmux wrap, VTE
    // stops) and libvterm takes one that leaves the cursor in the last column to wait for a
    // wrap there. Nor into the blank tail an erase makes. Returns the last column drawn, or
    // from - 1.
    int repeatFrom(int r, int from, const Cell* want, int tail) {
        if (t_.repeat == Repeat::kNone || t_.wrapPending || out_.size() != repeatAt_ ||
            t_.row != r || t_.col != from || from >= kConsoleCols || !(want[from] == lastCell_))
            return from - 1;
        const std::string_view ch = cp437ToUtf8(lastCell_.ch);
        if (t_.repeat == Repeat::kAscii && ch.size() != 1) return from - 1;
        const int end = std::min(from < tail ? tail : kConsoleCols, kConsoleCols - 2);
        int last = from - 1;
        int changes = 0;
        for (int e = from; e < end && want[e] == lastCell_; ++e) {
            if (changed(r, e, want)) {
                last = e;
                ++changes;
            }
        }
        if (last < from) return from - 1;
        std::string rep;
        appendCsi(rep, last - from + 1, 'b');
        if (rep.size() >= static_cast<size_t>(changes) * ch.size()) return from - 1;
        out_ += rep;
        std::fill(base_[r] + from, base_[r] + last + 1, lastCell_);
        std::fill(known_[r] + from, known_[r] + last + 1, true);
        t_.col = last + 1;
        return last;
    }

    // Tells the state what the frame's bytes ended with, for the next frame.
    void end() {
        t_.repeatable = out_.size() == repeatAt_;
        t_.repeatCell = lastCell_;
    }

    // The cursor placed and shown, hidden, or shaped as `next` has it.
    void finish(const ConsoleFrame* previous) {
        if (!previous || previous->cursor.start != next_.cursor.start ||
            previous->cursor.end != next_.cursor.end) {
            appendCursorShape(out_, next_.cursor);
        }
        if (!next_.cursor.hidden) {
            const int r = std::clamp(next_.cursorRow, 0, rows_ - 1);
            reach(r, std::clamp(next_.cursorCol, 0, kConsoleCols - 1), next_.cells[r], false);
            if (!previous || previous->cursor.hidden) out_ += "\x1b[?25h";
        } else if (!previous || !previous->cursor.hidden) {
            out_ += "\x1b[?25l";
        }
    }

    // Moves the cursor to (r, c) by the shortest bytes.
    void moveTo(int r, int c) {
        if (t_.row == r && t_.col == c && !t_.wrapPending) return;
        out_ += moveBytes(r, c);
        t_.row = r;
        t_.col = c;
        t_.wrapPending = false;
    }

  private:
    static bool sameRow(const Cell* a, const Cell* b) { return std::equal(a, a + kConsoleCols, b); }
    static bool uniform(const Cell* row, Cell cell) {
        return std::all_of(row, row + kConsoleCols, [&](const Cell& x) { return x == cell; });
    }
    bool rowShown(int r, const Cell* want) const {
        for (int c = 0; c < kConsoleCols; ++c)
            if (changed(r, c, want)) return false;
        return true;
    }
    bool changed(int r, int c, const Cell* want) const {
        return !known_[r][c] || !(base_[r][c] == want[c]);
    }

    void put(int r, int c, Cell cell) {
        appendSgr(out_, t_, cell.attr, bright_);
        out_ += cp437ToUtf8(cell.ch);
        repeatAt_ = out_.size();
        lastCell_ = cell;
        base_[r][c] = cell;
        known_[r][c] = true;
        t_.row = r;
        if (c == kConsoleCols - 1) {
            // The terminal now waits to wrap: only CR or an address leave it well defined.
            t_.col = c;
            t_.wrapPending = true;
        } else {
            t_.col = c + 1;
        }
    }

    // Gets the cursor to (r, c), for writing want[c] or to leave it there: a move, or the
    // unchanged cells between rewritten when that is shorter (the colours they need counted).
    void reach(int r, int c, const Cell* want, bool writing = true) {
        if (t_.row == r && !t_.wrapPending && t_.col >= 0 && t_.col < c &&
            c - t_.col <= kMaxRewriteGap &&
            std::all_of(known_[r] + t_.col, known_[r] + c, [](bool k) { return k; })) {
            std::string rewrite;
            TerminalState after = t_;
            for (int g = t_.col; g < c; ++g) {
                appendSgr(rewrite, after, want[g].attr, bright_);
                rewrite += cp437ToUtf8(want[g].ch);
            }
            std::string jump = moveBytes(r, c);
            if (writing) {
                appendSgr(rewrite, after, want[c].attr, bright_);
                TerminalState here = t_;
                appendSgr(jump, here, want[c].attr, bright_);
            }
            if (rewrite.size() <= jump.size()) {
                while (t_.col < c) put(r, t_.col, want[t_.col]);
                return;
            }
        }
        moveTo(r, c);
    }

    // Rows the cursor may step down (LF, CUD) or up (CUU) between without meeting a margin,
    // where LF would scroll and CUD and CUU stop.
    bool stepsBetween(int from, int to) const {
        if (t_.regionBottom == TerminalState::kUnknownRegion) return false;
        int top = 0;
        int bottom = t_.terminalRows > 0 ? t_.terminalRows - 1 : kConsoleRows;
        if (t_.regionBottom >= 0) {
            top = t_.regionTop;
            bottom = t_.regionBottom;
        }
        if (to > from) return !(from <= bottom && to > bottom);
        return !(from >= top && to < top);
    }

    void appendVertical(std::string& s, int from, int to) const {
        if (to > from) {
            const int d = to - from;
            if (d <= 3) {
                s.append(static_cast<size_t>(d), '\n');
            } else {
                appendCsi(s, d, 'B');
            }
        } else if (to < from) {
            appendCsi(s, from - to, 'A');
        }
    }

    static void appendHorizontal(std::string& s, int from, int to) {
        if (to > from) {
            appendCsi(s, to - from, 'C');
        } else if (to < from) {
            const int d = from - to;
            if (d <= 3) {
                s.append(static_cast<size_t>(d), '\b');
            } else {
                appendCsi(s, d, 'D');
            }
        }
    }

    std::string moveBytes(int r, int c) const {
        std::string best;
        appendCursorAddress(best, r, c);
        if (t_.row < 0 || t_.col < 0 || !stepsBetween(t_.row, r)) return best;
        std::string s;
        if (!t_.wrapPending) {
            appendVertical(s, t_.row, r);
            appendHorizontal(s, t_.col, c);
            if (s.size() < best.size()) best = s;
        }
        s.clear();
        s += '\r';
        appendVertical(s, t_.row, r);
        appendHorizontal(s, 0, c);
        if (s.size() < best.size()) best = s;
        return best;
    }

    TerminalState& t_;
    std::string& out_;
    const ConsoleFrame& next_;
    const bool bright_;
    const int rows_;
    Cell base_[kConsoleRows][kConsoleCols];
    bool known_[kConsoleRows][kConsoleCols];
    // Where out_ ended right after the character lastCell_ went out, which a REP may repeat.
    size_t repeatAt_ = t_.repeatable ? out_.size() : std::string::npos;
    Cell lastCell_ = t_.repeatCell;
};

}  // namespace

void renderDiff(const ConsoleFrame* previous, const ConsoleFrame& next, TerminalState& terminal,
                std::string& out) {
    const int rows = std::clamp(next.rows, 1, kConsoleRows);
    if (previous && std::clamp(previous->rows, 1, kConsoleRows) != rows) previous = nullptr;
    // Under the other background mode the colours in force show the last character otherwise.
    if (!previous || previous->brightBackground != next.brightBackground)
        terminal.repeatable = false;
    FrameWriter w(terminal, out, next, rows);
    w.start(previous);
    if (!previous) {
        out += "\x1b[0m\x1b[2J";
        terminal.fg = 39;
        terminal.bg = 49;
        terminal.blink = 0;
        if (terminal.regionBottom != TerminalState::kNoRegion) {
            out += "\x1b[r";
            terminal.regionTop = 0;
            terminal.regionBottom = TerminalState::kNoRegion;
            terminal.row = terminal.col = 0;
            terminal.wrapPending = false;
        }
    }
    const Scroll s = previous ? w.findScroll(*previous) : Scroll{};
    if (s.lines > 0) {
        w.scroll(s);
    } else {
        w.clearIfMostlyBlank();
    }
    for (int r = 0; r < rows; ++r) w.drawRow(r, next.cells[r]);
    w.finish(previous);
    w.end();
}

void renderDiff(const ConsoleFrame* previous, const ConsoleFrame& next, std::string& out) {
    TerminalState terminal;
    terminal.regionBottom = TerminalState::kNoRegion;
    if (previous && !previous->cursor.hidden) {
        const int rows = std::clamp(previous->rows, 1, kConsoleRows);
        terminal.row = std::clamp(previous->cursorRow, 0, rows - 1);
        terminal.col = std::clamp(previous->cursorCol, 0, kConsoleCols - 1);
    }
    renderDiff(previous, next, terminal, out);
    if (terminal.regionBottom != TerminalState::kNoRegion) {
        // The next caller knows nothing of a region: take it away, and put the cursor back
        // where the frame has it (resetting the region homed it).
        out += "\x1b[r";
        terminal.regionBottom = TerminalState::kNoRegion;
        terminal.row = terminal.col = 0;
        terminal.wrapPending = false;
        if (!next.cursor.hidden) {
            FrameWriter w(terminal, out, next, std::clamp(next.rows, 1, kConsoleRows));
            w.moveTo(std::clamp(next.cursorRow, 0, std::clamp(next.rows, 1, kConsoleRows) - 1),
                     std::clamp(next.cursorCol, 0, kConsoleCols - 1));
        }
    }
}

Repeat terminalRepeats(const std::function<const char*(const char*)>& env) {
    auto value = [&](const char* name) {
        const char* v = env(name);
        return std::string_view(v ? v : "");
    };
    const std::string_view setting = value("KORVANTE_REPEAT");
    if (setting == "on" || setting == "1") return Repeat::kAny;
    if (setting == "ascii") return Repeat::kAscii;
    if (setting == "off" || setting == "0") return Repeat::kNone;
    const std::string_view term = value("TERM");
    // tmux draws its own screen on the terminal outside, so only tmux itself counts; it forgets
    // a UTF-8 character before a repeat.
    if (!value("TMUX").empty() || term.starts_with("tmux")) return Repeat::kAscii;
    if (term.starts_with("screen") || term.starts_with("linux")) return Repeat::kNone;
    if (term.starts_with("xterm-kitty") || term.starts_with("foot") ||
        term.starts_with("alacritty") || term.starts_with("wezterm") ||
        !value("VTE_VERSION").empty() || !value("KITTY_WINDOW_ID").empty() ||
        !value("ALACRITTY_WINDOW_ID").empty() || value("TERM_PROGRAM") == "WezTerm")
        return Repeat::kAny;
    // xterm repeats a character beyond Latin-1 only in its newer versions; anything else that
    // calls itself xterm is not known to repeat at all.
    if (term.starts_with("xterm") && !value("XTERM_VERSION").empty()) return Repeat::kAscii;
    return Repeat::kNone;
}

bool terminalErasesInBackground(const char* term, const char* tmux) {
    // tmux may call itself "screen" too; it is told apart by its variable.
    if (term && std::string_view(term).starts_with("screen") && !(tmux && *tmux)) return false;
    return true;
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
    TerminalState terminal;  // what the frames left in force on the terminal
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
    if (!s.haveLast) s.terminal.forget();
    s.terminal.terminalRows = known ? rows : 0;
    renderDiff(s.haveLast ? &s.last : nullptr, s.next, s.terminal, s.out);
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
        s.terminal.forget();
        s.terminal.backgroundErase =
            terminalErasesInBackground(std::getenv("TERM"), std::getenv("TMUX"));
        s.terminal.repeat = terminalRepeats([](const char* name) { return std::getenv(name); });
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
    // A repeat must follow its character at once.
    drawState().terminal.repeatable = false;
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
