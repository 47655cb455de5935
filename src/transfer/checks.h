// The two block checks of the XMODEM family: the 8-bit sum and the XMODEM CRC-16.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvante {

// The sum of the bytes modulo 256. Never fails.
uint8_t blockChecksum(const uint8_t* data, size_t length);
// CRC-16 with polynomial 1021 hex, initial value 0, most significant bit first, no final
// inversion (the XMODEM CRC). Never fails.
uint16_t blockCrc16(const uint8_t* data, size_t length);

}  // namespace korvante
