// The command table of the whole program: what runs around each command, the commands of the
// session core (Alt-B, C, E, H, V, X, Y), the function keys, the log indicator, and the beep of
// the commands whose features are not built yet.
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/background_threads.h"
#include "core/program_fixture.h"
#include "logs/capture_log.h"
#include "macros/macros.h"
#include "macros/script_launch.h"
#include "platform/console/console.h"
#include "platform/host_terminal/beep.h"
#include "platform/keyboard/pc_key_codes.h"
#include "platform/system/threads.h"
#include "serial/port_access.h"
#include "support/concat.h"
#include "terminal/receive_thread.h"
#include "transfer/transfer_state.h"

namespace korvante::test {
namespace {

using namespace platform;
using namespace std::chrono_literals;

// Two different attributes, so a cell drawn in the wrong one of the pair is noticed.
constexpr ColorPair kPopup = {0x1F, 0x4E};

// Host lines "row00".."row24" fill the screen; the cursor ends on row 24.
void fillScreen(Rig& rig) {
    std::string text;
    for (int r = 0; r < 25; ++r) {
        text += concat("row", std::to_string(r / 10), std::to_string(r % 10), " with some text");
        // A line end after row 24 would scroll row00 away. Without it the cursor stays at column
        // 20, right behind the 20 characters of the last row.
        if (r < 24) text += "\r\n";
    }
    rig.hostSends(text);
    // An ASSERT needs a function that returns void, and its failure leaves this helper, not the
    // test that called it.
    ASSERT_TRUE(rig.waitForScreen("row24 with some text"));
}

// Copies a rectangle row by row, characters and attributes together, so that two copies compared
// with == show whether a box put back what it covered. For example (10, 32, 15, 3) gives 45 cells,
// from rows 10 to 12 and columns 32 to 46.
std::vector<Cell> cellsOf(int row, int col, int width, int height) {
    std::vector<Cell> cells;
    for (int r = row; r < row + height; ++r) {
        for (int c = col; c < col + width; ++c) cells.push_back(consoleCellAt(r, c));
    }
    return cells;
}

// A double-line frame of width x height at (row, col), all of it in attr.
void expectDoubleBox(int row, int col, int width, int height, uint8_t attr) {
    // Both edges are inclusive: a box 15 wide and 3 high at (10, 32) ends at row 12 and column 46.
    const int bottom = row + height - 1, right = col + width - 1;
    EXPECT_EQ(consoleCellAt(row, col).ch, 0xC9);
    EXPECT_EQ(consoleCellAt(row, right).ch, 0xBB);
    EXPECT_EQ(consoleCellAt(bottom, col).ch, 0xC8);
    EXPECT_EQ(consoleCellAt(bottom, right).ch, 0xBC);
    for (int c = col + 1; c < right; ++c) {
        EXPECT_EQ(consoleCellAt(row, c).ch, 0xCD);
        EXPECT_EQ(consoleCellAt(bottom, c).ch, 0xCD);
    }
    for (int r = row + 1; r < bottom; ++r) {
        EXPECT_EQ(consoleCellAt(r, col).ch, 0xBA);
        EXPECT_EQ(consoleCellAt(r, right).ch, 0xBA);
    }
    // Attributes are compared on the top and bottom rows; the rows between can hold text in
    // another attribute, which the calling test knows.
    for (const Cell& cell : cellsOf(row, col, width, 1)) EXPECT_EQ(cell.attr, attr);
    for (const Cell& cell : cellsOf(bottom, col, width, 1)) EXPECT_EQ(cell.attr, attr);
}

std::string textAt(int row, int col, size_t length) {
    std::string s;
    for (size_t i = 0; i < length; ++i) s += static_cast<char>(consoleCellAt(row, col + i).ch);
    return s;
}

bool cursorHidden() {
    return consoleGetCursorType().hidden;
}

// --- what runs around a command ---

struct FrameSeen {
    // Stays false when the key did not lead to the command, and the other fields then hold only
    // their defaults.
    bool ran = false;
    bool paused = false;
    bool readLockTaken = false;
    bool cursorHidden = false;
    uint16_t readTimeout = 0;
    uint8_t timeoutMode = 0;
    int priorityClass = 0;
    uint8_t dialResult = 0;
    uint8_t uploading = 0;
    uint8_t streaming = 0;
    uint16_t bSessionActive = 0;
};

// The state one command is expected to find when it runs: receive thread paused, cursor hidden,
// line and priority set for dialling, and transfer direction.
struct FrameCase {
    const char* name;
    uint8_t scan;
    bool paused;
    bool hidden;
    bool dial;
    int uploading;  // -1: no transfer frame
};

class CommandFrames : public ProgramTest {
  protected:
    // Runs the command of scan with a probe in its place and returns what the probe saw.
    FrameSeen probe(uint8_t scan) {
        // The command runs on the program's side while the test thread waits, so seen is written
        // and read under this lock.
        std::mutex m;
        FrameSeen seen;
        // The probe refers to locals of this function. It must be taken out before the return, or
        // a later press of the same key would write to variables that are gone.
        setCommandActionForTests(scan, [&] {
            std::lock_guard lock(m);
            seen.ran = true;
            seen.paused = pauseFlag.isSet();
            seen.readLockTaken = portReadLock.isSet();
            seen.cursorHidden = cursorHidden();
            seen.readTimeout = dcbSettings.readTimeout;
            seen.timeoutMode = dcbSettings.timeoutMode;
            seen.priorityClass = currentPriorityClass();
            seen.dialResult = loadDialResult();
            seen.uploading = transferLoad(transferState.uploading);
            seen.streaming = transferLoad(transferState.streaming);
            seen.bSessionActive = transferLoad(transferState.bSessionActive);
        });
        rig.pressKey(scan);
        // EXPECT rather than ASSERT: this function returns a value, and the probe has to be
        // removed after a failure too.
        EXPECT_TRUE(keysHandled());
        setCommandActionForTests(scan, nullptr);
        std::lock_guard lock(m);
        return seen;
    }
};

TEST_F(CommandFrames, EachCommandRunsInsideItsFrame) {
    const FrameCase cases[] = {
        {"Alt-A", 0x1E, false, false, false, -1},
        {"Alt-B", 0x30, false, false, false, -1},
        {"Alt-Y", 0x15, false, false, false, -1},
        {"Alt-E", 0x12, true, false, false, -1},
        {"Alt-H", 0x23, true, false, false, -1},
        {"Alt-X", 0x2D, true, false, false, -1},
        {"Alt-S", 0x1F, true, false, false, -1},
        {"Alt-M", 0x32, true, true, false, -1},
        {"Alt-Z", 0x2C, true, true, false, -1},
        {"Alt-D", 0x20, true, false, true, -1},
        {"Alt-Q", 0x10, true, true, true, -1},
        {"Alt-R", 0x13, true, true, true, -1},
        {"PgUp", 0x49, true, false, false, 1},
        {"PgDn", 0x51, true, false, false, 0},
        {"Alt-PgUp", 0x99, true, false, false, 1},
        {"Alt-PgDn", 0xA1, true, false, false, 0},
        {"F1", 0x3B, false, false, false, -1},
        {"Alt-F12", 0x8C, false, false, false, -1},
        {"Alt--", 0x82, false, false, false, -1},
        {"Alt-=", 0x83, false, false, false, -1},
        {"adapter back", kScanPortBack, true, false, false, -1},
    };
    writeSetup([](SetupRecord& r) { r.downloadPriority = 1; });
    startToMainLoop();
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        storeDialResult(7);  // no call up, and not the dial frame's 255 either
        // Both flags start at 1, so the transfer frame has to clear them to pass, and any other
        // command has to leave bSessionActive alone.
        transferStore(transferState.bSessionActive, 1);
        transferStore(transferState.streaming, 1);
        // Starts as the opposite of what is expected: PgUp finds 0 and must make it 1, PgDn finds
        // 1 and must make it 0. A value left from the round before cannot pass.
        transferStore(transferState.uploading, c.uploading == 1 ? 0 : 1);

        const FrameSeen seen = probe(c.scan);
        // Stops here if the probe did not run, since the defaults in seen would satisfy many of
        // the checks below.
        ASSERT_TRUE(seen.ran);
        EXPECT_EQ(seen.paused, c.paused);
        // Checked only under the pause; otherwise the receive thread is at work and the state of
        // the lock proves nothing.
        if (c.paused) {
            EXPECT_TRUE(seen.readLockTaken);
        }
        EXPECT_EQ(seen.cursorHidden, c.hidden);
        if (c.dial) {
            // Dialling replaces the pause's read timeout of 0 with 100 and changes the timeout
            // mode as well.
            EXPECT_EQ(seen.readTimeout, 100);
            EXPECT_EQ(seen.timeoutMode, 0x02);
            EXPECT_EQ(seen.priorityClass, kPriorityTimeCritical);
            // The frame puts 255 over the 7 stored above before the command itself runs.
            EXPECT_EQ(seen.dialResult, 255);
        } else {
            EXPECT_EQ(seen.readTimeout, c.paused ? 0 : 65535);
            EXPECT_EQ(seen.timeoutMode, 0x04);
            EXPECT_EQ(seen.priorityClass, kPriorityRegular);
            EXPECT_EQ(seen.dialResult, 7);
        }
        if (c.uploading >= 0) {
            EXPECT_EQ(seen.uploading, c.uploading);
            EXPECT_EQ(seen.streaming, 0);
            EXPECT_EQ(seen.bSessionActive, 0);
        } else {
            EXPECT_EQ(seen.bSessionActive, 1);
        }

        // Afterwards the terminal state is back.
        EXPECT_FALSE(pauseFlag.isSet());
        EXPECT_FALSE(cursorHidden());
        EXPECT_EQ(dcbSettings.readTimeout, 65535);
        EXPECT_EQ(dcbSettings.timeoutMode, 0x04);
        EXPECT_EQ(currentPriorityClass(), kPriorityRegular);
        // Neither the 255 left by a dial frame nor the 7 of the other rounds counts as a
        // connection, so no entry script starts.
        EXPECT_EQ(entryScriptRunsForTests(), 0);
    }
    // The receive thread goes on after all of them.
    rig.hostSends("still here");
    EXPECT_TRUE(rig.waitForScreen("still here"));
}

// Given to the host, PgUp and PgDn send their sequences and the transfers stay on Alt-PgUp and
// Alt-PgDn.
TEST_F(CommandFrames, PageKeysGoToTheHostWhenTheSettingSaysSo) {
    // The option file is in place before the program starts.
    Rig::writeFile(rig.programDir() / "KORVANTE.OPT", "page-keys-to-host=on\n");
    struct Case {
        uint8_t emulation;
        uint8_t scan;
        const char* sent;
    };
    const Case cases[] = {
        {0, 0x49, "\x1b[V"}, {0, 0x51, "\x1b[U"}, {1, 0x49, "\x1b[5~"}, {1, 0x51, "\x1b[6~"}};
    startToMainLoop();
    for (const Case& c : cases) {
        // Skips the ESC at the start of the sequence, so the trace holds only printable
        // characters.
        SCOPED_TRACE(c.sent + 1);
        storeSharedByte(setupRecord.emulation, c.emulation);
        // The probe sits in the command's place but must not be reached; the key goes out on the
        // line instead.
        EXPECT_FALSE(probe(c.scan).ran);
        EXPECT_EQ(rig.takeLine(), c.sent);
        // The Alt key of the same page key: 0x49 pairs with 0x99 and 0x51 with 0xA1.
        const FrameSeen alt = probe(c.scan == 0x49 ? 0x99 : 0xA1);
        EXPECT_TRUE(alt.ran);
        EXPECT_EQ(alt.uploading, c.scan == 0x49 ? 1 : 0);
        EXPECT_EQ(rig.takeLine(), "");
    }
}

TEST_F(CommandFrames, AConnectedDialRunsTheEntryScriptAfterTheFrame) {
    startToMainLoop();
    rig.port(1).setDcd(true);  // the call stays up for the carrier thread
    // Stands in for a dial that connects: a result of 0, stored over the frame's 255, is what
    // makes the entry script run.
    setCommandActionForTests(0x20, [] { storeDialResult(0); });
    rig.pressAlt('d');
    ASSERT_TRUE(keysHandled());
    EXPECT_EQ(entryScriptRunsForTests(), 1);
    // A dial that did not connect runs none.
    setCommandActionForTests(0x20, [] {});
    rig.pressAlt('d');
    ASSERT_TRUE(keysHandled());
    // The count goes on from the first dial, so 1 means that this one added nothing.
    EXPECT_EQ(entryScriptRunsForTests(), 1);
    EXPECT_EQ(loadDialResult(), 255);
}

TEST_F(CommandFrames, AltTRunsOnlyWhileACaptureLogIsOpen) {
    startToMainLoop();
    EXPECT_FALSE(probe(0x14).ran);
    // Setting the flag alone is enough for the command to run; no log file is needed.
    storeSharedByte(captureOpen, 1);
    const FrameSeen seen = probe(0x14);
    EXPECT_TRUE(seen.ran);
    EXPECT_TRUE(seen.paused);
}

TEST_F(ProgramTest, AltTWithNoLogOpenDoesNothingAtAll) {
    startToMainLoop();
    fillScreen(rig);
    // Comparing the count of changes also catches a box that is drawn and taken away again, which
    // a comparison of cells afterwards would miss.
    const uint64_t changes = consoleChangeCount();
    const size_t tones = recordedTones().size();
    rig.pressAlt('t');
    ASSERT_TRUE(keysHandled());
    EXPECT_EQ(consoleChangeCount(), changes);
    EXPECT_EQ(recordedTones().size(), tones);
    EXPECT_EQ(rig.lineReceived(), "");
}

TEST_F(ProgramTest, FunctionKeysReachTheMacroCommandsWithSlotAndScan) {
    struct Case {
        uint8_t scan;
        int slot;        // keyboard macro slot, -1 for a script macro
        int scriptScan;  // what the script macro command is given
    };
    // F11 and F12 have scans away from F1 to F10 but take the next slots, 10 and 11. In the same
    // way 0x8B and 0x8C are handed on as 0x72 and 0x73, following the run 0x68 to 0x71.
    const Case cases[] = {
        {0x3B, 0, -1},    {0x44, 9, -1},    {0x85, 10, -1},   {0x86, 11, -1},  // F1 F10 F11 F12
        {0x68, -1, 0x68}, {0x71, -1, 0x71}, {0x8B, -1, 0x72}, {0x8C, -1, 0x73},
    };
    startToMainLoop();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "scan " << std::hex << int(c.scan));
        // Clears what the previous key recorded. Both values are compared below, so each key must
        // reach its one command and not the other.
        resetMacrosState();
        rig.pressKey(c.scan);
        ASSERT_TRUE(keysHandled());
        EXPECT_EQ(lastKeyMacroSlotForTests(), c.slot);
        EXPECT_EQ(lastScriptMacroScanForTests(), c.scriptScan);
    }
}

