// The one parser of received bytes. ANSI-BBS: the set today's BBS terminals document, with the
// immediate wrap at column 80 that BBS art relies on. VT100: a VT102 as Unix programs expect it,
// with scrolling regions, the last-column flag, origin mode and the character sets.
//
// It runs under the console's lock (consoleEditScreen) straight on the cells, so its work per
// byte must stay small: text goes through a tight drawing loop, parameters are read in one.
#include "terminal/terminal_parser.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "platform/console/console.h"
#include "platform/console/screen_cells.h"
#include "platform/console/tty_interpreter.h"
#include "platform/serial/serial_driver.h"
#include "serial/port_access.h"
#include "setup/setup_record.h"
#include "terminal/emulation.h"
#include "terminal/receive_thread.h"

namespace korvante {

namespace {

using platform::Cell;
using platform::CursorShape;
using platform::kConsoleCols;
using platform::kConsoleRows;
using platform::ScreenCells;
using platform::TtyState;

constexpr int kLastRow = kConsoleRows - 1;
constexpr int kLastCol = kConsoleCols - 1;
constexpr int kMaxParams = 16;        // further parameters are ignored
constexpr int kMaxParamValue = 9999;  // larger numbers saturate here

// The answers: VT100 without options in the VT100 emulation (what the host is told it talks
// to), a VT102 in the ANSI emulation, where BBS software only looks for an answer at all.
constexpr char kVt100Attributes[] = "\x1b[?1;0c";
constexpr char kAnsiAttributes[] = "\x1b[?6c";
constexpr char kStatusOk[] = "\x1b[0n";
constexpr size_t kLongestAnswer = 16;  // the cursor report with two four-digit numbers

enum State : uint8_t {
    kGround,
    kEscape,
    kEscapeIntermediate,
    kCsi,
    kString,        // OSC, DCS, APC, PM, SOS: swallowed up to ST or BEL
    kStringEscape,  // ESC inside a string: "\" ends it
    kMusic,         // ANSI music: swallowed up to SO (^N)
    kAnsiPass,      // ANSI: after ESC and a byte that starts nothing, up to a byte from "A" on
};

// ANSI colour number to PC colour index: red and blue, yellow and cyan change places.
constexpr uint8_t kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The 16 colours as a VGA shows them, in ANSI order, for the nearest match of 256 and 24-bit
// colours.
constexpr uint8_t kPalette[16][3] = {
    {0, 0, 0},     {170, 0, 0},     {0, 170, 0},    {170, 85, 0},   {0, 0, 170},   {170, 0, 170},
    {0, 170, 170}, {170, 170, 170}, {85, 85, 85},   {255, 85, 85},  {85, 255, 85}, {255, 255, 85},
    {85, 85, 255}, {255, 85, 255},  {85, 255, 255}, {255, 255, 255}};

constexpr int nearestColour(int r, int g, int b) {
    int best = 0;
    long bestDistance = -1;
    for (int i = 0; i < 16; ++i) {
        const long dr = r - kPalette[i][0], dg = g - kPalette[i][1], db = b - kPalette[i][2];
        const long d = dr * dr + dg * dg + db * db;
        if (bestDistance < 0 || d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return best;
}

// The 256-colour palette (16 colours, the 6 x 6 x 6 cube, 24 greys) to the nearest of the 16.
constexpr std::array<uint8_t, 256> makeColour256() {
    std::array<uint8_t, 256> t{};
    constexpr int levels[6] = {0, 95, 135, 175, 215, 255};
    for (int i = 0; i < 16; ++i) t[i] = static_cast<uint8_t>(i);
    for (int i = 16; i < 232; ++i) {
        const int k = i - 16;
        t[i] =
            static_cast<uint8_t>(nearestColour(levels[k / 36], levels[k / 6 % 6], levels[k % 6]));
    }
    for (int i = 232; i < 256; ++i) {
        const int v = 8 + 10 * (i - 232);
        t[i] = static_cast<uint8_t>(nearestColour(v, v, v));
    }
    return t;
}
constexpr std::array<uint8_t, 256> kColour256 = makeColour256();

// ANSI ground: the bytes drawn as they are (every byte but the controls the console acts on);
// the other bytes are looked at one by one.
constexpr std::array<bool, 256> makeAnsiDrawn() {
    std::array<bool, 256> t{};
    for (int b = 0; b < 256; ++b) t[b] = true;
    for (uint8_t b : {0x07, 0x08, 0x09, 0x0A, 0x0D, 0x1B}) t[b] = false;
    return t;
}
constexpr std::array<bool, 256> kAnsiDrawn = makeAnsiDrawn();

// ANSI music: the letters, digits and signs of its commands. Any other byte ends it (and is
// acted on), so an ESC [M meant as delete line cannot swallow the text after it.
constexpr std::array<bool, 256> makeMusic() {
    std::array<bool, 256> t{};
    for (const char* p = "ABCDEFGLMNOPSTabcdefglmnopst0123456789.#+-<> "; *p != 0; ++p)
        t[static_cast<uint8_t>(*p)] = true;
    return t;
}
constexpr std::array<bool, 256> kMusicBytes = makeMusic();

// What the parser keeps between writes; the receive thread's alone (or the one thread writing
// host bytes during a pause).
struct ParserState {
    State state = kGround;
    // The control sequence being read.
    int params[kMaxParams] = {};  // -1: empty
    int count = 0;                // parameters sent (0: none)
    int index = 0;                // the parameter digits go to; kMaxParams once past the last
    bool started = false;         // a digit or separator seen
    uint8_t marker = 0;           // "<", "=", ">" or "?" right after "["
    uint8_t intermediate = 0;     // a byte 20-2F hex before the final
    bool invalid = false;
    uint8_t escIntermediate = 0;  // of ESC intermediate final
    bool passFirst = false;       // kAnsiPass: the byte after ESC x comes next
    // VT100: the last column was written and the wrap waits for the next character.
    bool pendingWrap = false;
    int pendingRow = 0;
    bool originMode = false;
    bool screenReverse = false;  // VT100 ?5: every cell in reverse video
    // DECSC's state besides the position (VT100).
    bool haveSaved = false;
    uint8_t savedAttr = 0x07;
    bool savedReverse = false, savedConcealed = false, savedOrigin = false;
    const CharsetTable* savedG0 = &kUsCharset;
    const CharsetTable* savedG1 = &kUsCharset;
    uint8_t savedShift = 0;
    // VT100: received byte to the byte drawn in the set in use, for the set `glyphsFor`.
    uint8_t glyphs[256] = {};
    const CharsetTable* glyphsFor = nullptr;
};

ParserState ps;

void makeGlyphs() {
    const CharsetTable* set = shiftOut == 1 ? charsetG1 : charsetG0;
    if (set == ps.glyphsFor) return;
    for (int b = 0; b < 256; ++b) ps.glyphs[b] = translateCharset(*set, static_cast<uint8_t>(b));
    ps.glyphsFor = set;
}

// One write, under the console's lock.
struct Writer {
    const uint8_t* bytes;
    size_t n;
    TerminalOutput& out;
    bool vt;
    uint8_t normalAttr;  // the terminal colours: VT100's inserted lines
    ScreenCells* sc = nullptr;
    TtyState* tty = nullptr;
    CursorShape* shape = nullptr;
    size_t i = 0;
    int bells = 0;
    int brightBackground = -1;  // ?33: 1 bright backgrounds, 0 blink, -1 unchanged

    int& row() { return sc->cursorRow; }
    int& col() { return sc->cursorCol; }
    // The colours change places; bright stays with the foreground, blink with the background.
    static uint8_t reversed(uint8_t a) {
        return static_cast<uint8_t>((a & 0x88) | (a & 0x07) << 4 | (a & 0x70) >> 4);
    }
    uint8_t attr() const {
        const uint8_t a = platform::ttyAttr(*tty);
        return ps.screenReverse ? reversed(a) : a;
    }
    Cell blank() const { return Cell{' ', attr()}; }

    // The scrolling region, rows 0-based; the whole screen in ANSI and without a region.
    int top() const { return vt && scrollRegionActive == 1 ? scrollTop - 1 : 0; }
    int bottom() const { return vt && scrollRegionActive == 1 ? scrollBottom - 1 : kLastRow; }

    void answer(const char* text, size_t length) {
        if (out.answerLength + length > sizeof out.answer) return;
        std::memcpy(out.answer + out.answerLength, text, length);
        out.answerLength += length;
    }

    void show(uint8_t x) {
        out.shown[out.shownCount++] = x;
        if (vt) out.captured[out.capturedCount++] = x;
    }
    void captureOnly(uint8_t x) {
        if (vt) out.captured[out.capturedCount++] = x;
    }
    size_t captured() const { return vt ? out.capturedCount : out.shownCount; }

    // --- cursor and lines ---

    void lineFeed() {
        ps.pendingWrap = false;
        if (!vt) {
            if (row() < kLastRow) {
                ++row();
                return;
            }
            platform::scrollScreenCells(*sc, 0, 0, kLastRow, kLastCol, 1, blank(), true);
            return;
        }
        if (row() == bottom()) {
            // A host's region: the new line in the colour under the cursor; the whole screen:
            // in the colour text is written with.
            const Cell fill =
                scrollRegionActive == 1 ? Cell{' ', sc->cells[row()][col()].attr} : blank();
            platform::scrollScreenCells(*sc, top(), 0, bottom(), kLastCol, 1, fill, true);
        } else if (row() < kLastRow) {
            ++row();
        }
    }

    void reverseIndex() {
        ps.pendingWrap = false;
        if (row() == top()) {
            const Cell fill = vt ? Cell{' ', 0x07} : blank();
            platform::scrollScreenCells(*sc, top(), 0, bottom(), kLastCol, 1, fill, false);
        } else if (row() > 0) {
            --row();
        }
    }

    void tab() {
        if (col() >= kLastCol) return;
        if (!vt) {
            col() = std::min((col() / 8 + 1) * 8, kLastCol);
            return;
        }
        int k = col() + 1;
        while (k < kLastCol && tabStops[k] != 1) ++k;
        col() = k;
    }

    void backTab(int times) {
        for (int t = 0; t < times && col() > 0; ++t) {
            int k = col() - 1;
            if (vt) {
                while (k > 0 && tabStops[k] != 1) --k;
            } else {
                k = k / 8 * 8;
            }
            col() = k;
        }
    }

    // The row a host's line number means: in origin mode counted from the top margin and kept
    // inside the region.
    int rowFor(int line) const {
        if (vt && ps.originMode) return std::clamp(top() + line - 1, top(), bottom());
        return std::clamp(line - 1, 0, kLastRow);
    }

    void home() {
        row() = rowFor(1);
        col() = 0;
    }

    void fill(int r, int from, int to, Cell c) {  // columns from..to inclusive
        if (from > to) return;
        std::fill(&sc->cells[r][from], &sc->cells[r][to] + 1, c);
    }

    void eraseDisplay(int mode) {
        const Cell b = blank();
        if (mode == 0) {
            fill(row(), col(), kLastCol, b);
            for (int r = row() + 1; r < kConsoleRows; ++r) fill(r, 0, kLastCol, b);
        } else if (mode == 1) {
            for (int r = 0; r < row(); ++r) fill(r, 0, kLastCol, b);
            fill(row(), 0, col(), b);  // the cursor cell included
        } else if (mode == 2) {
            platform::clearScreenCells(*sc, b);
            home();
        }
    }

    void eraseLine(int mode) {
        const Cell b = blank();
        if (mode == 0) fill(row(), col(), kLastCol, b);
        if (mode == 1) fill(row(), 0, col(), b);
        if (mode == 2) fill(row(), 0, kLastCol, b);
    }

    void insertChars(int n) {
        Cell* r = sc->cells[row()];
        n = std::min(n, kConsoleCols - col());
        std::memmove(r + col() + n, r + col(), sizeof(Cell) * (kConsoleCols - col() - n));
        fill(row(), col(), col() + n - 1, blank());
    }

    void deleteChars(int n) {
        Cell* r = sc->cells[row()];
        n = std::min(n, kConsoleCols - col());
        std::memmove(r + col(), r + col() + n, sizeof(Cell) * (kConsoleCols - col() - n));
        fill(row(), kConsoleCols - n, kLastCol, blank());
    }

    void insertOrDeleteLines(int n, bool insert) {
        if (row() < top() || row() > bottom()) return;
        const Cell b = vt ? Cell{' ', normalAttr} : blank();
        platform::scrollScreenCells(*sc, row(), 0, bottom(), kLastCol, n, b, !insert);
        col() = 0;
    }

    void scrollLines(int n, bool up) {
        platform::scrollScreenCells(*sc, top(), 0, bottom(), kLastCol, n, blank(), up);
    }

    void saveCursor() {
        tty->haveSavedCursor = true;
        tty->savedRow = row();
        tty->savedCol = col();
        if (!vt) return;
        ps.haveSaved = true;
        ps.savedAttr = tty->baseAttr;
        ps.savedReverse = tty->reverse;
        ps.savedConcealed = tty->concealed;
        ps.savedOrigin = ps.originMode;
        ps.savedG0 = charsetG0;
        ps.savedG1 = charsetG1;
        ps.savedShift = shiftOut;
    }

    void restoreCursor() {
        if (tty->haveSavedCursor) {
            row() = tty->savedRow;
            col() = tty->savedCol;
        }
        if (!vt || !ps.haveSaved) return;
        tty->baseAttr = ps.savedAttr;
        tty->reverse = ps.savedReverse;
        tty->concealed = ps.savedConcealed;
        ps.originMode = ps.savedOrigin;
        charsetG0 = ps.savedG0;
        charsetG1 = ps.savedG1;
        shiftOut = ps.savedShift;
        makeGlyphs();
    }

    // ESC c in the ANSI emulation: colours, modes and screen as at the start.
    void resetToInitialState() {
        tty->baseAttr = 0x07;
        tty->reverse = tty->concealed = false;
        tty->wrap = true;
        tty->haveSavedCursor = false;
        shape->hidden = false;
        platform::clearScreenCells(*sc, Cell{' ', 0x07});
    }

    // --- controls ---

    // A control byte (below 20 hex): acted on in the ground state and inside sequences. `shown`
    // says whether it goes to the printer, capture and redisplay as before (in the ground only).
    void control(uint8_t b, bool ground) {
        switch (b) {
            case 0x07:
                ++bells;
                if (ground) show(b);
                return;
            case 0x08:
                ps.pendingWrap = false;
                if (col() > 0) --col();
                if (ground) show(b);
                return;
            case 0x09:
                ps.pendingWrap = false;
                tab();
                if (ground && !vt) show(b);
                return;
            case 0x0A:
                lineFeed();
                if (ground) vt ? captureOnly(b) : show(b);
                return;
            case 0x0B:
                if (!vt) break;
                lineFeed();
                if (ground) captureOnly(0x0A);
                return;
            case 0x0D:
                ps.pendingWrap = false;
                col() = 0;
                if (ground) show(b);
                return;
            case 0x0E:
            case 0x0F:
                if (!vt) break;
                shiftOut = b == 0x0E ? 1 : 0;
                makeGlyphs();
                return;
            case 0x18:
            case 0x1A:
                ps.state = kGround;  // CAN and SUB end a sequence
                return;
            case 0x1B:
                ps.state = kEscape;
                return;
            default:
                break;
        }
        // Any other control: the ANSI emulation draws it as its glyph, VT100 ignores it.
        if (ground && !vt) drawAnsi(b);
    }

    // --- drawing ---

    void drawAnsi(uint8_t b) {
        sc->cells[row()][col()] = Cell{b, attr()};
        out.shown[out.shownCount++] = b;
        if (col() < kLastCol) {
            ++col();
        } else if (tty->wrap) {
            col() = 0;
            lineFeed();
        }
    }

    // ANSI: the drawn bytes from i on, a row at a time.
    void drawAnsiRun() {
        const uint8_t a = attr();
        while (i < n) {
            Cell* cells = sc->cells[row()];
            const int c0 = col();
            const size_t room = out.maxCaptured - out.shownCount;
            const size_t limit = room < n - i ? i + room : n;
            const size_t end = std::min(limit, i + static_cast<size_t>(kConsoleCols - c0));
            // Locals only in the loop: a cell is bytes, and a store through it could change any
            // member as far as the compiler knows.
            const uint8_t* const in = bytes + i;
            const size_t count = end - i;
            uint8_t* const shown = out.shown + out.shownCount;
            Cell* const to = cells + c0;
            size_t k = 0;
            for (; k < count; ++k) {
                const uint8_t b = in[k];
                if (!kAnsiDrawn[b]) break;
                to[k] = Cell{b, a};
                shown[k] = b;
            }
            i += k;
            const int drawn = static_cast<int>(k);
            out.shownCount += drawn;
            if (c0 + drawn == kConsoleCols) {
                // The last column was written: the wrap comes at once, or the cursor stays.
                if (tty->wrap) {
                    col() = 0;
                    lineFeed();
                } else {
                    col() = kLastCol;
                }
            } else {
                col() = c0 + drawn;
            }
            if (i < end || i == limit) return;
        }
    }

    // VT100: the printable bytes from i on, through the set in use, with the last-column flag.
    void drawVtRun() {
        const uint8_t a = attr();
        while (i < n && captured() < out.maxCaptured) {
            // The plain part of a row in a tight loop, with locals only: up to the last column,
            // the set's CR and LF pictures, or a control.
            if (!ps.pendingWrap && col() < kLastCol) {
                const size_t room = std::min(n - i, out.maxCaptured - out.capturedCount);
                const size_t count = std::min(room, static_cast<size_t>(kLastCol - col()));
                const uint8_t* const in = bytes + i;
                const uint8_t* const glyphs = ps.glyphs;
                Cell* const to = sc->cells[row()] + col();
                uint8_t* const shown = out.shown + out.shownCount;
                uint8_t* const captured = out.captured + out.capturedCount;
                size_t k = 0;
                for (; k < count; ++k) {
                    const uint8_t b = in[k];
                    if (b < 0x20 || b == 0x7F) break;
                    const uint8_t x = glyphs[b];
                    if (x == 0x0D || x == 0x0A) break;
                    to[k] = Cell{x, a};
                    shown[k] = captured[k] = x;
                }
                i += k;
                col() += static_cast<int>(k);
                out.shownCount += k;
                out.capturedCount += k;
                if (i == n) return;
            }
            const uint8_t b = bytes[i];
            if (b < 0x20 || b == 0x7F) return;
            const uint8_t x = ps.glyphs[b];
            ++i;
            if (x == 0x0D || x == 0x0A) {
                // The line-drawing set's CR and LF pictures act as the controls.
                control(x, false);
                show(x);
                continue;
            }
            if (ps.pendingWrap && row() == ps.pendingRow && col() == kLastCol && tty->wrap) {
                col() = 0;
                lineFeed();
            }
            ps.pendingWrap = false;
            sc->cells[row()][col()] = Cell{x, a};
            if (col() < kLastCol) {
                ++col();
            } else if (tty->wrap) {
                ps.pendingWrap = true;
                ps.pendingRow = row();
            }
            show(x);
        }
    }

    // --- sequences ---

    void startCsi() {
        ps.state = kCsi;
        ps.count = 0;
        ps.index = 0;
        ps.started = false;
        ps.marker = 0;
        ps.intermediate = 0;
        ps.invalid = false;
        paramBuffer.count = 0;
    }

    // Parameter k: `fallback` when missing, empty or 0.
    int param(int k, int fallback) const {
        return k < ps.count && ps.params[k] > 0 ? ps.params[k] : fallback;
    }
    // Parameter k as sent: -1 when missing or empty.
    int raw(int k) const { return k < ps.count ? ps.params[k] : -1; }

    // Digits, ";" and ":" from i on, in one loop; stops at any other byte. A digit adds to the
    // parameter (saturating), a separator moves to the next (digits past the last are ignored).
    void readParams() {
        const size_t from = i;
        readParamBytes();
        ps.count = ps.started ? std::min(ps.index + 1, kMaxParams) : 0;
        const size_t taken = i - from;
        paramBuffer.count =
            static_cast<uint16_t>(std::min<size_t>(paramBuffer.count + taken, kMaxParamBytes + 1));
    }

    void readParamBytes() {
        const uint8_t* const in = bytes;
        const size_t end = n;
        size_t j = i;
        if (j >= end) return;
        if (!((in[j] >= '0' && in[j] <= '9') || in[j] == ';' || in[j] == ':')) return;
        beginParams();
        // The parameter being built stays in a local, stored at each separator and at the end.
        int index = ps.index;
        int value = index < kMaxParams ? ps.params[index] : -1;
        bool digitSeen = false;
        for (; j < end; ++j) {
            const uint8_t b = in[j];
            const unsigned d = static_cast<unsigned>(b) - '0';
            if (d <= 9) {
                value =
                    std::min((value < 0 ? 0 : value) * 10 + static_cast<int>(d), kMaxParamValue);
                digitSeen = true;
            } else if (b == ';' || b == ':') {
                if (index < kMaxParams) {
                    ps.params[index] = value;
                    ++index;
                }
                value = -1;
            } else {
                break;
            }
        }
        if (index < kMaxParams) ps.params[index] = value;
        ps.index = index;
        if (digitSeen && ps.intermediate != 0) ps.invalid = true;
        i = j;
    }

    void beginParams() {
        if (ps.started) return;
        ps.started = true;
        ps.index = 0;
        ps.params[0] = -1;
    }

    // One byte inside a control sequence other than a digit or separator.
    void csiByte(uint8_t b) {
        if (b >= 0x40 && b <= 0x7E) {
            ps.state = kGround;
            // VT100: no sequence of its own is longer; the whole of it is dropped.
            const bool tooLong = vt && paramBuffer.count > kMaxParamBytes;
            if (!ps.invalid && !tooLong) dispatchCsi(b);
            paramBuffer.count = 0;
            return;
        }
        if (b < 0x20) {
            control(b, false);
            if (ps.state != kCsi) paramBuffer.count = 0;
            return;
        }
        if (paramBuffer.count <= kMaxParamBytes) ++paramBuffer.count;
        if (b >= 0x3C && b <= 0x3F) {
            if (!ps.started && ps.marker == 0 && ps.intermediate == 0) {
                ps.marker = b;
            } else {
                ps.invalid = true;
            }
        } else if (b >= 0x20 && b <= 0x2F) {
            ps.intermediate = b;
        } else if (b >= 0x80) {
            ps.state = kGround;  // not a sequence any terminal knows: it ends, doing nothing
            paramBuffer.count = 0;
        }
        // DEL is ignored.
    }

    void selectGraphicRendition() {
        TtyState& t = *tty;
        if (ps.count == 0) {
            t.baseAttr = 0x07;
            t.reverse = t.concealed = false;
            return;
        }
        for (int k = 0; k < ps.count; ++k) {
            int p = ps.params[k];
            // An empty parameter is 0, as on a VT102 (vttest's ESC [1;4;;5;7m); in the ANSI
            // emulation only the first one (ESC [;31m), any other changing nothing, as BBS art
            // has always been shown.
            if (p < 0) {
                if (k != 0 && !vt) continue;
                p = 0;
            }
            // VT100: underline is shown as bold.
            if (vt && p == 4) p = 1;
            uint8_t& a = t.baseAttr;
            // The colours first: they are most of what BBS art sends.
            if (p >= 30 && p <= 37) {
                a = static_cast<uint8_t>((a & 0xF8) | kAnsiToPc[p - 30]);
            } else if (p >= 40 && p <= 47) {
                a = static_cast<uint8_t>((a & 0x8F) | kAnsiToPc[p - 40] << 4);
            } else if (p == 0) {
                a = 0x07;
                t.reverse = t.concealed = false;
            } else if (p == 1) {
                a |= 0x08;
            } else if (p == 5 || p == 6) {
                a |= 0x80;
            } else if (p == 7) {
                t.reverse = true;
            } else if (p == 8) {
                t.concealed = true;
            } else if (p == 22) {
                a &= ~0x08;
            } else if (p == 25) {
                a &= ~0x80;
            } else if (p == 27) {
                t.reverse = false;
            } else if (p == 28) {
                t.concealed = false;
            } else if (p == 39) {
                a = static_cast<uint8_t>((a & 0xF8) | 0x07);
            } else if (p == 49) {
                a &= 0x8F;
            } else if (p >= 90 && p <= 97) {
                a = static_cast<uint8_t>((a & 0xF0) | 0x08 | kAnsiToPc[p - 90]);
            } else if (p >= 100 && p <= 107) {
                a = static_cast<uint8_t>((a & 0x0F) | 0x80 | kAnsiToPc[p - 100] << 4);
            } else if (p == 38 || p == 48) {
                // 38;5;n and 38;2;r;g;b (48 for the background): the nearest of the 16 colours.
                int colour = -1;
                if (raw(k + 1) == 5) {
                    if (raw(k + 2) >= 0) colour = kColour256[std::min(raw(k + 2), 255)];
                    k += 2;
                } else if (raw(k + 1) == 2) {
                    auto c = [&](int j) { return std::clamp(raw(k + j), 0, 255); };
                    colour = nearestColour(c(2), c(3), c(4));
                    k += 4;
                } else {
                    break;  // the rest cannot be read
                }
                if (colour < 0) continue;
                const uint8_t pc = kAnsiToPc[colour & 7];
                const bool bright = colour >= 8;
                if (p == 38) {
                    a = static_cast<uint8_t>((a & 0xF0) | pc | (bright ? 0x08 : 0));
                } else {
                    a = static_cast<uint8_t>((a & 0x0F) | pc << 4 | (bright ? 0x80 : 0));
                }
            }
        }
    }

    void setModes(bool on) {
        for (int k = 0; k < ps.count; ++k) {
            if (ps.marker != '?') continue;  // no mode without it is ours
            switch (ps.params[k]) {
                case 1:
                    if (vt) cursorKeyMode.store(on ? 1 : 0, std::memory_order_relaxed);
                    break;
                case 3:
                    // VT100: the column mode (80 columns stay) clears the screen, homes the
                    // cursor and the margins, whichever way it is set, as a VT102 does.
                    if (!vt) break;
                    scrollTop = 1;
                    scrollBottom = 24;
                    scrollRegionActive = 0;
                    platform::clearScreenCells(*sc, blank());
                    home();
                    break;
                case 5:
                    // VT100: the whole screen in reverse video (light background) or back.
                    if (vt && ps.screenReverse != on) {
                        ps.screenReverse = on;
                        for (auto& r : sc->cells)
                            for (Cell& c : r) c.attr = reversed(c.attr);
                    }
                    break;
                case 6:
                    if (!vt) break;
                    ps.originMode = on;
                    home();
                    break;
                case 7:
                    tty->wrap = on;
                    break;
                case 25:
                    shape->hidden = !on;
                    break;
                case 33:
                    if (!vt) brightBackground = on ? 1 : 0;
                    break;
                default:
                    break;
            }
        }
    }

    // ESC [ top ; bottom r. ESC [r: the whole screen. An empty margin leaves that margin as it
    // was; a setting that is not one or two such numbers, or whose margins are outside lines 1
    // to 25 or the wrong way round, is ignored: the region must never reach a row that does
    // not exist. Every one homes the cursor.
    void setScrollingRegion() {
        if (ps.count == 0) {
            scrollTop = 1;
            scrollBottom = 24;
            scrollRegionActive = 0;
        } else if (ps.count <= 2) {
            const int t = raw(0) < 0 ? scrollTop : raw(0);
            const int b = raw(1) < 0 ? scrollBottom : raw(1);
            if (t >= 1 && b <= kConsoleRows && t <= b) {
                scrollTop = static_cast<uint8_t>(t);
                scrollBottom = static_cast<uint8_t>(b);
                scrollRegionActive = 1;
            }
        }
        home();
    }

    void reportCursor() {
        const int r = vt && ps.originMode ? row() - top() + 1 : row() + 1;
        char text[16];
        const int length = std::snprintf(text, sizeof text, "\x1b[%d;%dR", r, col() + 1);
        answer(text, static_cast<size_t>(length));
    }

    void dispatchCsi(uint8_t f) {
        if (f != 'm') ps.pendingWrap = false;
        if (ps.intermediate != 0) return;
        if (ps.marker != 0 && f != 'h' && f != 'l') {
            if (vt && f == 'r') home();  // every ESC [ ... r homes the cursor
            return;
        }
        const int n1 = param(0, 1);
        switch (f) {
            case '@':
                insertChars(n1);
                break;
            case 'A':
                row() = row() >= top() ? std::max(row() - n1, top()) : std::max(row() - n1, 0);
                break;
            case 'B':
                row() = row() <= bottom() ? std::min(row() + n1, bottom())
                                          : std::min(row() + n1, kLastRow);
                break;
            case 'C':
                col() = std::min(col() + n1, kLastCol);
                break;
            case 'D':
                col() = std::max(col() - n1, 0);
                break;
            case 'E':
                row() = row() <= bottom() ? std::min(row() + n1, bottom())
                                          : std::min(row() + n1, kLastRow);
                col() = 0;
                break;
            case 'F':
                row() = row() >= top() ? std::max(row() - n1, top()) : std::max(row() - n1, 0);
                col() = 0;
                break;
            case 'G':
            case '`':
                col() = std::min(n1, kConsoleCols) - 1;
                break;
            case 'H':
            case 'f':
                row() = rowFor(n1);
                col() = std::min(param(1, 1), kConsoleCols) - 1;
                break;
            case 'I':
                for (int t = 0; t < n1 && col() < kLastCol; ++t) tab();
                break;
            case 'J':
                eraseDisplay(std::max(raw(0), 0));
                break;
            case 'K':
                eraseLine(std::max(raw(0), 0));
                break;
            case 'L':
                insertOrDeleteLines(n1, true);
                break;
            case 'M':
                if (!vt && ps.count == 0) {
                    ps.state = kMusic;  // ESC [M alone opens ANSI music, as BBS terminals take it
                    break;
                }
                insertOrDeleteLines(n1, false);
                break;
            case 'N':
                if (!vt && ps.count == 0) ps.state = kMusic;
                break;
            case '|':
                if (!vt) ps.state = kMusic;
                break;
            case 'P':
                deleteChars(n1);
                break;
            case 'S':
                scrollLines(n1, true);
                break;
            case 'T':
                if (ps.count <= 1) scrollLines(n1, false);
                break;
            case 'X':
                fill(row(), col(), std::min(col() + n1, kConsoleCols) - 1, blank());
                break;
            case 'Z':
                backTab(n1);
                break;
            case 'c':
                if (raw(0) <= 0) {
                    if (vt) {
                        answer(kVt100Attributes, sizeof kVt100Attributes - 1);
                    } else {
                        answer(kAnsiAttributes, sizeof kAnsiAttributes - 1);
                    }
                }
                break;
            case 'd':
                row() = rowFor(n1);
                break;
            case 'g':
                if (!vt) break;
                if (raw(0) <= 0) {
                    tabStops[col()] = 0;
                } else if (raw(0) == 3) {
                    for (uint8_t& stop : tabStops) stop = 0;
                }
                break;
            case 'h':
            case 'l':
                setModes(f == 'h');
                break;
            case 'm':
                selectGraphicRendition();
                break;
            case 'n':
                if (raw(0) == 5) answer(kStatusOk, sizeof kStatusOk - 1);
                if (raw(0) == 6) reportCursor();
                break;
            case 'r':
                if (vt) setScrollingRegion();
                break;
            case 's':
                tty->haveSavedCursor = true;
                tty->savedRow = row();
                tty->savedCol = col();
                break;
            case 'u':
                if (tty->haveSavedCursor) {
                    row() = tty->savedRow;
                    col() = tty->savedCol;
                }
                break;
            default:  // LEDs, self test and whatever else: nothing
                break;
        }
    }

    // ESC and one byte (30-7E hex).
    void dispatchEscape(uint8_t f) {
        ps.state = kGround;
        ps.pendingWrap = false;
        switch (f) {
            case '7':
                saveCursor();
                return;
            case '8':
                restoreCursor();
                return;
            case 'D':
                lineFeed();
                return;
            case 'E':
                col() = 0;
                lineFeed();
                return;
            case 'M':
                reverseIndex();
                return;
            case 'c':
                if (!vt) resetToInitialState();
                return;
            default:
                break;
        }
        if (!vt) return;
        switch (f) {
            case '=':
                keypadMode.store(1, std::memory_order_relaxed);
                break;
            case '>':
                keypadMode.store(0, std::memory_order_relaxed);
                break;
            case 'H':
                tabStops[col()] = 1;
                break;
            default:
                break;  // unknown pairs are dropped
        }
    }

    static bool startsAnsiEscape(uint8_t b) {
        switch (b) {
            case '7':
            case '8':
            case 'c':
            case 'D':
            case 'E':
            case 'M':
            case 0x18:
            case 0x1A:
            case 0x1B:
                return true;
            default:
                return b >= 0x20 && b <= 0x2F;
        }
    }

    // A byte drawn as it is where the ANSI emulation always drew it raw: no capture, no
    // redisplay, no wrap rules of the byte rules (only the console's own).
    void drawRaw(uint8_t b) {
        sc->cells[row()][col()] = Cell{b, attr()};
        if (col() < kLastCol) {
            ++col();
        } else if (tty->wrap) {
            col() = 0;
            lineFeed();
        }
    }

    void passByte(uint8_t b) {
        const bool first = ps.passFirst;
        ps.passFirst = false;
        if (first && b == ';') {
            // ESC x ;...: read as ESC [0;...
            startCsi();
            ps.started = true;
            ps.params[0] = 0;
            ps.index = 1;
            ps.params[1] = -1;
            ps.count = 2;
            return;
        }
        if (first && (b == 'J' || b == 'h' || b == 'l')) {
            ps.state = kGround;
            if (b == 'J') eraseDisplay(0);
            return;
        }
        if (b >= 'A') {
            ps.state = kGround;
            drawRaw(b == 'h' || b == 'l' ? uint8_t{'q'} : b);
            return;
        }
        switch (b) {
            case 0x07:
                ++bells;
                return;
            case 0x08:
                if (col() > 0) --col();
                return;
            case 0x09:
                tab();
                return;
            case 0x0A:
                lineFeed();
                return;
            case 0x0D:
                col() = 0;
                return;
            case 0x1B:
                ps.state = kEscape;
                return;
            default:
                drawRaw(b);
                return;
        }
    }

    // ESC, an intermediate byte, a final.
    void dispatchEscapeIntermediate(uint8_t f) {
        ps.state = kGround;
        const uint8_t s = ps.escIntermediate;
        if (!vt) {
            // Any ESC x J erases below, as the ANSI emulation always did.
            if (f == 'J') eraseDisplay(0);
            return;
        }
        if (s == '#' && f == '8') {
            // DECALN: the screen full of E, for adjusting the picture.
            for (auto& r : sc->cells) std::fill(std::begin(r), std::end(r), Cell{'E', attr()});
            scrollTop = 1;
            scrollBottom = 24;
            scrollRegionActive = 0;
            row() = col() = 0;
            ps.pendingWrap = false;
            return;
        }
        if (s <= ')') {
            // Character set designation: "(" to G0, the others up to ")" to G1.
            if (const CharsetTable* set = charsetForDesignation(f)) {
                (s == '(' ? charsetG0 : charsetG1) = set;
                makeGlyphs();
            }
        }
    }

    // --- the loop ---

    void run() {
        // A write ends early when its answers fill up; the caller sends them and goes on.
        while (i < n && captured() < out.maxCaptured &&
               out.answerLength + kLongestAnswer <= sizeof out.answer) {
            const uint8_t b = bytes[i];
            switch (ps.state) {
                case kGround:
                    if (vt) {
                        if (b >= 0x20 && b != 0x7F) {
                            drawVtRun();
                            continue;
                        }
                    } else if (kAnsiDrawn[b]) {
                        drawAnsiRun();
                        continue;
                    }
                    ++i;
                    if (b == 0x7F) break;
                    if (b == 0x1B && i < n && bytes[i] == '[') {
                        // ESC [ parameters final, the common case, without a turn of the loop
                        // for each part.
                        ++i;
                        startCsi();
                        readParams();
                        if (i < n) csiByte(bytes[i++]);
                        break;
                    }
                    control(b, true);
                    break;
                case kEscape:
                    ++i;
                    if (b == '[') {
                        startCsi();
                        readParams();
                    } else if (b == ']' || b == 'P' || b == '_' || b == '^' || b == 'X') {
                        ps.state = kString;
                    } else if (b >= 0x20 && b <= 0x2F) {
                        ps.escIntermediate = b;
                        ps.state = kEscapeIntermediate;
                    } else if (!vt && !startsAnsiEscape(b)) {
                        // ESC and a byte that starts nothing here: both vanish and what follows
                        // up to a byte from "A" on is drawn as it comes, controls and all, as
                        // the ANSI emulation always showed it (the binary tail of art files).
                        ps.state = kAnsiPass;
                        ps.passFirst = true;
                    } else if (b >= 0x30 && b <= 0x7E) {
                        dispatchEscape(b);
                    } else if (b < 0x20) {
                        control(b, false);
                    } else {
                        ps.state = kGround;
                    }
                    break;
                case kAnsiPass:
                    ++i;
                    passByte(b);
                    break;
                case kEscapeIntermediate:
                    ++i;
                    if (b >= 0x30 && b <= 0x7E) {
                        dispatchEscapeIntermediate(b);
                    } else if (b < 0x20) {
                        control(b, false);
                    } else if (b > 0x7E) {
                        ps.state = kGround;
                    }
                    break;
                case kCsi:
                    // Digits and separators first: a sequence may go on from the last write.
                    readParams();
                    if (i < n) csiByte(bytes[i++]);
                    if (ps.state == kCsi) readParams();
                    break;
                case kString:
                    ++i;
                    if (b == 0x07 || b == 0x18 || b == 0x1A) {
                        ps.state = kGround;
                    } else if (b == 0x1B) {
                        ps.state = kStringEscape;
                    }
                    break;
                case kStringEscape:
                    if (b == '\\') {
                        ++i;
                        ps.state = kGround;
                    } else {
                        ps.state = kEscape;  // the ESC ended the string and starts a sequence
                    }
                    break;
                case kMusic:
                    if (b == 0x0E) {
                        ++i;
                        ps.state = kGround;
                    } else if (kMusicBytes[b]) {
                        ++i;
                    } else {
                        ps.state = kGround;  // not music after all: acted on as it stands
                    }
                    break;
            }
        }
    }
};

int editScreen(void* context, ScreenCells& cells, TtyState& tty, CursorShape& shape) {
    Writer& w = *static_cast<Writer*>(context);
    w.sc = &cells;
    w.tty = &tty;
    w.shape = &shape;
    w.run();
    return w.bells;
}

void sendAnswer(const char* text, size_t length) {
    // Under the port-write lock, as typed keys: an answer never lands inside another write.
    portWriteLock.request();
    uint16_t written = 0;
    platform::portWrite(portHandle, text, static_cast<uint16_t>(length), written);
    portWriteLock.clear();
}

}  // namespace

size_t terminalWrite(const uint8_t* bytes, size_t n, TerminalOutput& out) {
    if (n == 0) return 0;
    const bool vt = loadSharedByte(setupRecord.emulation) == 1;
    if (vt) makeGlyphs();
    Writer w{bytes, n, out, vt, loadSharedByte(setupRecord.terminalColors.normal)};
    platform::consoleEditScreen(editScreen, &w);
    out.capturedIsShown = !vt;
    if (!vt) out.capturedCount = out.shownCount;
    if (w.brightBackground >= 0) platform::consoleSetBrightBackground(w.brightBackground == 1);
    if (out.answerLength > 0) {
        sendAnswer(out.answer, out.answerLength);
        out.answerLength = 0;
    }
    return w.i;
}

bool terminalInSequence() {
    return ps.state != kGround;
}

bool terminalTakesRawBytes() {
    return ps.state == kAnsiPass;
}

void terminalAbandonSequence() {
    ps.state = kGround;
    paramBuffer.count = 0;
}

void resetTerminalParser() {
    ps = ParserState{};
    paramBuffer.count = 0;
}

}  // namespace korvante
