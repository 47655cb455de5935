// What the renderer's frames cost when they follow one another on one terminal, as the renderer
// thread draws them: a change costs what it is, and the model terminal shows every frame right.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/console/console.h"
#include "platform/host_terminal/renderer.h"
#include "platform/host_terminal/vt_screen.h"

namespace korvante::platform {
namespace {

// A terminal of `rows` rows that frames are drawn on one after another.
class Terminal {
  public:
    explicit Terminal(int rows = kConsoleRows, bool backgroundErase = true,
                      Repeat repeat = Repeat::kNone)
        : screen_(kConsoleCols, rows) {
        state_.terminalRows = rows;
        state_.backgroundErase = backgroundErase;
        state_.repeat = repeat;
        screen_.repeat = repeat;
    }

    // The bytes that drew `frame`; the model must show it afterwards.
    std::string draw(const ConsoleFrame& frame) {
        std::string out;
        renderDiff(have_ ? &shown_ : nullptr, frame, state_, out);
        screen_.feed(out);
        EXPECT_TRUE(screen_.errors.empty()) << screen_.errors.front();
        EXPECT_EQ(screen_.mismatch(frame), "");
        shown_ = frame;
        have_ = true;
        return out;
    }

    const vt::VtScreen& screen() const { return screen_; }

