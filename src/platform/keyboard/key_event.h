// One key as the PC keyboard service reports it.
#pragma once

#include <cstdint>

namespace korvante::platform {

#pragma pack(push, 1)
struct KeyEvent {
    uint8_t charCode = 0;     // the character, or 00 / E0 hex for an extended key
    uint8_t scanCode = 0;     // identifies the key; E0 hex for keypad Enter
    uint8_t status = 0;       // bit 6: a complete key is in the record
    uint8_t nlsShift = 0;     // national shift byte, always 0 here
    uint16_t shiftState = 0;  // bit 5: NumLock on; bits 0-3: right shift, left shift, Ctrl, Alt
    uint32_t time = 0;        // milliseconds, from a monotonic clock
};
#pragma pack(pop)
static_assert(sizeof(KeyEvent) == 10);

constexpr uint16_t kShiftRightShift = 0x0001;
constexpr uint16_t kShiftLeftShift = 0x0002;
constexpr uint16_t kShiftCtrl = 0x0004;
constexpr uint16_t kShiftAlt = 0x0008;
constexpr uint16_t kShiftNumLock = 0x0020;
constexpr uint8_t kKeyStatusFinal = 0x40;

}  // namespace korvante::platform
