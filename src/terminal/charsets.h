// The VT100 character sets: what a received byte from 5F hex up is shown as, for the US set and
// the line-drawing set (code page 437 box characters).
#pragma once

#include <array>
#include <cstdint>

namespace korvante {

// First byte a character set translates; bytes below it are never translated.
constexpr uint8_t kCharsetFirst = 0x5F;

// One character set: the byte shown for each received byte kCharsetFirst..FF, indexed by the
// received byte minus kCharsetFirst. Every byte up to FF has an entry, so no lookup leaves it.
using CharsetTable = std::array<uint8_t, 0x100 - kCharsetFirst>;

// US set: 5F to 7F as themselves, 80 to FF as blanks.
extern const CharsetTable kUsCharset;
// Line-drawing set: 5F to 7F as box and symbol characters, 80 to FF as blanks.
extern const CharsetTable kLineDrawingCharset;

// The set a designation byte names ("A" and "B" the US set, "0" line drawing); nullptr for any
// other byte, which designates nothing.
const CharsetTable* charsetForDesignation(uint8_t d);

// The byte `x` is shown as in `set`; bytes below kCharsetFirst come back unchanged.
inline uint8_t translateCharset(const CharsetTable& set, uint8_t x) {
    return x < kCharsetFirst ? x : set[x - kCharsetFirst];
}

}  // namespace korvante
