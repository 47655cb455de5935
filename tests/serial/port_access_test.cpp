// The COM port as the program opens and configures it, checked on the rig's loopbacks.
#include "serial/port_access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/host_terminal/beep.h"
#include "platform/serial/serial_devices.h"
#include "platform/system/threads.h"
#include "serial/port_fixture.h"
#include "support/concat.h"
#include "support/fake_adapter.h"

namespace korvante::test {
namespace {

using namespace platform;
using namespace std::chrono_literals;

constexpr uint8_t kPopup = 0x1E;  // yellow on blue: no cell of the filled screen has it

// An inner row of a box: a blank after the border, one more blank, the text, blanks to width.
std::string boxRow(std::string_view text, size_t width) {
    std::string row = "  ";
    row += text;
    row.resize(width, ' ');
    return row;
}

class PortAccessTest : public PortFixture {
  protected:
    void expectPortPrompt();
};

// The prompt as it must look while it waits for a key.
void PortAccessTest::expectPortPrompt() {
    EXPECT_EQ(rig.cellChar(10, 21), 0xC9);
    EXPECT_EQ(rig.cellChar(10, 58), 0xBB);
    EXPECT_EQ(rig.cellChar(14, 21), 0xC8);
    EXPECT_EQ(rig.cellChar(14, 58), 0xBC);
    EXPECT_EQ(rig.cellChar(12, 21), 0xBA);
    EXPECT_EQ(rig.cellChar(12, 58), 0xBA);
    EXPECT_EQ(rig.cellChar(10, 20), 'k');  // outside the box: untouched
    EXPECT_EQ(rig.cellChar(10, 59), 'k');
    EXPECT_EQ(cellsText(11, 22, 36), boxRow("The specified COM port cannot be", 36));
    EXPECT_EQ(cellsText(12, 22, 36), boxRow("accessed. Choose COM1, COM2, or", 36));
    EXPECT_EQ(cellsText(13, 22, 36), boxRow("COM3 (1,2,3) or ESC to exit:", 36));
    for (int r = 10; r <= 14; ++r)
        for (int c = 21; c <= 58; ++c) ASSERT_EQ(rig.cellAttr(r, c), kPopup) << r << "," << c;
    int row, col;
    rig.cursor(row, col);
    EXPECT_EQ(row, 13);
    EXPECT_EQ(col, 53);
}

TEST_F(PortAccessTest, OpensTheNamedPortWithoutAsking) {
    fillScreen();
    const auto before = screenCells();
    ASSERT_EQ(openPort(), 0);
    EXPECT_NE(portHandle, 0);
    EXPECT_TRUE(rig.port(1).isOpen());
    EXPECT_EQ(screenCells(), before);
}

TEST_F(PortAccessTest, MissingPortAsksAndTheDigitTypedOpensThatPort) {
    setComDevice(2, "loopback:absent");
    std::strcpy(setupRecord.portName, "COM2");
    setupRecord.popupColors.normal = kPopup;
    fillScreen();
    consoleSetCursorPos(3, 7);
    const auto before = screenCells();

    auto result = runAside([] { return openPort(); });
    ASSERT_TRUE(rig.waitForScreen("COM3 (1,2,3) or ESC to exit:"));
    expectPortPrompt();

    // Anything but 1, 2, 3 and ESC is taken and dropped without a sound; the prompt stays.
    rig.typeKeys("x4\r ");
    rig.pressAlt('x');
    ASSERT_TRUE(rig.waitForKeysRead());
    EXPECT_TRUE(recordedTones().empty());
    expectPortPrompt();
    EXPECT_EQ(result.wait_for(0ms), std::future_status::timeout);

    rig.typeKeys("3");
    ASSERT_EQ(result.get(), 0);
    EXPECT_STREQ(setupRecord.portName, "COM3");
    EXPECT_TRUE(rig.port(3).isOpen());
    EXPECT_FALSE(rig.port(2).isOpen());
    EXPECT_EQ(screenCells(), before);
    int row, col;
    rig.cursor(row, col);
    EXPECT_EQ(row, 3);
    EXPECT_EQ(col, 7);
    EXPECT_FALSE(consoleGetCursorType().hidden);
}

// With serial adapters plugged in, the prompt lists them under its box by letter, what each
// leads to beside its stable name; a letter makes that adapter the device of the port asked for.
TEST_F(PortAccessTest, TheAdaptersPluggedInAreListedUnderThePromptAndALetterOpensOne) {
    const auto byId = rig.currentDir() / "by-id";
    std::filesystem::create_directories(byId);
    FakeAdapter ftdi, acm;
    ASSERT_FALSE(ftdi.slave.empty());
    ASSERT_FALSE(acm.slave.empty());
    const std::string ftdiName = "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    const std::string acmName = "usb-Arduino__www.arduino.cc__0043_8573531393035-if00";
    std::filesystem::create_symlink(ftdi.slave, byId / ftdiName);
    std::filesystem::create_symlink(acm.slave, byId / acmName);
    Rig::writeFile(byId / "usb-Not_A_Device", "x");
    setSerialDeviceDirectory(byId.string());
    setComDevice(2, "loopback:absent");
    std::strcpy(setupRecord.portName, "COM2");
    setupRecord.popupColors.normal = kPopup;
    fillScreen();
    const auto before = screenCells();

    auto result = runAside([] { return openPort(); });
    ASSERT_TRUE(rig.waitForScreen("COM3 (1,2,3) or ESC to exit:"));
    expectPortPrompt();
    ASSERT_TRUE(rig.waitForScreen("its letter opens it as COM2"));
    const std::string border(74, '\xCD');
    EXPECT_EQ(cellsText(15, 2, 76), concat("\xC9", border, "\xBB"));
    EXPECT_EQ(cellsText(16, 4, 59), "Or a serial adapter plugged in: its letter opens it as COM2");
    const auto row = [](char letter, const std::string& device, const std::string& name) {
        std::string text = concat(std::string(1, letter), "  ", device.substr(5));
        text.resize(15, ' ');
        return concat(text, name);
    };
    const std::string a = row('A', acm.slave, acmName), b = row('B', ftdi.slave, ftdiName);
    EXPECT_EQ(cellsText(17, 4, static_cast<int>(a.size())), a);
    EXPECT_EQ(cellsText(18, 4, static_cast<int>(b.size())), b);
    EXPECT_EQ(cellsText(19, 2, 76), concat("\xC8", border, "\xBC"));
    EXPECT_EQ(rig.cellChar(20, 2), 'u') << "nothing under the list";

    // A letter past the list is a key like any other: ignored.
    rig.typeKeys("cx");
    ASSERT_TRUE(rig.waitForKeysRead());
    EXPECT_EQ(result.wait_for(0ms), std::future_status::timeout);
    rig.typeKeys("b");
    ASSERT_EQ(result.get(), 0);
    EXPECT_STREQ(setupRecord.portName, "COM2");
    EXPECT_EQ(comDevice(2), (byId / ftdiName).string());
    EXPECT_EQ(portDevicePath(portHandle), (byId / ftdiName).string());
    EXPECT_EQ(screenCells(), before);
    uint16_t written = 0;
    ASSERT_EQ(portWrite(portHandle, "hi", 2, written), kSerialOk);
    EXPECT_TRUE(ftdi.waitForLine("hi"));
}

TEST_F(PortAccessTest, EscapeAtThePromptGivesUpWithNothingSent) {
    setComDevice(1, "loopback:absent");
    fillScreen();
    const auto before = screenCells();
    auto result = runAside([] { return openPort(); });
    ASSERT_TRUE(rig.waitForScreen("COM3 (1,2,3) or ESC to exit:"));
    rig.typeKeys("\x1b");
    EXPECT_EQ(result.get(), 255);
    EXPECT_EQ(portHandle, 0);
    EXPECT_STREQ(setupRecord.portName, "COM1");
    EXPECT_EQ(screenCells(), before);
    for (int n = 1; n <= 3; ++n) {
        EXPECT_FALSE(rig.port(n).isOpen());
        EXPECT_EQ(rig.lineReceived(n), "");
    }
}

// The setup file names the port: only COM1-COM3 are opened from it, anything else asks.
TEST_F(PortAccessTest, ANameThatIsNoComPortIsNeverOpened) {
    registerLoopback("file");
    for (const char* name : {"loopback:file", "pty", "COM4", "COM0"}) {
        SCOPED_TRACE(name);
        resetPortAccessState();
        std::memset(setupRecord.portName, 0, sizeof setupRecord.portName);
        // Fills the field without a NUL where the name is as long as it: a damaged file can.
        std::memcpy(setupRecord.portName, name,
                    std::min(std::strlen(name), sizeof setupRecord.portName));
        auto result = runAside([] { return openPort(); });
        ASSERT_TRUE(rig.waitForScreen("COM3 (1,2,3) or ESC to exit:"));
        rig.typeKeys("2");
        ASSERT_EQ(result.get(), 0);
        EXPECT_STREQ(setupRecord.portName, "COM2");
        EXPECT_TRUE(rig.port(2).isOpen());
    }
}

TEST_F(PortAccessTest, ReopenMovesToThePortOfTheGridRowAndAppliesTheDcb) {
    openComPort(1);
    setupRecord.portRow = 12;
    dcbSettings.readTimeout = 65535;
    dcbSettings.timeoutMode = 0x02;
    ASSERT_EQ(reopenPort(), 0);
    EXPECT_FALSE(rig.port(1).isOpen());
    EXPECT_TRUE(rig.port(3).isOpen());
    EXPECT_STREQ(setupRecord.portName, "COM3");
    EXPECT_EQ(setupRecord.portRow, 12);
    DeviceControlBlock dcb{};
    ASSERT_EQ(portGetDcb(portHandle, dcb), 0);
    EXPECT_EQ(dcb.usReadTimeout, 65535);
    EXPECT_EQ(dcb.fbTimeout & kReadModeMask, 0x02);

    // A grid row whose port is missing asks; the digit typed decides the row.
    setComDevice(2, "loopback:absent");
    setupRecord.portRow = 11;
    auto result = runAside([] { return reopenPort(); });
    ASSERT_TRUE(rig.waitForScreen("COM3 (1,2,3) or ESC to exit:"));
    rig.typeKeys("1");
    ASSERT_EQ(result.get(), 0);
    EXPECT_STREQ(setupRecord.portName, "COM1");
    EXPECT_EQ(setupRecord.portRow, 10);
    EXPECT_TRUE(rig.port(1).isOpen());
    EXPECT_FALSE(rig.port(3).isOpen());

    // ESC leaves no port open: the caller ends the program.
    setComDevice(3, "loopback:absent");
    setupRecord.portRow = 12;
    result = runAside([] { return reopenPort(); });
    ASSERT_TRUE(rig.waitForScreen("COM3 (1,2,3) or ESC to exit:"));
    rig.typeKeys("\x1b");
    EXPECT_EQ(result.get(), 255);
    EXPECT_EQ(portHandle, 0);
    EXPECT_FALSE(rig.port(1).isOpen());
}

TEST_F(PortAccessTest, BaudRateReachesTheLineAndPicksTheGridRows) {
    openComPort();
    // The defaults say 300 (row 10) beside 1200 until the rate is given to the driver.
    ASSERT_EQ(setupRecord.baudRowLow, 10);
    EXPECT_EQ(setBaudRate(), 0);
    EXPECT_EQ(rig.port().baudRate(), 1200u);
    EXPECT_EQ(setupRecord.baudRowLow, 11);
    EXPECT_EQ(setupRecord.baudRowHigh, 0);

    struct Case {
        uint32_t rate;
        uint8_t low, high;
    };
    for (const Case& c : {Case{300, 10, 0}, Case{2400, 12, 0}, Case{4800, 0, 10}, Case{9600, 0, 11},
                          Case{19200, 0, 12}, Case{38400, 0, 13}, Case{115200, 0, 13},
                          Case{921600, 0, 13}, Case{19200, 0, 12}}) {
        SCOPED_TRACE(c.rate);
        ASSERT_TRUE(setLineRate(setupRecord, c.rate));
        EXPECT_EQ(setBaudRate(), 0);
        EXPECT_EQ(rig.port().baudRate(), c.rate);
        EXPECT_EQ(setupRecord.baudRowLow, c.low);
        EXPECT_EQ(setupRecord.baudRowHigh, c.high);
    }

    // A rate the device refuses: its code comes back, and the line and the setup keep the rate
    // before, in the rows too.
    setupRecord.baudRate = 1234;
    EXPECT_EQ(setBaudRate(), kSerialNotSupported);
    EXPECT_EQ(rig.port().baudRate(), 19200u);
    EXPECT_EQ(lineRate(setupRecord), 19200u);
    EXPECT_EQ(setupRecord.baudRowLow, 0);
    EXPECT_EQ(setupRecord.baudRowHigh, 12);
    EXPECT_EQ(refusedRateText(1234), "The line cannot run at 1234 baud; it stays at 19200");
    ASSERT_TRUE(setLineRate(setupRecord, 250000));
    EXPECT_EQ(setBaudRate(), kSerialNotSupported);
    EXPECT_EQ(lineRate(setupRecord), 19200u);
}

TEST_F(PortAccessTest, LineFormatChangeWaitsUntilEverythingWrittenHasLeft) {
    openComPort();
    rig.port().holdTransmitter(true);
    uint16_t written = 0;
    ASSERT_EQ(portWrite(portHandle, "ATDT555\r", 8, written), 0);
    setupRecord.dataBits = 7;
    setupRecord.parity = 2;
    setupRecord.stopBits = 2;

    std::atomic<bool> done{false};
    std::thread t([&] {
        setLineControl();
        done = true;
    });
    // Nothing else shows that it is waiting: give it time to get there and still be waiting.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done);
    EXPECT_EQ(rig.port().lineControl(), (LineControl{8, 0, 0}));
    const auto released = SerialClock::now();
    rig.port().holdTransmitter(false);
    t.join();

    EXPECT_EQ(rig.lineReceived(), "ATDT555\r");
    EXPECT_EQ(rig.port().lineControl(), (LineControl{7, 2, 2}));
    const auto formats = changesOf(LineSignal::LineControl);
    ASSERT_FALSE(formats.empty());
    EXPECT_GE(formats.back().when, released);
    EXPECT_EQ(setupRecord.dataBitsRow, 10);
    EXPECT_EQ(setupRecord.parityRow, 12);
    EXPECT_EQ(setupRecord.stopBitsRow, 12);
}

TEST(MergeDcb, KeepsTheDriversOwnBitsAndTakesTheProgramsValues) {
    // A driver block with every bit the program must leave alone set, DCD output handshaking
    // among them (the real driver refuses that one, so only the merge itself can show it).
    const DeviceControlBlock driver{6000, 6000, 0xFF, 0xFF, 0xFF, 0x3F, 0x2A, 0x11, 0x13};
    struct Case {
        DcbSettings settings;
        uint8_t handshake, flow, timeout;
    };
    const Case cases[] = {
        {DcbSettings{}, 0xA5, 0x63, 0xFD},
        {DcbSettings{20, 0, 0x09, 0x80, 0x02}, 0xAD, 0xA0, 0xFB},
        {DcbSettings{20, 65535, 0x01, 0x03, 0x05}, 0xA5, 0x23, 0xFD},
    };
    for (const Case& c : cases) {
        const DeviceControlBlock d = mergeDcb(driver, c.settings);
        EXPECT_EQ(d.usWriteTimeout, c.settings.writeTimeout);
        EXPECT_EQ(d.usReadTimeout, c.settings.readTimeout);
        EXPECT_EQ(d.fbCtlHndShake, c.handshake);
        EXPECT_EQ(d.fbFlowReplace, c.flow);
        EXPECT_EQ(d.fbTimeout, c.timeout);
        EXPECT_EQ(d.bErrorReplacementChar, 0x3F);
        EXPECT_EQ(d.bBreakReplacementChar, 0x2A);
        EXPECT_EQ(d.bXONChar, 0x11);
        EXPECT_EQ(d.bXOFFChar, 0x13);
    }

    // A clear driver block: the program's bits alone, and 05 sets the infinite write timeout.
    const DeviceControlBlock clear{0, 0, 0x00, 0x00, 0x00, 0, 0, 0x11, 0x13};
    const DeviceControlBlock remote = mergeDcb(clear, DcbSettings{20, 200, 0x01, 0x43, 0x05});
    EXPECT_EQ(remote.fbCtlHndShake, 0x01);
    EXPECT_EQ(remote.fbFlowReplace, 0x43);
    EXPECT_EQ(remote.fbTimeout, 0x05);
}

TEST_F(PortAccessTest, ApplyDcbGivesTheDriverTheProgramsValues) {
    openComPort();
    applyDcb();
    DeviceControlBlock dcb{};
    ASSERT_EQ(portGetDcb(portHandle, dcb), 0);
    EXPECT_EQ(dcb.usWriteTimeout, 20);
    EXPECT_EQ(dcb.usReadTimeout, 200);
    EXPECT_EQ(dcb.fbCtlHndShake, 0x01);
    EXPECT_EQ(dcb.fbFlowReplace, 0x43);
    EXPECT_EQ(dcb.fbTimeout, 0x04);
    EXPECT_EQ(dcb.bXONChar, 0x11);
    EXPECT_EQ(dcb.bXOFFChar, 0x13);

    // XON/XOFF is in force: an XOFF from the far end holds what the program writes.
    rig.hostSends("\x13");
    uint16_t written = 0;
    ASSERT_EQ(portWrite(portHandle, "held", 4, written), 0);
    EXPECT_EQ(rig.lineReceived(), "");
    rig.hostSends("\x11");
    EXPECT_TRUE(rig.waitForLine("held"));
}

TEST_F(PortAccessTest, BreakLastsASecond) {
    openComPort();
    sendBreak();
    const auto breaks = changesOf(LineSignal::Break);
    ASSERT_EQ(breaks.size(), 2u);
    EXPECT_EQ(breaks[0].value, 1u);
    EXPECT_EQ(breaks[1].value, 0u);
    EXPECT_GE(breaks[1].when - breaks[0].when, 1000ms);
    EXPECT_FALSE(rig.port().breakOn());
}

TEST_F(PortAccessTest, DtrOffAndOnLeaveRtsAlone) {
    openComPort();
    dtrOff();
    EXPECT_FALSE(rig.port().dtr());
    EXPECT_TRUE(rig.port().rts());
    dtrOn();
    EXPECT_TRUE(rig.port().dtr());
    EXPECT_TRUE(rig.port().rts());
    EXPECT_TRUE(changesOf(LineSignal::Rts).size() <= 1u);  // at most the open raising it
}

TEST_F(PortAccessTest, PriorityFollowsDownloadPriority) {
    setupRecord.downloadPriority = 1;
    raisePriority();
    EXPECT_EQ(currentPriorityClass(), kPriorityTimeCritical);
    normalPriority();
    EXPECT_EQ(currentPriorityClass(), kPriorityRegular);

    // "Normal": raising still asks for the regular class, whatever was in force before.
    raisePriority();
    ASSERT_EQ(currentPriorityClass(), kPriorityTimeCritical);
    setupRecord.downloadPriority = 0;
    raisePriority();
    EXPECT_EQ(currentPriorityClass(), kPriorityRegular);
}

}  // namespace
}  // namespace korvante::test
