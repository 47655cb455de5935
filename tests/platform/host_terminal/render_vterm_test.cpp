// The renderer's bytes on terminals other than our own model: only sequences that the Linux
// console, xterm, tmux, GNU screen and VTE all implement, and, fed to libvterm (an independent
// emulator), random frame sequences leave its cells, colours and cursor equal to the console's,
// frame after frame.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "platform/host_terminal/cp437.h"
#include "platform/host_terminal/renderer.h"
#include "platform/host_terminal/vt_screen.h"

#if KORVANTE_HAVE_LIBVTERM
#include <vterm.h>
#endif

namespace korvante::platform {
namespace {

// Random frames as a host and the program make them: scrolls of 1 to 24 lines with new text at
// the bottom, single cells, runs, blanked rows, colour changes, the background mode, the cursor
// moved, hidden and reshaped.
class FrameMaker {
  public:
    explicit FrameMaker(unsigned salt) : rng_(salt) {
        for (int r = 0; r < kConsoleRows; ++r)
            for (int c = 0; c < kConsoleCols; ++c) frame_.cells[r][c] = randomCell();
        frame_.cursorRow = 12;
        frame_.cursorCol = 40;
    }

    const ConsoleFrame& frame() const { return frame_; }

    const ConsoleFrame& next() {
        ConsoleFrame f = frame_;
        switch (pick(10)) {
            case 0:
            case 1: {  // a scroll, often with a change besides
                const int k = pick(4) == 0 ? 1 + pick(24) : 1 + pick(3);
                for (int r = 0; r < kConsoleRows; ++r)
                    for (int c = 0; c < kConsoleCols; ++c)
                        f.cells[r][c] =
                            r + k < kConsoleRows ? frame_.cells[r + k][c] : randomCell();
                if (pick(2) == 0) f.cells[pick(25)][pick(80)] = randomCell();
                break;
            }
            case 2:
                f.cells[pick(25)][pick(80)] = randomCell();
                break;
            case 3: {
                const int at = pick(2000), n = 1 + pick(160);
                const auto attr = static_cast<uint8_t>(pick(256));
                for (int i = at; i < at + n && i < 2000; ++i)
                    f.cells[i / 80][i % 80] = {static_cast<uint8_t>(pick(256)), attr};
                break;
            }
            case 4:
                for (int i = 0; i < 40; ++i) f.cells[pick(25)][pick(80)].attr = randomAttr();
                break;
            case 5:
                for (int c = 0; c < 80; ++c) f.cells[pick(25)][c] = {' ', 0x07};
                break;
            case 6:
                f.brightBackground = !f.brightBackground;
                break;
            case 7: {  // a region of rows scrolls, as under a VT100 host's margins
                const int top = pick(20), bottom = top + 2 + pick(kConsoleRows - top - 2);
                const int k = 1 + pick(bottom - top);
                for (int r = top; r <= bottom; ++r)
                    for (int c = 0; c < kConsoleCols; ++c)
                        f.cells[r][c] = r + k <= bottom ? frame_.cells[r + k][c] : randomCell();
                break;
            }
            case 8: {  // a row's tail blanked in one colour
                const int r = pick(25), from = pick(80);
                const Cell blank{' ', randomAttr()};
                std::fill(f.cells[r] + from, f.cells[r] + kConsoleCols, blank);
                break;
            }
            case 9: {  // runs of one character, over rows, some cells of them already there
                const Cell run =
                    pick(2) == 0 ? Cell{static_cast<uint8_t>("#= \xB0\xDB"[pick(5)]), randomAttr()}
                                 : randomCell();
                for (int k = 1 + pick(3); k > 0; --k) {
                    const int at = pick(2000), n = 1 + pick(120);
                    for (int i = at; i < at + n && i < 2000; ++i)
                        if (pick(8) != 0) f.cells[i / 80][i % 80] = run;
                }
                break;
            }
        }
        if (pick(3) == 0) {
            f.cursorRow = pick(25);
            f.cursorCol = pick(80);
        }
        if (pick(8) == 0) f.cursor.hidden = !f.cursor.hidden;
        if (pick(10) == 0) {
            f.cursor.start = static_cast<uint8_t>(pick(16));
            f.cursor.end = static_cast<uint8_t>(pick(16));
        }
        frame_ = f;
        return frame_;
    }

