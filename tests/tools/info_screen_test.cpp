// The information screen: the box and its labels, each value from the state it shows, the
// line-settings text, the carrier, and the length of the current call.
#include "tools/info_screen.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "logs/call_log.h"
#include "logs/capture_log.h"
#include "logs/printer_echo.h"
#include "platform/console/console.h"
#include "platform/keyboard/keyboard.h"
#include "serial/port_access.h"
#include "support/concat.h"
#include "support/fake_adapter.h"
#include "tools/tools_fixture.h"

namespace korvante::test {
namespace {

using namespace std::string_literals;

// Port, logs and clock are set up before a test changes what it needs and opens the screen. The
// time is fixed at 09:07:30, so the Time row doesn't depend on when the tests run.
class InfoScreenTest : public ToolsTest {
  protected:
    InfoScreenTest() {
        resetLogs();
        openComPort();
        setInfoTimeForTests(platform::DateTime{2024, 5, 6, 1, 9, 7, 30, 0});
    }
    // Capture, call and printer state outlive the fixture, so they are reset here too, or an open
    // capture would show up in a later test.
    ~InfoScreenTest() override { resetLogs(); }
    static void resetLogs() {
        resetCaptureLogState();
        resetCallLogState();
        resetPrinterEchoState();
    }

    // Opens the screen and waits until its last value is written.
    void open() {
        start(ShowInfo);
        // The printer row is written last, so once it is complete the rows above can be read.
        // Seven cells are compared, which makes "Online" count only with its blank after it.
        ASSERT_TRUE(waitUntil([&] {
            const std::string printer = value(18, 7);
            return printer == "Online " || printer == "Offline";
        }));
    }
    // Any key closes it; the key is used up.
    void close() {
        rig.typeKeys("x");
        ASSERT_TRUE(finished());
        EXPECT_EQ(platform::kbdQueuedKeys(), 0u);
    }
    // The n cells of a row's value, from column 39.
    std::string value(int row, int n) { return cellsText(row, 39, n); }
};

TEST_F(InfoScreenTest, BoxShowsEveryLabelAndTheDefaultsAndGoesAway) {
    const auto before = screenCells();
    open();
    const std::string line(36, '\xCD');
    const std::string blank = concat("\xBA", std::string(36, ' '), "\xBA");
    std::vector<std::string> rows = {concat("\xC9", line, "\xBB"),
                                     "\xBA                INFO                \xBA", blank, blank};
    // Labels from column 24, values from column 39.
    const std::pair<std::string, std::string> lines[] = {
        {"Line Settings:", "1200,N,8,1,COM1"},
        {"Duplex:", "Full"},
        {"CR/LF Toggle:", "OFF"},
        {"DTR Control:", "ON"},
        {"XON/XOFF:", "OFF"},
        {"Log File:", "Closed"},
        {"Line status:", "Offline"},
        {"Time:", "09:07"},
        {"Elapsed time:", "00:00:00"},
        {"Printer:", "Offline"},
    };
    // A row is 38 cells: the frame, 2 blanks, 15 for the label, 19 for the value and the frame.
    // That puts the label at column 24 and the value at 21 + 3 + 15 = 39.
    for (const auto& [label, text] : lines) {
        rows.push_back(concat("\xBA  ", label, std::string(15 - label.size(), ' '), text,
                              std::string(19 - text.size(), ' '), "\xBA"));
    }
    rows.push_back(blank);
    rows.push_back(concat("\xC8", line, "\xBC"));
    // Four rows above the values, ten values and two rows below make 16, on screen rows 5 to 20.
    for (int r = 0; r < 16; ++r) EXPECT_EQ(cellsText(5 + r, 21, 38), rows[r]) << "box row " << r;
    EXPECT_TRUE(attrsAre(9, 21, 18, kPopupNormal));
    // The highlight covers just the text of a value, so these are the lengths of the texts above:
    // 15 for "1200,N,8,1,COM1", 4 for "Full". The remaining cells up to the frame keep the normal
    // attribute.
    const int widths[] = {15, 4, 3, 3, 3, 6, 7, 5, 8, 7};
    for (int r = 9; r <= 18; ++r) {
        EXPECT_TRUE(attrsAre(r, 39, widths[r - 9], kPopupHighlight)) << r;
        EXPECT_TRUE(attrsAre(r, 39 + widths[r - 9], 19 - widths[r - 9], kPopupNormal)) << r;
    }
    EXPECT_EQ(cellsText(4, 21, 38), std::string(38, 'e')) << "nothing above the box";
    close();
    EXPECT_EQ(screenCells(), before);
}

TEST_F(InfoScreenTest, EachValueFollowsTheStateItShows) {
    // The values set here are the opposite of the defaults checked in the test before, so a row
    // with a fixed text would fail.
    setupRecord.halfDuplex = 1;
    setupRecord.lfAfterCr = 1;
    setupRecord.dtrControl = 0;
    setupRecord.flowControl = 0x43;  // both XON/XOFF bits
    storeSharedByte(printerEcho, 1);
    rig.port(1).setDcd(true);
    setInfoTimeForTests(platform::DateTime{2024, 5, 6, 1, 23, 59, 59, 0});
    open();
    // Where the range is longer than the text, the extra cells must be blank: "Half" is read as
    // five cells.
    EXPECT_EQ(value(10, 5), "Half ");
    EXPECT_EQ(value(11, 4), "ON  ");
    EXPECT_EQ(value(12, 4), "OFF ");
    EXPECT_EQ(value(13, 4), "ON  ");
    EXPECT_EQ(value(15, 8), "Online  ");
    EXPECT_EQ(value(16, 6), "23:59 ");
    EXPECT_EQ(value(18, 8), "Online  ");
    close();

    // Only both bits are XON/XOFF; the carrier is read afresh at each opening.
    setupRecord.flowControl = 0x01;
    rig.port(1).setDcd(false);
    open();
    EXPECT_EQ(value(13, 4), "OFF ");
    EXPECT_EQ(value(15, 8), "Offline ");
    close();
}

// Under the box, the control lines as the program drives them and the modem lines as read
// when the box opens, for a board's console: its reset lines, and whether it is there at all.
TEST_F(InfoScreenTest, TheModemLinesShowInABoxUnderIt) {
    const auto before = screenCells();
    auto& port = rig.port(1);
    // DSR and RTS are left alone and are expected to show as on, so both rows mix on and off
    // lines.
    port.setCts(false);
    port.setRi(true);
    port.setDcd(true);
    dtrOff();
    open();
    const std::string line(36, '\xCD');
    EXPECT_EQ(cellsText(21, 21, 38), concat("\xC9", line, "\xBB"));
    EXPECT_EQ(cellsText(22, 21, 38),
              concat("\xBA  Lines out:     DTR- RTS+", std::string(10, ' '), "\xBA"));
    EXPECT_EQ(cellsText(23, 21, 38), concat("\xBA  Lines in:      CTS- DSR+ RI+ DCD+ \xBA"));
    EXPECT_EQ(cellsText(24, 21, 38), concat("\xC8", line, "\xBC"));
    EXPECT_TRUE(attrsAre(22, 39, 9, kPopupHighlight));
    EXPECT_TRUE(attrsAre(23, 39, 18, kPopupHighlight));
    EXPECT_TRUE(attrsAre(22, 21, 18, kPopupNormal));
    close();
    EXPECT_EQ(screenCells(), before);

    // Read afresh at each opening.
    dtrOn();
    // Each line changed above is turned round, so text kept from the first opening would fail.
    port.setCts(true);
    port.setRi(false);
    port.setDcd(false);
    open();
    EXPECT_EQ(value(22, 9), "DTR+ RTS+");
    EXPECT_EQ(value(23, 18), "CTS+ DSR+ RI- DCD-");
    close();
}

// A port opened by an adapter's stable name or a pattern says which device it found.
TEST_F(InfoScreenTest, APortOpenedByANameShowsTheDeviceItFound) {
    FakeAdapter adapter;
    ASSERT_FALSE(adapter.slave.empty());
    const auto link = rig.currentDir() / "usb-Maker_Board_Console_A1B2C3-if00-port0";
    std::filesystem::create_symlink(adapter.slave, link);
    // The fixture has already opened a port. It is closed first, and the new device is set before
    // openPort, which is what opens it.
    platform::portClose(portHandle);
    platform::setComDevice(1, link.string());
    ASSERT_EQ(openPort(), 0);
    open();
    EXPECT_EQ(cellsText(19, 24, 14), "Device:       ");
    // The row shows the device behind the link, not the link's name, and without its "/dev/":
    // "/dev/pts/3" would read "pts/3".
    const std::string shown = adapter.slave.substr(5);  // pts/N
    EXPECT_EQ(value(19, 19), concat(shown, std::string(19 - shown.size(), ' ')));
    EXPECT_TRUE(attrsAre(19, 39, static_cast<int>(shown.size()), kPopupHighlight));
    close();
}

TEST(ModemLineTexts, EachLineIsNamedWithItsState) {
    // Bit 0x02 of the output value is RTS. For the input lines, 0xF0 holds the bits of all four.
    EXPECT_EQ(modemOutputText(0x00), "DTR- RTS-");
    EXPECT_EQ(modemOutputText(0x02), "DTR- RTS+");
    EXPECT_EQ(modemInputText(platform::kModemDsr | platform::kModemDcd), "CTS- DSR+ RI- DCD+");
    EXPECT_EQ(modemInputText(0xF0), "CTS+ DSR+ RI+ DCD+");
}

// A port made as a new pty is of use only where the user can find its other end again.
TEST_F(InfoScreenTest, APtyPortShowsThePathOfItsOtherEnd) {
    platform::portClose(portHandle);
    platform::setComDevice(1, "pty");
    ASSERT_EQ(openPort(), 0);
    // The number of a new pty is known only after the open, so the path is asked of the port
    // itself.
    const std::string path = platform::portPeerPath(portHandle);
    // rfind from position 0 can match just at the start, so this checks the prefix.
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    open();
    EXPECT_EQ(cellsText(19, 24, 14), "Pty other end:");
    // Unlike a found device, this path keeps its "/dev/", so that the user can copy it as it
    // stands. It has to fit in the 19 cells.
    EXPECT_EQ(value(19, 19), concat(path, std::string(19 - path.size(), ' ')));
    EXPECT_TRUE(attrsAre(19, 39, static_cast<int>(path.size()), kPopupHighlight));
    close();
}

TEST_F(InfoScreenTest, APausedCaptureStillCountsAsOpen) {
    // The capture is opened through its own prompt, which has to be finished before the
    // information screen starts.
    start(ToggleCapture);
    ASSERT_TRUE(rig.waitForScreen("Log File Capture"));
    rig.typeKeys("capture.txt\r");
    ASSERT_TRUE(finished());
    PauseCapture();
    // Both flags are asserted first: the capture has to be open and paused at once for the "Open"
    // below to mean anything.
    ASSERT_EQ(loadSharedByte(captureOpen), 1);
    ASSERT_EQ(loadSharedByte(capturePaused), 1);
    open();
    EXPECT_EQ(value(14, 7), "Open   ");
    close();
}

TEST_F(InfoScreenTest, ElapsedTimeIsTheCurrentCallsLengthWithMoreHourDigitsPast99) {
    const char name[kCallNameLength] = {'B', 'B', 'S'};
    setCallClockForTests(CallClockReading{5000, {}});
    recordCallStart(name);
    // The second reading is 360123 seconds after the first, which is 100 hours, 2 minutes and 3
    // seconds.
    setCallClockForTests(CallClockReading{5000 + 100 * 3600 + 2 * 60 + 3, {}});
    open();
    EXPECT_EQ(value(17, 10), "100:02:03 ");
    close();
}

TEST(InfoScreenText, ElapsedTimeHasAtLeastTwoDigitsEach) {
    EXPECT_EQ(callLengthText(0), "00:00:00");
    EXPECT_EQ(callLengthText(59), "00:00:59");
    EXPECT_EQ(callLengthText(3600 + 61), "01:01:01");
    EXPECT_EQ(callLengthText(99 * 3600 + 59 * 60 + 59), "99:59:59");
    EXPECT_EQ(callLengthText(100 * 3600), "100:00:00");
    // The largest 32-bit count: 1193046 hours take 4294965600 seconds, and the 1695 left are 28
    // minutes and 15 seconds.
    EXPECT_EQ(callLengthText(4294967295u), "1193046:28:15");
}

struct LineCase {
    uint32_t baud;
    uint8_t parity, dataBits, stopBits;
    char port;
    const char* text;
};

// Parity 0 to 4 gives N, O, E, M and S, and stop bits 0 to 2 give 1, 1.5 and 2. The row with 7, 9,
// 9 and '9' is out of range throughout and falls back to E, 7, 2 and COM3. The parity fallback is
// E, although M and S have higher numbers.
TEST(InfoScreenText, LineSettingsTakeEachPieceAndTheLastOfAKindForAnythingElse) {
    const LineCase cases[] = {
        {1200, 0, 8, 0, '1', "1200,N,8,1,COM1"},
        {2400, 2, 7, 0, '2', "2400,E,7,1,COM2"},  // as a dialled entry of 2400,E,7,1 on COM2
        {19200, 2, 7, 1, '2', "19200,E,7,1.5,COM2"},
        {300, 1, 8, 2, '3', "300,O,8,2,COM3"},
        {4800, 0, 8, 0, '1', "4800,N,8,1,COM1"},
        {9600, 0, 8, 0, '1', "9600,N,8,1,COM1"},
        {57600, 7, 9, 9, '9', "57600,E,7,2,COM3"},
        {38400, 3, 5, 0, '1', "38400,M,5,1,COM1"},
        {38400, 4, 6, 0, '1', "38400,S,6,1,COM1"},
        {115200, 0, 8, 0, '1', "115200,N,8,1,COM1"},
        {921600, 0, 8, 0, '1', "921600,N,8,1,COM1"},
        {12000000, 0, 8, 0, '1', "12M0,N,8,1,COM1"},
    };
    for (const LineCase& c : cases) {
        SetupRecord r = defaultSetupRecord();
        // A rate the record can't take stops the test here, before a wrong text could be blamed on
        // lineSettingsText.
        ASSERT_TRUE(setLineRate(r, c.baud));
        r.parity = c.parity;
        r.dataBits = c.dataBits;
        r.stopBits = c.stopBits;
        // Index 3 is the digit after "COM".
        r.portName[3] = c.port;
        EXPECT_EQ(lineSettingsText(r), c.text);
    }
}

TEST_F(InfoScreenTest, LineSettingsOfTheDialledEntryAppearOnTheScreen) {
    setupRecord.baudRate = 2400;
    setupRecord.parity = 2;
    setupRecord.dataBits = 7;
    setupRecord.stopBits = 0;
    setupRecord.portName[3] = '2';
    open();
    // The text has 15 characters; the sixteenth cell shows that nothing follows it.
    EXPECT_EQ(value(9, 16), "2400,E,7,1,COM2 ");
    close();
}

}  // namespace
}  // namespace korvante::test
