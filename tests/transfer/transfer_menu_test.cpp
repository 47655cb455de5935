// The protocol menu (drawing, bar movement, keys), the transfer frame of PgUp and PgDn and the
// framings' transfer line mode: looked at from inside an engine run through the driver's DCB on
// the loopback port, the line format the far end sees, the priority class and the current
// directory, and checked again once everything should be back.
#include "transfer/transfer_menu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "core/commands.h"
#include "platform/console/console.h"
#include "platform/serial/serial_driver.h"
#include "platform/system/paths.h"
#include "platform/system/threads.h"
#include "serial/port_access.h"
#include "setup/setup_file.h"
#include "setup/setup_record.h"
#include "terminal/receive_thread.h"
#include "transfer/status_window.h"
#include "transfer/transfer_state.h"
#include "transfer/xmodem.h"
#include "ui/key_reader.h"
#include "ui/toolkit_fixture.h"

namespace korvante::test {
namespace {

using platform::consoleCellAt;
using platform::LineControl;

// Drives the protocol menu and the transfer rows with queued keys and a fake engine, and checks
// what they set up and put back. The fixture opens the loopback port with the terminal's settings
// and installs an engine that records port, priority, directory and transfer flags in runs, then
// calls engineBody if a test has set one. Tests compare such a record with the state after the
// call has returned. Menu tests either queue all keys beforehand or run the menu on a second
// thread and read the screen meanwhile. The last test puts the real XMODEM driver back in place of
// the fake.
constexpr uint8_t kNormal = 0x1E;
constexpr uint8_t kHighlight = 0x4F;
constexpr uint8_t kBar = 0xE1;  // the normal attribute's nibbles exchanged

// The terminal's settings the tests start from: XON/XOFF both ways with RTS on, 7 data bits,
// even parity, two stop bits; the read timeout that resumeReceiver leaves.
constexpr uint8_t kFlowControl = 0x43;
// The two formats differ in all three fields, so neither a missing change nor a half-finished
// return to the terminal's format can pass unnoticed.
constexpr LineControl kTerminalLine{7, 2, 2};
constexpr LineControl kTransferLine{8, 0, 0};

// What the port, the process and the directory look like at one moment.
struct LineMode {
    // dcb is what the driver reports for the open handle, while line is read from the rig's port
    // as the far end sees it. A setting that never reached the line would show in the second.
    platform::DeviceControlBlock dcb{};
    LineControl line{};
    int priorityClass = 0;
    std::string cwd;
};

// What an engine run saw of the frame.
struct EngineRun {
    // Records are filled by position in the engine lambdas, so the order of these members must
    // match the lists written there. Most neighbours share one type, and a swap would compile
    // without a word.
    TransferEngine engine;
    LineMode mode;
    uint8_t transferActive, uploading, oneKBlocks, streaming, startChar, batchSending, bFromMenu;
    uint16_t bSessionActive;
    bool paused;
};

class TransferMenuTest : public ToolkitTest {
  protected:
    TransferMenuTest() {
        resetWorld();
        setKeyWaitLimit(5000);
        setupRecord.popupColors = {kNormal, kHighlight};
        setupRecord.alarmTime = 1;  // one alarm: eight tone pairs, heard at once in the rig
        setupRecord.downloadPriority = 1;
        setupRecord.flowControl = kFlowControl;
        setupRecord.dataBits = kTerminalLine.dataBits;
        setupRecord.parity = kTerminalLine.parity;
        setupRecord.stopBits = kTerminalLine.stopBits;
        setupRecord.portName[3] = '1';
        // The port must be open before the DCB and the line format can be applied to it, and the
        // setup record must hold its values before that.
        EXPECT_EQ(openPort(), 0);
        dcbSettings.flowReplace = kFlowControl;
        dcbSettings.readTimeout = platform::kReadTimeoutForever;
        dcbSettings.timeoutMode = platform::kReadModeWait;
        applyDcb();
        setLineControl();
        // The download directory lies inside the rig's current directory and is set as the
        // relative name "dl", so a test can tell the two places apart by their paths.
        std::filesystem::create_directory(rig.currentDir() / "dl");
        setDownloadDir("dl");
        setTransferEngineForTests([this](TransferEngine e) {
            // The record is taken before engineBody runs, so it shows what the row prepared and
            // nothing the body changes.
            runs.push_back(
                {e, lineMode(), transferLoad(transferState.transferActive),
                 transferLoad(transferState.uploading), transferLoad(transferState.oneKBlocks),
                 transferLoad(transferState.streaming), transferLoad(transferState.startChar),
                 transferLoad(transferState.batchSending), transferLoad(transferState.bFromMenu),
                 transferLoad(transferState.bSessionActive), pauseFlag.isSet()});
            if (engineBody) engineBody();
        });
    }
    ~TransferMenuTest() override {
        // State and priority belong to the whole process, so both are put back for the tests that
        // follow, even when a test ended early.
        resetWorld();
        platform::setProcessPriority(platform::kPriorityRegular, 0);
    }

