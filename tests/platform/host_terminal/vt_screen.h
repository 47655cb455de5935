// A small model of a terminal screen that understands exactly what the renderer sends (cursor
// address and relative moves, CR, LF, BS, SGR, clear, erase to the end of the line, scrolling
// regions, cursor visibility and shape, the host terminal's modes, OSC strings) and notes
// anything else as an error, so a test can check what a user would see. Erases fill with the
// SGR colours in force (background colour erase), as xterm, VTE, tmux and the Linux console do.
// A relative move from the deferred wrap after the last column, where terminals differ, is an
// error too. REP (CSI n b) repeats the character just printed where `repeat` allows it, and is
// an error anywhere else: after anything but a character, at the deferred wrap, or reaching the
// last two columns, where terminals differ.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console/console.h"
#include "platform/host_terminal/cp437.h"
#include "platform/host_terminal/renderer.h"
#include "support/concat.h"

namespace korvante::platform::vt {

class VtScreen {
  public:
    // 39 and 49 match no PC colour, so mismatch() reports a cell still in the default colours,
    // even if it holds the right character.
    struct Glyph {
        char32_t ch = U' ';
        int fg = 39;  // SGR colour numbers as sent; 39/49 = the terminal's default
        int bg = 49;
        bool blink = false;
    };

    explicit VtScreen(int cols = kConsoleCols, int rows = kConsoleRows)
        : cols_(cols), rows_(rows), cells_(static_cast<size_t>(cols * rows)) {}

    void feed(std::string_view bytes) {
        for (char ch : bytes) step(static_cast<uint8_t>(ch));
    }

    const Glyph& at(int r, int c) const { return cells_[static_cast<size_t>(r * cols_ + c)]; }

    // The row as text, code points encoded as UTF-8.
    std::string rowText(int r) const {
        std::string out;
        for (int c = 0; c < cols_; ++c) out += utf8(at(r, c).ch);
        return out;
    }

    // Empty when the screen shows `frame` (characters, colours, cursor); otherwise what differs
    // first.
    std::string mismatch(const ConsoleFrame& frame) const {
        for (int r = 0; r < frame.rows; ++r) {
            for (int c = 0; c < kConsoleCols; ++c) {
                const Cell want = frame.cells[r][c];
                const Glyph& got = at(r, c);
                auto where = [&] {
                    return test::concat(" at ", std::to_string(r), ",", std::to_string(c));
                };
                if (got.ch != cp437ToUnicode(want.ch)) return test::concat("character", where());
                int attr = -1;
                if (!pcAttribute(got, frame.brightBackground, attr))
                    return test::concat("colours", where());
                if (attr != want.attr) {
                    return test::concat("attribute", where(), ": ", std::to_string(attr), " for ",
                                        std::to_string(want.attr));
                }
            }
        }
        if (frame.cursor.hidden) {
            if (cursorVisible) return "cursor shown";
        } else {
            if (!cursorVisible) return "cursor hidden";
            if (cursorRow != frame.cursorRow || cursorCol != frame.cursorCol) {
                return test::concat("cursor at ", std::to_string(cursorRow), ",",
                                    std::to_string(cursorCol));
            }
        }
        return {};
    }

    // Whether a scrolling region other than the whole screen is set.
    bool regionSet() const { return top_ != 0 || bottom_ != rows_ - 1; }

    int cursorRow = 0;
    int cursorCol = 0;
    bool cursorVisible = true;
    int cursorStyle = 0;  // last DECSCUSR parameter
    bool altScreen = false;
    bool keypadApplication = false;
    bool focusReports = false;
    int bells = 0;
    int cursorAddresses = 0;
    int clears = 0;
    int scrolls = 0;                // DL sequences and lines scrolled by LF at the bottom margin
    int erasedLines = 0;            // EL sequences
    int repeats = 0;                // REP sequences
    Repeat repeat = Repeat::kNone;  // what REP this terminal has
    std::vector<std::string> oscs;
    std::vector<std::string> errors;

  private:
    enum class State { kGround, kEscape, kCsi, kOsc, kOscEscape };

