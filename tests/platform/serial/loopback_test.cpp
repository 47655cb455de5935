// The driver's device controls and port table, seen from the far end of a loopback: DTR, RTS,
// break, the modem lines, the DCB's handshake modes, the transmitter and the input queue.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>

#include "platform/serial/loopback_port.h"
#include "serial_fixture.h"

namespace korvante::platform::testing {
namespace {

// Drives the serial driver through its public port calls and checks the result at the other end of
// an in-memory line. SetUp registers the loopback "modem" and opens it by name, so `h` is the
// program's side and `lp` the far end, which can set modem lines, send bytes, hold the transmitter
// and read a log of line changes. Settings go in as a whole control block: a test reads the
// current one, alters some bits and writes it back. Tests that look at the log count from its end
// or from a remembered size, not from its start.
class LoopbackTest : public SerialTest {
  protected:
    void SetUp() override {
        SerialTest::SetUp();
        lp = registerLoopback("modem");
        ASSERT_EQ(portOpen("loopback:modem", h), kSerialOk);
    }
    // The helpers that return a value use EXPECT, since gtest's ASSERT macros need a function
    // returning void.
    DeviceControlBlock dcb() {
        DeviceControlBlock d{};
        EXPECT_EQ(portGetDcb(h, d), kSerialOk);
        return d;
    }
    // Starts at 0xFF, so a call that stored nothing could not pass for the idle status 0.
    uint8_t txStatus() {
        uint8_t s = 0xFF;
        EXPECT_EQ(portGetTransmitStatus(h, s), kSerialOk);
        return s;
    }
    // Gives back the result code and drops the count. The length is narrowed to 16 bits, so `s`
    // must stay below 65536 bytes.
    int write(std::string_view s) {
        uint16_t written = 0;
        return portWrite(h, s.data(), static_cast<uint16_t>(s.size()), written);
    }