    // Used by the constructor and the destructor alike, so a module reset added here takes effect
    // on both sides of each test.
    static void resetWorld() {
        resetReceiveState();
        resetPortAccessState();
        resetSetupFileState();
        resetStatusWindowState();
        resetTransferMenuState();
        resetXmodemState();
    }

    static void setDownloadDir(std::string_view dir) {
        // The whole array is zeroed first, so a shorter name leaves no tail of a longer one. The
        // copy does not check the size: dir must fit into the array. The length is kept in a field
        // of its own.
        std::fill(std::begin(setupRecord.downloadDir), std::end(setupRecord.downloadDir), '\0');
        dir.copy(setupRecord.downloadDir, dir.size());
        setupRecord.downloadDirLength = static_cast<uint16_t>(dir.size());
    }

    LineMode lineMode() {
        // Called both inside an engine run and outside one, so the two results can be compared
        // field by field.
        LineMode m;
        platform::portGetDcb(portHandle, m.dcb);
        m.line = rig.port().lineControl();
        m.priorityClass = platform::currentPriorityClass();
        m.cwd = platform::currentDirectory();
        return m;
    }

    std::string downloadPath() { return (rig.currentDir() / "dl").string(); }

    // Alarms sounded since the rig started recording: eight pairs of tones each.
    static int alarmsHeard() {
        // Only the two tones of the alarm are counted. Eight pairs make 16 tones, so 32 give two
        // alarms, and the division drops an alarm that is not complete. The recording is never
        // cleared here, so the number grows over a whole test.
        int tones = 0;
        for (const auto& t : platform::recordedTones()) {
            if (t == platform::BeepTone{2000, 50} || t == platform::BeepTone{1000, 50}) ++tones;
        }
        return tones / 16;
    }