    static std::string utf8(char32_t c) {
        std::string out;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
        return out;
    }

    // SGR colours back to a PC attribute byte, as a user would read the colours.
    static bool pcAttribute(const Glyph& g, bool brightBackground, int& attr) {
        // ANSI has red in bit 0 and blue in bit 2, the PC the other way round: ANSI 1 becomes 4, 3
        // becomes 6, and 0, 2, 5 and 7 stay.
        static constexpr int kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
        int fg;
        if (g.fg >= 30 && g.fg <= 37) {
            fg = kAnsiToPc[g.fg - 30];
        } else if (g.fg >= 90 && g.fg <= 97) {
            fg = kAnsiToPc[g.fg - 90] | 8;
        } else {
            return false;
        }
        int bg;
        bool brightBg = false;
        if (g.bg >= 40 && g.bg <= 47) {
            bg = kAnsiToPc[g.bg - 40];
        } else if (g.bg >= 100 && g.bg <= 107) {
            bg = kAnsiToPc[g.bg - 100];
            brightBg = true;
        } else {
            return false;
        }
        // In one mode the top bit is blink, in the other a bright background. A glyph that shows
        // the effect of the other mode has no attribute byte, so it fails.
        if (brightBackground ? g.blink : brightBg) return false;
        const bool high = brightBackground ? brightBg : g.blink;
        // 97 on 104 with bright backgrounds: 7 | 8 = 15, background 1 << 4 = 16, and 0x80 on top
        // give 0x9F.
        attr = fg | (bg << 4) | (high ? 0x80 : 0);
        return true;
    }

    void error(std::string what) { errors.push_back(std::move(what)); }

    void step(uint8_t b) {
        switch (state_) {
            case State::kGround:
                if (utf8Left_ > 0) {
                    if ((b & 0xC0) != 0x80) {
                        error("bad UTF-8");
                        utf8Left_ = 0;
                    } else {
                        utf8Value_ = (utf8Value_ << 6) | (b & 0x3F);
                        if (--utf8Left_ == 0) print(utf8Value_);
                        return;
                    }
                }
                if (b < 0x20 || b == 0x7F) {
                    repeatable_ = b == 0x1B && justPrinted_;
                    justPrinted_ = false;
                }
                if (b == 0x1B) {
                    state_ = State::kEscape;
                } else if (b == 0x07) {
                    ++bells;
                } else if (b == '\r') {
                    cursorCol = 0;
                    pendingWrap_ = false;
                } else if (b == '\n') {
                    if (pendingWrap_) error("LF at the deferred wrap");
                    lineFeed();
                } else if (b == '\b') {
                    if (pendingWrap_) error("BS at the deferred wrap");
                    if (cursorCol > 0) --cursorCol;
                } else if (b < 0x20 || b == 0x7F) {
                    error(test::concat("control byte ", std::to_string(b)));
                } else if (b < 0x80) {
                    print(b);
                } else if ((b & 0xE0) == 0xC0) {
                    utf8Value_ = b & 0x1F;
                    utf8Left_ = 1;
                } else if ((b & 0xF0) == 0xE0) {
                    utf8Value_ = b & 0x0F;
                    utf8Left_ = 2;
                } else {
                    error("bad UTF-8 lead");
                }
                return;
            case State::kEscape:
                state_ = State::kGround;
                if (b == '[') {
                    state_ = State::kCsi;
                    params_.clear();
                    intermediates_.clear();
                } else if (b == ']') {
                    state_ = State::kOsc;
                    osc_.clear();
                } else if (b == '=') {
                    keypadApplication = true;
                } else if (b == '>') {
                    keypadApplication = false;
                } else {
                    error(std::string("ESC ") + static_cast<char>(b));
                }
                return;
            case State::kCsi:
                if (b >= 0x30 && b <= 0x3F) {
                    params_ += static_cast<char>(b);
                } else if (b >= 0x20 && b <= 0x2F) {
                    intermediates_ += static_cast<char>(b);
                } else if (b >= 0x40 && b <= 0x7E) {
                    state_ = State::kGround;
                    csi(static_cast<char>(b));
                } else {
                    state_ = State::kGround;
                    error("byte inside CSI");
                }
                return;
            case State::kOsc:
                if (b == 0x07) {
                    oscs.push_back(osc_);
                    state_ = State::kGround;
                } else if (b == 0x1B) {
                    state_ = State::kOscEscape;
                } else if (b < 0x20) {
                    error("control byte inside OSC");
                    osc_ += static_cast<char>(b);
                } else {
                    osc_ += static_cast<char>(b);
                }
                return;
            case State::kOscEscape:
                if (b == '\\') {
                    oscs.push_back(osc_);
                    state_ = State::kGround;
                } else {
                    error("ESC inside OSC");
                    state_ = State::kGround;
                }
                return;
        }
    }

