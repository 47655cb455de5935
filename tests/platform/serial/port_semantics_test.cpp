// Reads, writes, timeouts and the DCB, the same on every backend: the loopback, a tty opened by
// path (the slave of a pty whose master the test holds), and a "pty" port whose slave the test
// opens as the peer.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "platform/serial/loopback_port.h"
#include "serial_fixture.h"

namespace korvante::platform::testing {
namespace {

// The other end of the line under test.
class FarEnd {
  public:
    virtual ~FarEnd() = default;
    // Opens the port under test; 0 on success.
    virtual int open(PortHandle& h) = 0;
    virtual void send(std::string_view bytes) = 0;
    // Takes what the port wrote until n bytes have come or the deadline passed.
    virtual std::string receive(size_t n, SerialClock::time_point deadline) = 0;
    // Stops taking what the port writes, so its output backs up.
    virtual void stopTaking() {}
};

class LoopbackFar : public FarEnd {
  public:
    int open(PortHandle& h) override {
        lp_ = registerLoopback("far");
        return portOpen("loopback:far", h);
    }
    void send(std::string_view bytes) override { lp_->hostSend(bytes); }
    std::string receive(size_t n, SerialClock::time_point deadline) override {
        std::string got;
        lp_->holdTransmitter(false);
        while (got.size() < n && lp_->waitForLine(1, deadline)) got += lp_->takeLineReceived();
        return got;
    }
    void stopTaking() override { lp_->holdTransmitter(true); }

  private:
    std::shared_ptr<LoopbackPort> lp_;
};

// A far end on a file descriptor: the pty master, or the slave of a "pty" port.
class FdFar : public FarEnd {
  public:
    ~FdFar() override {
        if (fd_ >= 0) ::close(fd_);
    }
    void send(std::string_view bytes) override {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) done += static_cast<size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
            if (n < 0) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 100);
            }
        }
    }
    std::string receive(size_t n, SerialClock::time_point deadline) override {
        std::string got;
        char buf[4096];
        while (got.size() < n && SerialClock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - got.size()));
            if (r > 0) got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }

  protected:
    int fd_ = -1;
};

class TtyOnPtyFar : public FdFar {
  public:
    int open(PortHandle& h) override {
        fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        char name[128];
        if (fd_ < 0 || ::grantpt(fd_) || ::unlockpt(fd_) || ::ptsname_r(fd_, name, sizeof name))
            return -1;
        return portOpen(name, h);
    }
};

class PtyPortFar : public FdFar {
  public:
    int open(PortHandle& h) override {
        if (int rc = portOpen("pty", h); rc != kSerialOk) return rc;
        fd_ = ::open(portPeerPath(h).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return fd_ >= 0 ? kSerialOk : -1;
    }
};

std::unique_ptr<FarEnd> makeFarEnd(const std::string& kind) {
    if (kind == "loopback") return std::make_unique<LoopbackFar>();
    if (kind == "tty_on_pty") return std::make_unique<TtyOnPtyFar>();
    return std::make_unique<PtyPortFar>();
}

pid_t currentTid() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

struct ReadResult {
    int rc = -1;
    std::string data;
    SerialClock::duration took{};
    SerialClock::time_point ended;
};

// Runs one portRead on another thread, so the test can act while it is blocked.
class BackgroundRead {
  public:
    BackgroundRead(PortHandle h, uint16_t count) : h_(h) {
        result_ = std::async(std::launch::async, [this, h, count] {
            tid_ = currentTid();
            std::string buf(count, '\0');
            uint16_t got = 0;
            ReadResult r;
            auto start = SerialClock::now();
            r.rc = portRead(h, buf.data(), count, got);
            r.ended = SerialClock::now();
            r.took = r.ended - start;
            r.data = buf.substr(0, got);
            return r;
        });
    }
    // Waits until the read is blocked in the driver (again, once it has blocked `since` times).
    bool blocked(long since = -1) {
        auto deadline = in(5s);
        while (tid_ == 0 && SerialClock::now() < deadline) std::this_thread::yield();
        return tid_ != 0 && waitUntilAsleep(tid_, deadline, since);
    }
    long timesBlocked() { return voluntarySwitches(tid_); }
    // A read still blocked here is a fault; closing the port lets the thread end.
    ~BackgroundRead() {
        if (result_.valid() && !finished()) portClose(h_);
    }
    bool finished() { return result_.wait_for(0s) == std::future_status::ready; }
    // The result, or rc -1 if the read has not returned within 10 s.
    ReadResult get() {
        if (result_.wait_for(10s) != std::future_status::ready) return {};
        return result_.get();
    }

