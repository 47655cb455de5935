// The termios backend on a real pty pair (the test holds the master, the driver opens the slave
// by path), and the "pty" backend with the test as the peer.
#include "platform/serial/tty_backend.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/serial/fd_backend.h"
#include "platform/serial/lock_file.h"
#include "platform/serial/tty_speed.h"
#include "serial_fixture.h"

namespace korvante::platform::testing {
namespace {

namespace fs = std::filesystem;

class TtyOnPtyTest : public SerialTest {
  protected:
    void SetUp() override {
        SerialTest::SetUp();
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(master, 0);
        char name[128];
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        ASSERT_EQ(::ptsname_r(master, name, sizeof name), 0);
        slave = name;
    }
    void TearDown() override {
        SerialTest::TearDown();
        if (master >= 0) ::close(master);
    }
    // The slave's settings, read through the master (Linux shares one termios for the pair).
    termios settings() {
        termios t{};
        EXPECT_EQ(::tcgetattr(master, &t), 0);
        return t;
    }
    std::string lockFile() { return locks.path() + "/" + lockFileName(slave); }

    int master = -1;
    std::string slave;
    PortHandle h = 0;
};

TEST_F(TtyOnPtyTest, OpenMakesTheTtyRawAndCloseGivesItBack) {
    ASSERT_NE(settings().c_lflag & ICANON, 0u);  // a fresh pty is cooked
    ASSERT_EQ(portOpen(slave, h), kSerialOk);
    termios t = settings();
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);  // carrier loss must not hang the port up
    portClose(h);
    EXPECT_NE(settings().c_lflag & ICANON, 0u);
}

TEST_F(TtyOnPtyTest, LineSpeedFormatAndFlowReachTermios) {
    ASSERT_EQ(portOpen(slave, h), kSerialOk);
    ASSERT_EQ(portSetBaudRate(h, 2400), kSerialOk);
    termios t = settings();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B2400));
    EXPECT_EQ(portSetBaudRate(h, 0x1000000), kSerialInvalidParameter);
    t = settings();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400));

    // A pty always reports 8 data bits without parity; stop bits and the odd flag do show.
    ASSERT_EQ(portSetLineControl(h, {8, 1, 1}), kSerialOk);
    EXPECT_NE(settings().c_cflag & CSTOPB, 0u);
    EXPECT_NE(settings().c_cflag & PARODD, 0u);
    ASSERT_EQ(portSetLineControl(h, {8, 0, 0}), kSerialOk);
    EXPECT_EQ(settings().c_cflag & (CSTOPB | PARODD), 0u);

    DeviceControlBlock d;
    ASSERT_EQ(portGetDcb(h, d), kSerialOk);
    d.fbFlowReplace |= kXonXoffTransmit | kXonXoffReceive;
    d.fbCtlHndShake |= kCtsOutputHandshake;
    d.bXONChar = 0x01;
    d.bXOFFChar = 0x02;
    ASSERT_EQ(portSetDcb(h, d), kSerialOk);
    t = settings();
    EXPECT_NE(t.c_iflag & IXON, 0u);
    EXPECT_NE(t.c_iflag & IXOFF, 0u);
    EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_cc[VSTART], 0x01);
    EXPECT_EQ(t.c_cc[VSTOP], 0x02);

    // RTS input handshaking alone is RTS/CTS on Linux too.
    d.fbFlowReplace = kRtsModeHandshake;
    d.fbCtlHndShake = kDtrModeOn;
    ASSERT_EQ(portSetDcb(h, d), kSerialOk);
    t = settings();
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
    d.fbFlowReplace = kRtsModeOn;
    ASSERT_EQ(portSetDcb(h, d), kSerialOk);
    EXPECT_EQ(settings().c_cflag & CRTSCTS, 0u);
}

