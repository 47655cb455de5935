// The rig itself: what a test drives must reach the program's side, and back.
#include "support/rig.h"

#include <filesystem>

#include "platform/console/console.h"
#include "platform/keyboard/keyboard.h"
#include "platform/serial/serial_driver.h"
#include "platform/system/paths.h"

namespace korvante::test {
namespace {

using namespace platform;

// Three ways of typing feed one queue, and the keys must come out in the order they went in: a,
// Enter, Alt+X, grey Up.
TEST_F(RigTest, KeysTypedReachTheKeyboardService) {
    rig.typeKeys("a\r");
    rig.pressAlt('x');
    rig.pressGrey(0x48);
    KeyEvent k;
    ASSERT_EQ(kbdCharIn(k, true), 0);
    EXPECT_EQ(k.charCode, 'a');
    EXPECT_EQ(k.scanCode, 0x1E);
    ASSERT_EQ(kbdCharIn(k, true), 0);
    EXPECT_EQ(k.charCode, 0x0D);
    ASSERT_EQ(kbdCharIn(k, true), 0);
    // Alt+X has no character, so only the scan code tells which key it was.
    EXPECT_EQ(k.charCode, 0);
    EXPECT_EQ(k.scanCode, 0x2D);
    ASSERT_EQ(kbdCharIn(k, true), 0);
    EXPECT_EQ(k.charCode, 0xE0);
    EXPECT_EQ(k.scanCode, 0x48);
    EXPECT_TRUE(rig.waitForKeysRead());
}

TEST_F(RigTest, ComPortsAreTheRigLoopbacks) {
    PortHandle h = 0;
    ASSERT_EQ(portOpen("COM2", h), 0);
    EXPECT_TRUE(rig.port(2).isOpen());
    DeviceControlBlock dcb;
    ASSERT_EQ(portGetDcb(h, dcb), 0);
    dcb.fbTimeout = kReadModeWait;  // return with what has come
    ASSERT_EQ(portSetDcb(h, dcb), 0);
    // Sent before the read, which runs on this same thread and so could not be served later.
    rig.hostSends("CONNECT\r", 2);
    char buf[16];
    uint16_t got = 0;
    ASSERT_EQ(portRead(h, buf, sizeof buf, got), 0);
    EXPECT_EQ(std::string(buf, got), "CONNECT\r");
    uint16_t written = 0;
    ASSERT_EQ(portWrite(h, "ATZ\r", 4, written), 0);
    // Waiting leaves the bytes in place; takeLine then removes them, which the empty lineReceived
    // after it proves.
    EXPECT_TRUE(rig.waitForLine("ATZ\r", kRigWait, 2));
    EXPECT_EQ(rig.takeLine(2), "ATZ\r");
    EXPECT_EQ(rig.lineReceived(2), "");
    portClose(h);
}

TEST_F(RigTest, ScreenIsReadBackAsText) {
    consoleWriteTTY("hello\r\nworld");
    EXPECT_EQ(rig.screenRow(0).substr(0, 5), "hello");
    EXPECT_TRUE(rig.waitForScreen("world"));
    // Absent text uses up the whole wait, so a short one keeps the test quick.
    EXPECT_FALSE(rig.waitForScreen("absent", std::chrono::milliseconds(20)));
    // Five letters, a newline and five letters make 11; the match also shows that the 75 blanks
    // after "hello" were trimmed.
    EXPECT_EQ(rig.screenText().substr(0, 11), "hello\nworld");
    int r, c;
    rig.cursor(r, c);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(c, 5);
    EXPECT_EQ(rig.cellAttr(0, 0), 0x07);
}

TEST_F(RigTest, DirectoriesAreFreshAndCurrent) {
    EXPECT_EQ(std::filesystem::current_path(), rig.currentDir());
    EXPECT_EQ(programDirectory(), rig.programDir().string());
    EXPECT_TRUE(std::filesystem::is_empty(rig.programDir()));
    // The explicit length 3 carries the zero byte, where a plain literal would end after "a".
    Rig::writeFile(rig.currentDir() / "x.txt", std::string("a\0b", 3));
    // The bare name resolves against the current directory, so this also shows that the rig
    // entered it.
    EXPECT_EQ(Rig::readFile("x.txt"), std::string("a\0b", 3));
}

}  // namespace
}  // namespace korvante::test
