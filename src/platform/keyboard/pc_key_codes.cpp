#include "platform/keyboard/pc_key_codes.h"

#include <array>
#include <cstddef>

namespace korvante::platform {

namespace {

// Scan code of the US key that types each printable ASCII character, from space (20) to "~" (7E).
constexpr std::array<uint8_t, 95> kPrintableScan = {
    0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28,  //  space ! " # $ % & '
    0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35,  //  ( ) * + , - . /
    0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  //  0 1 2 3 4 5 6 7
    0x09, 0x0A, 0x27, 0x27, 0x33, 0x0D, 0x34, 0x35,  //  8 9 : ; < = > ?
    0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22,  //  @ A B C D E F G
    0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,  //  H I J K L M N O
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11,  //  P Q R S T U V W
    0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x07, 0x0C,  //  X Y Z [ \ ] ^ _
    0x29, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22,  //  ` a b c d e f g
    0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,  //  h i j k l m n o
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11,  //  p q r s t u v w
    0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x29,        //  x y z { | } ~
};

// Unicode code points of code page 437 characters 80 to FF.
constexpr std::array<char16_t, 128> kCp437Upper = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// The Alt code of the key with this scan code, or 0 when Alt gives that key no code of its own.
uint8_t altScanFor(uint8_t scan) {
    if (scan >= 0x02 && scan <= 0x0D) return static_cast<uint8_t>(scan + 0x76);  // 1..= -> 78..83
    if ((scan >= 0x10 && scan <= 0x1B) || (scan >= 0x1E && scan <= 0x29) ||
        (scan >= 0x2B && scan <= 0x35))
        return scan;  // letters and the punctuation keys beside them
    switch (scan) {
        case 0x01:  // ESC
        case 0x0E:  // Backspace
        case 0x1C:  // Enter
            return scan;
        case 0x0F:  // Tab
            return 0xA5;
        default:
            return 0;
    }
}

uint16_t shiftBitsFor(uint8_t mods) {
    uint16_t bits = 0;
    if (mods & kModShift) bits |= kShiftLeftShift;
    if (mods & kModCtrl) bits |= kShiftCtrl;
    if (mods & kModAlt) bits |= kShiftAlt;
    return bits;
}

KeyEvent makeKey(uint8_t ch, uint8_t scan, uint16_t shift = 0) {
    KeyEvent key;
    key.charCode = ch;
    key.scanCode = scan;
    key.status = kKeyStatusFinal;
    key.shiftState = shift;
    return key;
}

// The Ctrl form of an ASCII character, or a record with status 0 when the PC gives none.
KeyEvent ctrlKeyFor(uint8_t ch) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))
        return makeKey(static_cast<uint8_t>(ch & 0x1F), kPrintableScan[ch - 0x20], kShiftCtrl);
    switch (ch) {
        case '@':
        case '2':
        case ' ':
            return makeKey(0x00, 0x03, kShiftCtrl);
        case '[':
            return makeKey(0x1B, 0x1A, kShiftCtrl);
        case '\\':
            return makeKey(0x1C, 0x2B, kShiftCtrl);
        case ']':
            return makeKey(0x1D, 0x1B, kShiftCtrl);
        case '^':
        case '6':
            return makeKey(0x1E, 0x07, kShiftCtrl);
        case '_':
        case '-':
            return makeKey(0x1F, 0x0C, kShiftCtrl);
        case '\r':
            return makeKey(0x0A, 0x1C, kShiftCtrl);
        case '\t':
            return makeKey(0x00, 0x94, kShiftCtrl);
        case 0x08:
        case 0x7F:
            return makeKey(0x7F, 0x0E, kShiftCtrl);
        default:
            return KeyEvent{};
    }
}

}  // namespace