    // Shared ownership keeps the far end usable after its port is closed or the registry is
    // emptied.
    std::shared_ptr<LoopbackPort> lp;
    PortHandle h = 0;
};

TEST_F(LoopbackTest, ComNamesGoThroughTheMapInAnyCase) {
    EXPECT_EQ(comDevice(1), "modem");
    EXPECT_EQ(comDevice(3), "/dev/ttyUSB0");
    EXPECT_EQ(comDevice(4), "");
    auto other = registerLoopback("two");
    setComDevice(2, "loopback:two");
    PortHandle h2;
    ASSERT_EQ(portOpen("com2", h2), kSerialOk);
    EXPECT_TRUE(other->isOpen());
    EXPECT_NE(h2, h);

    // Closes the open ports, restores the COM map and empties the registry. `h` and `h2` are stale
    // from here on, yet `lp` and `other` can still be asked because the test holds them.
    resetSerialState();
    EXPECT_FALSE(other->isOpen());
    EXPECT_FALSE(lp->isOpen());
    EXPECT_EQ(comDevice(2), "/dev/ttyS0");
    EXPECT_EQ(portOpen("loopback:two", h2), kSerialNotFound);  // the registry is empty again
}

TEST_F(LoopbackTest, OpenRefusals) {
    // Starts at 99 to show that a refused open sets the handle to 0.
    PortHandle other = 99;
    EXPECT_EQ(portOpen("loopback:modem", other), kSerialBusy);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(portOpen("loopback:nobody", other), kSerialNotFound);
    EXPECT_EQ(portOpen("", other), kSerialInvalidParameter);
    // The explicit length of 11 carries the NUL into the name; cut at the NUL it would read
    // "/dev/tty", a different device.
    EXPECT_EQ(portOpen(std::string_view("/dev/tty\0S0", 11), other), kSerialInvalidParameter);
    setComDevice(1, "");
    EXPECT_EQ(portOpen("COM1", other), kSerialInvalidParameter);
}

TEST_F(LoopbackTest, ClosingDropsTheLinesAndFreesThePort) {
    EXPECT_TRUE(lp->dtr());
    EXPECT_TRUE(lp->rts());
    portClose(h);
    EXPECT_FALSE(lp->isOpen());
    EXPECT_FALSE(lp->dtr());
    EXPECT_FALSE(lp->rts());
    lp->hostSend("kept");  // bytes sent while closed wait for the next open
    ASSERT_EQ(portOpen("loopback:modem", h), kSerialOk);
    char buf[8];
    uint16_t got = 0;
    setTimeouts(h, 0, kReadModeWait);
    ASSERT_EQ(portRead(h, buf, sizeof buf, got), kSerialOk);
    EXPECT_EQ(std::string(buf, got), "kept");
}

TEST_F(LoopbackTest, DtrDropAndRaiseAreLoggedInOrderWithRtsUntouched) {
    // Opening the port may already have logged changes, so the new entries are found by index from
    // this size.
    auto before = lp->changes().size();
    // The first byte holds the lines to raise as set bits, the second the lines to lower as
    // cleared bits. DTR is bit 0 and RTS bit 1: 0xFE lowers DTR, 0xFD lowers RTS, and 0xFF lowers
    // nothing.
    ASSERT_EQ(portSetModemControl(h, {0x00, 0xFE}), kSerialOk);
    EXPECT_FALSE(lp->dtr());
    EXPECT_TRUE(lp->rts());
    ASSERT_EQ(portSetModemControl(h, {0x01, 0xFF}), kSerialOk);
    EXPECT_TRUE(lp->dtr());
    auto log = lp->changes();
    ASSERT_EQ(log.size(), before + 2);
    EXPECT_EQ(log[before].signal, LineSignal::Dtr);
    EXPECT_EQ(log[before].value, 0u);
    EXPECT_EQ(log[before + 1].signal, LineSignal::Dtr);
    EXPECT_EQ(log[before + 1].value, 1u);
    // Less or equal, because both changes may fall on the same clock tick.
    EXPECT_LE(log[before].when, log[before + 1].when);
}

TEST_F(LoopbackTest, ModemControlRefusesBadPackets) {
    const ModemControl bad[] = {
        {0x04, 0xFF},  // reserved bit raised
        {0x00, 0x7E},  // reserved bit of the off mask cleared
        {0x01, 0xFE},  // DTR raised and lowered at once
        {0x02, 0xFD},  // RTS raised and lowered at once
    };
    for (const auto& mc : bad) {
        EXPECT_EQ(portSetModemControl(h, mc), kSerialInvalidParameter)
            << int(mc.fbModemOn) << "/" << int(mc.fbModemOff);
    }
    // A bad packet is refused whole: 0x7E also clears bit 0, which would lower DTR, but the line
    // stays up.
    EXPECT_TRUE(lp->dtr());
    EXPECT_TRUE(lp->rts());
}

TEST_F(LoopbackTest, RtsIsNotSwitchedByHandWhileItHandshakes) {
    DeviceControlBlock d = dcb();
    // Replaces the two-part RTS field and keeps the other flow bits; or-ing without clearing first
    // could leave a mix of two modes.
    d.fbFlowReplace = (d.fbFlowReplace & ~kRtsModeMask) | kRtsModeHandshake;
    ASSERT_EQ(portSetDcb(h, d), kSerialOk);
    EXPECT_EQ(portSetModemControl(h, {0x00, 0xFD}), kSerialInvalidParameter);
    EXPECT_TRUE(lp->rts());
    EXPECT_EQ(portSetModemControl(h, {0x00, 0xFE}), kSerialOk);  // DTR still may
    EXPECT_FALSE(lp->dtr());
}

TEST_F(LoopbackTest, BreakOnAndOff) {
    ASSERT_EQ(portSetBreakOn(h), kSerialOk);
    EXPECT_TRUE(lp->breakOn());
    ASSERT_EQ(portSetBreakOff(h), kSerialOk);
    EXPECT_FALSE(lp->breakOn());
    auto log = lp->changes();
    ASSERT_GE(log.size(), 2u);
    // The last two entries are taken from the end, since opening may have logged others before
    // them.
    EXPECT_EQ(log[log.size() - 2].signal, LineSignal::Break);
    EXPECT_EQ(log[log.size() - 2].value, 1u);
    EXPECT_EQ(log.back().signal, LineSignal::Break);
    EXPECT_EQ(log.back().value, 0u);
}

TEST_F(LoopbackTest, ModemInputShowsTheFarEndsLines) {
    struct Case {
        bool dcd, cts, dsr, ri;
        uint8_t bits;
    };
    const Case cases[] = {
        {false, true, true, false, kModemCts | kModemDsr},  // a modem without carrier
        {true, true, true, false, kModemCts | kModemDsr | kModemDcd},
        {true, false, false, true, kModemDcd | kModemRi},
        {false, false, false, false, 0},
    };
    for (const auto& c : cases) {
        lp->setDcd(c.dcd);
        lp->setCts(c.cts);
        lp->setDsr(c.dsr);
        lp->setRi(c.ri);
        // Preset to all ones, so the row expecting 0 passes only if the call really stores a
        // value.
        uint8_t bits = 0xFF;
        ASSERT_EQ(portGetModemInput(h, bits), kSerialOk);
        EXPECT_EQ(bits, c.bits);
    }
}

TEST_F(LoopbackTest, DcbModesDriveDtrAndRtsOnlyWhenTheyChange) {
    DeviceControlBlock d = dcb();
    // A zero mode field means the line is held off, so this block lowers both DTR and RTS.
    d.fbCtlHndShake &= ~kDtrModeMask;
    d.fbFlowReplace &= ~kRtsModeMask;
    ASSERT_EQ(portSetDcb(h, d), kSerialOk);
    EXPECT_FALSE(lp->dtr());
    EXPECT_FALSE(lp->rts());
    d.fbCtlHndShake |= kDtrModeOn;
    d.fbFlowReplace |= kRtsModeHandshake;
    ASSERT_EQ(portSetDcb(h, d), kSerialOk);
    EXPECT_TRUE(lp->dtr());
    EXPECT_TRUE(lp->rts());

    // A hang-up lowers DTR by hand; a DCB rewritten meanwhile with the same mode leaves it down.
    ASSERT_EQ(portSetModemControl(h, {0x00, 0xFE}), kSerialOk);
    // An unrelated field changes, so the block differs while its DTR mode stays "on". The driver
    // must compare modes rather than apply them afresh, or this write would raise DTR and undo the
    // hang-up.
    d.usReadTimeout = 0;
    ASSERT_EQ(portSetDcb(h, d), kSerialOk);
    EXPECT_FALSE(lp->dtr());
}

TEST_F(LoopbackTest, BadDcbIsRefusedAndLeavesTheOldOne) {
    struct Case {
        const char* what;
        std::function<void(DeviceControlBlock&)> change;
        int rc;
    };
    // Malformed values give the invalid-parameter code, well-formed modes the driver does not
    // offer give not-supported. DTR input handshaking assigns 0x02 instead of or-ing it: on top of
    // mode 01 the result would be 11, which is the first row with its other code.
    const Case cases[] = {
        {"DTR mode 11", [](auto& d) { d.fbCtlHndShake |= 0x03; }, kSerialInvalidParameter},
        {"read mode 00", [](auto& d) { d.fbTimeout &= ~kReadModeMask; }, kSerialInvalidParameter},
        {"DTR input handshaking", [](auto& d) { d.fbCtlHndShake = 0x02; }, kSerialNotSupported},
        {"DSR output handshaking", [](auto& d) { d.fbCtlHndShake |= 0x10; }, kSerialNotSupported},
        {"DCD output handshaking", [](auto& d) { d.fbCtlHndShake |= 0x20; }, kSerialNotSupported},
        {"DSR input sensitivity", [](auto& d) { d.fbCtlHndShake |= 0x40; }, kSerialNotSupported},
        {"error replacement", [](auto& d) { d.fbFlowReplace |= 0x04; }, kSerialNotSupported},
        {"break replacement", [](auto& d) { d.fbFlowReplace |= 0x08; }, kSerialNotSupported},
        {"null stripping", [](auto& d) { d.fbFlowReplace |= 0x10; }, kSerialNotSupported},
        {"RTS toggling", [](auto& d) { d.fbFlowReplace |= 0xC0; }, kSerialNotSupported},
    };
    const DeviceControlBlock start = dcb();
    for (const auto& c : cases) {
        DeviceControlBlock d = start;
        // A harmless valid change rides along with the bad one; if the driver applied fields
        // before checking them all, the comparison below would catch the new timeout.
        d.usReadTimeout = 1;
        c.change(d);
        EXPECT_EQ(portSetDcb(h, d), c.rc) << c.what;
        DeviceControlBlock now = dcb();
        EXPECT_EQ(std::memcmp(&now, &start, sizeof now), 0) << c.what;
    }
}

TEST_F(LoopbackTest, LineSpeedAndFormatAreRecordedAndBadOnesRefused) {
    ASSERT_EQ(portSetBaudRate(h, 2400), kSerialOk);
    ASSERT_EQ(portSetLineControl(h, {7, 2, 0}), kSerialOk);
    // These rates are refused as invalid numbers, with a different code from the rates below that
    // are merely not available on this device.
    for (uint32_t bad : {0u, 49u, 0x1000000u})
        EXPECT_EQ(portSetBaudRate(h, bad), kSerialInvalidParameter) << bad;
    // The loopback is a classic UART: a rate termios does not name is refused by the device.
    for (uint32_t odd : {12345u, 65535u, 250000u})
        EXPECT_EQ(portSetBaudRate(h, odd), kSerialNotSupported) << odd;
    // The fields are data bits, parity and stop bits, and each row puts one of them out of range.
    const LineControl badFormats[] = {{9, 0, 0}, {4, 0, 0}, {8, 5, 0}, {8, 0, 3}};
    for (const auto& lc : badFormats) EXPECT_EQ(portSetLineControl(h, lc), kSerialInvalidParameter);
    // The refused calls left neither a new setting nor a log entry: the two newest entries are
    // still those of the accepted calls.
    EXPECT_EQ(lp->baudRate(), 2400u);
    EXPECT_EQ(lp->lineControl(), (LineControl{7, 2, 0}));
    auto log = lp->changes();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2].signal, LineSignal::BaudRate);
    EXPECT_EQ(log.back().signal, LineSignal::LineControl);
    // The shift binds tighter than the or: 2 << 8 is 512, and with 7 data bits in the low byte the
    // value is 519.
    EXPECT_EQ(log.back().value, 7u | 2u << 8);
}

