// The main loop of the whole program: typed keys on the line and, in half duplex, on the screen.
#include <thread>

#include "core/program_fixture.h"
#include "logs/capture_log.h"
#include "platform/console/console.h"
#include "platform/keyboard/pc_key_codes.h"
#include "terminal/receive_thread.h"
#include "transfer/transfer_state.h"
#include "ui/event_notice.h"

namespace korvante::test {
namespace {

using namespace platform;
using namespace std::chrono_literals;

TEST_F(ProgramTest, FullDuplexSendsTypedTextWithoutShowingIt) {
    startToMainLoop();
    rig.typeKeys("at\r");
    ASSERT_TRUE(keysHandled());
    EXPECT_EQ(rig.lineReceived(), "at\r");
    // Looked at only after the keys are handled, when an echo would already have been written.
    EXPECT_EQ(rig.screenText().find("at"), std::string::npos) << rig.screenText();
}

// The notice's "Press ESC to continue" as the user sees it (the console's shown picture).
bool noticeShown() {
    ConsoleFrame frame;
    consoleSnapshot(frame);
    std::string text;
    for (int c = 28; c < 49; ++c) text += static_cast<char>(frame.cells[13][c].ch);
    return text == "Press ESC to continue";
}

// A notice raised off the main thread (the end of a host-started transfer) waits for the user
// after its alarm; ESC then dismisses it and reaches nobody, any other key dismisses it and goes
// to the host as usual, and with no notice up ESC goes to the host.
TEST_F(ProgramTest, ANoticeStaysUntilAKeyAndItsEscIsNotSent) {
    startToMainLoop();
    rig.takeLine();  // the modem's init string
    const auto raise = [] {
        transferState.transferActive = 1;
        transferState.transferFailed = 0;
        std::thread([] { eventPopup(); }).join();
        transferState.transferActive = 0;
    };
    raise();
    EXPECT_TRUE(noticeShown()) << "the notice closed by itself";
    rig.typeKeys("\x1b");
    ASSERT_TRUE(keysHandled());
    EXPECT_FALSE(noticeShown());
    EXPECT_EQ(rig.takeLine(), "");

    raise();
    rig.typeKeys("x");
    ASSERT_TRUE(keysHandled());
    EXPECT_FALSE(noticeShown());
    EXPECT_EQ(rig.takeLine(), "x");

    rig.typeKeys("\x1b");
    ASSERT_TRUE(keysHandled());
    EXPECT_EQ(rig.takeLine(), "\x1b");
}

TEST_F(ProgramTest, HalfDuplexShowsAAndEnterAsCrLfAndSendsCrAlone) {
    writeSetup([](SetupRecord& r) { r.halfDuplex = 1; });
    startToMainLoop();
    int row0 = 0, col0 = 0;
    // The checks below count from wherever start-up left the cursor. They need a free row beneath
    // it, because Enter on the last row would scroll.
    rig.cursor(row0, col0);
    rig.typeKeys("A\rB");
    ASSERT_TRUE(keysHandled());
    EXPECT_EQ(rig.lineReceived(), "A\rB");
    EXPECT_EQ(rig.cellChar(row0, col0), 'A');
    EXPECT_EQ(rig.cellChar(row0 + 1, 0), 'B');
    int row = 0, col = 0;
    rig.cursor(row, col);
    EXPECT_EQ(row, row0 + 1);
    EXPECT_EQ(col, 1);
}

TEST_F(ProgramTest, HalfDuplexWritesTypedTextStraightToAnOpenCaptureLog) {
    struct Case {
        uint8_t halfDuplex, open, paused;
        const char* captured;
    };
    // Only a half duplex value of exactly 1 with an open log that is not paused captures anything;
    // the last case shows that 2 does not count as on.
    const Case cases[] = {
        {1, 1, 0, "A\rB"}, {1, 1, 1, ""}, {1, 0, 0, ""}, {0, 1, 0, ""}, {2, 1, 0, ""}};
    writeSetup([](SetupRecord& r) { r.halfDuplex = 1; });
    startToMainLoop();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.halfDuplex) << int(c.open) << int(c.paused));
        // The captured text grows from case to case, so each one compares only what was added
        // after this length. When nothing was added, substr at the very end gives an empty string.
        const size_t before = typedCapturedForTests().size();
        storeSharedByte(setupRecord.halfDuplex, c.halfDuplex);
        storeSharedByte(captureOpen, c.open);
        storeSharedByte(capturePaused, c.paused);
        rig.typeKeys("A\rB");
        ASSERT_TRUE(keysHandled());
        EXPECT_EQ(typedCapturedForTests().substr(before), c.captured);
        EXPECT_EQ(capturedForTests(), "") << "typed text does not go through the buffer";
        // The keys go out on the line in every case, and taking them leaves it empty for the next
        // one.
        EXPECT_EQ(rig.takeLine(), "A\rB");
    }
}