  private:
    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
    uint8_t randomAttr() { return static_cast<uint8_t>(pick(256)); }
    Cell randomCell() { return {static_cast<uint8_t>(pick(256)), randomAttr()}; }

    std::mt19937 rng_;
    ConsoleFrame frame_;
};

// Every control sequence of the renderer's output, checked against the set that all of those
// terminals implement: CR, LF, BS, CUP (H), CUU, CUD, CUF, CUB (A-D), SGR (m), DECSTBM (r),
// DL (M), EL 0 (K), ED 2 (J), DECTCEM (?25h/l) and DECSCUSR (SP q). SU (CSI S) is not among
// them: the Linux console has none.
std::string firstForeignSequence(std::string_view out) {
    for (size_t i = 0; i < out.size(); ++i) {
        const auto b = static_cast<uint8_t>(out[i]);
        if (b >= 0x20 || b == '\r' || b == '\n' || b == '\b') continue;
        if (b != 0x1B) return "control byte " + std::to_string(b);
        if (i + 1 >= out.size() || out[i + 1] != '[') return "ESC not followed by [";
        size_t end = i + 2;
        while (end < out.size() && (out[end] < 0x40 || out[end] > 0x7E)) ++end;
        if (end >= out.size()) return "unfinished sequence";
        const std::string_view params = out.substr(i + 2, end - i - 2);
        const char final = out[end];
        const bool digits = params.find_first_not_of("0123456789;") == std::string_view::npos;
        const bool ok =
            (digits && (final == 'H' || final == 'm' || final == 'r' || final == 'M' ||
                        (final >= 'A' && final <= 'D') || (final == 'K' && params.empty()) ||
                        (final == 'J' && params == "2"))) ||
            ((params == "?25") && (final == 'h' || final == 'l')) ||
            ((params == "1 " || params == "3 ") && final == 'q');
        if (!ok) return std::string("CSI ") + std::string(params) + final;
        i = end;
    }
    return {};
}

// The REP sequences (CSI n b) in the renderer's output.
int repeatsIn(std::string_view out) {
    int count = 0;
    for (size_t at = out.find("\x1b["); at != std::string_view::npos;
         at = out.find("\x1b[", at + 1)) {
        size_t end = at + 2;
        while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
        count += end < out.size() && out[end] == 'b' ? 1 : 0;
    }
    return count;
}

// Frames drawn one after another on one terminal, the state carried from each to the next, as
// the renderer thread draws them: on terminals of the console's height and taller, erasing in
// the background colour or not, the model shows every frame.
TEST(RenderPortable, FramesDrawnOneAfterAnotherShowRightOnTheModel) {
    struct Case {
        int rows;
        bool backgroundErase;
        Repeat repeat = Repeat::kNone;
    };
    for (const Case& k :
         {Case{25, true}, Case{40, true}, Case{25, false}, Case{25, true, Repeat::kAny},
          Case{40, false, Repeat::kAny}, Case{25, true, Repeat::kAscii}}) {
        SCOPED_TRACE(::testing::Message() << k.rows << " rows, erase " << k.backgroundErase
                                          << ", repeat " << static_cast<int>(k.repeat));
        FrameMaker maker(31337u + static_cast<unsigned>(k.rows));
        vt::VtScreen screen(kConsoleCols, k.rows);
        screen.repeat = k.repeat;
        TerminalState state;
        state.terminalRows = k.rows;
        state.backgroundErase = k.backgroundErase;
        state.repeat = k.repeat;
        std::string out;
        renderDiff(nullptr, maker.frame(), state, out);
        screen.feed(out);
        ASSERT_EQ(screen.mismatch(maker.frame()), "");
        for (int step = 0; step < 800; ++step) {
            const ConsoleFrame previous = maker.frame();
            out.clear();
            renderDiff(&previous, maker.next(), state, out);
            screen.feed(out);
            if (k.repeat == Repeat::kNone) {
                ASSERT_EQ(firstForeignSequence(out), "") << "step " << step;
            }
            ASSERT_TRUE(screen.errors.empty()) << "step " << step << ": " << screen.errors.front();
            ASSERT_EQ(screen.mismatch(maker.frame()), "") << "step " << step;
        }
        // The runs went out as repeats where the terminal has them.
        if (k.repeat != Repeat::kNone) {
            EXPECT_GT(screen.repeats, 100);
        } else {
            EXPECT_EQ(screen.repeats, 0);
        }
    }
}

TEST(RenderPortable, EveryFrameUsesOnlySequencesAllTerminalsHave) {
    FrameMaker maker(424242);
    std::string out;
    renderDiff(nullptr, maker.frame(), out);
    ASSERT_EQ(firstForeignSequence(out), "");
    int scrolls = 0;
    for (int step = 0; step < 600; ++step) {
        const ConsoleFrame previous = maker.frame();
        out.clear();
        renderDiff(&previous, maker.next(), out);
        ASSERT_EQ(firstForeignSequence(out), "") << "step " << step;
        if (out.find("\x1b[1;25r") != std::string::npos) ++scrolls;
    }
    EXPECT_GT(scrolls, 50) << "scrolls went as scrolls";
}

#if KORVANTE_HAVE_LIBVTERM

// One code point from the UTF-8 the renderer sends for a code page 437 byte.
uint32_t codePointOf(uint8_t code) {
    const std::string_view u = cp437ToUtf8(code);
    const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(u[i])); };
    if (u.size() == 1) return b(0);
    if (u.size() == 2) return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
}

