#include "platform/console/tty_interpreter.h"

#include <algorithm>
#include <array>

namespace korvante::platform {
namespace {

enum ByteClass : uint8_t {
    kOther,  // any byte below "@" not named below (controls without a meaning here, "!", ":"...)
    kCr,
    kLf,
    kBs,
    kBel,
    kTab,
    kEsc,
    kBracket,  // "["
    kDigit,
    kSemicolon,
    kMarker,  // "=" or "?"
    kFinal,   // "@" and above: ends a sequence
    kClassCount
};

enum State : uint8_t { kGround, kEscape, kSequence, kPlain, kStateCount };

enum Action : uint8_t {
    kDraw,
    kDoCr,
    kDoLf,
    kDoBs,
    kDoBel,
    kDoTab,
    kStartEscape,
    kStartSequence,
    kDrop,  // ESC and a byte other than "[": both vanish
    kAddDigit,
    kNextParam,
    kSetMarker,
    kInvalidate,
    kDispatch,
};

constexpr std::array<ByteClass, 256> makeClasses() {
    std::array<ByteClass, 256> t{};
    for (int b = 0; b < 256; ++b) t[b] = b >= 0x40 ? kFinal : kOther;
    t[0x07] = kBel;
    t[0x08] = kBs;
    t[0x09] = kTab;
    t[0x0A] = kLf;
    t[0x0D] = kCr;
    t[0x1B] = kEsc;
    t['['] = kBracket;
    for (int b = '0'; b <= '9'; ++b) t[b] = kDigit;
    t[';'] = kSemicolon;
    t['='] = kMarker;
    t['?'] = kMarker;
    return t;
}
constexpr std::array<ByteClass, 256> kClasses = makeClasses();

// Rows: states; columns: byte classes, in the order of ByteClass.
constexpr Action kActions[kStateCount][kClassCount] = {
    // Other      Cr     Lf     Bs     Bel     Tab     Esc           [               digit
    // ;           =?          final
    {kDraw, kDoCr, kDoLf, kDoBs, kDoBel, kDoTab, kStartEscape, kDraw, kDraw, kDraw, kDraw, kDraw},
    {kDrop, kDrop, kDrop, kDrop, kDrop, kDrop, kDrop, kStartSequence, kDrop, kDrop, kDrop, kDrop},
    {kInvalidate, kInvalidate, kInvalidate, kInvalidate, kInvalidate, kInvalidate, kInvalidate,
     kDispatch, kAddDigit, kNextParam, kSetMarker, kDispatch},
    {kDraw, kDoCr, kDoLf, kDoBs, kDoBel, kDoTab, kDraw, kDraw, kDraw, kDraw, kDraw, kDraw},
};

// Whether a byte is drawn in each state, in one lookup: the drawing loop's test.
constexpr std::array<std::array<bool, 256>, kStateCount> makeDraws() {
    std::array<std::array<bool, 256>, kStateCount> t{};
    for (int st = 0; st < kStateCount; ++st)
        for (int b = 0; b < 256; ++b) t[st][b] = kActions[st][kClasses[b]] == kDraw;
    return t;
}
constexpr std::array<std::array<bool, 256>, kStateCount> kDraws = makeDraws();

// ANSI colour number to PC colour index: red and blue, yellow and cyan change places.
constexpr uint8_t kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

struct Interpreter {
    TtyState& st;
    ScreenCells& sc;

    State home() const { return st.ansi ? kGround : kPlain; }

    void lineFeed() {
        if (sc.cursorRow < kConsoleRows - 1) {
            ++sc.cursorRow;
            return;
        }
        scrollScreenCells(sc, 0, 0, kConsoleRows - 1, kConsoleCols - 1, 1, Cell{' ', ttyAttr(st)},
                          true);
    }

    void draw(uint8_t ch) {
        sc.cells[sc.cursorRow][sc.cursorCol] = Cell{ch, ttyAttr(st)};
        if (sc.cursorCol < kConsoleCols - 1) {
            ++sc.cursorCol;
        } else if (st.wrap) {
            sc.cursorCol = 0;
            lineFeed();
        }
    }

    void startSequence() {
        st.paramIndex = 0;
        st.paramsStarted = false;
        st.privateMarker = false;
        st.invalid = false;
        std::fill(std::begin(st.params), std::end(st.params), int16_t{-1});
    }

    void setMarker() {
        // Only as the first byte after "["; anywhere else no sequence of ours has it.
        if (st.paramsStarted || st.privateMarker) {
            st.invalid = true;
        } else {
            st.privateMarker = true;
        }
    }