// The fast rates go by their termios names, so tcgetattr reads them back; any other rate the
// device's driver takes goes as BOTHER and reads back through termios2, and a later change of the
// format or the flow control keeps it. Nonsense is refused and the line keeps its speed.
TEST_F(TtyOnPtyTest, FastAndCustomSpeedsReachTheDeviceAndStay) {
    ASSERT_EQ(portOpen(slave, h), kSerialOk);
    const struct {
        uint32_t rate;
        speed_t named;
    } namedRates[] = {{38400, B38400},   {57600, B57600},   {115200, B115200},
                      {230400, B230400}, {460800, B460800}, {921600, B921600}};
    for (const auto& c : namedRates) {
        SCOPED_TRACE(c.rate);
        ASSERT_EQ(portSetBaudRate(h, c.rate), kSerialOk);
        const termios t = settings();
        EXPECT_EQ(cfgetospeed(&t), c.named);
        EXPECT_EQ(cfgetispeed(&t), c.named);
    }
    for (uint32_t rate : {250000u, 74880u, 12000000u}) {
        SCOPED_TRACE(rate);
        ASSERT_EQ(portSetBaudRate(h, rate), kSerialOk);
        uint32_t got = 0;
        ASSERT_TRUE(ttyOutputSpeed(master, got));
        EXPECT_EQ(got, rate);
    }
    ASSERT_EQ(portSetLineControl(h, {8, 0, 2}), kSerialOk);
    DeviceControlBlock d;
    ASSERT_EQ(portGetDcb(h, d), kSerialOk);
    d.fbFlowReplace |= kXonXoffTransmit;
    ASSERT_EQ(portSetDcb(h, d), kSerialOk);
    uint32_t got = 0;
    ASSERT_TRUE(ttyOutputSpeed(master, got));
    EXPECT_EQ(got, 12000000u);

    // Back to a named rate: the custom one is gone from the flags too.
    ASSERT_EQ(portSetBaudRate(h, 115200), kSerialOk);
    termios t = settings();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    for (uint32_t bad : {0u, 49u, 0x1000000u, 0xFFFFFFFFu})
        EXPECT_EQ(portSetBaudRate(h, bad), kSerialInvalidParameter) << bad;
    t = settings();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
}

TEST(TermiosLineControl, PacketsMapToCflagBits) {
    struct Case {
        LineControl lc;
        tcflag_t bits;
    };
    const Case cases[] = {
        {{5, 0, 0}, CS5},          {{6, 0, 2}, CS6 | CSTOPB},
        {{7, 2, 0}, CS7 | PARENB}, {{8, 1, 0}, CS8 | PARENB | PARODD},
        {{8, 0, 1}, CS8 | CSTOPB},  // one and a half stop bits become two
    };
    for (const auto& c : cases) {
        termios t{};
        t.c_cflag = CS8 | PARENB | PARODD | CSTOPB | CREAD;  // left over from before
        setTermiosLineControl(t, c.lc);
        EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB), c.bits) << int(c.lc.dataBits);
        EXPECT_NE(t.c_cflag & CREAD, 0u);
    }
}

TEST_F(TtyOnPtyTest, ASecondOpenOfTheSameTtyIsBusy) {
    ASSERT_EQ(portOpen(slave, h), kSerialOk);
    PortHandle again = 0;
    EXPECT_EQ(portOpen(slave, again), kSerialBusy);
    TempDir dir;
    std::string link = dir.path() + "/modem";
    ASSERT_EQ(::symlink(slave.c_str(), link.c_str()), 0);
    EXPECT_EQ(portOpen(link, again), kSerialBusy);  // the same device under another name

    // Another program (unprivileged: the superuser passes TIOCEXCL) cannot open it either.
    if (::geteuid() == 0) ::chmod(slave.c_str(), 0666);
    pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(200);
        int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ::_exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 200) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(WEXITSTATUS(status), EBUSY);
}