// --- the commands of the session core ---

struct ToggleCase {
    char alt;
    // A pointer to member, so one loop can check a different setting in each case.
    uint8_t SetupRecord::*field;
    const char* onText;
    const char* offText;
};

TEST_F(ProgramTest, AltEAndAltVFlipTheirSettingAndSayItInABox) {
    const ToggleCase cases[] = {
        {'e', &SetupRecord::halfDuplex, "Half Duplex", "Full Duplex"},
        {'v', &SetupRecord::lfAfterCr, "LF AFTER CR", "  NO LF    "},
    };
    writeSetup([](SetupRecord& r) { r.popupColors = kPopup; });
    startToMainLoop();
    fillScreen(rig);
    const std::vector<Cell> under = cellsOf(10, 32, 15, 3);
    for (const ToggleCase& c : cases) {
        // The setting is expected to be off at the start: the first press turns it on, the second
        // off again.
        for (const char* text : {c.onText, c.offText}) {
            SCOPED_TRACE(text);
            rig.pressAlt(c.alt);
            ASSERT_TRUE(rig.waitForScreen(text));
            expectDoubleBox(10, 32, 15, 3, kPopup.normal);
            // The text fills columns 34 to 44, so every text is 11 characters long, blanks
            // included. Only these cells are highlighted; columns 33 and 45 beside them stay
            // normal.
            EXPECT_EQ(textAt(11, 34, 11), text);
            for (const Cell& cell : cellsOf(11, 34, 11, 1)) EXPECT_EQ(cell.attr, kPopup.highlight);
            EXPECT_EQ(consoleCellAt(11, 33).attr, kPopup.normal);
            EXPECT_EQ(consoleCellAt(11, 45).attr, kPopup.normal);
            EXPECT_TRUE(cursorHidden());
            // Compares pointers, not characters. That is enough because text is a copy of one of
            // the case's two pointers.
            EXPECT_EQ(loadSharedByte(setupRecord.*c.field), text == c.onText ? 1 : 0);
            // The receive thread stands still while the box is up.
            rig.hostSends("X");
            // The X would land at row 24, column 20, away from the box, so only the pause can keep
            // it from showing.
            EXPECT_FALSE(rig.waitForScreen("textX", 300ms));
            ASSERT_TRUE(waitUntil([&] { return cellsOf(10, 32, 15, 3) == under; }));
            EXPECT_TRUE(rig.waitForScreen("textX"));
            EXPECT_TRUE(keysHandled());
            EXPECT_FALSE(cursorHidden());
            // Take the X off again for the next round.
            rig.hostSends("\b \b");
            ASSERT_TRUE(waitUntil([] { return consoleCellAt(24, 20).ch == ' '; }));
        }
    }
}