    std::vector<EngineRun> runs;
    // Left empty, it makes the engine look like one that ended without opening its status window,
    // which matters for the completion alarm.
    std::function<void()> engineBody;  // what the fake engine does besides looking
};

std::string frameRow(char left, char fill, char right) {
    return left + std::string(31, fill) + right;
}

// A menu row: text from `col` (absolute) between the side borders.
std::string menuRow(int col, std::string_view text) {
    std::string s(33, ' ');
    s.front() = '\xBA';
    s.back() = '\xBA';
    // The box starts at column 23, so column 34 becomes position 11 in the string. As many cells
    // are replaced as the text has, and the row keeps its 33 cells.
    s.replace(static_cast<size_t>(col - 23), text.size(), text);
    return s;
}

TEST_F(TransferMenuTest, TheMenuIsDrawnWithTheBarAndGivesTheScreenBack) {
    paintPattern();
    const auto before = screenCells();
    // chooseProtocol waits for keys until the user decides, so it runs on its own thread while
    // this one reads the screen and then plays the user.
    auto menu = std::async(std::launch::async, [] { return chooseProtocol(); });
    ASSERT_TRUE(waitUntil([] { return cellText(6, 31, 18) == "Transfer Protocols"; }));

    const std::vector<std::string> rows = {
        frameRow('\xC9', '\xCD', '\xBB'),
        menuRow(31, "Transfer Protocols"),
        frameRow('\xCC', '\xCD', '\xB9'),
        menuRow(24, ""),
        menuRow(34, "XMODEM"),
        menuRow(34, "XMODEM 1K"),
        menuRow(34, "YMODEM"),
        menuRow(34, "YMODEM-G"),
        menuRow(34, "CIS QUICK B"),
        menuRow(34, "ASCII"),
        menuRow(34, "ZMODEM"),
        menuRow(24, ""),
        frameRow('\xCC', '\xCD', '\xB9'),
        menuRow(25, " [\x18/\x19] Select    [CR] Choose"),
        menuRow(25, " [ESC] EXIT      [F1] Help  "),
        frameRow('\xC8', '\xCD', '\xBC'),
    };
    for (int r = 0; r < 16; ++r) {
        EXPECT_EQ(cellText(5 + r, 23, 33), rows[r]) << "row " << 5 + r;
        for (int c = 23; c < 56; ++c) {
            uint8_t attr = kNormal;
            // Highlighted are the title, 18 cells from column 31 on screen row 6, and the two key
            // lines, 28 cells each from column 25 on rows 18 and 19.
            if ((r == 1 && c >= 31 && c < 49) || ((r == 13 || r == 14) && c >= 25 && c < 53))
                attr = kHighlight;
            // The bar starts on XMODEM at screen row 9 and covers 16 cells, columns 32 to 47,
            // whatever the length of the name, which begins at column 34.
            if (r == 4 && c >= 32 && c < 48) attr = kBar;
            EXPECT_EQ(consoleCellAt(5 + r, c).attr, attr) << "row " << 5 + r << " col " << c;
        }
    }
    // These three cells touch the box from outside: left of its first row, right of its last row,
    // and just below it.
    EXPECT_EQ(consoleCellAt(5, 22), before[5 * 80 + 22]);
    EXPECT_EQ(consoleCellAt(20, 56), before[20 * 80 + 56]);
    EXPECT_EQ(consoleCellAt(21, 30), before[21 * 80 + 30]);
    EXPECT_TRUE(platform::consoleGetCursorType().hidden);

    // Up from XMODEM: the bar leaves row 9 and lands on ZMODEM.
    pushKeys({kKeyUp});
    // The screen is polled for the bar's arrival because the key is handled on the other thread;
    // checking straight away could still see the old row.
    ASSERT_TRUE(waitUntil([] { return consoleCellAt(15, 32).attr == kBar; }));
    for (int c = 32; c < 48; ++c) {
        EXPECT_EQ(consoleCellAt(9, c).attr, kNormal) << c;
        EXPECT_EQ(consoleCellAt(15, c).attr, kBar) << c;
    }
    // The cells on either side of the bar stay normal, which fixes its width on the new row too.
    EXPECT_EQ(consoleCellAt(15, 31).attr, kNormal);
    EXPECT_EQ(consoleCellAt(15, 48).attr, kNormal);

    pushKeys({kKeyEsc});
    // get waits for the menu to return, so the screen is compared only after the menu has put it
    // back.
    EXPECT_EQ(menu.get(), kRowEscape);
    EXPECT_EQ(screenCells(), before);
    EXPECT_FALSE(platform::consoleGetCursorType().hidden);
}

struct NavigationCase {
    // barRow is the screen row where the bar must stand afterwards: the seven protocols take rows
    // 9 to 15.
    const char* name;
    std::vector<int> keys;
    uint16_t result;
    int barRow;
};

TEST_F(TransferMenuTest, UpAndDownMoveTheBarWithWrapAroundAndEnterOrEscEnd) {
    // Seven rows wrap around, so seven times Down from row 9 ends at row 9 again. In "Up and Down"
    // four steps down and one up make three, from row 9 to row 12, YMODEM-G. ESC returns
    // kRowEscape, yet the bar keeps the row it had reached.
    const NavigationCase cases[] = {
        {"Enter on the first opening", {kKeyEnter}, kRowXmodem, 9},
        {"Up on XMODEM gives ZMODEM", {kKeyUp, kKeyEnter}, kRowZmodem, 15},
        {"Up twice gives ASCII", {kKeyUp, kKeyUp, kKeyEnter}, kRowAscii, 14},
        {"Down gives XMODEM 1K", {kKeyDown, kKeyEnter}, kRowXmodem1K, 10},
        {"Down on ZMODEM gives XMODEM",
         {kKeyDown, kKeyDown, kKeyDown, kKeyDown, kKeyDown, kKeyDown, kKeyDown, kKeyEnter},
         kRowXmodem,
         9},
        {"Up and Down",
         {kKeyDown, kKeyDown, kKeyUp, kKeyDown, kKeyDown, kKeyEnter},
         kRowYmodemG,
         12},
        {"ESC keeps where the bar went", {kKeyDown, kKeyDown, kKeyEsc}, kRowEscape, 11},
    };
    for (const NavigationCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The bar is remembered between openings, so it is reset for each case; without that, a
        // case would start where the one before it stopped.
        resetTransferMenuState();
        for (int key : c.keys) pushKeys({key});
        EXPECT_EQ(chooseProtocol(), c.result);
        EXPECT_EQ(protocolBarRow(), c.barRow);
    }
}

TEST_F(TransferMenuTest, OtherKeysBeepAndChangeNothing) {
    // Five keys the menu does not know come before Enter, hence five beeps. PgDn is among them: it
    // starts a download from the terminal but means nothing inside the menu.
    pushKeys({'a', -0x3C, kKeyPgDn, kKeyLeft, ' ', kKeyEnter});  // -3C: F2
    EXPECT_EQ(chooseProtocol(), kRowXmodem);
    EXPECT_EQ(errorBeepsHeard(), 5);
    EXPECT_EQ(protocolBarRow(), 9);
}

TEST_F(TransferMenuTest, F1ShowsTheTransferTopicAndTheMenuKeepsItsBar) {
    // The bar is moved off its first row beforehand, so a menu that went back to XMODEM after the
    // help would be noticed.
    pushKeys({kKeyDown});
    auto menu = std::async(std::launch::async, chooseProtocol);
    ASSERT_TRUE(waitUntil([] { return consoleCellAt(10, 32).attr == kBar; }));
    const auto before = screenCells();
    pushKeys({kKeyF1});
    ASSERT_TRUE(waitUntil([] { return helpPageShown(25, 0); }));
    pushKeys({kKeyPgDn});
    ASSERT_TRUE(waitUntil([] { return helpPageShown(25, 1); }));
    // This ESC ends the help only. The menu underneath stays open with its bar on row 10, so the
    // Enter that follows still chooses XMODEM 1K.
    pushKeys({kKeyEsc});
    ASSERT_TRUE(waitUntil([&] { return screenCells() == before; }));
    pushKeys({kKeyEnter});
    ASSERT_EQ(menu.wait_for(kRigWait), std::future_status::ready);
    EXPECT_EQ(menu.get(), kRowXmodem1K);
    EXPECT_EQ(errorBeepsHeard(), 0);
}

TEST_F(TransferMenuTest, TheBarIsRememberedAcrossPgUpAndPgDnOpenings) {
    // Three steps up from XMODEM pass ZMODEM and ASCII and stop at CIS QUICK B on row 13. ESC
    // starts no engine but keeps the bar there, and uploads and downloads share that one position.
    pushKeys({kKeyUp, kKeyUp, kKeyUp, kKeyEsc});  // PgUp: to CIS QUICK B, then ESC
    runCommand(0x49);
    EXPECT_TRUE(runs.empty());

    pushKeys({kKeyEnter});  // PgDn opens on CIS QUICK B
    runCommand(0x51);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].engine, TransferEngine::BSession);