TEST_F(LoopbackTest, TransmitStatusIsIdleOnlyWhenTheTransmitterHasDrained) {
    EXPECT_EQ(txStatus(), 0);
    lp->holdTransmitter(true);
    // A held transmitter counts as busy even with an empty queue.
    EXPECT_EQ(txStatus() & kTxHardwareBusy, kTxHardwareBusy);
    ASSERT_EQ(write("abc"), kSerialOk);
    // Exact equality also shows that no write is in progress: write() returned as soon as the
    // queue had taken the three bytes.
    EXPECT_EQ(txStatus(), kTxDataQueued | kTxHardwareBusy);
    EXPECT_EQ(lp->lineReceived(), "");
    EXPECT_EQ(lp->transmitQueued(), 3u);
    lp->holdTransmitter(false);
    EXPECT_EQ(txStatus(), 0);
    EXPECT_EQ(lp->lineReceived(), "abc");
}

TEST_F(LoopbackTest, TransmitStatusShowsAWriteInProgress) {
    lp->holdTransmitter(true);
    // No write timeout, so the writer stays blocked until the transmitter is released, however
    // slow the machine is.
    setTimeouts(h, 0, kReadModeWait | kInfiniteWriteTimeout, 0);
    std::atomic<pid_t> tid{0};
    // Ten bytes more than the queue holds, so with the transmitter held the write cannot finish.
    const std::string data(kLoopbackTransmitQueueSize + 10, 'z');
    auto writer = std::async(std::launch::async, [&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        return write(data);
    });
    // Declared after `writer` and so destroyed before it. If an assertion leaves the test early,
    // closing the port frees the blocked write; otherwise the future's destructor would wait for
    // that thread for ever.
    ClosePortOnExit closer{h};
    auto deadline = in(5s);
    while (tid == 0 && SerialClock::now() < deadline) std::this_thread::yield();
    // A known thread id shows just that the thread started. Once it sleeps, it is blocked inside
    // the write and the status can be read without a race.
    ASSERT_TRUE(waitUntilAsleep(tid, deadline));
    EXPECT_EQ(txStatus() & kTxWriteInProgress, kTxWriteInProgress);
    lp->holdTransmitter(false);
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(writer.get(), kSerialOk);
    EXPECT_EQ(txStatus(), 0);
    EXPECT_EQ(lp->lineReceived(), data);
}