  private:
    PortHandle h_;
    std::atomic<pid_t> tid_{0};
    std::future<ReadResult> result_;
};

class PortSemantics : public SerialTest, public ::testing::WithParamInterface<std::string> {
  protected:
    void SetUp() override {
        SerialTest::SetUp();
        far = makeFarEnd(GetParam());
        ASSERT_EQ(far->open(h), kSerialOk);
    }
    void TearDown() override {
        portClose(h);
        far.reset();
        SerialTest::TearDown();
    }
    std::string readNow(uint16_t count, int& rc, SerialClock::duration* took = nullptr) {
        std::string buf(count, '\0');
        uint16_t got = 0;
        auto start = SerialClock::now();
        rc = portRead(h, buf.data(), count, got);
        if (took) *took = SerialClock::now() - start;
        return buf.substr(0, got);
    }

    std::unique_ptr<FarEnd> far;
    PortHandle h = 0;
};

TEST_P(PortSemantics, BytesGoBothWaysUnchanged) {
    std::string every;
    for (int i = 0; i < 256; ++i) every.push_back(static_cast<char>(i));
    far->send(every);
    setTimeouts(h, 500, kReadModeNormal);
    int rc;
    EXPECT_EQ(readNow(256, rc), every);
    EXPECT_EQ(rc, kSerialOk);

    uint16_t written = 0;
    EXPECT_EQ(portWrite(h, every.data(), 256, written), kSerialOk);
    EXPECT_EQ(written, 256);
    EXPECT_EQ(far->receive(256, in(5s)), every);
}

// A burst larger than one read: small reads take it in order, and what has come but not been
// read yet counts as waiting the whole time (whether it is still in the device or already read
// ahead of the caller).
TEST_P(PortSemantics, ABurstIsReadInSmallPiecesInOrderAndCountedAsWaiting) {
    std::string burst;
    for (int i = 0; i < 3000; ++i) burst.push_back(static_cast<char>(i * 7 + i / 256));
    far->send(burst);
    setTimeouts(h, 500, kReadModeNormal);
    InputQueueCount q{};
    const auto deadline = SerialClock::now() + 5s;
    while ((portGetInputQueueCount(h, q) != kSerialOk || q.waiting < burst.size()) &&
           SerialClock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(q.waiting, burst.size());
    std::string got;
    while (got.size() < burst.size()) {
        int rc;
        const std::string piece = readNow(100, rc);
        ASSERT_EQ(rc, kSerialOk);
        ASSERT_EQ(piece.size(), 100u);
        got += piece;
        ASSERT_EQ(portGetInputQueueCount(h, q), kSerialOk);
        EXPECT_EQ(q.waiting, burst.size() - got.size());
    }
    EXPECT_EQ(got, burst);
}

TEST_P(PortSemantics, WaitModeReturnsWithTheFirstBytes) {
    setTimeouts(h, 2000, kReadModeWait);  // 20 s: far longer than the test may take
    BackgroundRead reader(h, 100);
    ASSERT_TRUE(reader.blocked());
    far->send("x");
    ReadResult r = reader.get();
    EXPECT_EQ(r.rc, kSerialOk);
    EXPECT_EQ(r.data, "x");
    EXPECT_LT(r.took, 20s);
}

TEST_P(PortSemantics, WaitModeTimesOutEmpty) {
    setTimeouts(h, 20, kReadModeWait);
    int rc;
    SerialClock::duration took;
    EXPECT_EQ(readNow(100, rc, &took), "");
    EXPECT_EQ(rc, kSerialOk);
    EXPECT_GE(took, 200ms);
}

TEST_P(PortSemantics, NormalModeWaitsForTheWholeCount) {
    setTimeouts(h, 2000, kReadModeNormal);
    BackgroundRead reader(h, 6);
    ASSERT_TRUE(reader.blocked());
    long before = reader.timesBlocked();
    far->send("abc");
    // Let the read take the first half and block again before the rest comes.
    ASSERT_TRUE(reader.blocked(before));
    EXPECT_FALSE(reader.finished());
    far->send("def");
    ReadResult r = reader.get();
    EXPECT_EQ(r.rc, kSerialOk);
    EXPECT_EQ(r.data, "abcdef");
}

TEST_P(PortSemantics, NormalModeGivesWhatCameWhenTheTimeoutRunsOut) {
    far->send("abc");
    setTimeouts(h, 20, kReadModeNormal);
    int rc;
    SerialClock::duration took;
    // The bytes are on their way through the pty: wait for them rather than race them.
    auto deadline = in(5s);
    InputQueueCount q{0, 0};
    while (SerialClock::now() < deadline && q.waiting < 3) portGetInputQueueCount(h, q);
    EXPECT_EQ(readNow(6, rc, &took), "abc");
    EXPECT_EQ(rc, kSerialOk);
    EXPECT_GE(took, 200ms);
}

TEST_P(PortSemantics, TimeoutZeroIsAboutTenMilliseconds) {
    setTimeouts(h, 0, kReadModeWait);
    int rc;
    SerialClock::duration took;
    EXPECT_EQ(readNow(100, rc, &took), "");
    EXPECT_EQ(rc, kSerialOk);
    EXPECT_GE(took, 10ms);
    EXPECT_LT(took, 1s);  // not the 60 s start value, nor forever
}

TEST_P(PortSemantics, NoWaitModeReturnsAtOnce) {
    setTimeouts(h, kReadTimeoutForever, kReadModeNoWait);
    BackgroundRead reader(h, 10);
    ReadResult r = reader.get();
    EXPECT_EQ(r.rc, kSerialOk);
    EXPECT_EQ(r.data, "");
}

// How a pause begins: a read waiting without limit returns once the timeout is set to 0.
TEST_P(PortSemantics, ReadWaitingForeverReturnsWhenTheTimeoutBecomesZero) {
    setTimeouts(h, kReadTimeoutForever, kReadModeWait);
    BackgroundRead reader(h, 100);
    ASSERT_TRUE(reader.blocked());
    DeviceControlBlock d;
    ASSERT_EQ(portGetDcb(h, d), kSerialOk);
    d.usReadTimeout = 0;
    auto changed = SerialClock::now();
    ASSERT_EQ(portSetDcb(h, d), kSerialOk);
    ReadResult r = reader.get();
    EXPECT_EQ(r.rc, kSerialOk);
    EXPECT_EQ(r.data, "");
    EXPECT_LT(r.ended - changed, 50ms);
}

TEST_P(PortSemantics, ClosingWakesABlockedRead) {
    setTimeouts(h, kReadTimeoutForever, kReadModeWait);
    BackgroundRead reader(h, 100);
    ASSERT_TRUE(reader.blocked());
    portClose(h);
    EXPECT_EQ(reader.get().rc, kSerialInvalidHandle);
    uint16_t got;
    char c;
    EXPECT_EQ(portRead(h, &c, 1, got), kSerialInvalidHandle);
}

// A wait for the modem lines to change, on another thread.
std::future<std::pair<int, uint8_t>> waitForModemLines(PortHandle h, uint8_t seen) {
    return std::async(std::launch::async, [h, seen] {
        uint8_t lines = seen;
        int rc = portWaitModemInput(h, lines);
        return std::make_pair(rc, lines);
    });
}

TEST_P(PortSemantics, AWaitForTheModemLinesEndsWhenWokenAndWhenThePortCloses) {
    uint8_t lines = 0;
    ASSERT_EQ(portGetModemInput(h, lines), kSerialOk);
    {
        // However soon the wake comes, before the wait or in it, it is not lost.
        auto waiter = waitForModemLines(h, lines);
        portWakeModemWaiters(h);
        const bool ended = waiter.wait_for(10s) == std::future_status::ready;
        if (!ended) portClose(h);  // lets the thread go
        ASSERT_TRUE(ended);
        const auto [rc, now] = waiter.get();
        EXPECT_EQ(rc, kSerialOk);
        EXPECT_EQ(now, lines) << "nothing changed";
    }
    auto waiter = waitForModemLines(h, lines);
    portClose(h);
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiter.get().first, kSerialInvalidHandle);
}

TEST_F(SerialTest, AWaitForTheModemLinesEndsWhenTheCarrierChangesOnALoopback) {
    auto far = registerLoopback("lines");
    PortHandle h = 0;
    ASSERT_EQ(portOpen("loopback:lines", h), kSerialOk);
    far->setDcd(true);
    uint8_t lines = 0;
    ASSERT_EQ(portGetModemInput(h, lines), kSerialOk);
    ASSERT_NE(lines & kModemDcd, 0);
    auto waiter = waitForModemLines(h, lines);
    ClosePortOnExit closer{h};
    far->setDcd(false);
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    const auto [rc, now] = waiter.get();
    EXPECT_EQ(rc, kSerialOk);
    EXPECT_EQ(now & kModemDcd, 0);
    EXPECT_EQ(now | kModemDcd, lines);

    // A pulled adapter reads all lines off: that is a change too.
    auto gone = waitForModemLines(h, now);
    far->unplug();
    ASSERT_EQ(gone.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(gone.get().second, 0);
}

TEST_P(PortSemantics, WriteGivesUpAfterTheWriteTimeoutWhenTheLineIsHeld) {
    far->stopTaking();
    setTimeouts(h, 0, kReadModeWait, 10);
    std::string block(65535, 'w');
    int rc = kSerialOk;
    uint16_t written = 0;
    // Fill whatever buffers lie between us and the far end until a write cannot finish.
    for (int i = 0; i < 64 && rc == kSerialOk; ++i)
        rc = portWrite(h, block.data(), static_cast<uint16_t>(block.size()), written);
    EXPECT_EQ(rc, kSerialTimeout);
    EXPECT_LT(written, block.size());
}

TEST_P(PortSemantics, InfiniteWriteTimeoutWaitsUntilTheLineTakesEverything) {
    far->stopTaking();
    setTimeouts(h, 0, kReadModeWait | kInfiniteWriteTimeout, 0);
    const std::string data(3 * 65535, 'q');
    std::atomic<pid_t> tid{0};
    auto writer = std::async(std::launch::async, [&] {
        tid = currentTid();
        int rc = kSerialOk;
        size_t total = 0;
        for (size_t off = 0; off < data.size() && rc == kSerialOk; off += 65535) {
            uint16_t written = 0;
            rc = portWrite(h, data.data() + off, 65535, written);
            total += written;
        }
        return std::make_pair(rc, total);
    });
    ClosePortOnExit closer{h};
    auto deadline = in(5s);
    while (tid == 0 && SerialClock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(waitUntilAsleep(tid, deadline));
    EXPECT_EQ(far->receive(data.size(), in(10s)).size(), data.size());
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
    auto [rc, total] = writer.get();
    EXPECT_EQ(rc, kSerialOk);
    EXPECT_EQ(total, data.size());
}

TEST_P(PortSemantics, DcbStartsAtItsDocumentedValuesAndKeepsWhatWasSet) {
    DeviceControlBlock d;
    ASSERT_EQ(portGetDcb(h, d), kSerialOk);
    EXPECT_EQ(std::memcmp(&d, &kInitialDcb, sizeof d), 0);
    // Bits the driver does not act on (reserved, full duplex, upper timeout bits) come back too.
    DeviceControlBlock set = {20, 200, 0x89, 0xA3, 0xF5, 0x3F, 0x21, 0x11, 0x13};
    ASSERT_EQ(portSetDcb(h, set), kSerialOk);
    ASSERT_EQ(portGetDcb(h, d), kSerialOk);
    EXPECT_EQ(std::memcmp(&d, &set, sizeof d), 0);
}

TEST_P(PortSemantics, HandleIsALocalCharacterDevice) {
    EXPECT_EQ(portHandleType(h), kHandleTypeCharDevice);
    EXPECT_EQ(portHandleType(h) & kHandleTypeRemote, 0);
    portClose(h);
    EXPECT_EQ(portHandleType(h), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, PortSemantics,
                         ::testing::Values("loopback", "tty_on_pty", "pty"));

}  // namespace
}  // namespace korvante::platform::testing