    void print(char32_t ch) {
        if (pendingWrap_) {
            error("text past the end of a line");
            pendingWrap_ = false;
            cursorCol = 0;
            cursorRow = std::min(cursorRow + 1, rows_ - 1);
        }
        Glyph& g = cells_[static_cast<size_t>(cursorRow * cols_ + cursorCol)];
        g = pen_;
        g.ch = ch;
        lastChar_ = ch;
        justPrinted_ = true;
        if (cursorCol == cols_ - 1) {
            pendingWrap_ = true;
        } else {
            ++cursorCol;
        }
    }

    Glyph erased() const { return Glyph{U' ', pen_.fg, pen_.bg, false}; }

    // Rows top..bottom up one line, a blank one in at the bottom.
    void scrollUp(int top, int bottom) {
        for (int r = top; r < bottom; ++r)
            std::copy_n(&cells_[static_cast<size_t>((r + 1) * cols_)], cols_,
                        &cells_[static_cast<size_t>(r * cols_)]);
        std::fill_n(&cells_[static_cast<size_t>(bottom * cols_)], cols_, erased());
    }

    void lineFeed() {
        if (cursorRow == bottom_) {
            scrollUp(top_, bottom_);
            ++scrolls;
        } else if (cursorRow < rows_ - 1) {
            ++cursorRow;
        }
    }

    // Reads params_ as numbers, an empty one as 0: "?25" gives {25} and ";5" gives {0, 5}. No
    // parameters give an empty list, and csi() then supplies the default.
    std::vector<int> numbers() const {
        std::vector<int> out;
        std::string p = params_;
        if (!p.empty() && p[0] == '?') p.erase(0, 1);
        if (p.empty()) return out;
        size_t start = 0;
        for (;;) {
            size_t semi = p.find(';', start);
            std::string part = p.substr(start, semi == std::string::npos ? semi : semi - start);
            out.push_back(part.empty() ? 0 : std::stoi(part));
            if (semi == std::string::npos) break;
            start = semi + 1;
        }
        return out;
    }