TEST_F(LoopbackTest, XonXoffFromTheHostStopsAndStartsOutputWhenEnabled) {
    DeviceControlBlock d = dcb();
    d.fbFlowReplace |= kXonXoffTransmit | kXonXoffReceive;
    ASSERT_EQ(portSetDcb(h, d), kSerialOk);
    // 0x13 is XOFF. The write after it still succeeds because the bytes go into the queue, but
    // none reach the line.
    lp->hostSend("\x13");
    ASSERT_EQ(write("abc"), kSerialOk);
    EXPECT_EQ(lp->lineReceived(), "");
    EXPECT_NE(txStatus() & kTxDataQueued, 0);
    // 0x11 is XON, sent between two data bytes. The literal is split because "\x112" would be read
    // as one longer hex escape.
    lp->hostSend(
        "1\x11"
        "2");
    EXPECT_EQ(lp->lineReceived(), "abc");
    char buf[8];
    uint16_t got = 0;
    setTimeouts(h, 0, kReadModeWait);
    ASSERT_EQ(portRead(h, buf, sizeof buf, got), kSerialOk);
    EXPECT_EQ(std::string(buf, got), "12");  // XON and XOFF were the driver's, not data

    // Off again (as during a transfer), XOFF is an ordinary byte and stops nothing.
    d = dcb();
    d.fbFlowReplace &= ~(kXonXoffTransmit | kXonXoffReceive);
    ASSERT_EQ(portSetDcb(h, d), kSerialOk);
    lp->hostSend("\x13");
    ASSERT_EQ(write("d"), kSerialOk);
    // The "d" goes out at once behind the earlier "abc", although an XOFF has just arrived.
    EXPECT_EQ(lp->lineReceived(), "abcd");
    ASSERT_EQ(portRead(h, buf, sizeof buf, got), kSerialOk);
    EXPECT_EQ(std::string(buf, got), "\x13");
}