TEST_F(ProgramTest, AltXThenAnythingButYPutsScreenAndCursorBack) {
    writeSetup([](SetupRecord& r) { r.popupColors = kPopup; });
    startToMainLoop();
    fillScreen(rig);
    const std::vector<Cell> before = cellsOf(0, 0, 80, 25);
    int row = 0, col = 0;
    rig.cursor(row, col);
    for (const char* key : {"N", "n", "\x1b", "q", "\r"}) {
        // Printed as a number because ESC and Enter cannot be read in a trace.
        SCOPED_TRACE(testing::Message() << "key " << int(key[0]));
        rig.pressAlt('x');
        ASSERT_TRUE(rig.waitForScreen("Quit KorvANTE (Y/N)?"));
        // The box covers rows 4 to 8 and columns 8 to 33. The question takes columns 11 to 30, so
        // the cursor waits right behind it at column 31.
        expectDoubleBox(4, 8, 26, 5, kPopup.normal);
        EXPECT_EQ(textAt(6, 11, 20), "Quit KorvANTE (Y/N)?");
        for (const Cell& cell : cellsOf(6, 9, 24, 1)) EXPECT_EQ(cell.attr, kPopup.normal);
        int r = 0, c = 0;
        rig.cursor(r, c);
        EXPECT_EQ(r, 6);
        EXPECT_EQ(c, 31);
        rig.typeKeys(key);
        ASSERT_TRUE(keysHandled());
        EXPECT_EQ(cellsOf(0, 0, 80, 25), before);
        rig.cursor(r, c);
        EXPECT_EQ(r, row);
        EXPECT_EQ(c, col);
        EXPECT_FALSE(program.ended());
    }
    EXPECT_EQ(rig.lineReceived(), "") << "the answer to the box is not sent";
    // The character must appear directly behind the old text, which shows that the receive thread
    // runs again and writes at the restored cursor.
    rig.hostSends("!");
    EXPECT_TRUE(rig.waitForScreen("text!"));
}

