// The block checks of the XMODEM family (the 8-bit sum and the XMODEM CRC-16) and the CRC-32
// of ZMODEM's 32-bit frames.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvante {

// The sum of the bytes modulo 256. Never fails.
uint8_t blockChecksum(const uint8_t* data, size_t length);
// CRC-16 with polynomial 1021 hex, initial value 0, most significant bit first, no final
// inversion (the XMODEM CRC). `crc` is the result over the bytes before these, as for
// blockCrc32; 0 to start. Never fails.
uint16_t blockCrc16(const uint8_t* data, size_t length, uint16_t crc = 0);
// CRC-32 with the reflected polynomial EDB88320 hex, initial value and final inversion all ones
// (the CRC of ZMODEM's 32-bit frames). `crc` is the result over the bytes before these, so a long
// run can be checked in pieces; 0 to start. Never fails.
uint32_t blockCrc32(const uint8_t* data, size_t length, uint32_t crc = 0);

}  // namespace korvante
