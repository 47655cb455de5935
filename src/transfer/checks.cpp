/*
 * Computes the block checks one byte at a time, the two CRCs through 256-entry tables that are
 * built at compile time. The functions keep no state, so they can be called from several threads,
 * and a length of zero gives 0 for the sum and the CRC-16 and the passed-in value for the CRC-32.
 */
#include "transfer/checks.h"

#include <array>

namespace korvante {

namespace {

// One table entry per high byte, so a block costs one lookup a byte.
constexpr std::array<uint16_t, 256> makeCrcTable() {
    std::array<uint16_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<uint16_t>(crc << 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = makeCrcTable();

constexpr std::array<uint32_t, 256> makeCrc32Table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i;
        // The reflected form shifts right and tests the low bit, so the table is indexed by the
        // low byte.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrc32Table = makeCrc32Table();

}  // namespace

uint8_t blockChecksum(const uint8_t* data, size_t length) {
    uint8_t sum = 0;
    // The cast drops the carry: FF plus 02 gives 01.
    for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + data[i]);
    return sum;
}

uint16_t blockCrc16(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ data[i]) & 0xFF]);
    }
    return crc;
}

uint32_t blockCrc32(const uint8_t* data, size_t length, uint32_t crc) {
    // Undoes the final inversion of the piece before; a start value of 0 becomes all ones.
    crc = ~crc;
    for (size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ kCrc32Table[(crc ^ data[i]) & 0xFF];
    return ~crc;
}

}  // namespace korvante
