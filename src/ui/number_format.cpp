/*
 * Formats a number in a scratch array first, so its length is known before the caller's field is
 * touched.
 */
#include "ui/number_format.h"

#include <charconv>
#include <cstring>

namespace korvante {

void formatNumber(int32_t value, char* buffer, int width, bool leftAlign) {
    if (buffer == nullptr || width <= 0) return;
    // The longest int32_t form, -2147483648, takes 11 characters, so to_chars cannot run out of
    // room.
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    const int length = static_cast<int>(result.ptr - digits);
    if (length > width) {
        buffer[0] = '*';
        return;
    }
    // -42 in a width of 6 leaves three blanks.
    const auto pad = static_cast<std::size_t>(width - length);
    if (leftAlign) {
        std::memcpy(buffer, digits, static_cast<std::size_t>(length));
        std::memset(buffer + length, ' ', pad);
    } else {
        std::memset(buffer, ' ', pad);
        std::memcpy(buffer + pad, digits, static_cast<std::size_t>(length));
    }
}

}  // namespace korvante