TEST_F(TtyOnPtyTest, ASlaveWithoutModemLinesReportsThemOnAndTakesLineControls) {
    ASSERT_EQ(portOpen(slave, h), kSerialOk);
    uint8_t lines = 0;
    ASSERT_EQ(portGetModemInput(h, lines), kSerialOk);
    EXPECT_EQ(lines, kModemCts | kModemDsr | kModemDcd);
    EXPECT_EQ(portSetModemControl(h, {0x00, 0xFE}), kSerialOk);
    EXPECT_EQ(portSetModemControl(h, {0x01, 0xFF}), kSerialOk);
    EXPECT_EQ(portSetBreakOn(h), kSerialOk);
    EXPECT_EQ(portSetBreakOff(h), kSerialOk);
    uint8_t tx = 0xFF;
    ASSERT_EQ(portGetTransmitStatus(h, tx), kSerialOk);
    EXPECT_EQ(tx, 0);
}

TEST_F(TtyOnPtyTest, TheLockFileHoldsOurPidWhileOpen) {
    ASSERT_EQ(portOpen(slave, h), kSerialOk);
    std::ifstream f(lockFile());
    std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    char expected[16];
    std::snprintf(expected, sizeof expected, "%10ld\n", static_cast<long>(::getpid()));
    EXPECT_EQ(content, expected);
    portClose(h);
    EXPECT_FALSE(fs::exists(lockFile()));
}

TEST_F(TtyOnPtyTest, ALockHeldByALiveProcessRefusesTheOpenAndAStaleOneIsTaken) {
    { std::ofstream(lockFile()) << "         1\n"; }  // init is always alive
    EXPECT_EQ(portOpen(slave, h), kSerialBusy);
    EXPECT_NE(settings().c_lflag & ICANON, 0u);  // the device was not touched

    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    {
        std::ofstream(lockFile()) << std::string(10 - std::to_string(dead).size(), ' ') << dead
                                  << "\n";
    }
    ASSERT_EQ(portOpen(slave, h), kSerialOk);
    std::ifstream f(lockFile());
    long pid = 0;
    f >> pid;
    EXPECT_EQ(pid, ::getpid());
}

TEST_F(TtyOnPtyTest, WhatIsNotASerialDeviceIsRefusedWithoutALeftoverLock) {
    TempDir dir;
    std::string file = dir.path() + "/plain";
    { std::ofstream(file) << "x"; }
    struct Case {
        std::string path;
        int rc;
    };
    const Case cases[] = {
        {dir.path() + "/missing", kSerialNotFound},
        {"/nonexistent/dir/ttyS9", kSerialNotFound},
        {file, kSerialNotSerialDevice},
        {dir.path(), kSerialNotSerialDevice},
        {"/dev/null", kSerialNotSerialDevice},  // a character device, but not a terminal
    };
    for (const auto& c : cases) {
        PortHandle other = 77;
        EXPECT_EQ(portOpen(c.path, other), c.rc) << c.path;
        EXPECT_EQ(other, 0);
    }
    EXPECT_TRUE(fs::is_empty(locks.path()));
}

