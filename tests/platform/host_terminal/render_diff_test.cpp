// The pure renderer: frames in, terminal bytes out, checked on a model of the terminal.
#include <gtest/gtest.h>

#include <random>

#include "platform/host_terminal/renderer.h"
#include "platform/host_terminal/vt_screen.h"

namespace korvante::platform {
namespace {

// Both values wrap modulo 256, so row 3, column 16 (256) holds character 0. Attributes step by 11
// from row to row, so no two rows are alike in any column, and a scrolled copy of this frame can
// be matched in only one way.
ConsoleFrame patternFrame() {
    ConsoleFrame f;
    for (int r = 0; r < kConsoleRows; ++r) {
        for (int c = 0; c < kConsoleCols; ++c) {
            f.cells[r][c] = {static_cast<uint8_t>(r * 80 + c), static_cast<uint8_t>(r * 11 + c)};
        }
    }
    f.cursorRow = 12;
    f.cursorCol = 40;
    return f;
}

// A model terminal that shows `frame`, as the renderer left it.
vt::VtScreen screenShowing(const ConsoleFrame& frame) {
    // A null previous frame asks for a full drawing. The returned model has already counted that
    // drawing's clears and addresses, so a test that counts its own diff has to subtract them.
    vt::VtScreen screen;
    std::string out;
    renderDiff(nullptr, frame, out);
    screen.feed(out);
    return screen;
}

TEST(RenderDiff, FromNothingDrawsAllRowsOverWhateverWasThere) {
    const ConsoleFrame frame = patternFrame();
    vt::VtScreen screen;
    // Leaves a colour in force, text in two places and the cursor hidden, so the first drawing
    // passes only if it relies on none of the terminal's earlier state.
    screen.feed("\x1b[0;31;47mleft over\x1b[20;70Hjunk\x1b[?25l");
    std::string out;
    renderDiff(nullptr, frame, out);
    screen.feed(out);
    // The streamed message is evaluated only on failure, so front() is not called on an empty
    // list.
    EXPECT_TRUE(screen.errors.empty()) << screen.errors.front();
    EXPECT_EQ(screen.mismatch(frame), "");
    EXPECT_EQ(screen.clears, 1);
    // Rows follow each other by CR LF: addresses only to start and for the cursor.
    EXPECT_LE(screen.cursorAddresses, 3);
}

TEST(RenderDiff, UnchangedFrameSendsOnlyWhatTheCursorNeeds) {
    ConsoleFrame frame = patternFrame();
    std::string out;
    // The same frame is both old and new, so there is nothing to send, not even a colour or a
    // cursor address.
    renderDiff(&frame, frame, out);
    EXPECT_EQ(out, "");

    ConsoleFrame moved = frame;
    moved.cursorRow = 0;
    moved.cursorCol = 3;
    renderDiff(&frame, moved, out);
    // Terminal addresses count from 1: row 0, column 3 becomes 1;4.
    EXPECT_EQ(out, "\x1b[1;4H");

    // A hidden cursor needs nothing when it moves.
    frame.cursor.hidden = true;
    // Hidden in both frames, so no show or hide sequence is due and the position is the only
    // difference left.
    moved.cursor.hidden = true;
    out.clear();
    renderDiff(&frame, moved, out);
    EXPECT_EQ(out, "");
}

TEST(RenderDiff, OneChangedCellIsOneShortUpdate) {
    const ConsoleFrame before = patternFrame();
    ConsoleFrame after = before;
    after.cells[5][10] = {'X', 0x1E};
    vt::VtScreen screen = screenShowing(before);
    const int addressesBefore = screen.cursorAddresses;
    std::string out;
    renderDiff(&before, after, out);
    // An address to the cell (7 bytes), a full colour (10), the letter and an address back (8)
    // come to 26, so the limit leaves little room for anything more.
    EXPECT_LE(out.size(), 32u) << out;
    screen.feed(out);
    EXPECT_EQ(screen.mismatch(after), "");
    EXPECT_EQ(screen.cursorAddresses - addressesBefore, 2);  // to the cell, back to the cursor
}

// The low four bits of the attribute are the foreground and bits 4 to 6 the background. Bit 7
// depends on the frame's mode: 0x9F is white on blue either way, but the bit adds blink (44;5)
// normally and makes the background bright (104) with brightBackground.
struct SgrCase {
    uint8_t attr;
    bool brightBackground;
    const char* sgr;
};

// Blue is PC colour 1 and ANSI colour 4, brown/yellow PC 6 and ANSI 3.
constexpr SgrCase kSgrCases[] = {
    {0x07, false, "\x1b[0;37;40m"},   {0x1E, false, "\x1b[0;93;44m"},
    {0x1E, true, "\x1b[0;93;44m"},    {0x9F, false, "\x1b[0;97;44;5m"},
    {0x9F, true, "\x1b[0;97;104m"},   {0x61, false, "\x1b[0;34;43m"},
    {0x4C, false, "\x1b[0;91;41m"},   {0xF0, true, "\x1b[0;30;107m"},
    {0x8A, false, "\x1b[0;92;40;5m"}, {0x35, true, "\x1b[0;35;46m"},
};

TEST(RenderDiff, AttributesBecomeSixteenColourSgr) {
    for (const SgrCase& k : kSgrCases) {
        SCOPED_TRACE(::testing::Message()
                     << std::hex << int(k.attr) << " bright background " << k.brightBackground);
        ConsoleFrame before;
        before.brightBackground = k.brightBackground;
        ConsoleFrame after = before;
        after.cells[0][0] = {'A', k.attr};
        std::string out;
        renderDiff(&before, after, out);
        // The letter must follow the colour directly, so the colour is known to be the one in
        // force when it is drawn.
        EXPECT_NE(out.find(std::string(k.sgr) + "A"), std::string::npos) << out;
        // The expected string checks the exact bytes; the model checks that they also mean the
        // right colour on a screen.
        vt::VtScreen screen = screenShowing(before);
        screen.feed(out);
        EXPECT_EQ(screen.mismatch(after), "");
    }
}

TEST(RenderDiff, SgrOnlyWhereTheAttributeChanges) {
    ConsoleFrame before;
    ConsoleFrame after = before;
    // Each change sends only the parts that differ. From 0x1E to 0x9F the blue background stays,
    // so 97;5 is enough; going back needs 93 and 25 to end the blink; 0x17 then changes only the
    // foreground, 37. Equal neighbours send nothing between them.
    const uint8_t attrs[] = {0x1E, 0x1E, 0x9F, 0x9F, 0x1E, 0x17};
    for (int c = 0; c < 6; ++c) after.cells[3][c] = {static_cast<uint8_t>('a' + c), attrs[c]};
    std::string out;
    renderDiff(&before, after, out);
    EXPECT_NE(out.find("\x1b[0;93;44mab\x1b[97;5mcd\x1b[93;25me\x1b[37mf"), std::string::npos)
        << out;
}

TEST(RenderDiff, SwitchingBrightBackgroundRedrawsOnlyHighAttributeCells) {
    ConsoleFrame before;
    // 0xC7 and 0x47 differ only in bit 7. The first turns from blinking on red to bright red when
    // the mode changes, though its cell is the same; the second looks the same in both modes and
    // must not be sent.
    before.cells[2][2] = {'B', 0xC7};
    before.cells[2][60] = {'n', 0x47};
    ConsoleFrame after = before;
    after.brightBackground = true;
    vt::VtScreen screen = screenShowing(before);
    std::string out;
    renderDiff(&before, after, out);
    EXPECT_NE(out.find("\x1b[0;37;101mB"), std::string::npos) << out;
    // A search for the bare letter works because the colour and cursor sequences used here contain
    // no 'n'.
    EXPECT_EQ(out.find('n'), std::string::npos) << out;
    screen.feed(out);
    EXPECT_EQ(screen.mismatch(after), "");
}

TEST(RenderDiff, CursorHiddenShownAndShaped) {
    ConsoleFrame hidden;
    hidden.cursor.hidden = true;
    std::string out;
    renderDiff(nullptr, hidden, out);
    EXPECT_NE(out.find("\x1b[?25l"), std::string::npos);
    EXPECT_EQ(out.find("\x1b[?25h"), std::string::npos);

    // Hidden, the shape changes to a block; shown again, the block must appear.
    ConsoleFrame block = hidden;
    block.cursor.start = 0;
    block.cursor.end = 15;
    ConsoleFrame shown = block;
    shown.cursor.hidden = false;
    shown.cursorRow = 24;
    shown.cursorCol = 79;
    vt::VtScreen screen = screenShowing(hidden);
    EXPECT_FALSE(screen.cursorVisible);
    EXPECT_EQ(screen.cursorStyle, 3);  // the default 14-15 is an underline
    out.clear();
    // Both diffs are fed together, so the shape may be sent while the cursor is hidden or when it
    // is shown; only the final state is checked.
    renderDiff(&hidden, block, out);
    renderDiff(&block, shown, out);
    screen.feed(out);
    EXPECT_EQ(screen.mismatch(shown), "");
    EXPECT_EQ(screen.cursorStyle, 1);
    // Placed before it is shown, so it never flashes at the old place.
    EXPECT_LT(out.find("\x1b[25;80H"), out.find("\x1b[?25h"));
}

TEST(RenderDiff, LineEndsAreNeverLeftToWrap) {
    ConsoleFrame before;
    ConsoleFrame after = before;
    // The top, a middle and the bottom row. A character in the last column leaves the terminal
    // waiting to wrap, and on the bottom row a wrap would scroll the whole picture.
    for (int r : {0, 7, 24}) {
        after.cells[r][78] = {'y', 0x70};
        after.cells[r][79] = {'z', 0x70};
        // The next row's first cell changes too, in the same colour, which makes it tempting to
        // write straight on across the row end. Row 24 has no next row.
        if (r < 24) after.cells[r + 1][0] = {'w', 0x70};
    }
    // The cursor must end on the very cell that was written last, where the pending wrap would
    // otherwise remain.
    after.cursorRow = 24;
    after.cursorCol = 79;
    vt::VtScreen screen = screenShowing(before);
    std::string out;
    renderDiff(&before, after, out);
    screen.feed(out);
    EXPECT_TRUE(screen.errors.empty()) << screen.errors.front();
    EXPECT_EQ(screen.mismatch(after), "");
}

// Frames change at random: a cell, a run, whole rows, the background mode, the cursor. Each
// diff must leave the model showing the new frame and use nothing it does not understand.
TEST(RenderDiff, RandomFrameSequencesKeepTheScreenRight) {
    // A fixed seed gives the same sequence on every run, so a reported step number can be
    // reproduced.
    std::mt19937 rng(20240601);
    // Gives 0 to n - 1; n must be positive. The unsigned modulus keeps the result from being
    // negative.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    ConsoleFrame previous = patternFrame();
    vt::VtScreen screen = screenShowing(previous);
    for (int step = 0; step < 400; ++step) {
        ConsoleFrame next = previous;
        switch (pick(6)) {
            // No cell changes here, but the cursor may still change below, so diffs of the cursor
            // alone are covered.
            case 0:
                break;
            case 1:
                next.cells[pick(25)][pick(80)] = {static_cast<uint8_t>(pick(256)),
                                                  static_cast<uint8_t>(pick(256))};
                break;
            case 2: {
                const int r = pick(25), c = pick(80), n = 1 + pick(120);
                const auto attr = static_cast<uint8_t>(pick(256));
                // The run goes on over row ends and stops at the last of the 2000 cells. From row
                // 3, column 70, a run of 100 covers cells 310 to 409 and ends at row 5, column 9.
                for (int i = 0; i < n && r * 80 + c + i < 2000; ++i) {
                    const int at = r * 80 + c + i;
                    next.cells[at / 80][at % 80] = {static_cast<uint8_t>(pick(256)), attr};
                }
                break;
            }
            case 3:
                for (int i = 0; i < 30; ++i) {
                    // The character stays, so a diff that compared characters alone would miss
                    // these cells.
                    next.cells[pick(25)][pick(80)].attr = static_cast<uint8_t>(pick(256));
                }
                break;
            case 4:
                next.brightBackground = !next.brightBackground;
                break;
            case 5:
                for (int c = 0; c < 80; ++c) next.cells[pick(25)][c] = {' ', 0x07};
                break;
        }
        if (pick(3) == 0) {
            next.cursorRow = pick(25);
            next.cursorCol = pick(80);
        }
        if (pick(8) == 0) next.cursor.hidden = !next.cursor.hidden;
        if (pick(10) == 0) next.cursor.start = static_cast<uint8_t>(pick(16));
        std::string out;
        renderDiff(&previous, next, out);
        screen.feed(out);
        // Stops at the first bad step, since each later diff assumes that the screen shows the
        // previous frame.
        ASSERT_TRUE(screen.errors.empty()) << "step " << step << ": " << screen.errors.front();
        ASSERT_EQ(screen.mismatch(next), "") << "step " << step;
        previous = next;
    }
}

// The picture moved up k lines (new rows of random text at the bottom), as a scrolling host
// leaves it.
ConsoleFrame scrolledUp(const ConsoleFrame& f, int k, std::mt19937& rng) {
    ConsoleFrame next = f;
    for (int r = 0; r < kConsoleRows; ++r) {
        for (int c = 0; c < kConsoleCols; ++c) {
            next.cells[r][c] = r + k < kConsoleRows ? f.cells[r + k][c]
                                                    : Cell{static_cast<uint8_t>('a' + rng() % 26),
                                                           static_cast<uint8_t>(rng() % 256)};
        }
    }
    return next;
}

TEST(RenderDiff, AScrolledScreenIsOneScrollAndTheNewLines) {
    std::mt19937 rng(7);
    ConsoleFrame previous = patternFrame();
    vt::VtScreen screen = screenShowing(previous);
    std::string whole;
    // The size of a full drawing, the yardstick for the one-line scroll below.
    renderDiff(nullptr, previous, whole);
    // The scrolls build on each other. With 24 only one old row survives, so for the larger moves
    // just the picture is checked, not how it was reached.
    for (const int k : {1, 3, 24}) {
        const ConsoleFrame next = scrolledUp(previous, k, rng);
        std::string out;
        renderDiff(&previous, next, out);
        screen.feed(out);
        ASSERT_TRUE(screen.errors.empty()) << screen.errors.front();
        EXPECT_EQ(screen.mismatch(next), "") << "after " << k << " lines";
        if (k == 1) {
            // This is the first pass, so the total also shows that the initial drawing did not
            // scroll.
            EXPECT_EQ(screen.scrolls, 1);
            EXPECT_LT(out.size(), whole.size() / 10) << "one line scrolled costs a tenth at most";
        }
        previous = next;
    }
}

TEST(RenderDiff, ScrollsMixedWithOtherChangesKeepTheScreenRight) {
    std::mt19937 rng(99);
    ConsoleFrame previous = patternFrame();
    vt::VtScreen screen = screenShowing(previous);
    for (int step = 0; step < 300; ++step) {
        ConsoleFrame next = scrolledUp(previous, 1 + static_cast<int>(rng() % 6), rng);
        // Some rows changed besides, and some left blank, as a host's screen looks.
        for (int i = 0; i < static_cast<int>(rng() % 4); ++i)
            next.cells[rng() % 25][rng() % 80] = {static_cast<uint8_t>(rng() % 256),
                                                  static_cast<uint8_t>(rng() % 256)};
        if (rng() % 4 == 0)
            for (int c = 0; c < 80; ++c) next.cells[rng() % 25][c] = {' ', 0x07};
        // This alters the look of every cell with bit 7 set, so rows that the scroll moved
        // correctly may still need redrawing.
        if (rng() % 5 == 0) next.brightBackground = !next.brightBackground;
        // The cursor lands anywhere, so its place cannot depend on where the scroll left it.
        next.cursorRow = static_cast<int>(rng() % 25);
        next.cursorCol = static_cast<int>(rng() % 80);
        std::string out;
        renderDiff(&previous, next, out);
        screen.feed(out);
        ASSERT_TRUE(screen.errors.empty()) << "step " << step << ": " << screen.errors.front();
        ASSERT_EQ(screen.mismatch(next), "") << "step " << step;
        previous = next;
    }
    // The picture alone can't show this: redrawing every row would pass the checks above as well.
    EXPECT_GT(screen.scrolls, 200) << "the scrolls went as scrolls";
}

}  // namespace
}  // namespace korvante::platform
