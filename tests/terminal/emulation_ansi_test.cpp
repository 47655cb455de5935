// ANSI (BBS) hosts and the terminal colours: byte strings from the host in, cells and cursor out,
// through the real receive thread on the rig's loopback.
#include <string>
#include <utility>

#include "support/concat.h"
#include "terminal/emulation_fixture.h"

namespace korvante::test {
namespace {

using namespace platform;

class AnsiTest : public EmulationTest {
  protected:
    void SetUp() override {
        EmulationTest::SetUp();
        useEmulation(kAnsi);
    }
};

TEST_F(AnsiTest, ModeChangesNeverReachTheConsole) {
    // Wrap off would keep the 81st character on row 0; in every form but ?7 (tested with the
    // ANSI-BBS set) it is ignored.
    for (const std::string mode : {"\x1b[=7l", "\x1b[7l", "\x1b[l", "\x1b[=3h"}) {
        restart(kAnsi);
        host(mode + std::string(81, 'X'));
        EXPECT_EQ(trimmedRow(0), std::string(80, 'X')) << mode.substr(1);
        EXPECT_EQ(trimmedRow(1), "X") << mode.substr(1);
        EXPECT_EQ(cursor(), std::make_pair(1, 1)) << mode.substr(1);
    }
}

TEST_F(AnsiTest, ModeSequenceLeavesTheScreenAsItWas) {
    fillRows();
    host("\x1b[3;3H\x1b[=3h");
    EXPECT_EQ(rowLetters(), "abcdefghijklmnopqrstuvwxy");
    EXPECT_EQ(rig.screenRow(2), std::string(80, 'c'));
    EXPECT_EQ(cursor(), std::make_pair(2, 2));
}

TEST_F(AnsiTest, EmptyFirstParameterBecomesZero) {
    host("\x1b[9;9H\x1b[;5H");
    EXPECT_EQ(cursor(), std::make_pair(0, 4));
    host("\x1b[1;32m\x1b[;31mX");
    EXPECT_EQ(rig.cellAttr(0, 4), 0x04) << "ESC [0;31m: attributes off, then red";
}

TEST_F(AnsiTest, EraseBelowIsEmulatedAndEraseTwoLeftToTheConsole) {
    fillRows();
    host("\x1b[11;6H\x1b[J");
    EXPECT_EQ(rig.screenRow(10), std::string(5, 'k') + std::string(75, ' '));
    EXPECT_EQ(trimmedRow(9), std::string(80, 'j'));
    for (int r = 11; r < kConsoleRows; ++r) EXPECT_EQ(trimmedRow(r), "") << r;
    EXPECT_EQ(cursor(), std::make_pair(10, 5));

    restart(kAnsi);
    fillRows();
    host("\x1b[11;6H\x1b[2J");
    EXPECT_EQ(rig.screenText(), std::string(24, '\n'));
    EXPECT_EQ(cursor(), std::make_pair(0, 0));
}

TEST_F(AnsiTest, AnyEscapeWithJThirdIsEraseBelow) {
    fillRows();
    host("\x1b[25;41H\x1b(J");
    EXPECT_EQ(rig.screenRow(24), std::string(40, 'y') + std::string(40, ' '));
    EXPECT_EQ(rowLetters(), "abcdefghijklmnopqrstuvwxy");
}

// Everything else reaches the console as it came.
struct PassCase {
    const char* name;
    std::string input;
    int row, col;
    uint8_t attr;  // of the "Z" drawn last
};

class AnsiPassTest : public AnsiTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(AnsiPassTest, ConsoleActsOnTheSequence) {
    const PassCase& c = GetParam();
    host(c.input + "Z");
    EXPECT_EQ(rig.cellChar(c.row, c.col), 'Z');
    EXPECT_EQ(rig.cellAttr(c.row, c.col), c.attr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnsiPassTest,
    ::testing::Values(PassCase{"CursorPosition", "\x1b[12;40H", 11, 39, 0x07},
                      PassCase{"CursorMoves", "\x1b[5;5H\x1b[2A\x1b[3C\x1b[B\x1b[D", 3, 6, 0x07},
                      PassCase{"Colours", "\x1b[1;33;44m", 0, 0, 0x1E},
                      PassCase{"UnderlineIsTheConsolesBusiness", "\x1b[4m", 0, 0, 0x07},
                      PassCase{"SaveAndRestore", "\x1b[3;3H\x1b[s\x1b[20;1H\x1b[u", 2, 2, 0x07},
                      PassCase{"EraseLineToTheEnd", "\x1b[2;2H\x1b[K", 1, 1, 0x07},
                      // Longer than the gathering buffer: written in pieces, acted on as one.
                      PassCase{"LongSequence", concat("\x1b[", std::string(600, '0'), "3;7H"), 2, 6,
                               0x07},
                      // An unknown final: the console ignores it, nothing is shown.
                      PassCase{"UnknownFinal", "\x1b[5;5H\x1b[2z", 4, 4, 0x07},
                      // ESC and a second byte that is not "[": the console drops both.
                      PassCase{"NotAControlSequence",
                               "\x1b"
                               "7X\b",
                               0, 0, 0x07}),
    [](const ::testing::TestParamInfo<PassCase>& info) { return info.param.name; });

TEST_F(AnsiTest, DeviceAttributesAndCursorPositionAreAnswered) {
    host("\x1b[c\x1b[6n");
    EXPECT_EQ(rig.lineReceived(), "\x1b[?6c\x1b[1;1R");
}

// applyTerminalColors: the attribute TTY output writes with afterwards, and the clear of a
// received form feed, for each terminal colour byte.
TEST_F(AnsiTest, TerminalColoursSetTheConsoleAndTheClearScreen) {
    const uint8_t colours[] = {0x07, 0x1E, 0x4F, 0x70, 0x01, 0x9F, 0xF0};
    for (const uint8_t normal : colours) {
        restart(kAnsi);
        host("\x1b[1;5;31;42m");  // what a host left: ESC [0m must clear it
        storeSharedByte(setupRecord.terminalColors.normal, normal);
        applyTerminalColors();
        EXPECT_EQ(consoleTTYAttr(), normal) << std::hex << int(normal);
        host("junk\r\n\x1b[1;36mjunk\x0c");
        EXPECT_EQ(cursor(), std::make_pair(0, 0));
        for (int r = 0; r < kConsoleRows; ++r)
            for (int c = 0; c < kConsoleCols; ++c) {
                ASSERT_EQ(rig.cellChar(r, c), ' ') << r << "," << c;
                // The clear sets the colours; the bold the host set meanwhile stays.
                ASSERT_EQ(rig.cellAttr(r, c), normal | 0x08)
                    << std::hex << int(normal) << " " << r << "," << c;
            }
    }
}

TEST_F(AnsiTest, YellowOnBlueAsTheDefaultNormal) {
    storeSharedByte(setupRecord.terminalColors.normal, 0x1E);
    applyTerminalColors();
    host("A");
    EXPECT_EQ(rig.cellAttr(0, 0), 0x1E);
    clearTerminalScreen();
    host("B");
    EXPECT_EQ(rig.cellChar(0, 0), 'B');
    EXPECT_EQ(rig.cellAttr(0, 0), 0x1E);
    EXPECT_EQ(rig.cellAttr(24, 79), 0x1E);
}

TEST_F(AnsiTest, ResetForAnsiClearsWhatAVt100HostSet) {
    useEmulation(kVt100);
    host("\x1b[?1h\x1b=\x1b[5;20r\x1b(0\x0e");
    useEmulation(kAnsi);
    host("\x1b[20;1H\nq");
    EXPECT_EQ(cursor(), std::make_pair(20, 1)) << "line feeds are the console's again";
    EXPECT_EQ(rig.cellChar(20, 0), 'q') << "no translation in ANSI";
    EXPECT_EQ(cursorKeyMode.load(), 0);
    EXPECT_EQ(keypadMode.load(), 0);
}

}  // namespace
}  // namespace korvante::test