// Pulling a USB adapter out hangs its tty up; closing the master of a pty does the same to the
// slave the driver has open (it then reads 0, refuses writes and ioctls with EIO and polls as
// hung up), so the master's close stands for the pull. Whichever call meets the loss first, the
// device is gone from then on and never touched again: no read that fails at once in a loop.
TEST_F(TtyOnPtyTest, APulledDeviceIsGoneForGoodWhicheverCallFindsItOut) {
    struct Case {
        const char* firstCall;
        std::function<void(SerialBackend&)> call;
    };
    const Case cases[] = {
        {"a read",
         [](SerialBackend& b) {
             uint8_t buf[8];
             size_t got = 9;
             EXPECT_EQ(b.readNow(buf, sizeof buf, got), kSerialDeviceGone);
             EXPECT_EQ(got, 0u);
         }},
        {"a wait for input",
         [](SerialBackend& b) { EXPECT_EQ(b.waitInput(in(10s), true), SerialWait::HungUp); }},
        {"the modem lines",
         [](SerialBackend& b) {
             uint8_t lines = 0xFF;
             EXPECT_EQ(b.modemInput(lines), kSerialOk);
             EXPECT_EQ(lines, 0);
         }},
        {"a write",
         [](SerialBackend& b) {
             size_t wrote = 9;
             EXPECT_EQ(b.writeNow(reinterpret_cast<const uint8_t*>("x"), 1, wrote),
                       kSerialWriteFault);
             EXPECT_EQ(wrote, 0u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firstCall);
        if (master < 0) SetUp();
        std::unique_ptr<SerialBackend> b;
        ASSERT_EQ(openTtyBackend(
                      slave, locks.path(), [](dev_t) { return false; }, b),
                  kSerialOk);
        auto& fdb = dynamic_cast<FdBackend&>(*b);
        ASSERT_EQ(::write(master, "hi", 2), 2);
        ASSERT_EQ(b->waitInput(in(10s), true), SerialWait::Ready);
        uint8_t buf[8];
        size_t got = 0;
        ASSERT_EQ(b->readNow(buf, sizeof buf, got), kSerialOk);
        EXPECT_EQ(got, 2u);
        uint8_t lines = 0;
        ASSERT_EQ(b->modemInput(lines), kSerialOk);
        EXPECT_EQ(lines, kModemCts | kModemDsr | kModemDcd);
        EXPECT_FALSE(b->deviceGone());

        ::close(master);
        master = -1;
        c.call(*b);
        EXPECT_TRUE(b->deviceGone());
        const uint64_t reads = fdb.deviceReads();
        for (int i = 0; i < 1000; ++i) {
            ASSERT_EQ(b->readNow(buf, sizeof buf, got), kSerialDeviceGone);
            // Waiting on the device would only hear its hang-up again: that is said at once.
            ASSERT_EQ(b->waitInput(in(10s), true), SerialWait::HungUp);
        }
        EXPECT_EQ(fdb.deviceReads(), reads);
        ASSERT_EQ(b->modemInput(lines), kSerialOk);
        EXPECT_EQ(lines, 0) << "no carrier on a device that is gone";
        size_t wrote = 0;
        EXPECT_EQ(b->writeNow(reinterpret_cast<const uint8_t*>("x"), 1, wrote), kSerialWriteFault);
        b.reset();
        EXPECT_TRUE(fs::is_empty(locks.path()));
    }
}

// Through the driver, on the device's own path and on a link to it (a udev name such as
// /dev/serial/by-id/...): reads and writes fail at once, a read with a timeout sleeps it out
// instead of spinning, and the port can be replaced by another. The device's node leaves with
// it, so opening the same path again fails as a missing device.
TEST_F(TtyOnPtyTest, APulledPortFailsWithoutHangingAndAnotherPortOpensAfterIt) {
    TempDir dir;
    for (const bool viaLink : {false, true}) {
        SCOPED_TRACE(viaLink ? "a link to the device" : "the device's path");
        if (master < 0) SetUp();
        std::string path = slave;
        if (viaLink) {
            path = dir.path() + "/ttyUSB-by-id";
            fs::remove(path);
            fs::create_symlink(slave, path);
        }
        ASSERT_EQ(portOpen(path, h), kSerialOk);
        ClosePortOnExit closer{h};
        setTimeouts(h, kReadTimeoutForever, kReadModeWait);
        ::close(master);
        master = -1;

        // The receive thread's read, without a limit: it fails at once rather than hang.
        auto read = std::async(std::launch::async, [this] {
            char buf[16];
            uint16_t n = 9;
            int rc = portRead(h, buf, sizeof buf, n);
            return std::make_pair(rc, n);
        });
        ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(read.get(), std::make_pair(static_cast<int>(kSerialDeviceGone), uint16_t{0}));
        EXPECT_TRUE(portDeviceGone(h));
        uint8_t lines = 0xFF;
        EXPECT_EQ(portGetModemInput(h, lines), kSerialOk);
        EXPECT_EQ(lines, 0);
        uint16_t written = 9;
        EXPECT_EQ(portWrite(h, "typed", 5, written),
                  kSerialWriteFault);  // 60 s timeout: not waited
        EXPECT_EQ(written, 0);

        // A read with a timeout waits it out asleep, as on a silent line, and then fails.
        setTimeouts(h, 6000, kReadModeNormal);
        std::atomic<pid_t> tid{0};
        auto paced = std::async(std::launch::async, [this, &tid] {
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            char buf[16];
            uint16_t n = 0;
            return portRead(h, buf, sizeof buf, n);
        });
        while (tid == 0) std::this_thread::yield();
        EXPECT_TRUE(waitUntilAsleep(tid, in(10s)));
        setTimeouts(h, 0, kReadModeNormal);  // what a pause does: the read ends
        ASSERT_EQ(paced.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(paced.get(), kSerialDeviceGone);

        portClose(h);
        PortHandle again = 0;
        // The kernel may give the pulled pty's number to a new one that another test opened
        // meanwhile: only then does the path open again, and it is then another device.
        const int reopened = portOpen(path, again);
        if (reopened == kSerialOk) {
            portClose(again);
        } else {
            EXPECT_EQ(reopened, kSerialNotFound);
        }
        EXPECT_TRUE(fs::is_empty(locks.path()));
    }
    // Another device opens and works as usual.
    SetUp();
    ASSERT_EQ(portOpen(slave, h), kSerialOk);
    ClosePortOnExit closer{h};
    EXPECT_FALSE(portDeviceGone(h));
    ASSERT_EQ(::write(master, "ok", 2), 2);
    setTimeouts(h, 500, kReadModeNormal);
    char buf[4];
    uint16_t n = 0;
    ASSERT_EQ(portRead(h, buf, 2, n), kSerialOk);
    EXPECT_EQ(std::string(buf, n), "ok");
}

class PtyPortTest : public SerialTest {
  protected:
    void SetUp() override {
        SerialTest::SetUp();
        ASSERT_EQ(portOpen("pty", h), kSerialOk);
        peer = ::open(portPeerPath(h).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(peer, 0);
    }
    void TearDown() override {
        if (peer >= 0) ::close(peer);
        SerialTest::TearDown();
    }
    int peer = -1;
    PortHandle h = 0;
};

TEST_F(PtyPortTest, ThePeerGetsBytesUnchangedAndNothingEchoes) {
    uint16_t n = 0;
    ASSERT_EQ(portWrite(h, "ab\r\n\x03", 5, n), kSerialOk);
    std::string got;
    auto deadline = in(5s);
    while (got.size() < 5 && SerialClock::now() < deadline) {
        pollfd p{peer, POLLIN, 0};
        char buf[16];
        if (::poll(&p, 1, 50) > 0) {
            ssize_t r = ::read(peer, buf, sizeof buf);
            if (r > 0) got.append(buf, static_cast<size_t>(r));
        }
    }
    EXPECT_EQ(got, "ab\r\n\x03");
    setTimeouts(h, 5, kReadModeWait);
    char back[8];
    ASSERT_EQ(portRead(h, back, sizeof back, n), kSerialOk);
    EXPECT_EQ(n, 0);  // a cooked slave would have echoed the bytes to us
}

TEST_F(PtyPortTest, ModemLinesReadOnAndLineControlsAreAccepted) {
    uint8_t lines = 0;
    ASSERT_EQ(portGetModemInput(h, lines), kSerialOk);
    EXPECT_EQ(lines, kModemCts | kModemDsr | kModemDcd);
    EXPECT_EQ(portSetBaudRate(h, 19200), kSerialOk);
    EXPECT_EQ(portSetLineControl(h, {7, 2, 0}), kSerialOk);
    EXPECT_EQ(portSetModemControl(h, {0x00, 0xFE}), kSerialOk);
    EXPECT_EQ(portSetBreakOn(h), kSerialOk);
    PortHandle second = 0;
    ASSERT_EQ(portOpen("pty", second), kSerialOk);
    EXPECT_NE(portPeerPath(second), portPeerPath(h));
    EXPECT_TRUE(fs::is_empty(locks.path()));  // nothing to lock: the pty is ours alone
}

}  // namespace
}  // namespace korvante::platform::testing
