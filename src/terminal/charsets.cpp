#include "terminal/charsets.h"

namespace korvante {

namespace {

constexpr CharsetTable makeUs() {
    CharsetTable t{};
    for (int b = kCharsetFirst; b <= 0xFF; ++b) t[b - kCharsetFirst] = b <= 0x7F ? b : ' ';
    return t;
}

// 5F to 7F, then blanks: the VT100 special graphics drawn with the nearest code page 437 glyphs.
// "c" to "e" (the FF, CR and LF pictures) and "h", "i" come out as the control codes themselves;
// CR and LF then act on the cursor.
constexpr uint8_t kLineDrawing5F[] = {
    0x20, 0x60, 0xB0, 0xF8, 0x0C, 0x0D, 0x0A, 0xF8, 0xF1, 0x0E, 0x0B,  // 5F-69
    0xD9, 0xBF, 0xDA, 0xC0, 0xC5, 0xC4, 0xC4, 0xC4, 0xC4, 0xC4,        // 6A-73
    0xC3, 0xB4, 0xC1, 0xC2, 0xB3, 0xF3, 0xF2, 0xE3, 0xD8, 0x9C,        // 74-7D
    0xF9, 0x7F,                                                        // 7E-7F
};
static_assert(sizeof kLineDrawing5F == 0x80 - kCharsetFirst);

constexpr CharsetTable makeLineDrawing() {
    CharsetTable t{};
    for (int b = kCharsetFirst; b <= 0xFF; ++b)
        t[b - kCharsetFirst] = b <= 0x7F ? kLineDrawing5F[b - kCharsetFirst] : ' ';
    return t;
}

}  // namespace

constinit const CharsetTable kUsCharset = makeUs();
constinit const CharsetTable kLineDrawingCharset = makeLineDrawing();

const CharsetTable* charsetForDesignation(uint8_t d) {
    if (d == 'A' || d == 'B') return &kUsCharset;
    if (d == '0') return &kLineDrawingCharset;
    return nullptr;
}

}  // namespace korvante
