// The dialer through the built-in modem to hosts on loopback: a number that is the host itself,
// an access code that holds a name too long for the number field, and a refused host, each
// ending on the connect string of the modem's answer.
#include <gtest/gtest.h>

#include <string>

#include "dialer/modem_fixture.h"
#include "platform/serial/serial_driver.h"
#include "support/concat.h"
#include "support/net_peer.h"

namespace korvante::test {
namespace {

class ModemDialTest : public ModemFixture {
  protected:
    ModemDialTest() {
        platform::portClose(portHandle);
        portHandle = 0;
        EXPECT_EQ(platform::portOpen("modem", portHandle), platform::kSerialOk);
        // The dialer reads with its one-second timeout, as the dial frame sets it.
        dcbSettings.readTimeout = 100;
        applyDcb();
        // The entry's hang-up string then goes to the modem in command mode.
        setupRecord.carrierTimeout = 10;
    }

    void SetUp() override {
        if (!NetPeer::available()) GTEST_SKIP() << "python3 is not installed";
        ASSERT_TRUE(host.started());
    }

    // What the host's greeting and the modem left on the line after the dial.
    std::string lineAfterDial() {
        std::string got;
        const auto deadline = platform::SerialClock::now() + 5s;
        while (got.find("WELCOME") == std::string::npos &&
               platform::SerialClock::now() < deadline) {
            char buf[128];
            uint16_t n = 0;
            platform::portRead(portHandle, buf, sizeof buf, n);
            got.append(buf, n);
        }
        return got;
    }

    NetPeer host{{}};
};

TEST_F(ModemDialTest, NumberFieldHoldingTheHostDialsIt) {
    const std::string number = concat("127.0.0.1:", std::to_string(host.port()));
    ASSERT_LE(number.size(), 15u);
    putEntry(1, number, 2400);
    EXPECT_EQ(runDial([] { return DialNumber(1); }), 2);  // CONNECT 2400
    EXPECT_EQ(loadDialResult(), 3);
    EXPECT_NE(lineAfterDial().find("WELCOME"), std::string::npos);
    EXPECT_TRUE(host.waitForLog("TTYPE ANSI")) << host.log();
}

TEST_F(ModemDialTest, AccessCodeHoldsANameLongerThanTheNumberField) {
    // The loopback address written out in full: a 21-character target, past the field's 15.
    const std::string name = concat("127.000.000.001:", std::to_string(host.port()));
    setAccessCode(0, name, static_cast<int>(name.size()));
    putEntry(1, "A", 1200);
    EXPECT_EQ(runDial([] { return DialNumber(1); }), 1);  // CONNECT 1200
    EXPECT_EQ(loadDialResult(), 2);
    EXPECT_NE(lineAfterDial().find("WELCOME"), std::string::npos);
    // Entry at 300 bps: the modem's plain CONNECT is the first connect string.
    platform::portClose(portHandle);
    portHandle = 0;
    ASSERT_EQ(platform::portOpen("modem", portHandle), platform::kSerialOk);
    applyDcb();
    putEntry(2, "A", 300);
    EXPECT_EQ(runDial([] { return DialNumber(2); }), 0);
    EXPECT_EQ(loadDialResult(), 1);
}

// Every speed an entry may have reaches the host through the built-in modem with the default
// connect strings, whichever CONNECT the modem words it with.
TEST_F(ModemDialTest, EveryDirectorySpeedConnects) {
    const std::string number = concat("127.0.0.1:", std::to_string(host.port()));
    for (uint32_t baud :
         {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600}) {
        SCOPED_TRACE(baud);
        platform::portClose(portHandle);
        portHandle = 0;
        ASSERT_EQ(platform::portOpen("modem", portHandle), platform::kSerialOk);
        applyDcb();
        ASSERT_TRUE(setEntryRate(putEntry(1, number), baud));
        const int status = runDial([] { return DialNumber(1); });
        EXPECT_GE(status, 0);
        EXPECT_LE(status, kStatusLastConnect);
        EXPECT_NE(lineAfterDial().find("WELCOME"), std::string::npos);
        EXPECT_EQ(lineRate(setupRecord), baud);
    }
}

TEST_F(ModemDialTest, RefusedHostIsBusyAndIsHungUp) {
    int refused;
    {
        NetPeer gone{{}};
        refused = gone.port();
    }
    putEntry(1, concat("127.0.0.1:", std::to_string(refused)), 2400);
    EXPECT_EQ(runDial([] { return DialNumber(1); }), 5);  // BUSY
    EXPECT_EQ(loadDialResult(), 6);
}

}  // namespace
}  // namespace korvante::test
