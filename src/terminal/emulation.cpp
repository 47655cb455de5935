#include "terminal/emulation.h"

#include <mutex>
#include <string>

#include "platform/console/console.h"
#include "platform/serial/modem_backend.h"
#include "setup/setup_record.h"
#include "terminal/terminal_parser.h"

namespace korvante {

std::atomic<uint8_t> cursorKeyMode{0};
std::atomic<uint8_t> keypadMode{0};
uint8_t tabStops[kTabColumns] = {};
uint8_t scrollTop = 1;
uint8_t scrollBottom = 24;
uint8_t scrollRegionActive = 0;
const CharsetTable* charsetG0 = &kUsCharset;
const CharsetTable* charsetG1 = &kUsCharset;
uint8_t shiftOut = 0;
ParamBuffer paramBuffer;

namespace {

// PC colour index 0-7 to ANSI colour: digit pairs "3x" and "4x".
constexpr char kForegroundDigits[] = "3034323631353337";
constexpr char kBackgroundDigits[] = "4044424641454347";

// The two prepared sequences: ESC [3x;4y;m and the same with ESC [2J. The main thread prepares
// them (after the setup menus, with the receive thread running) while a form feed may be using
// them on the receive thread, hence the lock.
std::mutex colorsMutex;
// Light grey on black until the terminal colours are applied.
std::string colorSequence = "\x1b[37;40;m";         // guarded by colorsMutex
std::string clearSequence = "\x1b[37;40;m\x1b[2J";  // guarded by colorsMutex

void prepareColors(int fg, int bg) {
    std::string seq = "\x1b[";
    seq += kForegroundDigits[2 * fg];
    seq += kForegroundDigits[2 * fg + 1];
    seq += ';';
    seq += kBackgroundDigits[2 * bg];
    seq += kBackgroundDigits[2 * bg + 1];
    seq += ";m";
    std::lock_guard lock(colorsMutex);
    colorSequence = seq;
    clearSequence = seq + "\x1b[2J";
}

bool vt100() {
    return loadSharedByte(setupRecord.emulation) == 1;
}

}  // namespace

void resetTerminal() {
    // Telnet hosts reached through the built-in modem are told the emulation in use.
    platform::setModemTerminalType(vt100() ? "VT100" : "ANSI");
    // A sequence begun in the other emulation's grammar, its pending wrap and origin mode end.
    resetTerminalParser();
    if (vt100()) {
        for (int c = 0; c < kTabColumns; ++c) tabStops[c] = c % 8 == 0 ? 1 : 0;
        return;
    }
    cursorKeyMode.store(0, std::memory_order_relaxed);
    keypadMode.store(0, std::memory_order_relaxed);
    shiftOut = 0;
    scrollRegionActive = 0;
    scrollTop = 1;
    scrollBottom = 24;
}

void applyTerminalColors() {
    const uint8_t normal = loadSharedByte(setupRecord.terminalColors.normal);
    int fg = normal & 0x0F;
    int bg = normal >> 4;
    std::string out = "\x1b[0m";
    if (fg >= 8) {
        out += "\x1b[1m";
        fg -= 8;
    }
    if (bg >= 8) {
        // A bright background is attribute bit 7, which the console shows as bright background
        // (start-up switched blinking off): SGR 5 sets it, SGR 1 would brighten the foreground.
        out += "\x1b[5m";
        bg -= 8;
    }
    prepareColors(fg, bg);
    {
        std::lock_guard lock(colorsMutex);
        out += colorSequence;
    }
    platform::consoleWriteTTY(out);
}

void clearTerminalScreen() {
    std::string seq;
    {
        std::lock_guard lock(colorsMutex);
        seq = clearSequence;
    }
    platform::consoleWriteTTY(seq);
}

uint8_t vt100Translate(uint8_t x) {
    return translateCharset(shiftOut == 1 ? *charsetG1 : *charsetG0, x);
}

void resetEmulationState() {
    cursorKeyMode.store(0);
    keypadMode.store(0);
    for (uint8_t& stop : tabStops) stop = 0;
    scrollTop = 1;
    scrollBottom = 24;
    scrollRegionActive = 0;
    charsetG0 = &kUsCharset;
    charsetG1 = &kUsCharset;
    shiftOut = 0;
    paramBuffer.count = 0;
    prepareColors(7, 0);
    resetTerminalParser();
}

}  // namespace korvante
