#include "terminal/vt100_escape.h"

#include <cstdint>
#include <string>

#include "platform/console/console.h"
#include "platform/serial/serial_driver.h"
#include "serial/port_access.h"
#include "setup/setup_record.h"
#include "terminal/emulation.h"
#include "terminal/erase_emulation.h"
#include "terminal/sequence_writer.h"

namespace korvante {

namespace {

using platform::kConsoleCols;
using platform::kConsoleRows;

// VT100, no options.
constexpr char kDeviceAttributes[] = "\x1b[?1;0c";
// Margins beyond the 25th line would scroll rows that do not exist.
constexpr int kLastLine = kConsoleRows;

void tty(std::string_view bytes) {
    platform::consoleWriteTTY(bytes);
}

int cursorRow() {
    int row, col;
    platform::consoleGetCursorPos(row, col);
    return row;
}

int cursorCol() {
    int row, col;
    platform::consoleGetCursorPos(row, col);
    return col;
}

// Writes ESC "[" and the parameter and final bytes as they are.
void passOn() {
    SequenceWriter out;
    out.put("\x1b[");
    for (int i = 0; i < paramBuffer.count; ++i) out.put(paramBuffer.bytes[i]);
    out.flush();
}

// ESC [ n A: up n lines (the console stops at row 0).
void cursorUp(int n) {
    if (n > 0) tty("\x1b[" + std::to_string(n) + "A");
}

// A margin: digits only, at least one. Anything longer than three digits is out of range anyway,
// so the value stops growing there.
bool parseMargin(const uint8_t* p, int n, int& value) {
    if (n == 0) return false;
    value = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        if (value < 1000) value = value * 10 + (p[i] - '0');
    }
    return true;
}

// ESC [ top ; bottom r. An empty or missing margin leaves that margin as it was. A setting that
// is not two such numbers, or whose margins are outside lines 1 to 25 or the wrong way round, is
// ignored whole: the region scrolling must never address a row that does not exist.
void setScrollingRegion() {
    tty("\x1b[1;1H");
    const uint8_t* p = paramBuffer.bytes;
    const int n = paramBuffer.count - 1;  // without the final "r"
    if (n == 0) return;
    int semicolon = -1;
    for (int i = 0; i < n; ++i) {
        if (p[i] != ';') continue;
        if (semicolon >= 0) return;  // more than two parameters
        semicolon = i;
    }
    const int topLength = semicolon < 0 ? n : semicolon;
    int top = scrollTop;
    int bottom = scrollBottom;
    if (topLength > 0 && !parseMargin(p, topLength, top)) return;
    if (semicolon >= 0) {
        const int bottomLength = n - semicolon - 1;
        if (bottomLength > 0 && !parseMargin(p + semicolon + 1, bottomLength, bottom)) return;
    }
    if (top < 1 || bottom > kLastLine || top > bottom) return;
    scrollTop = static_cast<uint8_t>(top);
    scrollBottom = static_cast<uint8_t>(bottom);
    scrollRegionActive = scrollBottom == 24 ? 0 : 1;
}

// ESC [ L and ESC [ M: always one line, from the cursor row to the bottom of the screen.
void insertOrDeleteLine(bool insert) {
    const int row = cursorRow();
    const platform::Cell blank{' ', loadSharedByte(setupRecord.terminalColors.normal)};
    if (insert) {
        platform::consoleScrollDown(row, 0, kConsoleRows - 1, kConsoleCols - 1, 1, blank);
    } else {
        platform::consoleScrollUp(row, 0, kConsoleRows - 1, kConsoleCols - 1, 1, blank);
    }
    tty("\r");
}

void answerDeviceAttributes() {
    // Straight to the port, without the port-write lock: the answer must not wait behind typing.
    uint16_t written = 0;
    platform::portWrite(portHandle, kDeviceAttributes, sizeof kDeviceAttributes - 1, written);
}

// SGR's underline shown as bold, on parameter bytes with their final (count >= 1).
bool underlineAsBold(const uint8_t* p, int count) {
    return count >= 2 && p[0] == '4' && (p[1] == ';' || p[1] == 'm');
}

// SGR: underline ("4" as the first parameter) is shown as bold. Only a first parameter that is
// "4" alone: ESC [44m is a background colour.
void selectGraphicRendition() {
    if (underlineAsBold(paramBuffer.bytes, paramBuffer.count)) paramBuffer.bytes[0] = '1';
    passOn();
}

void actOnFinal(uint8_t f) {
    const uint8_t first = paramBuffer.bytes[0];
    // The byte before the final, 0 without parameters.
    const uint8_t beforeFinal =
        paramBuffer.count >= 2 ? paramBuffer.bytes[paramBuffer.count - 2] : 0;
    switch (f) {
        case 'h':
        case 'l':
            if (beforeFinal == '1') {
                cursorKeyMode.store(f == 'h' ? 1 : 0, std::memory_order_relaxed);
            } else if (beforeFinal == '7') {
                passOn();  // line wrap
            }
            break;
        case 'g':
            if (first == 'g' || first == '0') {
                tabStops[cursorCol()] = 0;
            } else if (first == '3') {
                for (uint8_t& stop : tabStops) stop = 0;
            }
            break;
        case 'L':
        case 'M':
            insertOrDeleteLine(f == 'L');
            break;
        case 'J':
            if (first == 'J' || first == '0') {
                eraseBelow();
            } else if (first == '1') {
                eraseAbove();
            } else {
                passOn();
            }
            break;
        case 'K':
            if (first == 'K' || first == '0') {
                passOn();
            } else if (first == '1') {
                eraseLineLeft();
            } else if (first == '2') {
                eraseWholeLine();
            }
            break;
        case 'q':  // LEDs
        case 'n':  // status report: none is sent
        case 'y':  // self test
            break;
        case 'r':
            setScrollingRegion();
            break;
        case 'c':
            answerDeviceAttributes();
            break;
        case 'B': {
            passOn();
            // The cursor stays on or above the bottom margin line.
            cursorUp(cursorRow() + 1 - scrollBottom);
            break;
        }
        case 'm':
            selectGraphicRendition();
            break;
        default:
            passOn();
            break;
    }
}

// ESC [ ...: the parameter bytes (everything below "A") into ParamBuffer, the final after them.
void controlSequence() {
    paramBuffer.count = 0;
    bool overflow = false;
    uint8_t f;
    for (;;) {
        f = fetchSequenceByte();
        if (f >= 'A') break;
        if (paramBuffer.count < kMaxParamBytes) {
            paramBuffer.bytes[paramBuffer.count++] = f;
        } else {
            overflow = true;  // no VT100 sequence is this long: the whole of it is dropped
        }
    }
    if (!overflow) {
        paramBuffer.bytes[paramBuffer.count++] = f;
        if (f != 'r' && paramBuffer.bytes[0] == ';') {
            // ESC [;5H: the empty first parameter made explicit for the console.
            SequenceWriter out;
            out.put("\x1b[0;");
            for (int i = 1; i < paramBuffer.count; ++i) out.put(paramBuffer.bytes[i]);
            out.flush();
        } else {
            actOnFinal(f);
        }
    }
    paramBuffer.count = 0;
}

// ESC M: at the top margin (or on the top row) the region moves down, the new line blank in
// light grey on black; elsewhere the cursor goes up one line.
void reverseIndex() {
    const int row = cursorRow();
    if (row == scrollTop - 1 || row == 0) {
        platform::consoleScrollDown(scrollTop - 1, 0, scrollBottom - 1, kConsoleCols - 1, 1,
                                    platform::Cell{' ', 0x07});
    } else {
        tty("\x1b[1A");
    }
}

}  // namespace