TEST_F(ProgramTest, AltCClearsTheScreen) {
    startToMainLoop();
    fillScreen(rig);
    rig.pressAlt('c');
    ASSERT_TRUE(keysHandled());
    // The text of a blank screen holds nothing but line ends.
    EXPECT_EQ(rig.screenText().find_first_not_of('\n'), std::string::npos) << rig.screenText();
    // Starts outside the screen, so a position that was not filled in cannot pass for the top-left
    // corner.
    int row = -1, col = -1;
    rig.cursor(row, col);
    EXPECT_EQ(row, 0);
    EXPECT_EQ(col, 0);
}

TEST_F(ProgramTest, AltBSendsABreakWhileTheReceiveThreadGoesOn) {
    startToMainLoop();
    rig.pressAlt('b');
    // Waits for the line itself, not for the key to be handled, because the checks that follow
    // need the break still on.
    ASSERT_TRUE(waitUntil([&] { return rig.port().breakOn(); }));
    rig.hostSends("during the break");
    EXPECT_TRUE(rig.waitForScreen("during the break"));
    EXPECT_TRUE(rig.port().breakOn()) << "shown while the break was still on";
    ASSERT_TRUE(keysHandled());
    EXPECT_FALSE(rig.port().breakOn());
}

// Alt-- and Alt-= pulse DTR and RTS for a board's reset, the line turned the other way for a
// moment and back; RTS under RTS/CTS handshaking belongs to the driver and is left alone. The
// loopback port's log is the serial driver's view of the modem-control lines (TIOCMBIC and
// TIOCMBIS on a tty), which a pty cannot show.
struct PulseCase {
    const char* name;
    char key;
    uint8_t flowControl;
    // Empty when the key must leave the lines alone.
    std::optional<platform::LineSignal> pulsed;
    bool rtsOn = true;  // as the flow control leaves it: a line that is off is pulsed on
};