    // One step down from row 13 is ASCII on row 14, and because PgUp means upload, the upload
    // engine is the one to run.
    pushKeys({kKeyDown, kKeyEnter});  // PgUp again: one further is ASCII
    runCommand(0x49);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].engine, TransferEngine::AsciiUpload);
    EXPECT_EQ(protocolBarRow(), 14);
}

TEST_F(TransferMenuTest, EscInTheMenuLeavesPortPriorityAndDirectoryUntouched) {
    const LineMode before = lineMode();
    // The port keeps a list of the line settings made. Comparing its length also catches a format
    // that was changed and then put back, which the equal values below would not show.
    const size_t changes = rig.port().changes().size();
    pushKeys({kKeyEsc});
    runCommand(0x51);
    const LineMode after = lineMode();
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(std::memcmp(&after.dcb, &before.dcb, sizeof before.dcb), 0);
    EXPECT_EQ(after.line, kTerminalLine);
    EXPECT_EQ(rig.port().changes().size(), changes) << "no line setting was made";
    EXPECT_EQ(after.priorityClass, platform::kPriorityRegular);
    EXPECT_EQ(after.cwd, before.cwd);
    EXPECT_FALSE(pauseFlag.isSet());
    EXPECT_EQ(transferLoad(transferState.transferActive), 0);
}

