#include "terminal/terminal_keys.h"

#include <string_view>

#include "platform/keyboard/pc_key_codes.h"
#include "terminal/emulation.h"

namespace korvante {

namespace {

struct CursorKey {
    uint8_t scan;
    std::string_view normal;       // cursorKeyMode 0
    std::string_view application;  // cursorKeyMode 1
};

constexpr CursorKey kCursorKeys[] = {
    {0x48, "\x1b[A", "\x1bOA"},                // Up
    {0x50, "\x1b[B", "\x1bOB"},                // Down
    {0x4D, "\x1b[C", "\x1bOC"},                // Right
    {0x4B, "\x1b[D", "\x1bOD"},                // Left
    {0x47, "\x1b[H", "\x1b[H"},                // Home
    {0x4F, "\x1b[K", "\x1b[K"},                // End
    {0x76, "\x1b[H\x1b[2J", "\x1b[H\x1b[2J"},  // Ctrl-PgDn
    {0x77, "\x1b[L", "\x1b[L"},                // Ctrl-Home
    {0x84, "\x1b[M", "\x1b[M"},                // Ctrl-PgUp
    {0x53, "\x7f", "\x7f"},                    // Del
    {0x54, "\x1bOP", "\x1bOP"},                // Shift-F1 (PF1)
    {0x55, "\x1bOQ", "\x1bOQ"},                // Shift-F2 (PF2)
    {0x56, "\x1bOR", "\x1bOR"},                // Shift-F3 (PF3)
    {0x57, "\x1bOS", "\x1bOS"},                // Shift-F4 (PF4)
};

// The last letter of ESC "O" x for scan codes 47 to 53 hex and, last, keypad Enter.
constexpr char kKeypadFinals[] = "wxymtuvlqrspnM";
static_assert(sizeof kKeypadFinals - 1 == 0x53 - 0x47 + 2);

bool numLockOn(const platform::KeyEvent& key) {
    return (key.shiftState & platform::kShiftNumLock) != 0;
}

}  // namespace

bool keypadKeyBytes(const platform::KeyEvent& key, std::string& out) {
    if (!numLockOn(key) || keypadMode.load(std::memory_order_relaxed) != 1) return false;
    int index;
    if (key.scanCode >= 0x47 && key.scanCode <= 0x53) {
        index = key.scanCode - 0x47;
    } else if (key.scanCode == platform::kScanKeypadEnter) {
        index = 0x54 - 0x47;
    } else {
        return false;
    }
    out = {'\x1b', 'O', kKeypadFinals[index]};
    return true;
}

bool terminalKeyBytes(const platform::KeyEvent& key, std::string& out) {
    const bool application = cursorKeyMode.load(std::memory_order_relaxed) == 1;
    if (key.charCode == platform::kCharExtended || key.charCode == platform::kCharGrey) {
        for (const CursorKey& k : kCursorKeys) {
            if (k.scan != key.scanCode) continue;
            out = application ? k.application : k.normal;
            return true;
        }
    }
    // Keypad Enter without application mode is left to go out as the CR it is, echo included.
    if (key.scanCode == platform::kScanKeypadEnter && !numLockOn(key) && application) {
        out = "\x1bOM";
        return true;
    }
    return keypadKeyBytes(key, out);
}

}  // namespace korvante