    int paramCount() const {
        if (!st.paramsStarted) return 0;
        return std::min<int>(st.paramIndex + 1, kTtyMaxParams);
    }

    // Parameter i, or `fallback` when it is missing, empty or 0.
    int countParam(int i, int fallback) const {
        if (i < paramCount() && st.params[i] > 0) return st.params[i];
        return fallback;
    }

    void selectGraphicRendition() {
        const int n = paramCount();
        if (n == 0) {  // ESC[m
            st.baseAttr = 0x07;
            st.reverse = st.concealed = false;
            return;
        }
        for (int i = 0; i < n; ++i) {
            const int p = st.params[i];
            if (p < 0) continue;  // empty parameter: no change
            if (p == 0) {
                st.baseAttr = 0x07;
                st.reverse = st.concealed = false;
            } else if (p == 1) {
                st.baseAttr |= 0x08;
            } else if (p == 5) {
                st.baseAttr |= 0x80;
            } else if (p == 7) {
                st.reverse = true;
            } else if (p == 8) {
                st.concealed = true;
            } else if (p >= 30 && p <= 37) {
                st.baseAttr = static_cast<uint8_t>((st.baseAttr & 0xF8) | kAnsiToPc[p - 30]);
            } else if (p >= 40 && p <= 47) {
                st.baseAttr = static_cast<uint8_t>((st.baseAttr & 0x8F) | kAnsiToPc[p - 40] << 4);
            }
        }
    }

    void dispatch(uint8_t final) {
        if (st.invalid) return;
        if (st.privateMarker && final != 'h' && final != 'l') return;
        int& row = sc.cursorRow;
        int& col = sc.cursorCol;
        switch (final) {
            case 'A':
                row = std::max(row - countParam(0, 1), 0);
                break;
            case 'B':
                row = std::min(row + countParam(0, 1), kConsoleRows - 1);
                break;
            case 'C':
                col = std::min(col + countParam(0, 1), kConsoleCols - 1);
                break;
            case 'D':
                col = std::max(col - countParam(0, 1), 0);
                break;
            case 'H':
            case 'f':
                row = std::min(countParam(0, 1), kConsoleRows) - 1;
                col = std::min(countParam(1, 1), kConsoleCols) - 1;
                break;
            case 'J':
                if (paramCount() > 0 && st.params[0] == 2)
                    clearScreenCells(sc, Cell{' ', ttyAttr(st)});
                break;
            case 'K':
                if (paramCount() == 0 || st.params[0] <= 0) {
                    std::fill(&sc.cells[row][col], &sc.cells[row][kConsoleCols],
                              Cell{' ', ttyAttr(st)});
                }
                break;
            case 'm':
                selectGraphicRendition();
                break;
            case 's':
                st.haveSavedCursor = true;
                st.savedRow = row;
                st.savedCol = col;
                break;
            case 'u':
                if (st.haveSavedCursor) {
                    row = st.savedRow;
                    col = st.savedCol;
                }
                break;
            case 'h':
            case 'l':
                for (int i = 0; i < paramCount(); ++i) {
                    if (st.params[i] == 7) st.wrap = final == 'h';
                }
                break;
            default:  // unknown, "q" among them: nothing
                break;
        }
    }

    // Draws bytes from bytes[i] on for as long as they are drawn in `state` (the attribute
    // cannot change meanwhile); returns the index of the first byte that is not.
    size_t drawRun(std::string_view bytes, size_t i, State state) {
        const uint8_t attr = ttyAttr(st);
        const std::array<bool, 256>& draws = kDraws[state];
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        while (i < bytes.size()) {
            Cell* row = sc.cells[sc.cursorRow];
            const int col0 = sc.cursorCol;
            // The cells up to the last column go in a tight loop; the last one wraps or stays.
            const size_t room = col0 < kConsoleCols - 1 ? size_t(kConsoleCols - 1 - col0) : 0;
            const size_t end = std::min(bytes.size(), i + room);
            const size_t first = i;
            while (i < end && draws[data[i]]) {
                row[col0 + (i - first)] = Cell{data[i], attr};
                ++i;
            }
            sc.cursorCol = col0 + static_cast<int>(i - first);
            if (i < end || i == bytes.size()) return i;
            const uint8_t b = data[i];
            if (!draws[b]) break;
            draw(b);
            ++i;
        }
        return i;
    }