size_t vt100BufferedSequence(const uint8_t* bytes, size_t n, SequenceOutput& out) {
    if (n == 0 || bytes[0] != '[') return 0;
    size_t i = 1;
    while (i < n && bytes[i] < 'A') ++i;
    if (i == n || i - 1 >= static_cast<size_t>(kMaxParamBytes)) return 0;
    // As in ParamBuffer: the parameter bytes, then the final.
    const uint8_t* p = bytes + 1;
    const int count = static_cast<int>(i);
    const uint8_t f = bytes[i];
    const uint8_t first = p[0];
    const size_t before = out.length;
    auto passOnBuffered = [&](int from) {
        for (int k = from; k < count; ++k) out.put(p[k]);
    };
    if (f != 'r' && first == ';') {
        out.put("\x1b[0;");
        passOnBuffered(1);
    } else {
        switch (f) {
            case 'h':
            case 'l':
            case 'g':
            case 'L':
            case 'M':
            case 'r':
            case 'c':
            case 'B':
                return 0;  // key modes, tab stops, lines, margins, answers, the bottom margin
            case 'J':
                if (first == 'J' || first == '0' || first == '1') return 0;
                out.put("\x1b[");
                passOnBuffered(0);
                break;
            case 'K':
                if (first != 'K' && first != '0') return 0;
                out.put("\x1b[");
                passOnBuffered(0);
                break;
            case 'q':
            case 'n':
            case 'y':
                break;
            case 'm':
                out.put("\x1b[");
                out.put(underlineAsBold(p, count) ? uint8_t{'1'} : first);
                passOnBuffered(1);
                break;
            default:
                out.put("\x1b[");
                passOnBuffered(0);
                break;
        }
    }
    if (out.overflow) {
        out.length = before;
        out.overflow = false;
        return 0;
    }
    return i + 1;
}

void vt100EscapeSequence() {
    const uint8_t s = fetchSequenceByte();
    if (s == '[') {
        controlSequence();
        return;
    }
    if (s <= ')') {
        // Character set designation: "(" to G0, anything else up to ")" to G1.
        const uint8_t d = fetchSequenceByte();
        if (const CharsetTable* set = charsetForDesignation(d)) {
            (s == '(' ? charsetG0 : charsetG1) = set;
        }
        return;
    }
    switch (s) {
        case 'E':
            tty("\r\n");
            break;
        case 'D':
            tty("\n");  // the console's own line feed, not held by the region
            break;
        case 'M':
            reverseIndex();
            break;
        case '>':
            keypadMode.store(0, std::memory_order_relaxed);
            break;
        case '=':
            keypadMode.store(1, std::memory_order_relaxed);
            break;
        case '7':
            tty("\x1b[s");
            break;
        case '8':
            tty("\x1b[u");
            break;
        case 'H':
            tabStops[cursorCol()] = 1;
            break;
        default:
            break;  // unknown pairs are dropped
    }
}

}  // namespace korvante