constexpr int kPcToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

class Vterm {
  public:
    explicit Vterm(int rows = kConsoleRows) : vt_(vterm_new(rows, kConsoleCols)) {
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        callbacks_.settermprop = &Vterm::setTermProp;
        vterm_screen_set_callbacks(screen_, &callbacks_, this);
        vterm_screen_reset(screen_, 1);
    }
    ~Vterm() { vterm_free(vt_); }
    Vterm(const Vterm&) = delete;
    Vterm& operator=(const Vterm&) = delete;

    void feed(const std::string& bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

    // The first way libvterm's screen differs from what the frame shows, or "".
    std::string mismatch(const ConsoleFrame& f) const {
        for (int r = 0; r < kConsoleRows; ++r) {
            for (int c = 0; c < kConsoleCols; ++c) {
                VTermScreenCell cell;
                vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
                const Cell want = f.cells[r][c];
                const bool high = (want.attr & 0x80) != 0;
                const int fg = ((want.attr & 0x08) ? 8 : 0) + kPcToAnsi[want.attr & 7];
                const int bg =
                    (high && f.brightBackground ? 8 : 0) + kPcToAnsi[(want.attr >> 4) & 7];
                const uint32_t ch = cell.chars[0] == 0 ? U' ' : cell.chars[0];
                const std::string at = "at " + std::to_string(r) + "," + std::to_string(c) + ": ";
                if (ch != codePointOf(want.ch))
                    return at + "character " + std::to_string(ch) + " for " +
                           std::to_string(codePointOf(want.ch));
                if (!VTERM_COLOR_IS_INDEXED(&cell.fg) || cell.fg.indexed.idx != fg)
                    return at + "foreground is not colour " + std::to_string(fg);
                if (!VTERM_COLOR_IS_INDEXED(&cell.bg) || cell.bg.indexed.idx != bg)
                    return at + "background is not colour " + std::to_string(bg);
                if ((cell.attrs.blink != 0) != (high && !f.brightBackground))
                    return at + "blink differs";
            }
        }
        if (visible_ == f.cursor.hidden) return "cursor visibility differs";
        if (!f.cursor.hidden) {
            VTermPos pos;
            vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
            if (pos.row != f.cursorRow || pos.col != f.cursorCol)
                return "cursor at " + std::to_string(pos.row) + "," + std::to_string(pos.col);
            const bool thin = f.cursor.start <= f.cursor.end && f.cursor.end - f.cursor.start < 4;
            if (shape_ != (thin ? VTERM_PROP_CURSORSHAPE_UNDERLINE : VTERM_PROP_CURSORSHAPE_BLOCK))
                return "cursor shape differs";
        }
        return {};
    }

  private:
    static int setTermProp(VTermProp prop, VTermValue* val, void* user) {
        auto* self = static_cast<Vterm*>(user);
        if (prop == VTERM_PROP_CURSORVISIBLE) self->visible_ = val->boolean != 0;
        if (prop == VTERM_PROP_CURSORSHAPE) self->shape_ = val->number;
        return 1;
    }

    VTerm* vt_;
    VTermScreen* screen_;
    VTermScreenCallbacks callbacks_{};
    bool visible_ = true;
    int shape_ = VTERM_PROP_CURSORSHAPE_BLOCK;
};

TEST(RenderPortable, LibvtermShowsEveryFrameAsTheConsoleDoes) {
    for (unsigned salt : {1u, 9173u, 77u}) {
        SCOPED_TRACE(salt);
        FrameMaker maker(salt);
        Vterm term;
        std::string out;
        renderDiff(nullptr, maker.frame(), out);
        term.feed(out);
        ASSERT_EQ(term.mismatch(maker.frame()), "") << "the first frame";
        for (int step = 0; step < 500; ++step) {
            const ConsoleFrame previous = maker.frame();
            out.clear();
            renderDiff(&previous, maker.next(), out);
            term.feed(out);
            ASSERT_EQ(term.mismatch(maker.frame()), "") << "step " << step;
        }
    }
}

TEST(RenderPortable, LibvtermShowsFramesDrawnOneAfterAnother) {
    struct Case {
        int rows;
        Repeat repeat;
    };
    // libvterm repeats any character (and stops a repeat at the margin, where xterm wraps).
    for (const Case& k : {Case{25, Repeat::kNone}, Case{40, Repeat::kNone}, Case{25, Repeat::kAny},
                          Case{40, Repeat::kAny}}) {
        const int rows = k.rows;
        SCOPED_TRACE(::testing::Message()
                     << rows << " rows, repeat " << static_cast<int>(k.repeat));
        FrameMaker maker(4711u + static_cast<unsigned>(rows));
        Vterm term(rows);
        TerminalState state;
        state.terminalRows = rows;
        state.repeat = k.repeat;
        std::string out;
        renderDiff(nullptr, maker.frame(), state, out);
        term.feed(out);
        ASSERT_EQ(term.mismatch(maker.frame()), "") << "the first frame";
        int repeats = 0;
        for (int step = 0; step < 800; ++step) {
            const ConsoleFrame previous = maker.frame();
            out.clear();
            renderDiff(&previous, maker.next(), state, out);
            term.feed(out);
            ASSERT_EQ(term.mismatch(maker.frame()), "")
                << "step " << step << ": " << ::testing::PrintToString(out);
            repeats += repeatsIn(out);
        }
        if (k.repeat == Repeat::kAny) {
            EXPECT_GT(repeats, 100);
        } else {
            EXPECT_EQ(repeats, 0);
        }
    }
}

#else

TEST(RenderPortable, LibvtermShowsFramesDrawnOneAfterAnother) {
    GTEST_SKIP()
        << "libvterm (Debian libvterm-dev) is not installed; scripts/bootstrap installs it";
}

TEST(RenderPortable, LibvtermShowsEveryFrameAsTheConsoleDoes) {
    GTEST_SKIP()
        << "libvterm (Debian libvterm-dev) is not installed; scripts/bootstrap installs it";
}

#endif

}  // namespace
}  // namespace korvante::platform