    void csi(char final) {
        const bool priv = !params_.empty() && params_[0] == '?';
        const std::vector<int> n = numbers();
        const std::string name = test::concat("CSI ", params_, intermediates_, final);
        if (!intermediates_.empty()) {
            if (intermediates_ == " " && final == 'q' && !priv) {
                cursorStyle = n.empty() ? 0 : n[0];
            } else {
                error(name);
            }
            return;
        }
        if (priv) {
            if (n.size() != 1 || (final != 'h' && final != 'l')) return error(name);
            const bool on = final == 'h';
            if (n[0] == 25) {
                cursorVisible = on;
            } else if (n[0] == 1049) {
                altScreen = on;
            } else if (n[0] == 1004) {
                focusReports = on;
            } else {
                error(name);
            }
            return;
        }
        switch (final) {
            case 'b': {
                const int count = n.empty() || n[0] == 0 ? 1 : n[0];
                if (repeat == Repeat::kNone) return error("REP on a terminal without it");
                if (!repeatable_) return error("REP not right after a character");
                if (repeat == Repeat::kAscii && lastChar_ >= 0x80)
                    return error("REP of a character this terminal does not repeat");
                if (pendingWrap_) return error("REP at the deferred wrap");
                // xterm and tmux wrap a repeat at the end of the line, VTE stops it, and
                // libvterm waits to wrap after one that leaves the cursor in the last column.
                if (cursorCol + count > cols_ - 2) return error("REP into the last two columns");
                for (int k = 0; k < count; ++k) print(lastChar_);
                justPrinted_ = false;
                ++repeats;
                return;
            }
            case 'H': {
                const int r = n.size() > 0 && n[0] > 0 ? n[0] : 1;
                const int c = n.size() > 1 && n[1] > 0 ? n[1] : 1;
                cursorRow = std::min(r, rows_) - 1;
                cursorCol = std::min(c, cols_) - 1;
                pendingWrap_ = false;
                ++cursorAddresses;
                return;
            }
            case 'r': {  // scrolling region; the cursor goes home
                top_ = n.size() > 0 && n[0] > 0 ? n[0] - 1 : 0;
                bottom_ = n.size() > 1 && n[1] > 0 ? std::min(n[1], rows_) - 1 : rows_ - 1;
                if (top_ >= bottom_) return error(name);
                cursorRow = cursorCol = 0;
                pendingWrap_ = false;
                return;
            }
            case 'M': {  // delete lines at the cursor, inside the region; blank ones come in
                         // at its bottom in the pen's background. (No SU, CSI S: the Linux
                         // console lacks it, so the renderer must never send it.)
                const int lines = n.empty() || n[0] == 0 ? 1 : n[0];
                if (cursorRow < top_ || cursorRow > bottom_) return;
                for (int k = 0; k < lines; ++k) scrollUp(cursorRow, bottom_);
                cursorCol = 0;
                pendingWrap_ = false;
                ++scrolls;
                return;
            }
            case 'A':
            case 'B':
            case 'C':
            case 'D': {
                if (pendingWrap_) error(name + " at the deferred wrap");
                const int d = n.empty() || n[0] == 0 ? 1 : n[0];
                if (final == 'A') {
                    cursorRow = std::max(cursorRow - d, cursorRow >= top_ ? top_ : 0);
                } else if (final == 'B') {
                    cursorRow = std::min(cursorRow + d, cursorRow <= bottom_ ? bottom_ : rows_ - 1);
                } else if (final == 'C') {
                    cursorCol = std::min(cursorCol + d, cols_ - 1);
                } else {
                    cursorCol = std::max(cursorCol - d, 0);
                }
                return;
            }
            case 'K':
                if (!n.empty() && n[0] != 0) return error(name);
                if (pendingWrap_) error("EL at the deferred wrap");
                std::fill(&cells_[static_cast<size_t>(cursorRow * cols_ + cursorCol)],
                          &cells_[static_cast<size_t>((cursorRow + 1) * cols_)], erased());
                ++erasedLines;
                return;
            case 'J':
                if (n.size() != 1 || n[0] != 2) return error(name);
                for (Glyph& g : cells_) g = erased();
                ++clears;
                return;
            case 'm': {
                if (n.empty()) pen_ = Glyph{};
                for (int v : n) {
                    if (v == 0) {
                        pen_ = Glyph{};
                    } else if (v == 5) {
                        pen_.blink = true;
                    } else if (v == 25) {
                        pen_.blink = false;
                    } else if ((v >= 30 && v <= 37) || (v >= 90 && v <= 97) || v == 39) {
                        pen_.fg = v;
                    } else if ((v >= 40 && v <= 47) || (v >= 100 && v <= 107) || v == 49) {
                        pen_.bg = v;
                    } else {
                        error(name);
                    }
                }
                return;
            }
            default:
                error(name);
        }
    }

    int cols_;
    int rows_;
    std::vector<Glyph> cells_;
    Glyph pen_;
    int top_ = 0;
    int bottom_ = rows_ - 1;
    bool pendingWrap_ = false;
    State state_ = State::kGround;
    std::string params_;
    std::string intermediates_;
    std::string osc_;
    int utf8Left_ = 0;
    char32_t utf8Value_ = 0;
    char32_t lastChar_ = 0;
    bool justPrinted_ = false;  // the last byte ended a character
    bool repeatable_ = false;   // the sequence being read came right after a character
};

}  // namespace korvante::platform::vt