    // In a sequence: takes digits and ";" from bytes[i] on, as the table's kAddDigit and
    // kNextParam would, without its dispatch; returns the index of the first other byte.
    // A digit adds to the parameter (saturating), ";" moves to the next one (digits past the
    // last are ignored); the parameter is built in a local and stored at each ";" and at the
    // end, not at every digit.
    size_t readParams(std::string_view bytes, size_t i) {
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        const size_t n = bytes.size();
        if (i >= n || !((data[i] >= '0' && data[i] <= '9') || data[i] == ';')) return i;
        st.paramsStarted = true;
        int index = st.paramIndex;
        int value = index < kTtyMaxParams ? st.params[index] : -1;
        for (; i < n; ++i) {
            const uint8_t b = data[i];
            if (b >= '0' && b <= '9') {
                value = std::min((value < 0 ? 0 : value) * 10 + (b - '0'), kTtyMaxParamValue);
            } else if (b == ';') {
                if (index < kTtyMaxParams) {
                    st.params[index] = static_cast<int16_t>(value);
                    ++index;
                }
                value = index < kTtyMaxParams ? st.params[index] : -1;
            } else {
                break;
            }
        }
        if (index < kTtyMaxParams) st.params[index] = static_cast<int16_t>(value);
        st.paramIndex = static_cast<uint8_t>(index);
        return i;
    }

    int run(std::string_view bytes) {
        int bells = 0;
        for (size_t i = 0; i < bytes.size(); ++i) {
            const auto b = static_cast<uint8_t>(bytes[i]);
            const Action action = kActions[st.parseState][kClasses[b]];
            State next = home();
            switch (action) {
                case kDraw:
                    // Only the ground and plain states draw, and a drawn byte leaves the state
                    // as it is: the bytes drawn after it go without the table walk.
                    i = drawRun(bytes, i, static_cast<State>(st.parseState)) - 1;
                    break;
                case kDoCr:
                    sc.cursorCol = 0;
                    break;
                case kDoLf:
                    lineFeed();
                    break;
                case kDoBs:
                    if (sc.cursorCol > 0) --sc.cursorCol;
                    break;
                case kDoBel:
                    ++bells;
                    break;
                case kDoTab:
                    sc.cursorCol = std::min((sc.cursorCol / 8 + 1) * 8, kConsoleCols - 1);
                    break;
                case kStartEscape:
                    next = kEscape;
                    if (i + 1 < bytes.size() && bytes[i + 1] == '[') {
                        // ESC [ parameters final, the common case, without the table walk; a
                        // sequence that goes on past these bytes, or holds anything else,
                        // goes on through the table from where this stops.
                        startSequence();
                        const size_t j = readParams(bytes, i + 2);
                        next = kSequence;
                        i = j - 1;
                        if (j < bytes.size()) {
                            const auto f = static_cast<uint8_t>(bytes[j]);
                            if (kActions[kSequence][kClasses[f]] == kDispatch) {
                                dispatch(f);
                                next = home();
                                i = j;
                            }
                        }
                    }
                    break;
                case kStartSequence:
                    startSequence();
                    next = kSequence;
                    i = readParams(bytes, i + 1) - 1;
                    break;
                case kDrop:
                    break;
                case kAddDigit:
                case kNextParam:
                    next = kSequence;
                    i = readParams(bytes, i) - 1;
                    break;
                case kSetMarker:
                    setMarker();
                    next = kSequence;
                    break;
                case kInvalidate:
                    st.invalid = true;
                    next = kSequence;
                    break;
                case kDispatch:
                    dispatch(b);
                    break;
            }
            st.parseState = next;
        }
        return bells;
    }
};

}  // namespace

uint8_t ttyAttr(const TtyState& state) {
    uint8_t a = state.baseAttr;
    if (state.reverse) {
        // The colours change places; bright stays with the foreground, blink with the background.
        a = static_cast<uint8_t>((a & 0x88) | (a & 0x07) << 4 | (a & 0x70) >> 4);
    }
    if (state.concealed) {
        // Foreground as the background, with bit 7 as its bright bit: invisible whether bit 7
        // means blink or bright background.
        a = static_cast<uint8_t>((a & 0xF0) | (a & 0x70) >> 4 | (a & 0x80) >> 4);
    }
    return a;
}

void ttySetAnsi(TtyState& state, bool on) {
    state.ansi = on;
    state.parseState = on ? kGround : kPlain;
}

int ttyWrite(TtyState& state, ScreenCells& screen, std::string_view bytes) {
    // Keeps the state in step with the ANSI flag even if it was set without ttySetAnsi.
    if (!state.ansi) {
        state.parseState = kPlain;
    } else if (state.parseState == kPlain || state.parseState >= kStateCount) {
        state.parseState = kGround;
    }
    return Interpreter{state, screen}.run(bytes);
}

}  // namespace korvante::platform
