// Numbers written into fixed-width fields.
#pragma once

#include <cstdint>

namespace korvante {

// Writes the decimal form of value ("-" first when negative) into exactly `width` characters of
// buffer, padded with blanks, right-aligned or (leftAlign) left-aligned; no terminator. When
// the form is longer than width only the field's first character is written, as "*", and the
// rest is left as it was. A width of 0 or less, or a null buffer, writes nothing.
void formatNumber(int32_t value, char* buffer, int width, bool leftAlign);

}  // namespace korvante