TEST_F(LoopbackTest, CtsHandshakingHoldsOutputWhileCtsIsOff) {
    lp->setCts(false);
    ASSERT_EQ(write("a"), kSerialOk);
    EXPECT_EQ(lp->lineReceived(), "a");  // no handshaking: CTS does not matter
    DeviceControlBlock d = dcb();
    d.fbCtlHndShake |= kCtsOutputHandshake;
    // From here on the driver heeds CTS, which is still off, so "b" waits in the queue until the
    // far end raises the line.
    ASSERT_EQ(portSetDcb(h, d), kSerialOk);
    ASSERT_EQ(write("b"), kSerialOk);
    EXPECT_EQ(lp->lineReceived(), "a");
    lp->setCts(true);
    EXPECT_EQ(lp->lineReceived(), "ab");
}

TEST_F(LoopbackTest, InputQueueCountFollowsReads) {
    lp->hostSend("hello");
    InputQueueCount q{};
    ASSERT_EQ(portGetInputQueueCount(h, q), kSerialOk);
    EXPECT_EQ(q.waiting, 5);
    EXPECT_EQ(q.size, kLoopbackInputQueueSize);
    char buf[2];
    uint16_t got = 0;
    // Takes two of the five bytes; the driver's count and the far end's own must then agree on
    // three.
    ASSERT_EQ(portRead(h, buf, 2, got), kSerialOk);
    ASSERT_EQ(portGetInputQueueCount(h, q), kSerialOk);
    EXPECT_EQ(q.waiting, 3);
    EXPECT_EQ(lp->inputCount(), 3u);
}

TEST_F(LoopbackTest, EveryCallRefusesAHandleThatIsNotOpen) {
    // This test has one port open, so a handle 100 away from it belongs to nothing. The sum is an
    // int and needs the cast back.
    const PortHandle bad = static_cast<PortHandle>(h + 100);
    char buf[4];
    // Preset to 7 to show that a refused read sets the count to 0.
    uint16_t n = 7;
    uint8_t b;
    DeviceControlBlock d{};
    InputQueueCount q;
    EXPECT_EQ(portRead(bad, buf, 4, n), kSerialInvalidHandle);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(portWrite(bad, buf, 4, n), kSerialInvalidHandle);
    EXPECT_EQ(portSetBaudRate(bad, 9600), kSerialInvalidHandle);
    EXPECT_EQ(portSetLineControl(bad, {8, 0, 0}), kSerialInvalidHandle);
    EXPECT_EQ(portSetBreakOn(bad), kSerialInvalidHandle);
    EXPECT_EQ(portSetBreakOff(bad), kSerialInvalidHandle);
    EXPECT_EQ(portSetModemControl(bad, {1, 0xFF}), kSerialInvalidHandle);
    EXPECT_EQ(portGetDcb(bad, d), kSerialInvalidHandle);
    // Passes a valid block, because `d` is still all zeros after the refused read, and its read
    // mode 00 would be a reason of its own to refuse.
    EXPECT_EQ(portSetDcb(bad, kInitialDcb), kSerialInvalidHandle);
    EXPECT_EQ(portGetTransmitStatus(bad, b), kSerialInvalidHandle);
    EXPECT_EQ(portGetModemInput(bad, b), kSerialInvalidHandle);
    EXPECT_EQ(portGetInputQueueCount(bad, q), kSerialInvalidHandle);
    EXPECT_EQ(portPeerPath(bad), "");
    // Closing an unknown handle must leave the port that is open alone.
    portClose(bad);  // ignored
    EXPECT_TRUE(lp->isOpen());
    // A null buffer with a count is refused, not followed.
    EXPECT_EQ(portRead(h, nullptr, 4, n), kSerialInvalidParameter);
    EXPECT_EQ(portWrite(h, nullptr, 4, n), kSerialInvalidParameter);
}

}  // namespace
}  // namespace korvante::platform::testing