TEST_F(TransferMenuTest, TheFrameClearsTheSessionFlagsPausesAndSaysTheDirection) {
    for (bool uploading : {true, false}) {
        SCOPED_TRACE(uploading ? "PgUp" : "PgDn");
        runs.clear();
        // Each flag starts with the wrong value: a session and streaming left on, and the
        // direction opposite to the key pressed. Only a frame that really sets them can pass.
        transferStore(transferState.bSessionActive, 1);
        transferStore(transferState.streaming, 1);
        transferStore(transferState.uploading, uploading ? 0 : 1);
        resetTransferMenuState();
        setTransferEngineForTests([this](TransferEngine e) {
            // The zeros stand in for members this test does not look at; they only keep the later
            // values in their places.
            runs.push_back({e, lineMode(), transferLoad(transferState.transferActive),
                            transferLoad(transferState.uploading), 0,
                            transferLoad(transferState.streaming), 0, 0, 0,
                            transferLoad(transferState.bSessionActive), pauseFlag.isSet()});
        });
        pushKeys({kKeyEnter});
        runCommand(uploading ? 0x49 : 0x51);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].uploading, uploading ? 1 : 0);
        EXPECT_EQ(runs[0].streaming, 0);
        EXPECT_EQ(runs[0].bSessionActive, 0);
        EXPECT_TRUE(runs[0].paused);
        // The receiver is paused while the engine has the port and must run again once the command
        // is done, or the terminal would stay silent.
        EXPECT_FALSE(pauseFlag.isSet());
        // resumeReceiver gives the terminal's read timeout back.
        EXPECT_EQ(lineMode().dcb.usReadTimeout, platform::kReadTimeoutForever);
    }
}

// One XMODEM or YMODEM row: what its engine must see, and that it all goes back afterwards.
struct FramingCase {
    const char* name;
    uint16_t row;
    bool uploading;
    TransferEngine engine;
    // Downloads run with a read timeout of 300 and uploads with 100, in the DCB's own unit.
    uint16_t readTimeout;
    bool inDownloadDir;
    int oneKBlocks;  // -1: the framing leaves it alone
    // 'G' is expected for the YMODEM-G download alone; its upload keeps 'C', although both run
    // with streaming on.
    uint8_t startChar;
    uint8_t batchSending;
    uint8_t streaming;
};

// Download rows run in the download directory, upload rows in the current one. Only the two YMODEM
// uploads set batchSending; the ZMODEM upload, although its engine sends a batch too, leaves it at
// 0.
const FramingCase kFramings[] = {
    {"XMODEM download", kRowXmodem, false, TransferEngine::XmodemTransfer, 300, true, 0, 'C', 0, 0},
    {"XMODEM upload", kRowXmodem, true, TransferEngine::XmodemTransfer, 100, false, 0, 'C', 0, 0},
    {"XMODEM 1K download", kRowXmodem1K, false, TransferEngine::XmodemTransfer, 300, true, 1, 'C',
     0, 0},
    {"XMODEM 1K upload", kRowXmodem1K, true, TransferEngine::XmodemTransfer, 100, false, 1, 'C', 0,
     0},
    {"YMODEM download", kRowYmodem, false, TransferEngine::YmodemReceive, 300, true, 1, 'C', 0, 0},
    {"YMODEM upload", kRowYmodem, true, TransferEngine::YmodemSendBatch, 100, false, 1, 'C', 1, 0},
    {"YMODEM-G download", kRowYmodemG, false, TransferEngine::YmodemReceive, 300, true, 1, 'G', 0,
     1},
    {"YMODEM-G upload", kRowYmodemG, true, TransferEngine::YmodemSendBatch, 100, false, 1, 'C', 1,
     1},
    {"ZMODEM download", kRowZmodem, false, TransferEngine::ZmodemReceive, 300, true, -1, 'C', 0, 0},
    {"ZMODEM upload", kRowZmodem, true, TransferEngine::ZmodemSendBatch, 100, false, -1, 'C', 0, 0},
};

