// A ZMODEM download the host starts while the whole program runs: the receive thread answers the
// offer, the main loop still owns the keyboard, and one ESC ends the download.
#include <gtest/gtest.h>

#include <string>

#include "core/program_fixture.h"
#include "transfer/transfer_state.h"
#include "transfer/zmodem.h"

namespace korvante::test {
namespace {

using namespace std::chrono_literals;

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
    return s;
}

std::string subpacket(const std::string& bytes, uint8_t end) {
    return zDataSubpacket(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), end, true,
                          false);
}

// The start of a hex header of this type, as the program sends it.
std::string hexStart(uint8_t type) {
    char text[8];
    std::snprintf(text, sizeof text,
                  "\x18"
                  "B%02x",
                  type);
    return text;
}

class ZmodemSessionTest : public ProgramTest {
  protected:
    void TearDown() override {
        // A download left running by a failed test would hold the port: end it as a host would.
        if (transferLoad(transferState.transferActive) == 1) rig.hostSends(std::string(8, '\x18'));
        waitUntil([] { return transferLoad(transferState.transferActive) == 0; }, 20s);
    }
};

TEST_F(ZmodemSessionTest, OneEscEndsAHostStartedDownloadAndNamesThePartialFile) {
    writeSetup([](SetupRecord& r) { r.alarmTime = 1; });
    startToMainLoop();
    rig.typeKeys("\x1b");  // an ESC for the terminal before the download: not the download's
    ASSERT_TRUE(keysHandled());
    rig.takeLine();
    rig.hostSends(
        "before\r\n**\x18"
        "B00000000000000\r\n");
    ASSERT_TRUE(rig.waitForLine(hexStart(kZrinit))) << rig.lineReceived();
    std::string info = "cut.bin";
    info += '\0';
    info += "100000";
    info += '\0';
    rig.hostSends(zBinaryHeader(kZfile, 0, true, false) + subpacket(info, kZcrcw));
    ASSERT_TRUE(rig.waitForLine(hexStart(kZrpos))) << rig.lineReceived();
    const std::string part = pattern(700);
    rig.hostSends(zBinaryHeader(kZdata, 0, true, false) + subpacket(part, kZcrcw));
    ASSERT_TRUE(rig.waitForLine(hexStart(kZack))) << rig.lineReceived();
    rig.takeLine();
    rig.typeKeys("\x1b");
    ASSERT_TRUE(rig.waitForLine(std::string(5, '\x18'), 10s)) << rig.lineReceived();
    EXPECT_TRUE(rig.waitForScreen("Transfer aborted")) << rig.screenText();
    EXPECT_TRUE(rig.waitForScreen("Partial file kept: cut.bin")) << rig.screenText();
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "cut.bin"), part);
    EXPECT_TRUE(rig.waitForScreen("before"));
    EXPECT_EQ(rig.screenText().find("B00"), std::string::npos) << rig.screenText();
    // The terminal goes on.
    rig.hostSends("back in the terminal");
    EXPECT_TRUE(rig.waitForScreen("back in the terminal")) << rig.screenText();
}

}  // namespace
}  // namespace korvante::test