  private:
    vt::VtScreen screen_;
    TerminalState state_;
    ConsoleFrame shown_;
    bool have_ = false;
};

void write(ConsoleFrame& f, int row, int col, std::string_view text, uint8_t attr) {
    for (char ch : text) f.cells[row][col++] = {static_cast<uint8_t>(ch), attr};
}

// Grey letters on every row, as a host's screen looks.
ConsoleFrame textFrame() {
    ConsoleFrame f;
    for (int r = 0; r < kConsoleRows; ++r)
        for (int c = 0; c < 60; ++c)
            f.cells[r][c] = {static_cast<uint8_t>('a' + (r + c) % 26), 0x07};
    f.cursorRow = 5;
    f.cursorCol = 10;
    return f;
}

struct AppendCase {
    int row;
    int col;
    const char* text;
    bool hidden;
    const char* bytes;  // what the frame must send
};

constexpr AppendCase kAppendCases[] = {
    {0, 0, "Hello", false, "Hello"},
    {12, 30, "more text", false, "more text"},
    {24, 70, "bottom", false, "bottom"},
    {7, 73, "abcde", false, "abcde\r\n"},  // to the last column; the cursor on the next row
    {3, 20, "unseen", true, "unseen"},     // the cursor hidden stays where the text left it
};

TEST(RenderCost, TextAppendedAtTheCursorIsTheTextAlone) {
    for (const AppendCase& k : kAppendCases) {
        SCOPED_TRACE(k.text);
        Terminal term;
        ConsoleFrame f;
        f.cursor.hidden = k.hidden;
        term.draw(f);
        // The first two letters set the colour and the place; then the text follows them.
        write(f, k.row, k.col, "ab", 0x1E);
        f.cursorRow = k.row;
        f.cursorCol = k.col + 2;
        term.draw(f);
        const int end = k.col + 2 + static_cast<int>(std::string_view(k.text).size());
        write(f, k.row, k.col + 2, k.text, 0x1E);
        f.cursorRow = end >= kConsoleCols ? k.row + 1 : k.row;
        f.cursorCol = end >= kConsoleCols ? 0 : end;
        EXPECT_EQ(term.draw(f), k.bytes);
    }
}

TEST(RenderCost, AColourInForceIsNotSentAgain) {
    Terminal term;
    ConsoleFrame f;
    term.draw(f);
    write(f, 3, 3, "a", 0x1E);
    term.draw(f);
    // Elsewhere, a frame later, after the cursor moved: the colour is still in force.
    f.cursorRow = 20;
    f.cursorCol = 5;
    term.draw(f);
    write(f, 10, 10, "b", 0x1E);
    const std::string out = term.draw(f);
    EXPECT_EQ(out.find('m'), std::string::npos) << out;
    EXPECT_NE(out.find('b'), std::string::npos) << out;
}

struct MoveCase {
    int row;
    int col;
    const char* bytes;  // to write 'X' there, the cursor at (5, 10) and left after the X
};

constexpr MoveCase kMoveCases[] = {
    {5, 10, "X"},              // where it stands
    {5, 12, "pqX"},            // two letters rewritten are shorter than a step over them
    {5, 20, "\x1b[10CX"},      // a step over ten
    {5, 8, "\b\bX"},           // back two
    {6, 0, "\r\nX"},           // the start of the next row
    {8, 10, "\n\n\nX"},        // three rows down
    {9, 10, "\x1b[4BX"},       // four
    {2, 10, "\x1b[3AX"},       // up three
    {20, 50, "\x1b[21;51HX"},  // far: an address
    {0, 0, "\x1b[HX"},         // home
};

TEST(RenderCost, TheCursorGoesByTheShortestBytes) {
    for (const MoveCase& k : kMoveCases) {
        SCOPED_TRACE(::testing::Message() << k.row << "," << k.col);
        Terminal term;
        ConsoleFrame f = textFrame();
        term.draw(f);
        f.cells[k.row][k.col] = {'X', 0x07};
        f.cursorRow = k.row;
        f.cursorCol = k.col + 1;
        EXPECT_EQ(term.draw(f), k.bytes);
    }
}

TEST(RenderCost, ABlankTailIsOneEraseWhereTheTerminalErasesInColour) {
    for (const bool erases : {true, false}) {
        SCOPED_TRACE(erases);
        Terminal term(kConsoleRows, erases);
        ConsoleFrame f;
        for (int c = 0; c < 80; ++c) f.cells[5][c] = {static_cast<uint8_t>('A' + c % 26), 0x17};
        term.draw(f);
        for (int c = 10; c < 80; ++c) f.cells[5][c] = {' ', 0x17};
        f.cursorRow = 5;
        f.cursorCol = 10;
        const std::string out = term.draw(f);
        if (erases) {
            EXPECT_NE(out.find("\x1b[K"), std::string::npos) << out;
            EXPECT_LE(out.size(), 16u) << out;
        } else {
            EXPECT_EQ(out.find("\x1b[K"), std::string::npos) << out;
        }
    }
}

TEST(RenderCost, AClearedScreenIsOneClear) {
    Terminal term;
    ConsoleFrame f = textFrame();
    term.draw(f);
    ConsoleFrame blank;
    for (auto& row : blank.cells) std::fill_n(row, kConsoleCols, Cell{' ', 0x1F});
    write(blank, 0, 0, "Menu", 0x1E);
    blank.cursorRow = 0;
    blank.cursorCol = 4;
    const std::string out = term.draw(blank);
    EXPECT_NE(out.find("\x1b[2J"), std::string::npos) << out;
    EXPECT_LE(out.size(), 40u) << out;
}

// A host scrolling rows 5 to 20 (as a VT100 host does with its scrolling region) under a fixed
// top and bottom: one region set, then each line costs its text and an LF.
TEST(RenderCost, AScrollingRegionCostsItsNewLines) {
    Terminal term;
    ConsoleFrame f;
    write(f, 0, 0, "top line, fixed", 0x70);
    write(f, 24, 0, "bottom line, fixed", 0x70);
    term.draw(f);
    for (int line = 0; line < 40; ++line) {
        for (int r = 4; r < 19; ++r) std::copy_n(f.cells[r + 1], kConsoleCols, f.cells[r]);
        std::fill_n(f.cells[19], kConsoleCols, Cell{});
        const std::string text = "scrolling line " + std::to_string(line);
        write(f, 19, 0, text, 0x07);
        f.cursorRow = 19;
        f.cursorCol = static_cast<int>(text.size());
        const std::string out = term.draw(f);
        if (line > 16) {  // the region is full and set: text, CR, LF, no more
            EXPECT_EQ(out.find("20r"), std::string::npos) << out;
            EXPECT_LE(out.size(), text.size() + 2) << out;
        }
    }
    EXPECT_GE(term.screen().scrolls, 24);
}

// Scrolling text through the console in the pieces that arrive between two frames at 2400 and
// 115200 bit/s: the terminal gets no more bytes than came in (on a taller terminal, one region
// besides), and shows the console's cells after every frame.
TEST(RenderCost, ScrollingTextCostsNoMoreThanItself) {
    std::string stream;
    for (int line = 0; line < 300; ++line) {
        std::string text = "Line " + std::to_string(line) + ": ";
        while (text.size() < 78) text += static_cast<char>('a' + (text.size() + line) % 26);
        stream += text + "\r\n";
    }
    struct Case {
        size_t piece;
        int rows;
        size_t allowance;
        Repeat repeat = Repeat::kNone;
    };
    for (const Case& k : {Case{4, 25, 0}, Case{192, 25, 0}, Case{192, 40, 24}, Case{4, 40, 24},
                          Case{4, 25, 0, Repeat::kAny}, Case{192, 25, 0, Repeat::kAny}}) {
        SCOPED_TRACE(::testing::Message() << k.piece << " bytes a frame, " << k.rows
                                          << " rows, repeat " << static_cast<int>(k.repeat));
        resetConsoleState();
        Terminal term(k.rows, true, k.repeat);
        ConsoleFrame f;
        consoleSnapshot(f);
        term.draw(f);
        size_t written = 0;
        for (size_t at = 0; at < stream.size(); at += k.piece) {
            consoleWriteTTY(std::string_view(stream).substr(at, k.piece));
            consoleSnapshot(f);
            written += term.draw(f).size();
            if (::testing::Test::HasFailure()) return;
        }
        EXPECT_LE(written, stream.size() + k.allowance);
    }
}

struct RepeatCase {
    Repeat repeat;
    uint8_t ch;
    int col;
    int count;
    const char* bytes;  // what the run costs, the cursor left after it
};

const RepeatCase kRepeatCases[] = {
    {Repeat::kAny, 0xDB, 10, 20, "\u2588\x1b[19b"},
    {Repeat::kAny, 0xDB, 10, 3, "\u2588\x1b[2b"},
    {Repeat::kAny, 0xDB, 10, 2, "\u2588\u2588"},  // a repeat is no shorter
    {Repeat::kAny, '=', 10, 6, "=\x1b[5b"},
    {Repeat::kAny, '=', 10, 5, "====="},  // no shorter either
    {Repeat::kAny, ' ', 10, 30, " \x1b[29b"},
    {Repeat::kAny, 0xDB, 60, 20, "\u2588\x1b[17b\u2588\u2588\r\n"},  // short of the end
    {Repeat::kAscii, '=', 10, 20, "=\x1b[19b"},
    {Repeat::kAscii, 0xDB, 10, 6, "\u2588\u2588\u2588\u2588\u2588\u2588"},  // tmux forgets it
    {Repeat::kNone, '=', 10, 20, "===================="},
    {Repeat::kNone, 0xDB, 10, 3, "\u2588\u2588\u2588"},
};

TEST(RenderCost, ARunOfOneCharacterIsARepeatWhereTheTerminalRepeatsIt) {
    for (const RepeatCase& k : kRepeatCases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(k.repeat) << " " << int(k.ch) << " x"
                                          << k.count << " at " << k.col);
        Terminal term(kConsoleRows, true, k.repeat);
        ConsoleFrame f;
        for (auto& row : f.cells) std::fill_n(row, kConsoleCols, Cell{'.', 0x1E});
        f.cursorRow = 5;
        f.cursorCol = k.col;
        term.draw(f);
        const int before = term.screen().repeats;
        std::fill_n(f.cells[5] + k.col, k.count, Cell{k.ch, 0x1E});
        const int end = k.col + k.count;
        f.cursorRow = end >= kConsoleCols ? 6 : 5;
        f.cursorCol = end >= kConsoleCols ? 0 : end;
        EXPECT_EQ(term.draw(f), k.bytes);
        const bool repeated = std::string_view(k.bytes).find('b') != std::string::npos;
        EXPECT_EQ(term.screen().repeats - before, repeated ? 1 : 0);
    }
}

// A run that goes on in the next frame, the cursor still right after its last character and
// nothing written since, is the repeat alone; after a move it is the character again first.
TEST(RenderCost, ARunGoingOnInTheNextFrameIsItsRepeatAlone) {
    Terminal term(kConsoleRows, true, Repeat::kAny);
    ConsoleFrame f;
    for (auto& row : f.cells) std::fill_n(row, kConsoleCols, Cell{'.', 0x1E});
    f.cursorRow = 5;
    f.cursorCol = 10;
    term.draw(f);
    f.cells[5][10] = {0xDB, 0x1E};
    f.cursorCol = 11;
    EXPECT_EQ(term.draw(f), "\u2588");
    std::fill_n(f.cells[5] + 11, 4, Cell{0xDB, 0x1E});
    f.cursorCol = 15;
    EXPECT_EQ(term.draw(f), "\x1b[4b");
    // Straight after a repeat, and after the cursor went away and back, the character again.
    std::fill_n(f.cells[5] + 15, 4, Cell{0xDB, 0x1E});
    f.cursorCol = 19;
    EXPECT_EQ(term.draw(f), "\u2588\x1b[3b");
    f.cursorRow = 0;
    f.cursorCol = 0;
    EXPECT_EQ(term.draw(f), "\x1b[H");
    std::fill_n(f.cells[5] + 19, 4, Cell{0xDB, 0x1E});
    f.cursorRow = 5;
    f.cursorCol = 23;
    EXPECT_EQ(term.draw(f), "\x1b[6;20H\u2588\x1b[3b");
}

// A repeat goes only right after the character it repeats, and never reaches the last two
// columns of a row (where xterm and tmux wrap, VTE stops and libvterm waits to wrap) or follows
// the deferred wrap: the model refuses every such REP, and each row of the run costs the
// character again.
TEST(RenderCost, ARepeatNeverCrossesAWrapOrFollowsAMove) {
    for (const Repeat repeat : {Repeat::kAny, Repeat::kAscii}) {
        for (const uint8_t ch : {uint8_t{'#'}, uint8_t{0xB0}}) {
            SCOPED_TRACE(::testing::Message() << static_cast<int>(repeat) << " " << int(ch));
            Terminal term(kConsoleRows, true, repeat);
            ConsoleFrame f;
            for (auto& row : f.cells) std::fill_n(row, kConsoleCols, Cell{'.', 0x07});
            term.draw(f);
            const int before = term.screen().repeats;
            // A run from row 5, column 70 over two wraps to row 7, column 9; then the same
            // character on row 12 after a move.
            for (int i = 5 * 80 + 70; i < 7 * 80 + 10; ++i) f.cells[i / 80][i % 80] = {ch, 0x07};
            f.cells[12][40] = f.cells[12][41] = f.cells[12][42] = f.cells[12][43] = {ch, 0x07};
            f.cells[12][44] = f.cells[12][45] = f.cells[12][46] = f.cells[12][47] = {ch, 0x07};
            f.cursorRow = 20;
            term.draw(f);
            const bool repeats = repeat == Repeat::kAny || ch < 0x80;
            EXPECT_EQ(term.screen().repeats - before, repeats ? 4 : 0);
        }
    }
}

// Whether the terminal repeats characters: told by KORVANTE_REPEAT, else known by its names; off
// wherever it is not known.
TEST(RenderCost, OnlyTerminalsKnownToRepeatAreSentRepeats) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        Repeat repeat;
    };
    const Case kCases[] = {
        {{}, Repeat::kNone},
        {{{"TERM", "linux"}}, Repeat::kNone},
        {{{"TERM", "screen"}}, Repeat::kNone},
        {{{"TERM", "screen.xterm-256color"}, {"STY", "1.pts-0"}}, Repeat::kNone},
        {{{"TERM", "xterm-256color"}}, Repeat::kNone},  // anything may call itself that
        {{{"TERM", "vt100"}}, Repeat::kNone},
        {{{"TERM", "xterm-256color"}, {"XTERM_VERSION", "XTerm(379)"}}, Repeat::kAscii},
        {{{"TERM", "screen-256color"}, {"TMUX", "/tmp/tmux-0/default,9,0"}}, Repeat::kAscii},
        {{{"TERM", "tmux-256color"}}, Repeat::kAscii},
        {{{"TERM", "tmux-256color"}, {"VTE_VERSION", "7006"}}, Repeat::kAscii},  // tmux draws
        {{{"TERM", "xterm-256color"}, {"VTE_VERSION", "7006"}}, Repeat::kAny},
        {{{"TERM", "xterm-kitty"}}, Repeat::kAny},
        {{{"TERM", "foot"}}, Repeat::kAny},
        {{{"TERM", "alacritty"}}, Repeat::kAny},
        {{{"TERM", "wezterm"}}, Repeat::kAny},
        {{{"TERM", "linux"}, {"KORVANTE_REPEAT", "on"}}, Repeat::kAny},
        {{{"TERM", "xterm-kitty"}, {"KORVANTE_REPEAT", "off"}}, Repeat::kNone},
        {{{"TERM", "xterm"}, {"KORVANTE_REPEAT", "ascii"}}, Repeat::kAscii},
        {{{"TERM", "xterm-kitty"}, {"KORVANTE_REPEAT", "maybe"}}, Repeat::kAny},  // not a value
    };
    for (const Case& k : kCases) {
        std::string names;
        for (const auto& [name, value] : k.env) names += std::string(name) + "=" + value + " ";
        SCOPED_TRACE(names);
        const Repeat got = terminalRepeats([&](const char* name) -> const char* {
            for (const auto& [n, v] : k.env)
                if (std::string_view(n) == name) return v;
            return nullptr;
        });
        EXPECT_EQ(static_cast<int>(got), static_cast<int>(k.repeat));
    }
}

// GNU screen erases in the terminal's default colours unless told otherwise; tmux, which may
// call itself "screen" too, is told apart by its variable.
TEST(RenderCost, OnlyGnuScreenIsTakenToEraseWithoutColour) {
    struct Case {
        const char* term;
        const char* tmux;
        bool erases;
    };
    constexpr Case kCases[] = {
        {"xterm-256color", nullptr, true},
        {"linux", nullptr, true},
        {"tmux-256color", nullptr, true},
        {"screen", nullptr, false},
        {"screen.xterm-256color", "", false},
        {"screen-256color", "/tmp/tmux-0/default,9,0", true},
        {nullptr, nullptr, true},
    };
    for (const Case& k : kCases) {
        EXPECT_EQ(terminalErasesInBackground(k.term, k.tmux), k.erases)
            << (k.term ? k.term : "(no TERM)");
    }
}

}  // namespace
}  // namespace korvante::platform
