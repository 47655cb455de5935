// Serial adapters by their stable names, on a temporary directory of links to ptys standing for
// /dev/serial/by-id: the list, the "usb:" patterns, a lost port's name made again, and the watch
// that waits for it without polling.
#include "platform/serial/serial_devices.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>

#include "platform/serial/lock_file.h"
#include "serial_fixture.h"

namespace korvante::platform::testing {
namespace {

namespace fs = std::filesystem;

// A pty whose slave plays the part of an adapter's device node. The slave name is set only when
// every step succeeded, so an empty name means there is no usable pty, which the fixture checks
// before linking to it.
struct Pty {
    int master = -1;
    std::string slave;
    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        char name[128];
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0 &&
            ::ptsname_r(master, name, sizeof name) == 0)
            slave = name;
    }
    ~Pty() { pull(); }
    // Closing the master hangs up the slave, as if the adapter had been unplugged, while the slave
    // name stays readable for later checks. Setting master to -1 keeps the destructor from closing
    // a descriptor number that may since have been reused.
    void pull() {
        if (master >= 0) ::close(master);
        master = -1;
    }
};

// The names sort by the first letter after "usb-", so kAcm comes before kFtdi although the fixture
// links kFtdi first. The order checks below rely on this.
constexpr const char* kFtdi = "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
constexpr const char* kAcm = "usb-Arduino__www.arduino.cc__0043_8573531393035-if00";

class SerialDevices : public SerialTest {
  protected:
    void SetUp() override {
        SerialTest::SetUp();
        setSerialDeviceDirectory(byId.path());
        ASSERT_FALSE(ftdi.slave.empty());
        ASSERT_FALSE(acm.slave.empty());
        fs::create_symlink(ftdi.slave, link(kFtdi));
        fs::create_symlink(acm.slave, link(kAcm));
    }
    std::string link(const char* name) const { return byId.path() + "/" + name; }

    TempDir byId;
    Pty ftdi, acm;
};

TEST_F(SerialDevices, TheListHoldsTheNamesThatLeadToCharacterDevicesInNameOrder) {
    // Three entries that must be left out: a regular file, a link to nothing, and a dot name. The
    // last leads to a real device, so only its name can exclude it.
    std::ofstream(byId.path() + "/usb-Plain_File-if00") << "not a device";
    fs::create_symlink("/nonexistent/ttyUSB9", link("usb-Dangling-if00"));
    fs::create_symlink(ftdi.slave, link(".hidden"));
    const auto list = listSerialDevices();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, kAcm);
    EXPECT_EQ(list[0].path, link(kAcm));
    EXPECT_EQ(list[0].device, acm.slave);
    EXPECT_EQ(list[1].name, kFtdi);
    EXPECT_EQ(list[1].device, ftdi.slave);

    setSerialDeviceDirectory(byId.path() + "/missing");
    EXPECT_TRUE(listSerialDevices().empty());
}