struct ExtendedKey {
    const char* name;
    KeyEvent key;
    std::string sent;
};

// A key with no meaning sends nothing, never the 00 or E0 that marks it; the characters that
// travel in an extended key's record still go out.
TEST_F(ProgramTest, ExtendedKeysWithoutAMeaningSendNothing) {
    const ExtendedKey keys[] = {
        {"Alt-1", keyForAlt('1'), ""},
        {"Ctrl-Up to an ANSI host", keyForScan(0x8D, 0xE0), ""},
        {"Alt-Enter", keyForModifiedChar('\r', kModAlt), ""},
        {"Ctrl-F5", keyForScan(functionKeyScan(5, kModCtrl)), ""},
        {"keypad Enter, NumLock off", keyForScan(0xE0, 0x0D), "\r"},
        {"Ctrl-2", keyForModifiedChar('2', kModCtrl), std::string(1, '\0')},
        {"code page 437 alpha", keyForChar(0xE0), "\xE0"},
    };
    startToMainLoop();
    for (const ExtendedKey& k : keys) {
        rig.pressKey(k.key);
        ASSERT_TRUE(keysHandled());
        EXPECT_EQ(rig.takeLine(), k.sent) << k.name;
    }
    // Nothing was echoed in full duplex.
    EXPECT_TRUE(rig.screenText().find_first_not_of("\n ") == std::string::npos) << rig.screenText();
}

TEST_F(ProgramTest, HalfDuplexEchoesNothingForAnExtendedKeyWithoutAMeaning) {
    writeSetup([](SetupRecord& r) { r.halfDuplex = 1; });
    startToMainLoop();
    int row = 0, col = 0;
    rig.cursor(row, col);
    rig.pressKey(0x92, 0xE0);  // Ctrl-Insert
    rig.pressKey(keyForAlt('1'));
    rig.typeKeys("x");
    ASSERT_TRUE(keysHandled());
    EXPECT_EQ(rig.lineReceived(), "x");
    EXPECT_EQ(rig.cellChar(row, col), 'x');
    int row2 = 0, col2 = 0;
    rig.cursor(row2, col2);
    EXPECT_EQ(col2, col + 1);
}

// Unix hosts get the editing keys as xterm sends them, once VT100 is chosen.
TEST_F(ProgramTest, Vt100HostsGetTheEditingKeysOfXterm) {
    writeSetup([](SetupRecord& r) { r.emulation = 1; });
    startToMainLoop();
    rig.pressGrey(0x52);       // Insert
    rig.pressGrey(0x53);       // Delete
    rig.pressKey(0x98);        // Alt-Up
    rig.pressKey(0x8D, 0xE0);  // Ctrl-Up
    rig.pressKey(keyForModifiedChar('\t', kModShift));
    ASSERT_TRUE(keysHandled());
    EXPECT_EQ(rig.takeLine(), "\x1b[2~\x1b[3~\x1b[1;3A\x1b[1;5A\x1b[Z");
}

TEST_F(ProgramTest, ATypedCharacterWaitsForThePortWriteLock) {
    startToMainLoop();
    portWriteLock.request();  // as the macro sender or a host-started B transfer holds it
    rig.typeKeys("x");
    // Waits only until the key has been read: its handling cannot finish while the lock is held
    // here.
    ASSERT_TRUE(rig.waitForKeysRead());
    EXPECT_FALSE(rig.waitForLine("x", 200ms));
    portWriteLock.clear();
    EXPECT_TRUE(rig.waitForLine("x"));
}

}  // namespace
}  // namespace korvante::test