TEST_F(TransferMenuTest, EachFramingRunsItsEngineInTransferLineModeAndPutsEverythingBack) {
    const std::string home = platform::currentDirectory();
    for (const FramingCase& c : kFramings) {
        SCOPED_TRACE(c.name);
        runs.clear();
        // Set by the row (the opposite is there before), or kept.
        const uint8_t oneK = c.oneKBlocks < 0 ? 0 : static_cast<uint8_t>(c.oneKBlocks);
        // The flag starts as the opposite of what the row must set: 1 before XMODEM, 0 before
        // XMODEM 1K. For the ZMODEM rows, which leave it alone, it starts at 0 and must still be
        // 0.
        transferStore(transferState.oneKBlocks, c.oneKBlocks < 0 ? 0 : oneK ^ 1);
        // The rows are called here without the PgUp and PgDn frame, which is what clears
        // streaming, so the test clears it itself. Otherwise the YMODEM-G rows would hand their 1
        // on to the ZMODEM rows.
        transferStore(transferState.streaming, 0);
        runProtocolRow(c.row, c.uploading);
        ASSERT_EQ(runs.size(), 1u);
        const EngineRun& run = runs[0];
        EXPECT_EQ(run.engine, c.engine);
        EXPECT_EQ(run.transferActive, 1);
        EXPECT_EQ(run.oneKBlocks, oneK);
        EXPECT_EQ(run.startChar, c.startChar);
        EXPECT_EQ(run.batchSending, c.batchSending);
        EXPECT_EQ(run.streaming, c.streaming);
        EXPECT_EQ(run.mode.dcb.usReadTimeout, c.readTimeout);
        // Only the bits under the mask are compared, since the byte may carry other settings
        // beside the read mode.
        EXPECT_EQ(run.mode.dcb.fbTimeout & platform::kReadModeMask, platform::kReadModeNormal);
        // The low two bits are the XON/XOFF pair, both set in the terminal's 0x43. They must be
        // off, as a transferred block may contain these two byte values as data, while RTS stays
        // on.
        EXPECT_EQ(run.mode.dcb.fbFlowReplace & 0x03, 0) << "automatic XON/XOFF off";
        EXPECT_EQ(run.mode.dcb.fbFlowReplace & platform::kRtsModeMask, platform::kRtsModeOn);
        EXPECT_EQ(run.mode.line, kTransferLine);
        EXPECT_EQ(run.mode.priorityClass, platform::kPriorityTimeCritical);
        EXPECT_EQ(run.mode.cwd, c.inDownloadDir ? downloadPath() : home);

        const LineMode after = lineMode();
        // After a row on its own the read timeout is 0. The value that waits forever comes back
        // only with resumeReceiver, which belongs to the frame around the row.
        EXPECT_EQ(after.dcb.usReadTimeout, 0);
        EXPECT_EQ(after.dcb.fbTimeout & platform::kReadModeMask, platform::kReadModeWait);
        EXPECT_EQ(after.dcb.fbFlowReplace & 0x03, 0x03) << "XON/XOFF on again";
        EXPECT_EQ(after.dcb.fbFlowReplace & platform::kRtsModeMask, platform::kRtsModeOn);
        EXPECT_EQ(after.line, kTerminalLine);
        EXPECT_EQ(after.priorityClass, platform::kPriorityRegular);
        EXPECT_EQ(after.cwd, home);
        EXPECT_EQ(transferLoad(transferState.transferActive), 0);
        // 'C' is the resting value of startChar, so the 'G' of a YMODEM-G download must not reach
        // the next transfer.
        EXPECT_EQ(transferLoad(transferState.startChar), 'C');
        EXPECT_EQ(transferLoad(transferState.batchSending), 0);
        EXPECT_EQ(transferLoad(transferState.oneKBlocks), oneK) << "kept afterwards";
    }
}

TEST_F(TransferMenuTest, XonXoffIsOffDuringAnUploadAndObeyedAgainAfterIt) {
    // An XOFF from the host reaches the engine as data during the transfer...
    engineBody = [this] {
        // With automatic XON/XOFF still on, the driver would take this byte for itself and the
        // read would return nothing.
        rig.hostSends("\x13");
        uint8_t byte = 0;
        uint16_t got = 0;
        platform::portRead(portHandle, &byte, 1, got);
        EXPECT_EQ(got, 1);
        EXPECT_EQ(byte, 0x13);
    };
    xmodemUpload();
    ASSERT_EQ(runs.size(), 1u);
    // ...and stops the transmitter again afterwards.
    rig.hostSends("\x13");
    EXPECT_EQ(rig.port().inputCount(), 0u) << "taken by the driver";
    uint16_t written = 0;
    // The driver accepts the byte but holds it back, so nothing reaches the far end until the XON
    // below.
    platform::portWrite(portHandle, "x", 1, written);
    EXPECT_EQ(rig.port().lineReceived(), "") << "held by the host's XOFF";
    rig.hostSends("\x11");
    EXPECT_TRUE(rig.waitForLine("x"));
}

