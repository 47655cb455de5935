// Code page 437 as a PC screen shows it, and the way back from Unicode.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvante::platform {

// The Unicode character a PC screen shows for a code page 437 code; the control codes show as
// their glyphs (01 is a smiling face, 1A an arrow), 00 and FF as blanks. Never fails.
char32_t cp437ToUnicode(uint8_t code);

// The UTF-8 encoding of cp437ToUnicode(code): 1 to 3 bytes, never empty, never a control byte.
std::string_view cp437ToUtf8(uint8_t code);

// The code page 437 code of a Unicode character: 00 to 7F map to themselves, the control-code
// glyphs and the house to 01-1F and 7F, the rest to 80-FF. Returns nullopt for a character code
// page 437 does not have. A keyboard should treat results below 20 hex and 7F as not typeable.
std::optional<uint8_t> unicodeToCp437(char32_t codePoint);

}  // namespace korvante::platform
