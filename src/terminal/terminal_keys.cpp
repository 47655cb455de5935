#include "terminal/terminal_keys.h"

#include <string_view>

#include "platform/keyboard/pc_key_codes.h"
#include "setup/extra_settings.h"
#include "setup/setup_record.h"
#include "terminal/emulation.h"

namespace korvante {

namespace {

struct CursorKey {
    uint8_t scan;
    std::string_view normal;       // cursorKeyMode 0
    std::string_view application;  // cursorKeyMode 1
};

// ANSI hosts: the old console's keys, and Insert as today's BBS terminals send it.
constexpr CursorKey kAnsiKeys[] = {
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
    {0x52, "\x1b[@", "\x1b[@"},                // Ins
};

// The keys of the grey block by their scan codes alone, with Ctrl and with Alt, and how xterm
// names each: a final byte (CSI 1;m X) or a number (CSI n;m ~).
struct GreyKey {
    uint8_t plain, ctrl, alt;
    char final;  // 0: the key is CSI number ~
    char number;
};
constexpr GreyKey kGreyKeys[] = {
    {0x48, 0x8D, 0x98, 'A', 0},  // Up
    {0x50, 0x91, 0xA0, 'B', 0},  // Down
    {0x4D, 0x74, 0x9D, 'C', 0},  // Right
    {0x4B, 0x73, 0x9B, 'D', 0},  // Left
    {0x47, 0x77, 0x97, 'H', 0},  // Home
    {0x4F, 0x75, 0x9F, 'F', 0},  // End
    {0x49, 0x84, 0x99, 0, '5'},  // PgUp
    {0x51, 0x76, 0xA1, 0, '6'},  // PgDn
    {0x52, 0x92, 0xA2, 0, '2'},  // Ins
    {0x53, 0x93, 0xA3, 0, '3'},  // Del
};

constexpr uint8_t kScanPgUp = 0x49;
constexpr uint8_t kScanPgDn = 0x51;
constexpr uint8_t kScanTab = 0x0F;

// The shift keys' bits by xterm's count: 1 + Shift 1 + Alt 2 + Ctrl 4.
constexpr int kXtermShift = 1, kXtermAlt = 2, kXtermCtrl = 4;

// The PF keys are the same for both kinds of host and in both cursor modes.
constexpr std::string_view kPfKeys[] = {"\x1bOP", "\x1bOQ", "\x1bOR", "\x1bOS"};

// The last letter of ESC "O" x for scan codes 47 to 53 hex and, last, keypad Enter.
constexpr char kKeypadFinals[] = "wxymtuvlqrspnM";
static_assert(sizeof kKeypadFinals - 1 == 0x53 - 0x47 + 2);

bool numLockOn(const platform::KeyEvent& key) {
    return (key.shiftState & platform::kShiftNumLock) != 0;
}

bool extendedKey(const platform::KeyEvent& key) {
    return key.charCode == platform::kCharExtended || key.charCode == platform::kCharGrey;
}

int heldShiftKeys(const platform::KeyEvent& key) {
    int mods = 0;
    if (key.shiftState & (platform::kShiftLeftShift | platform::kShiftRightShift))
        mods |= kXtermShift;
    if (key.shiftState & platform::kShiftAlt) mods |= kXtermAlt;
    if (key.shiftState & platform::kShiftCtrl) mods |= kXtermCtrl;
    return mods;
}

// A Unix host gets what xterm sends: the arrows, Home and End by the cursor-key mode when no
// shift key is held, CSI 1;m X when one is; the others CSI n ~ and CSI n;m ~.
bool vt100GreyKey(const platform::KeyEvent& key, bool application, std::string& out) {
    for (const GreyKey& g : kGreyKeys) {
        int mods = heldShiftKeys(key);
        if (key.scanCode == g.plain) {
            // the shift keys, if any, are in the shift state
        } else if (key.scanCode == g.ctrl) {
            mods |= kXtermCtrl;
        } else if (key.scanCode == g.alt && key.charCode == platform::kCharExtended) {
            mods |= kXtermAlt;
        } else {
            continue;
        }
        // Plain PgUp and PgDn reach here only when they are the host's keys.
        const std::string modifier = mods == 0 ? "" : ";" + std::to_string(1 + mods);
        if (g.final != 0) {
            if (mods == 0)
                out = std::string(application ? "\x1bO" : "\x1b[") + g.final;
            else
                out = "\x1b[1" + modifier + g.final;
        } else {
            out = std::string("\x1b[") + g.number + modifier + "~";
        }
        return true;
    }
    return false;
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
    const bool vt100 = loadSharedByte(setupRecord.emulation) == 1;
    if (extendedKey(key)) {
        if (key.scanCode >= 0x54 && key.scanCode <= 0x57) {
            out = kPfKeys[key.scanCode - 0x54];
            return true;
        }
        if (key.scanCode == kScanTab && key.charCode == platform::kCharExtended) {
            out = "\x1b[Z";  // Shift-Tab, back tab to either kind of host
            return true;
        }
        const bool pageKey = key.scanCode == kScanPgUp || key.scanCode == kScanPgDn;
        if (pageKey && !pageKeysToHost()) return false;
        if (vt100) {
            if (vt100GreyKey(key, application, out)) return true;
        } else if (pageKey) {
            out = key.scanCode == kScanPgUp ? "\x1b[V" : "\x1b[U";
            return true;
        } else {
            for (const CursorKey& k : kAnsiKeys) {
                if (k.scan != key.scanCode) continue;
                out = application ? k.application : k.normal;
                return true;
            }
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