KeyEvent keyForChar(uint8_t ch) {
    if (ch >= 0x20 && ch <= 0x7E) return makeKey(ch, kPrintableScan[ch - 0x20]);
    if (ch >= 0x80) return makeKey(ch, 0x00);
    switch (ch) {
        case 0x00:
            return makeKey(0x00, 0x03, kShiftCtrl);
        case 0x08:
            return makeKey(0x08, 0x0E);
        case 0x09:
            return makeKey(0x09, 0x0F);
        case 0x0A:
            return makeKey(0x0A, 0x24, kShiftCtrl);
        case 0x0D:
            return makeKey(0x0D, 0x1C);
        case 0x1B:
            return makeKey(0x1B, 0x01);
        case 0x1C:
            return makeKey(0x1C, 0x2B, kShiftCtrl);
        case 0x1D:
            return makeKey(0x1D, 0x1B, kShiftCtrl);
        case 0x1E:
            return makeKey(0x1E, 0x07, kShiftCtrl);
        case 0x1F:
            return makeKey(0x1F, 0x0C, kShiftCtrl);
        case 0x7F:
            return makeKey(0x7F, 0x0E, kShiftCtrl);
        default:  // 01-1A: Ctrl and the letter
            return makeKey(ch, kPrintableScan['A' + ch - 1 - 0x20], kShiftCtrl);
    }
}

KeyEvent keyForModifiedChar(uint8_t ch, uint8_t mods) {
    KeyEvent base = keyForChar(ch);
    if (ch >= 0x80) {
        base.shiftState |= shiftBitsFor(mods);
        return base;
    }
    if (mods & kModAlt) {
        uint8_t alt = altScanFor(base.scanCode);
        if (alt != 0)
            return makeKey(0x00, alt, static_cast<uint16_t>(shiftBitsFor(mods) | kShiftAlt));
        base.shiftState |= shiftBitsFor(mods);
        return base;
    }
    if (mods & kModCtrl) {
        KeyEvent ctrl = ctrlKeyFor(ch);
        if (ctrl.status == 0) ctrl = base;
        ctrl.shiftState |= shiftBitsFor(mods);
        return ctrl;
    }
    if ((mods & kModShift) && ch == '\t') return makeKey(0x00, 0x0F, kShiftLeftShift);
    base.shiftState |= shiftBitsFor(mods);
    return base;
}

KeyEvent keyForAlt(char letter) {
    return keyForModifiedChar(static_cast<uint8_t>(letter), kModAlt);
}

KeyEvent keyForScan(uint8_t scan, uint8_t charCode) {
    return makeKey(charCode, scan);
}

KeyEvent keyForKeypad(char ch) {
    static constexpr struct {
        char ch;
        uint8_t scan;
    } kKeypad[] = {
        {'7', 0x47}, {'8', 0x48}, {'9', 0x49}, {'-', 0x4A},
        {'4', 0x4B}, {'5', 0x4C}, {'6', 0x4D}, {'+', 0x4E},
        {'1', 0x4F}, {'2', 0x50}, {'3', 0x51}, {'0', 0x52},
        {'.', 0x53}, {'*', 0x37}, {'/', 0x35}, {'\r', kScanKeypadEnter},
    };
    for (const auto& k : kKeypad)
        if (k.ch == ch) return makeKey(static_cast<uint8_t>(ch), k.scan, kShiftNumLock);
    return KeyEvent{};
}

uint8_t functionKeyScan(int n, uint8_t mods) {
    if (n < 1 || n > 12) return 0;
    if (n <= 10) {
        uint8_t i = static_cast<uint8_t>(n - 1);
        if (mods & kModAlt) return static_cast<uint8_t>(0x68 + i);
        if (mods & kModCtrl) return static_cast<uint8_t>(0x5E + i);
        if (mods & kModShift) return static_cast<uint8_t>(0x54 + i);
        return static_cast<uint8_t>(0x3B + i);
    }
    uint8_t i = static_cast<uint8_t>(n - 11);
    if (mods & kModAlt) return static_cast<uint8_t>(0x8B + i);
    if (mods & kModCtrl) return static_cast<uint8_t>(0x89 + i);
    if (mods & kModShift) return static_cast<uint8_t>(0x87 + i);
    return static_cast<uint8_t>(0x85 + i);
}

uint8_t cp437FromUnicode(char32_t codePoint) {
    if (codePoint < 0x80) return static_cast<uint8_t>(codePoint);
    for (size_t i = 0; i < kCp437Upper.size(); ++i)
        if (kCp437Upper[i] == codePoint) return static_cast<uint8_t>(0x80 + i);
    return 0;
}

}  // namespace korvante::platform
