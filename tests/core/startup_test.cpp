// Start-up and the shutdown sequence of the whole program, in the rig.
#include <filesystem>

#include "core/program_fixture.h"
#include "macros/script_launch.h"
#include "platform/console/console.h"
#include "platform/keyboard/keyboard.h"
#include "platform/serial/loopback_port.h"
#include "platform/system/semaphores.h"

namespace korvante::test {
namespace {

using namespace platform;

// Every cell of the screen is a blank in attr.
bool screenBlankIn(uint8_t attr) {
    for (int r = 0; r < kConsoleRows; ++r) {
        for (int c = 0; c < kConsoleCols; ++c) {
            const Cell cell = consoleCellAt(r, c);
            // Both halves of the cell count: a screen cleared to spaces but left in other colours
            // fails too.
            if (cell.ch != ' ' || cell.attr != attr) return false;
        }
    }
    return true;
}

// No setup is written beforehand, so the file size checked here shows that start-up itself created
// a full record.
TEST_F(ProgramTest, FirstRunInAnEmptyDirectoryReachesTheMainLoop) {
    startToMainLoop();
    EXPECT_EQ(std::filesystem::file_size(rig.programDir() / "KORVANTE.INI"), kSetupRecordLength);
    EXPECT_TRUE(rig.port(1).isOpen());
    EXPECT_FALSE(rig.port(2).isOpen());
    EXPECT_EQ(rig.port(1).baudRate(), 1200u);
    // The row follows the port's digit: COM1 gives 10, and COM3 gives 12 in the missing-port test
    // further down.
    EXPECT_EQ(setupRecord.portRow, 10);
    EXPECT_NE(findNamedSemaphore("\\sem\\cntdwn1"), nullptr);
    EXPECT_TRUE(kbdBinaryMode());
    EXPECT_TRUE(consoleBrightBackground());
    EXPECT_FALSE(consoleGetCursorType().hidden);
    EXPECT_EQ(startupScriptRunsForTests(), 0);

    // Text from the host is shown now that the receive thread runs.
    rig.hostSends("Welcome\r\n");
    EXPECT_TRUE(rig.waitForScreen("Welcome"));

    // The exit code comes first: the port is expected closed only once the program has ended.
    EXPECT_EQ(program.stop(), 0);
    EXPECT_FALSE(rig.port(1).isOpen());
}

TEST_F(ProgramTest, ANewPseudoTerminalPortSaysWhereItsOtherEndIs) {
    // startToMainLoop would wait for the init string on the rig's own line, but COM1 is a
    // pseudo-terminal here, so the test starts the program and waits by itself.
    program.start({"--com1", "pty"});
    ASSERT_TRUE(rig.waitForScreen("COM1 is /dev/pts/")) << rig.screenText();
    ASSERT_TRUE(program.waitForMainLoop()) << rig.screenText();
    EXPECT_EQ(program.stop(), 0);
}

// A program on an exec: line starts with the port, before the emulation is reset: it is told
// the emulation of the setup all the same.
TEST_F(ProgramTest, AProgramOnTheLineIsToldTheEmulationOfTheSetup) {
    writeSetup([](SetupRecord& r) { r.emulation = 1; });
    program.start({"--com1", "exec:/bin/sh"});
    ASSERT_TRUE(program.waitForMainLoop()) << rig.screenText();
    // The shell works out 6*7, so "t=vt100.42" can only come from its output; an echo of the typed
    // line would still show $TERM and the sum.
    rig.typeKeys("echo t=$TERM.$((6*7))\r");
    EXPECT_TRUE(rig.waitForScreen("t=vt100.42")) << rig.screenText();
}

TEST_F(ProgramTest, AStartUpScriptNamedOnTheCommandLineIsRun) {
    startToMainLoop(1, {"LOGIN.SCR"});
    EXPECT_EQ(startupScriptName, "LOGIN.SCR");
    EXPECT_EQ(startupScriptRunsForTests(), 1);
}

TEST_F(ProgramTest, ARefusedSetupFileEndsTheProgramBeforeThePortIsOpened) {
    // One changed signature byte is enough to have the file refused.
    writeSetup([](SetupRecord& r) { r.signature[3] = 'x'; });
    const std::string before = Rig::readFile(rig.programDir() / "KORVANTE.INI");
    program.start();
    ASSERT_TRUE(rig.waitForScreen("a valid initialization file.")) << rig.screenText();
    rig.typeKeys(" ");
    EXPECT_EQ(program.waitForExit(), 0);
    // With a zero timeout this only asks whether the main loop was ever reached; the program has
    // already ended.
    EXPECT_FALSE(program.waitForMainLoop(std::chrono::milliseconds(0)));
    for (int n = 1; n <= 3; ++n) {
        // An empty change list says more than a closed port, which could have been opened and
        // closed again.
        EXPECT_TRUE(rig.port(n).changes().empty()) << "COM" << n << " was opened";
        EXPECT_EQ(rig.lineReceived(n), "");
    }
    EXPECT_EQ(Rig::readFile(rig.programDir() / "KORVANTE.INI"), before);
}

TEST_F(ProgramTest, AMissingCom2AsksForAPortAndThreeOpensCom3) {
    // Index 3 is the digit in "COM1", so the setup now names COM2, whose device the next line
    // takes away before the start.
    writeSetup([](SetupRecord& r) { r.portName[3] = '2'; });
    unregisterLoopback("rig2");
    program.start();
    ASSERT_TRUE(rig.waitForScreen("COM3 (1,2,3) or ESC to exit:")) << rig.screenText();
    rig.typeKeys("3");
    ASSERT_TRUE(program.waitForMainLoop());
    EXPECT_TRUE(rig.waitForLine(kInitLine, kRigWait, 3)) << rig.lineReceived(3);
    EXPECT_EQ(rig.lineReceived(1), "");
    EXPECT_EQ(nulText(setupRecord.portName), "COM3");
    EXPECT_EQ(setupRecord.portRow, 12);
    // Both per-port names carry the digit of the port in use.
    EXPECT_NE(findNamedSemaphore("\\sem\\cntdwn3"), nullptr);
    EXPECT_EQ(findNamedSemaphore("\\sem\\cntdwn2"), nullptr);
    // This name is polled for, as it may appear after the main loop is reached, while cntdwn3 must
    // exist by then.
    EXPECT_TRUE(waitUntil([] { return findNamedSemaphore("\\sem\\time3") != nullptr; }));

    rig.hostSends("on three\r\n", 3);
    EXPECT_TRUE(rig.waitForScreen("on three"));
}

TEST_F(ProgramTest, EscAtThePortPromptEndsWithNothingSentAndTheColoursBack) {
    writeSetup([](SetupRecord& r) { r.portName[3] = '2'; });
    unregisterLoopback("rig2");
    consoleWriteTTY("\x1b[1;33;44m");  // the user's console: bright yellow on blue
    program.start();
    ASSERT_TRUE(rig.waitForScreen("COM3 (1,2,3) or ESC to exit:")) << rig.screenText();
    // The x is none of the answers offered and must not end the prompt or choose a port; the ESC
    // behind it ends the program.
    rig.typeKeys("x\x1b");
    EXPECT_EQ(program.waitForExit(), 0);
    EXPECT_EQ(rig.lineReceived(1), "");
    EXPECT_EQ(rig.lineReceived(3), "");
    EXPECT_TRUE(rig.port(1).changes().empty());
    EXPECT_TRUE(rig.port(3).changes().empty());
    // Yellow is 6 and blue 1 in the attribute, so bright yellow on blue is 0x1E; dropping the
    // intensity bit 0x08 leaves 0x16.
    EXPECT_EQ(consoleTTYAttr(), 0x16);  // yellow on blue, without the intensity
    EXPECT_TRUE(screenBlankIn(0x16));
    EXPECT_FALSE(consoleBrightBackground());
}

struct ConsoleColours {
    const char* name;
    const char* userSgr;    // what the user's console was set to before the program started
    bool brightBackground;  // its blink/intensity state
    uint8_t restoredAttr;   // the colours the shutdown gives back
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const ConsoleColours& c, std::ostream* os) {
    *os << c.name;
}

class ShutdownColours : public ProgramTest, public ::testing::WithParamInterface<ConsoleColours> {};

TEST_P(ShutdownColours, AltXThenYEndsWithCodeZeroAndTheConsoleAsFound) {
    const ConsoleColours& p = GetParam();
    // The user's colours and blink state must be set before the start, since they are what the
    // shutdown is expected to give back.
    consoleWriteTTY(p.userSgr);
    consoleSetBrightBackground(p.brightBackground);
    startToMainLoop();
    // The host leaves the console in colours of its own, bold and blinking.
    rig.hostSends("\x1b[1;5;32;45mhost text");
    // Alt-X has to wait for this text: only then are the host's colours in force, leaving the
    // shutdown something to undo.
    ASSERT_TRUE(rig.waitForScreen("host text"));

    rig.pressAlt('x');
    ASSERT_TRUE(rig.waitForScreen("Quit KorvANTE (Y/N)?"));
    rig.typeKeys("y");
    EXPECT_EQ(program.waitForExit(), 0);
    EXPECT_FALSE(rig.port(1).isOpen());
    // startToMainLoop has already taken the init string off the line, so anything found here was
    // sent later.
    EXPECT_EQ(rig.lineReceived(1), "") << "nothing is sent to the modem on the way out";
    EXPECT_EQ(consoleTTYAttr(), p.restoredAttr);
    EXPECT_TRUE(screenBlankIn(p.restoredAttr)) << rig.screenText();
    // Starting from -1 keeps a cursor position that was never filled in from passing as the top
    // left corner.
    int row = -1, col = -1;
    rig.cursor(row, col);
    EXPECT_EQ(row, 0);
    EXPECT_EQ(col, 0);
    EXPECT_EQ(consoleBrightBackground(), p.brightBackground);
}

// For bright cyan on red, cyan is 3 and red 4, so the attribute 0x4B comes back as 0x43; the
// blinking case loses bit 0x80 as well as 0x08.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShutdownColours,
    ::testing::Values(ConsoleColours{"GreyOnBlack", "", false, 0x07},
                      ConsoleColours{"BrightCyanOnRed", "\x1b[1;36;41m", false, 0x43},
                      ConsoleColours{"BlueOnGreyBrightBackground", "\x1b[0;34;47m", true, 0x71},
                      ConsoleColours{"BrightBlinkingYellowOnBlue", "\x1b[1;5;33;44m", false, 0x16}),
    [](const ::testing::TestParamInfo<ConsoleColours>& info) { return info.param.name; });

}  // namespace
}  // namespace korvante::test