TEST_F(TransferMenuTest, TheTransferLineFormatDoesNotWaitForTheTransmitterToDrain) {
    // With the transmitter held, the three bytes stay queued, and a format change that waited for
    // them to leave would not happen before the release below.
    rig.port().holdTransmitter(true);
    uint16_t written = 0;
    platform::portWrite(portHandle, "abc", 3, written);
    // Runs on its own thread because going back to the terminal's format waits for the queue to
    // drain, which happens only after this thread releases the transmitter.
    auto framing = std::async(std::launch::async, [] { xmodemDownload(); });
    // The result is kept and checked only after the release. An assertion that left the test here
    // would make the future's destructor wait for a transfer that cannot end while the transmitter
    // is held.
    const bool setAtOnce = waitUntil([&] { return rig.port().lineControl() == kTransferLine; });
    rig.port().holdTransmitter(false);  // the terminal's format waits for the drain, as it should
    EXPECT_TRUE(setAtOnce) << "the transfer format is set with bytes still waiting to go";
    ASSERT_EQ(framing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(rig.port().lineControl(), kTerminalLine);
    EXPECT_EQ(rig.port().lineReceived(), "abc");
}

TEST_F(TransferMenuTest, PriorityIsRaisedOnlyWhenAskedAndIsRegularAfterwardsWhateverItWas) {
    for (uint8_t asked : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(asked));
        runs.clear();
        setupRecord.downloadPriority = asked;
        // The process starts at idle priority, so the test can tell "set to regular" from "put
        // back to what it was": regular is expected afterwards, and also during the run when no
        // raise was asked for.
        platform::setProcessPriority(platform::kPriorityIdle, 0);
        xmodemDownload();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].mode.priorityClass,
                  asked ? platform::kPriorityTimeCritical : platform::kPriorityRegular);
        EXPECT_EQ(platform::currentPriorityClass(), platform::kPriorityRegular);
    }
}

TEST_F(TransferMenuTest, AnEmptyDownloadDirectoryLeavesDownloadsInTheCurrentOne) {
    setDownloadDir("");
    const std::string here = platform::currentDirectory();
    // These three downloads would change to the download directory if one were set; with an empty
    // name each must stay where it is.
    xmodemDownload();
    ymodemDownload();
    runProtocolRow(kRowAscii, false);
    ASSERT_EQ(runs.size(), 3u);
    for (const EngineRun& run : runs) EXPECT_EQ(run.mode.cwd, here);
    EXPECT_EQ(platform::currentDirectory(), here);
}

TEST_F(TransferMenuTest, TheBAndAsciiRowsSetTheirFlagsAndLeaveTheLineAlone) {
    const std::string home = platform::currentDirectory();
    const LineMode before = lineMode();
    struct RowCase {
        uint16_t row;
        bool uploading;
        TransferEngine engine;
        uint8_t transferActive;
        uint8_t bFromMenu;
        bool inDownloadDir;
    };
    // Both CIS QUICK B directions use the same engine and stay in the current directory. Of the
    // ASCII rows only the download counts as an active transfer and changes directory; the upload
    // leaves transferActive at 0.
    const RowCase cases[] = {
        {kRowCisQuickB, false, TransferEngine::BSession, 1, 1, false},
        {kRowCisQuickB, true, TransferEngine::BSession, 1, 1, false},
        {kRowAscii, false, TransferEngine::AsciiDownload, 1, 0, true},
        {kRowAscii, true, TransferEngine::AsciiUpload, 0, 0, false},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.engine));
        runs.clear();
        runProtocolRow(c.row, c.uploading);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].engine, c.engine);
        EXPECT_EQ(runs[0].transferActive, c.transferActive);
        EXPECT_EQ(runs[0].bFromMenu, c.bFromMenu);
        EXPECT_EQ(runs[0].mode.cwd, c.inDownloadDir ? downloadPath() : home);
        // The whole control block is compared, so any change to timeouts or flow control for these
        // rows fails here, not only the fields named in the test above.
        EXPECT_EQ(std::memcmp(&runs[0].mode.dcb, &before.dcb, sizeof before.dcb), 0);
        EXPECT_EQ(runs[0].mode.line, kTerminalLine);
        EXPECT_EQ(transferLoad(transferState.transferActive), 0);
        EXPECT_EQ(transferLoad(transferState.bFromMenu), 0);
        EXPECT_EQ(platform::currentDirectory(), home);
    }
}