class LinePulse : public ProgramTest, public ::testing::WithParamInterface<PulseCase> {};

TEST_P(LinePulse, AltMinusAndAltEqualsPulseDtrAndRts) {
    const PulseCase& c = GetParam();
    writeSetup([&](SetupRecord& r) { r.flowControl = c.flowControl; });
    startToMainLoop();
    auto& port = rig.port();
    // The log already holds the changes made at start-up; only entries from this index on belong
    // to the pulse.
    const size_t before = port.changes().size();
    rig.pressKey(platform::keyForAlt(c.key));
    // The receive thread goes on meanwhile, as for a break.
    rig.hostSends("during the pulse");
    EXPECT_TRUE(rig.waitForScreen("during the pulse"));
    // A key behind the command is handled once it has ended.
    rig.typeKeys("z");
    ASSERT_TRUE(rig.waitForLine("z"));
    const auto all = port.changes();
    const std::vector<platform::LineChange> pulse(all.begin() + static_cast<std::ptrdiff_t>(before),
                                                  all.end());
    EXPECT_TRUE(port.dtr());
    EXPECT_EQ(port.rts(), c.rtsOn);
    // Has to return here: the checks below read c.pulsed, which is empty in this case.
    if (!c.pulsed) {
        EXPECT_TRUE(pulse.empty()) << pulse.size();
        return;
    }
    // The level before the pulse. DTR, or RTS when on, gives 1 and must log 0 then 1; RTS left off
    // gives 0 and must log 1 then 0.
    const uint32_t was = *c.pulsed == platform::LineSignal::Rts && !c.rtsOn ? 0u : 1u;
    // An ASSERT, since the lines below index both entries.
    ASSERT_EQ(pulse.size(), 2u);
    EXPECT_EQ(pulse[0].signal, *c.pulsed);
    EXPECT_EQ(pulse[0].value, 1u - was);
    EXPECT_EQ(pulse[1].signal, *c.pulsed);
    EXPECT_EQ(pulse[1].value, was);
    // Only a lower limit, as a busy machine can make the pulse longer.
    EXPECT_GE(pulse[1].when - pulse[0].when, std::chrono::milliseconds(kModemLinePulseMs));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LinePulse,
    ::testing::Values(PulseCase{"Dtr", '-', 0x40, platform::LineSignal::Dtr},
                      PulseCase{"Rts", '=', 0x40, platform::LineSignal::Rts},
                      PulseCase{"RtsOff", '=', 0x00, platform::LineSignal::Rts, false},
                      PulseCase{"RtsUnderHandshaking", '=', 0x80, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgramTest, AltHAsksWithTheReceiveThreadPaused) {
    startToMainLoop();
    rig.pressAlt('h');
    ASSERT_TRUE(rig.waitForScreen("Hang up (Y/N)?"));
    rig.hostSends("NO CARRIER");
    EXPECT_FALSE(rig.waitForScreen("NO CARRIER", 300ms));
    rig.typeKeys("n");
    // The text sent during the question was held back, not lost, and shows once the answer ends
    // the pause.
    EXPECT_TRUE(rig.waitForScreen("NO CARRIER"));
    // Neither the answer nor anything to hang up went out on the line.
    EXPECT_EQ(rig.lineReceived(), "");
}

TEST_F(ProgramTest, AltYSendsTheAnswerStringAndTheReplyIsShown) {
    startToMainLoop();
    rig.pressAlt('y');
    ASSERT_TRUE(rig.waitForLine("ATS0=1\r"));
    rig.hostSends("OK\r\n");
    EXPECT_TRUE(rig.waitForScreen("OK"));
}

// --- the log indicator ---

TEST_F(ProgramTest, ShowLogStateSaysTheStateForASecondThenPutsTheScreenBack) {
    const std::pair<int, const char*> cases[] = {
        {0, "Log file closed"}, {1, "Log file paused"}, {2, "Log file opened"}};
    setupRecord.popupColors = kPopup;
    // Dots in an attribute the box does not use, so both characters and colours must come back for
    // the comparison below to hold.
    for (int r = 0; r < 25; ++r) consoleWriteCharStrAtt(r, 0, std::string(80, '.'), 0x02);
    const std::vector<Cell> before = cellsOf(0, 0, 80, 25);
    for (const auto& [state, text] : cases) {
        SCOPED_TRACE(text);
        // The call returns only when the box is gone, so it runs on its own thread while this one
        // looks at the box. The state is copied into the lambda by name, as C++17 does not let a
        // structured binding be captured directly.
        std::thread shower([state = state] { showLogState(state); });
        ASSERT_TRUE(rig.waitForScreen(text));
        expectDoubleBox(10, 30, 19, 3, kPopup.normal);
        // Each text has 15 characters; with a blank on both sides it fills the 17 cells inside the
        // frame.
        EXPECT_EQ(textAt(11, 31, 17), std::string(" ") + text + " ");
        for (const Cell& cell : cellsOf(11, 31, 17, 1)) EXPECT_EQ(cell.attr, kPopup.normal);
        EXPECT_TRUE(cursorHidden());
        shower.join();
        EXPECT_EQ(cellsOf(0, 0, 80, 25), before);
        EXPECT_FALSE(cursorHidden());
    }
}

}  // namespace
}  // namespace korvante::test