TEST_F(SerialDevices, APatternFindsTheFirstMatchingNameWithOrWithoutItsUsbPrefix) {
    struct Case {
        const char* pattern;
        const char* found;  // nullptr: none
    };
    // A pattern has to cover the whole name, so "FTDI" without a star finds nothing while "FTDI*"
    // does. Case is ignored, and "*-if00*" fits both adapters.
    const Case cases[] = {
        {"FTDI*", kFtdi},       {"ftdi*", kFtdi},   {"usb-FTDI*", kFtdi},
        {"*A50285BI*", kFtdi},  {"Arduino*", kAcm}, {"*-if00*", kAcm},  // first in name order
        {"Prolific*", nullptr}, {"FTDI", nullptr},  {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        std::string path;
        EXPECT_EQ(findDeviceByPattern(c.pattern, path), c.found != nullptr);
        if (c.found) {
            EXPECT_EQ(path, link(c.found));
        }
    }
}

TEST_F(SerialDevices, AUsbPortNameOpensTheMatchedAdapterAndRemembersItsStableName) {
    PortHandle h = 0;
    ASSERT_EQ(portOpen("usb:ftdi_ft232r*", h), kSerialOk);
    EXPECT_EQ(portDevicePath(h), link(kFtdi));
    EXPECT_EQ(portDeviceNode(h), ftdi.slave);
    uint16_t written = 0;
    EXPECT_EQ(portWrite(h, "hi", 2, written), kSerialOk);
    char buf[8];
    // The master is non-blocking, so the poll waits for the bytes to cross the pty; a read made
    // too early would fail with EAGAIN.
    pollfd p{ftdi.master, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    EXPECT_EQ(::read(ftdi.master, buf, sizeof buf), 2);
    portClose(h);

    EXPECT_EQ(portOpen("usb:Prolific*", h), kSerialNotFound);
    // The handle still held the closed port's value before this call, so a failed open must have
    // cleared it.
    EXPECT_EQ(h, 0);
    setComDevice(3, "usb:Arduino*");
    ASSERT_EQ(portOpen("COM3", h), kSerialOk);
    EXPECT_EQ(portDevicePath(h), link(kAcm));
    portClose(h);
    // Ports that no path names have none.
    ASSERT_EQ(portOpen("pty", h), kSerialOk);
    EXPECT_EQ(portDevicePath(h), "");
    portClose(h);
}

TEST_F(SerialDevices, ALostPortIsBackOnlyWhenItsNameLeadsToADeviceMadeAgain) {
    PortHandle h = 0;
    ASSERT_EQ(portOpen(link(kFtdi), h), kSerialOk);
    // The lock is named after the device node the link leads to, not after the link.
    const std::string lock = locks.path() + "/" + lockFileName(ftdi.slave);
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_FALSE(portDeviceBack(h));  // not gone
    ftdi.pull();
    char buf[8];
    uint16_t got = 0;
    DeviceControlBlock dcb{};
    ASSERT_EQ(portGetDcb(h, dcb), kSerialOk);
    // In no-wait mode the read does not sit out a timeout, and the handle still accepts settings
    // after the device is lost.
    dcb.fbTimeout = kReadModeNoWait;
    ASSERT_EQ(portSetDcb(h, dcb), kSerialOk);
    ASSERT_EQ(portRead(h, buf, sizeof buf, got), kSerialDeviceGone);
    // The lock of a device that is no more is given up by the next open.
    PortHandle other = 0;
    ASSERT_EQ(portOpen(link(kAcm), other), kSerialOk);
    portClose(other);
    EXPECT_FALSE(fs::exists(lock));

    EXPECT_FALSE(portDeviceBack(h));  // the link leads nowhere
    // The dangling link has to go first, because opening a file for writing follows a link and
    // would try to create its target instead.
    fs::remove(link(kFtdi));
    std::ofstream(link(kFtdi)) << "a file";
    EXPECT_FALSE(portDeviceBack(h));  // no device
    fs::remove(link(kFtdi));
    Pty again;
    fs::create_symlink(again.slave, link(kFtdi));
    EXPECT_TRUE(portDeviceBack(h));

    // The new one opens beside the lost one.
    PortHandle back = 0;
    ASSERT_EQ(portOpen(portDevicePath(h), back), kSerialOk);
    // Being back is judged for each handle: the new port was never lost, so it reports false while
    // the old one reports true.
    EXPECT_FALSE(portDeviceBack(back));
    portClose(back);
    portClose(h);
}

TEST_F(SerialDevices, TheWatchSleepsUntilTheDirectoryChangesOrItIsWoken) {
    // The name's directory is removed (udev does so with the last link) and made again: the
    // watch moves to the parent meanwhile and back, and sees the new link.
    const std::string dir = byId.path() + "/serial/by-id";
    // The watched directory lies two levels down, so removing "serial" still leaves an existing
    // ancestor to watch.
    fs::create_directories(dir);
    DeviceNameWatch watch(dir + "/" + kFtdi);
    ASSERT_TRUE(watch.watching());
    auto waited = std::async(std::launch::async, [&] { return watch.wait(); });
    EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
    watch.wake();
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    // False means the wait ended by a wake, true that the directory changed.
    EXPECT_FALSE(waited.get());

    // Each change is made before its wait begins, so the watch must keep it pending; a lost change
    // would leave the wait blocked.
    fs::remove_all(byId.path() + "/serial");
    EXPECT_TRUE(watch.wait());
    fs::create_directories(dir);
    EXPECT_TRUE(watch.wait());
    fs::create_symlink(ftdi.slave, dir + "/" + kFtdi);
    waited = std::async(std::launch::async, [&] { return watch.wait(); });
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waited.get());
    EXPECT_TRUE(deviceNameIdentity(dir + "/" + kFtdi).present);
    // Removing one link must cost exactly one wakeup, which a watch that polled would exceed.
    const uint64_t before = watch.wakeups();
    fs::remove(dir + "/" + kFtdi);
    EXPECT_TRUE(watch.wait());
    EXPECT_EQ(watch.wakeups(), before + 1);
}

}  // namespace
}  // namespace korvante::platform::testing