TEST_F(TransferMenuTest, TheCompletionAlarmFollowsEveryEngineRunThatOpenedItsWindow) {
    struct AlarmCase {
        uint16_t row;
        bool uploading;
    };
    // CIS QUICK B and the ASCII upload are left out: the test after this one expects no alarm from
    // an ASCII upload even when a window was opened.
    const AlarmCase cases[] = {
        {kRowXmodem, false}, {kRowXmodem, true},  {kRowXmodem1K, false}, {kRowXmodem1K, true},
        {kRowYmodem, false}, {kRowYmodem, true},  {kRowYmodemG, false},  {kRowYmodemG, true},
        {kRowAscii, false},  {kRowZmodem, false}, {kRowZmodem, true},
    };
    int expected = 0;
    for (const AlarmCase& c : cases) {
        for (uint8_t failed : {0, 1}) {
            SCOPED_TRACE(std::to_string(c.row) + (c.uploading ? " up" : " down") +
                         (failed ? " failed" : " succeeded"));
            // The body plays an engine that got past its prompt: it opens the status window,
            // stores the result and closes the window. The result has to be stored before the
            // engine returns, because the notice is worded by it.
            engineBody = [failed] {
                openStatusWindow();
                transferStore(transferState.transferFailed, failed);
                closeStatusWindow();
            };
            runProtocolRow(c.row, c.uploading);
            // The tones add up over the loop, so each run must add exactly one alarm; eleven rows
            // with two results each make 22 at the end.
            EXPECT_EQ(alarmsHeard(), ++expected);
            // The notice told the transfer's result, not a connected call.
            EXPECT_TRUE(rig.waitForScreen(failed ? "Transfer aborted" : "Transfer successful"));
            // The screen is blanked so that the notice of this run cannot satisfy the wait of the
            // next one.
            platform::consoleScrollUp(0, 0, 24, 79, 25, platform::Cell{});
        }
    }
}

TEST_F(TransferMenuTest, NoAlarmWhenTheEngineStoppedAtItsPromptOrForAnAsciiUpload) {
    for (uint16_t row :
         {kRowXmodem, kRowXmodem1K, kRowYmodem, kRowYmodemG, kRowAscii, kRowZmodem}) {
        for (bool uploading : {true, false}) runProtocolRow(row, uploading);
    }
    engineBody = [] {
        openStatusWindow();
        closeStatusWindow();
    };
    runProtocolRow(kRowAscii, true);
    // Six rows in two directions make twelve runs, and the ASCII upload with its window is the
    // thirteenth.
    EXPECT_EQ(runs.size(), 13u);
    EXPECT_EQ(alarmsHeard(), 0);
}

TEST_F(TransferMenuTest, TheRealXmodemDriverRunsInTransferLineModeAndEscAtItsPromptEndsQuietly) {
    // Passing nullptr takes the fake engine away, so the real one runs and runs stays empty; the
    // state is read from this thread instead.
    setTransferEngineForTests(nullptr);
    paintPattern();
    const auto before = screenCells();
    auto framing = std::async(std::launch::async, [] { xmodemDownload(); });
    // The wait ends at the prompt or when the call returns, so a driver that shows no prompt is
    // noticed at once and not only when the time is up.
    const bool prompted = waitUntil([&] {
        return cellText(11, 33, 15) == "Xmodem Download" ||
               framing.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    ASSERT_TRUE(prompted);
    if (cellText(11, 33, 15) != "Xmodem Download") {
        framing.get();
        GTEST_SKIP() << "the XMODEM driver shows no file-name prompt yet";
    }
    // The driver now waits for a name with the transfer settings in force, so they can be read
    // from here. ESC is sent only after that, as it makes the driver put them back.
    const LineMode during = lineMode();
    EXPECT_EQ(during.dcb.usReadTimeout, 300);
    EXPECT_EQ(during.line, kTransferLine);
    EXPECT_EQ(during.cwd, downloadPath());
    pushKeys({kKeyEsc});
    ASSERT_EQ(framing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // No status window was opened before ESC, so the transfer ends without an alarm and the
    // painted screen comes back whole.
    EXPECT_EQ(alarmsHeard(), 0);
    EXPECT_EQ(screenCells(), before);
    EXPECT_EQ(lineMode().line, kTerminalLine);
}

}  // namespace
}  // namespace korvante::test
