// Screen templates: constant rows of equal width, no terminators, drawn from a top-left position
// in one attribute; the values of a screen are written over them afterwards. Frames are made of
// code page 437 box characters.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvante {

// The characters of one kind of frame; the tees end a separator line at the frame's sides.
struct FrameChars {
    char topLeft;
    char topRight;
    char bottomLeft;
    char bottomRight;
    char horizontal;
    char vertical;
    char leftTee;
    char rightTee;
};

inline constexpr FrameChars kDoubleFrame{'\xC9', '\xBB', '\xC8', '\xBC',
                                         '\xCD', '\xBA', '\xCC', '\xB9'};
inline constexpr FrameChars kSingleFrame{'\xDA', '\xBF', '\xC0', '\xD9',
                                         '\xC4', '\xB3', '\xC3', '\xB4'};

// A fixed-width screen template of H rows of W cells, built at compile time: a text that does
// not fit where it is put makes the constant fail to compile.
template <int W, int H>
struct ScreenTemplate {
    static_assert(W >= 1 && W <= 80 && H >= 1 && H <= 25, "a template fits the screen");
    static constexpr int width = W;
    static constexpr int height = H;

    char rows[H][W]{};

    // A blank template with a frame round its edge.
    static constexpr ScreenTemplate framed(const FrameChars& f) {
        static_assert(W >= 2 && H >= 2, "a frame needs two rows and two columns");
        ScreenTemplate t;
        for (int r = 0; r < H; ++r) {
            for (int c = 0; c < W; ++c) {
                const bool top = r == 0, bottom = r == H - 1, left = c == 0, right = c == W - 1;
                char ch = ' ';
                if (top || bottom) ch = f.horizontal;
                if (left || right) ch = f.vertical;
                if (top && left) ch = f.topLeft;
                if (top && right) ch = f.topRight;
                if (bottom && left) ch = f.bottomLeft;
                if (bottom && right) ch = f.bottomRight;
                t.rows[r][c] = ch;
            }
        }
        return t;
    }

    // This template with `text` written from (row, col).
    constexpr ScreenTemplate with(int row, int col, std::string_view text) const {
        if (row < 0 || row >= H || col < 0 || col + static_cast<int>(text.size()) > W) {
            throw "template text does not fit";  // only ever evaluated at compile time
        }
        ScreenTemplate t = *this;
        for (std::size_t i = 0; i < text.size(); ++i) t.rows[row][col + i] = text[i];
        return t;
    }

    // This template with a separator line across it at `row`, tees at both ends.
    constexpr ScreenTemplate withSeparator(int row, const FrameChars& f) const {
        if (row < 0 || row >= H) throw "separator outside the template";
        ScreenTemplate t = *this;
        for (int c = 0; c < W; ++c) t.rows[row][c] = f.horizontal;
        t.rows[row][0] = f.leftTee;
        t.rows[row][W - 1] = f.rightTee;
        return t;
    }

    // The W cells of row r (0 to H - 1).
    constexpr std::string_view row(int r) const { return std::string_view(rows[r], W); }
};

// Draws `height` rows of `width` bytes, packed one after another, from (row, col) in one
// attribute. A row is cut at the right edge of the screen rather than running on into the next.
void drawTemplateRows(int row, int col, const char* cells, int width, int height, uint8_t attr);

// Draws a template from (row, col) in one attribute.
template <int W, int H>
void drawTemplate(int row, int col, const ScreenTemplate<W, H>& t, uint8_t attr) {
    drawTemplateRows(row, col, &t.rows[0][0], W, H, attr);
}

// Draws a frame of width x height cells at (row, col), the inside blank, all in one attribute.
// Does nothing when width or height is below 2.
void drawBox(int row, int col, int width, int height, uint8_t attr, const FrameChars& frame);

// drawBox with the double-line frame most screens use.
void drawDoubleBox(int row, int col, int width, int height, uint8_t attr);

// drawBox with the single-line frame.
void drawSingleBox(int row, int col, int width, int height, uint8_t attr);

}  // namespace korvante
