// The serial device going away while the program runs (a USB adapter pulled): the carrier is
// lost, the loss is told once on the terminal, the receive thread stops reading the dead port
// instead of retrying it, keys and menus go on working, and the line settings open a port again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/background_threads.h"
#include "platform/console/console.h"
#include "platform/serial/serial_devices.h"
#include "program_fixture.h"
#include "serial/port_access.h"
#include "setup/setup_record.h"
#include "support/fake_adapter.h"
#include "terminal/receive_thread.h"

namespace korvante::test {
namespace {

constexpr uint8_t kDown = 0x50;
constexpr uint8_t kRight = 0x4D;
constexpr std::string_view kGone = "lost: the device is gone. Alt-P to choose a port";
constexpr std::string_view kPortPrompt = "COM3 (1,2,3) or ESC to exit:";

size_t count(const std::string& text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class PulledPort : public ProgramTest {
  protected:
    // Alt-P, the cursor to the COM port column's row for `com` (1 to 3), Enter, then ESC: the
    // grid closes and the port is opened.
    void chooseInLineSettings(int com) {
        rig.pressAlt('p');
        ASSERT_TRUE(rig.waitForScreen(">>> SETTINGS MENU <<<"));
        for (int i = 0; i < 5; ++i) rig.pressGrey(kRight);
        for (int i = 1; i < com; ++i) rig.pressGrey(kDown);
        rig.typeKeys("\r\x1b");
    }
    // A paused command that does nothing to the port: Alt-E's box comes and goes.
    void toggleEcho(const char* box) {
        rig.pressAlt('e');
        ASSERT_TRUE(rig.waitForScreen(box));
        ASSERT_TRUE(keysHandled());
    }
};

TEST_F(PulledPort, IsToldOnceDropsTheCarrierAndAnotherPortTakesOver) {
    startToMainLoop();
    rig.port(1).setDcd(true);
    storeDialResult(1);  // a call is up
    rig.hostSends("before the pull\r\n");
    ASSERT_TRUE(rig.waitForScreen("before the pull"));

    rig.port(1).unplug();
    ASSERT_TRUE(rig.waitForScreen(std::string("COM1 ") + std::string(kGone))) << rig.screenText();
    // The carrier thread reads no carrier on the dead port and ends the call.
    EXPECT_TRUE(waitUntil([] { return loadDialResult() == 255; }));

    // Keys go on: a typed character to the dead port neither hangs nor says anything more, and
    // a paused command comes and goes (twice: echo on and off again).
    rig.typeKeys("x");
    ASSERT_TRUE(keysHandled());
    toggleEcho("Half Duplex");
    toggleEcho("Full Duplex");
    ASSERT_TRUE(waitUntil([] { return platform::consoleCellAt(10, 32).ch == ' '; }));
    // Seconds have gone by in the boxes: a thread retrying the read would have read hundreds of
    // times. It read when it met the loss and once after each pause, in case the port changed.
    EXPECT_LE(rig.port(1).readsWhileGone(), 3u);
    EXPECT_GE(rig.port(1).readsWhileGone(), 1u);
    EXPECT_EQ(count(rig.screenText(), kGone), 1u) << rig.screenText();

    chooseInLineSettings(2);
    ASSERT_TRUE(waitUntil([&] { return rig.port(2).isOpen(); }));
    ASSERT_TRUE(keysHandled());
    EXPECT_FALSE(rig.port(1).isOpen());
    EXPECT_STREQ(setupRecord.portName, "COM2");
    rig.hostSends("after the pull\r\n", 2);
    EXPECT_TRUE(rig.waitForScreen("after the pull"));
    rig.typeKeys("y");
    EXPECT_TRUE(rig.waitForLine("y", kRigWait, 2));
    EXPECT_EQ(count(rig.screenText(), kGone), 1u);

    // The next port's loss is its own, and is told too.
    rig.port(2).unplug();
    EXPECT_TRUE(rig.waitForScreen(std::string("COM2 ") + std::string(kGone)));
}

// Leaving the line settings without a change still opens the port again when its device is
// gone: the same port when the adapter is back, the port prompt while it is missing.
class ReopenAfterPull : public PulledPort, public ::testing::WithParamInterface<bool> {};

TEST_P(ReopenAfterPull, TheLineSettingsReopenALostPortEvenWhenItsRowStays) {
    const bool pluggedBack = GetParam();
    startToMainLoop();
    rig.port(1).unplug();
    ASSERT_TRUE(rig.waitForScreen(kGone));
    if (pluggedBack) rig.port(1).plugIn();

    rig.pressAlt('p');
    ASSERT_TRUE(rig.waitForScreen(">>> SETTINGS MENU <<<"));
    rig.typeKeys("\x1b");
    int com = 1;
    if (!pluggedBack) {
        ASSERT_TRUE(rig.waitForScreen(kPortPrompt)) << rig.screenText();
        rig.typeKeys("3");
        com = 3;
    }
    // Only a port opened anew reads what the host sends now.
    rig.hostSends("working again\r\n", com);
    EXPECT_TRUE(rig.waitForScreen("working again")) << rig.screenText();
    EXPECT_EQ(nulText(setupRecord.portName), com == 1 ? "COM1" : "COM3");
}

INSTANTIATE_TEST_SUITE_P(Adapter, ReopenAfterPull, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Back" : "Missing"; });

// How the adapter's name comes back: its link made again in place (udev names the adapter
// again), or the whole by-id directory removed with the last link and made again.
enum class NameBack { LinkMadeAgain, DirectoryMadeAgain };

class PlugBack : public PulledPort, public ::testing::WithParamInterface<NameBack> {
  protected:
    void SetUp() override {
        byId_ = rig.currentDir() / "dev" / "serial" / "by-id";
        std::filesystem::create_directories(byId_);
        link_ = byId_ / "usb-Maker_Board_Console_A1B2C3-if00-port0";
        platform::setSerialDeviceDirectory(byId_.string());
    }
    void linkTo(const std::string& slave) {
        std::filesystem::create_directories(byId_);
        // Made beside and renamed over, as udev does.
        const auto made = byId_ / ".new-link";
        std::filesystem::create_symlink(slave, made);
        std::filesystem::rename(made, link_);
    }
    std::filesystem::path byId_;
    std::filesystem::path link_;
};

TEST_P(PlugBack, TheAdapterBackUnderItsNameIsOpenedAgainWithTheSettingsInForce) {
    writeSetup([](SetupRecord& r) { r.baudRate = 2400; });
    auto adapter = std::make_unique<FakeAdapter>();
    ASSERT_FALSE(adapter->slave.empty());
    linkTo(adapter->slave);
    program.start({"--com1", link_.string()});
    ASSERT_TRUE(program.waitForMainLoop()) << rig.screenText();
    ASSERT_TRUE(adapter->waitForLine(kInitLine)) << adapter->line;
    adapter->send("before the pull\r\n");
    ASSERT_TRUE(rig.waitForScreen("before the pull")) << rig.screenText();

    adapter->pull();
    ASSERT_TRUE(rig.waitForScreen(std::string("COM1 ") + std::string(kGone))) << rig.screenText();
    std::filesystem::remove(link_);
    if (GetParam() == NameBack::DirectoryMadeAgain)
        std::filesystem::remove_all(rig.currentDir() / "dev" / "serial");

    // While it is gone the thread sleeps on its watch: seconds of boxes (two paused commands)
    // wake it once for each pause that ends, never in a loop, and the dead port is read only
    // when the loss is met and after each pause.
    const uint64_t wakeupsBefore = deviceWatchWakeupsForTests();
    toggleEcho("Half Duplex");
    toggleEcho("Full Duplex");
    ASSERT_TRUE(waitUntil([] { return platform::consoleCellAt(10, 32).ch == ' '; }));
    EXPECT_LE(deviceWatchWakeupsForTests() - wakeupsBefore, 4u);
    EXPECT_LE(lostPortReadsForTests(), 3u);

    adapter = std::make_unique<FakeAdapter>();
    ASSERT_FALSE(adapter->slave.empty());
    linkTo(adapter->slave);
    ASSERT_TRUE(rig.waitForScreen("COM1 back")) << rig.screenText();
    adapter->send("after the plug\r\n");
    EXPECT_TRUE(rig.waitForScreen("after the plug")) << rig.screenText();
    rig.typeKeys("k");
    EXPECT_TRUE(adapter->waitForLine("k")) << adapter->line;
    EXPECT_EQ(adapter->speed(), B2400);
    EXPECT_EQ(count(rig.screenText(), "COM1 back"), 1u) << rig.screenText();
    EXPECT_EQ(count(rig.screenText(), kGone), 1u) << rig.screenText();

    // Pulled a second time: told again, and back again.
    adapter->pull();
    ASSERT_TRUE(waitUntil([&] { return count(rig.screenText(), kGone) == 2; })) << rig.screenText();
    adapter = std::make_unique<FakeAdapter>();
    linkTo(adapter->slave);
    ASSERT_TRUE(waitUntil([&] { return count(rig.screenText(), "COM1 back") == 2; }))
        << rig.screenText();
    adapter->send("second plug\r\n");
    EXPECT_TRUE(rig.waitForScreen("second plug")) << rig.screenText();
}

INSTANTIATE_TEST_SUITE_P(Name, PlugBack,
                         ::testing::Values(NameBack::LinkMadeAgain, NameBack::DirectoryMadeAgain),
                         [](const auto& info) {
                             return info.param == NameBack::LinkMadeAgain ? "LinkMadeAgain"
                                                                          : "DirectoryMadeAgain";
                         });

// A name that leads to something other than the adapter (a plain file put there) is never
// opened, and the program goes on waiting for the adapter itself.
TEST_F(PulledPort, ANameThatComesBackAsNoDeviceIsNotOpened) {
    const auto byId = rig.currentDir() / "by-id";
    std::filesystem::create_directories(byId);
    platform::setSerialDeviceDirectory(byId.string());
    const auto link = byId / "usb-Maker_Board_Console_A1B2C3-if00-port0";
    auto adapter = std::make_unique<FakeAdapter>();
    std::filesystem::create_symlink(adapter->slave, link);
    program.start({"--com1", link.string()});
    ASSERT_TRUE(program.waitForMainLoop()) << rig.screenText();
    ASSERT_TRUE(adapter->waitForLine(kInitLine)) << adapter->line;
    adapter->pull();
    ASSERT_TRUE(rig.waitForScreen(kGone)) << rig.screenText();
    std::filesystem::remove(link);
    Rig::writeFile(link, "not a device");
    toggleEcho("Half Duplex");
    EXPECT_EQ(rig.screenText().find("COM1 back"), std::string::npos) << rig.screenText();

    std::filesystem::remove(link);
    adapter = std::make_unique<FakeAdapter>();
    std::filesystem::create_symlink(adapter->slave, link);
    EXPECT_TRUE(rig.waitForScreen("COM1 back")) << rig.screenText();
}

}  // namespace
}  // namespace korvante::test
