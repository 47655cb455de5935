// The built-in modem behind the serial driver, calling plain TCP hosts on loopback: dialling and
// its failures, data both ways, the escape and back, hanging up by command, by DTR and from the
// far end, answering incoming calls, and the line-rate pacing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/serial/modem_fixture.h"
#include "support/concat.h"
#include "support/net_peer.h"

namespace korvante::platform::testing {
namespace {

TEST_F(ModemTest, AnswersCommandsWithNoCarrierAtStart) {
    EXPECT_FALSE(dcd());
    // Echo and other text may come before the answer: command() only needs the answer to appear
    // somewhere in what it reads, then drops everything through its end.
    command("ATE1 S7=255 S11=55 V1 X3 S0=0 ", "\r\nOK\r\n");
    command("ATI", "KORVANTE BUILT-IN MODEM\r\n\r\nOK\r\n");
    command("ATI1", "NOT ANSWERING\r\n\r\nOK\r\n");
    // The port's transmitter never holds bytes back, so format changes never wait on it.
    uint8_t status = 0xFF;
    ASSERT_EQ(portGetTransmitStatus(h, status), kSerialOk);
    // The status began at 0xFF, so a zero here proves the call wrote it.
    EXPECT_EQ(status, 0);
}

TEST_F(ModemTest, RawCallCarriesDataBothWaysAndEscapesToCommandMode) {
    TcpServer host;
    ASSERT_GT(host.port(), 0);
    ASSERT_EQ(portSetBaudRate(h, 2400), kSerialOk);
    write(test::concat("ATDT raw:127.0.0.1:", std::to_string(host.port()), "\r"));
    ASSERT_TRUE(host.accept());
    EXPECT_NE(readUntil("CONNECT 2400\r\n").find("CONNECT 2400\r\n"), std::string::npos);
    EXPECT_TRUE(dcd());

    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    host.send(test::concat("hello ", all));
    EXPECT_EQ(readUntil(all), test::concat("hello ", all));
    write(test::concat("typed ", all));
    EXPECT_EQ(host.receiveUntil(all), test::concat("typed ", all));

    escape();
    EXPECT_TRUE(dcd());
    // What the host sends in command mode waits for the return to line.
    host.send("while away");
    command("AT", "OK\r\n");
    write("ATO\r");
    EXPECT_NE(readUntil("while away").find("CONNECT 2400\r\nwhile away"), std::string::npos);

    escape();
    command("ATH", "OK\r\n");
    EXPECT_TRUE(host.waitClosed());
    EXPECT_FALSE(dcd());
    command("ATI2", "CONNECTED\r\n\r\nOK\r\n");
}

TEST_F(ModemTest, TelnetCallNegotiatesOutOfSightAndKeepsEveryByte) {
    if (!test::NetPeer::available()) GTEST_SKIP() << "python3 is not installed";
    test::NetPeer host({});
    ASSERT_TRUE(host.started());
    write(test::concat("ATDT 127.0.0.1:", std::to_string(host.port()), "\r"));
    readUntil("CONNECT 9600\r\n");
    // Nothing of the negotiation reaches the terminal: the greeting is the first thing read.
    EXPECT_EQ(readUntil("WELCOME\r\n"), "WELCOME\r\n");
    for (const char* line : {"TTYPE ANSI", "NAWS 80 25", "BINARY-IN on", "BINARY-OUT on"})
        EXPECT_TRUE(host.waitForLog(line)) << line << "\n" << host.log();

    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    all += std::string("\xFF\xFF\r\0\r\n\xFF\xFB\x01", 9);
    write(all);
    EXPECT_TRUE(host.waitForData(all)) << "the host got other bytes";
    EXPECT_EQ(readUntil(all), all);

    escape();
    command("ATO", "CONNECT 9600\r\n");
    write("back on line\r");
    EXPECT_NE(readUntil("back on line\r").find("back on line\r"), std::string::npos);
    escape();
    command("ATH", "OK\r\n");
    EXPECT_TRUE(host.waitForLog("CLOSE")) << host.log();
    EXPECT_FALSE(dcd());

    // The terminal type follows the emulation the program reports.
    setModemTerminalType("VT100");
    write(test::concat("ATDT 127.0.0.1:", std::to_string(host.port()), "\r"));
    readUntil("WELCOME\r\n");
    EXPECT_TRUE(host.waitForLog("TTYPE VT100")) << host.log();
}

// A host that asks for the terminal type again during the call gets the emulation in use then.
TEST_F(ModemTest, AHostAskingAgainLearnsTheTerminalTypeOfNow) {
    resetModemSettings();
    TcpServer host;
    write("ATDT 127.0.0.1:" + std::to_string(host.port()) + "\r");
    ASSERT_TRUE(host.accept());
    readUntil("CONNECT 9600\r\n");
    const std::string ask = "\xFF\xFA\x18\x01\xFF\xF0";         // SB TTYPE SEND SE
    const std::string is = std::string("\xFF\xFA\x18\x00", 4);  // SB TTYPE IS
    const std::string ansi = is + "ANSI\xFF\xF0";
    const std::string vt100 = is + "VT100\xFF\xF0";
    host.send("\xFF\xFD\x18" + ask);  // DO TTYPE, then the question
    EXPECT_NE(host.receiveUntil(ansi).find(ansi), std::string::npos);
    setModemTerminalType("VT100");
    host.send(ask);
    EXPECT_NE(host.receiveUntil(vt100).find(vt100), std::string::npos);
}

TEST_F(ModemTest, FarEndClosingGivesNoCarrierAndDropsDcd) {
    TcpServer host;
    write(test::concat("ATDT raw:127.0.0.1:", std::to_string(host.port()), "\r"));
    ASSERT_TRUE(host.accept());
    readUntil("CONNECT 9600\r\n");
    host.send("bye");
    host.closeClient();
    EXPECT_EQ(readUntil("NO CARRIER\r\n"), "bye\r\nNO CARRIER\r\n");
    EXPECT_FALSE(dcd());
    command("AT", "OK\r\n");
}

TEST_F(ModemTest, AWaitForTheModemLinesEndsWhenTheFarEndHangsUp) {
    TcpServer host;
    write(test::concat("ATDT raw:127.0.0.1:", std::to_string(host.port()), "\r"));
    ASSERT_TRUE(host.accept());
    readUntil("CONNECT 9600\r\n");
    uint8_t lines = 0;
    ASSERT_EQ(portGetModemInput(h, lines), kSerialOk);
    ASSERT_NE(lines & kModemDcd, 0);
    auto waiter = std::async(std::launch::async, [this, lines] {
        uint8_t now = lines;
        return std::make_pair(portWaitModemInput(h, now), now);
    });
    host.closeClient();
    // The carrier goes with the read that brings the modem's words after the call.
    readUntil("NO CARRIER\r\n");
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    const auto [rc, now] = waiter.get();
    EXPECT_EQ(rc, kSerialOk);
    EXPECT_EQ(now & kModemDcd, 0);
}

TEST_F(ModemTest, FarEndClosingInCommandModeGivesNoCarrier) {
    TcpServer host;
    write(test::concat("ATDT raw:127.0.0.1:", std::to_string(host.port()), "\r"));
    ASSERT_TRUE(host.accept());
    readUntil("CONNECT");
    escape();
    host.closeClient();
    EXPECT_NE(readUntil("NO CARRIER\r\n").find("NO CARRIER\r\n"), std::string::npos);
    EXPECT_TRUE(waitDcd(false));
}

TEST_F(ModemTest, RefusedConnectionIsBusy) {
    command(test::concat("ATDT 127.0.0.1:", std::to_string(refusedPort())), "\r\nBUSY\r\n");
    EXPECT_FALSE(dcd());
    command("ATI2", "REFUSED\r\n\r\nOK\r\n");
}

// A host whose accept queue is full: its SYNs go unanswered, so a connect never completes.
class SilentHost {
  public:
    // With a backlog of 0 Linux queues a single finished connection, so three fillers are more
    // than enough to fill it. Nothing calls accept, so it stays full.
    SilentHost() : server_(0) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(server_.port()));
        for (int& fd : fillers_) {
            // Non-blocking, because the fillers that find the queue full would otherwise hang the
            // constructor. Their connect results are ignored for the same reason: "in progress" is
            // expected.
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
    }
    ~SilentHost() {
        for (int fd : fillers_) ::close(fd);
    }
    int port() const { return server_.port(); }

  private:
    TcpServer server_;
    int fillers_[3] = {-1, -1, -1};
};

TEST_F(ModemTest, HostThatNeverAnswersGivesNoAnswerAfterS7) {
    SilentHost silent;
    command("ATS7=1", "OK\r\n");
    const auto start = SerialClock::now();
    write(test::concat("ATDT 127.0.0.1:", std::to_string(silent.port()), "\r"));
    EXPECT_NE(readUntil("NO ANSWER\r\n", 5000ms).find("\r\nNO ANSWER\r\n"), std::string::npos);
    EXPECT_GE(SerialClock::now() - start, 1s);
    command("AT", "OK\r\n");
}

TEST_F(ModemTest, TypedKeyAbortsADialAtOnce) {
    SilentHost silent;
    write(test::concat("ATDT 127.0.0.1:", std::to_string(silent.port()), "\r"));
    readUntil("\r", 200ms);
    write(" ");
    EXPECT_NE(readUntil("NO CARRIER\r\n", 2000ms).find("\r\nNO CARRIER\r\n"), std::string::npos);
    command("ATI2", "ABORTED\r\n\r\nOK\r\n");
}

TEST_F(ModemTest, DroppingDtrHangsUp) {
    TcpServer host;
    write(test::concat("ATDT raw:127.0.0.1:", std::to_string(host.port()), "\r"));
    ASSERT_TRUE(host.accept());
    readUntil("CONNECT");
    ASSERT_TRUE(dcd());
    dtr(false);
    EXPECT_NE(readUntil("NO CARRIER\r\n").find("NO CARRIER"), std::string::npos);
    EXPECT_FALSE(dcd());
    EXPECT_TRUE(host.waitClosed());
    dtr(true);
    command("AT", "OK\r\n");
}

TEST_F(ModemTest, ClosingThePortEndsTheCall) {
    TcpServer host;
    write(test::concat("ATDT raw:127.0.0.1:", std::to_string(host.port()), "\r"));
    ASSERT_TRUE(host.accept());
    readUntil("CONNECT");
    portClose(h);
    EXPECT_TRUE(host.waitClosed());
}

TEST_F(ModemTest, ReceivedDataIsPacedAtTheLineRateWhenAsked) {
    TcpServer host;
    command("ATS60=1", "OK\r\n");
    ASSERT_EQ(portSetBaudRate(h, 4800), kSerialOk);
    write(test::concat("ATDT raw:127.0.0.1:", std::to_string(host.port()), "\r"));
    ASSERT_TRUE(host.accept());
    readUntil("CONNECT 4800\r\n");
    // 480 characters at 480 a second cannot all be there in under a second.
    const std::string text(479, 'x');
    const auto start = SerialClock::now();
    host.send(text + "!");
    EXPECT_EQ(readUntil("!", 5000ms), text + "!");
    EXPECT_GE(SerialClock::now() - start, 900ms);
}

// CONNECT reports the port's speed whatever it is: the fast ones and a custom rate, in words and
// (ATV0) as the code of the speed, or the plain CONNECT's 1 for a speed without a code of its own.
TEST_F(ModemTest, ConnectReportsTheFastAndCustomSpeeds) {
    struct Case {
        uint32_t rate;
        const char* code;
    } cases[] = {{115200, "19"}, {230400, "1"}, {921600, "1"}, {250000, "1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        for (bool numeric : {false, true}) {
            TcpServer host;
            ASSERT_EQ(portSetBaudRate(h, c.rate), kSerialOk);
            command(numeric ? "ATV0" : "ATV1", numeric ? "0\r" : "OK\r\n");
            write(test::concat("ATDT raw:127.0.0.1:", std::to_string(host.port()), "\r"));
            ASSERT_TRUE(host.accept());
            const std::string expected =
                numeric ? test::concat(c.code, "\r")
                        : test::concat("CONNECT ", std::to_string(c.rate), "\r\n");
            EXPECT_NE(readUntil(expected).find(expected), std::string::npos);
            host.closeClient();
            readUntil(numeric ? "3\r" : "NO CARRIER\r\n");
        }
    }
}

// A telnet host that asks for the terminal type again and again and never reads the answers.
class NegotiationFlood {
  public:
    explicit NegotiationFlood(int fd) : fd_(fd) {
        thread_ = std::thread([this] { run(); });
    }
    ~NegotiationFlood() {
        stop_ = true;
        thread_.join();
    }
    // Whether the far end closed the connection under the flood.
    bool cutOff() const { return cutOff_; }

  private:
    void run() {
        std::string flood = "\xFF\xFD\x18";  // DO TTYPE, then SB TTYPE SEND over and over
        for (int i = 0; i < 4096; ++i) flood += "\xFF\xFA\x18\x01\xFF\xF0";
        size_t at = 0;
        while (!stop_) {
            const ssize_t n =
                ::send(fd_, flood.data() + at, flood.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                at = (at + static_cast<size_t>(n)) % flood.size();
                if (at == 0) at = 3;  // DO TTYPE once
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 50);
                if (p.revents & (POLLHUP | POLLERR)) break;
                continue;
            }
            break;
        }
        cutOff_ = !stop_;
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cutOff_{false};
    std::thread thread_;
};

TEST_F(ModemTest, TelnetHostThatFloodsNegotiationAndNeverReadsIsHungUp) {
    resetModemSettings();
    TcpServer host;
    // A small window, so the answers back up in the modem rather than in the kernel.
    int small = 4096;
    ASSERT_EQ(::setsockopt(host.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    write("ATDT 127.0.0.1:" + std::to_string(host.port()) + "\r");
    ASSERT_TRUE(host.accept());
    readUntil("CONNECT 9600\r\n");
    const int client = ::dup(host.clientFd());
    {
        NegotiationFlood flood(client);
        const std::string got = readUntil("NO CARRIER\r\n", 30000ms);
        EXPECT_NE(got.find("\r\nNO CARRIER\r\n"), std::string::npos);
        EXPECT_TRUE(waitDcd(false));
        EXPECT_TRUE(waitUntilTrue([&] { return flood.cutOff(); })) << "the call was not ended";
    }
    ::close(client);
    EXPECT_GT(modemNetworkQueuePeak(), 0u);
    EXPECT_LE(modemNetworkQueuePeak(), 32768u);
    command("ATI2", "HOST READ NOTHING\r\n\r\nOK\r\n");
}

TEST_F(ModemTest, DataTypedTowardsAHostThatDoesNotReadStaysWithinTheQueue) {
    resetModemSettings();
    TcpServer host;
    int small = 4096;
    ASSERT_EQ(::setsockopt(host.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    write("ATDT 127.0.0.1:" + std::to_string(host.port()) + "\r");
    ASSERT_TRUE(host.accept());
    readUntil("CONNECT 9600\r\n");
    // Every byte an IAC, which telnet doubles: writes stop short of the limit, never past it.
    setTimeouts(h, 10, 0x04, 20);
    const std::string iacs(4000, '\xFF');
    for (int i = 0; i < 400; ++i) {
        uint16_t written = 0;
        portWrite(h, iacs.data(), static_cast<uint16_t>(iacs.size()), written);
        if (written < iacs.size()) break;
    }
    EXPECT_GT(modemNetworkQueuePeak(), 16384u);
    EXPECT_LE(modemNetworkQueuePeak(), 32768u);
    EXPECT_TRUE(dcd()) << "a slow reader is no reason to hang up";
}

TEST_F(ModemTest, TelnetUrgentDataMarkIsNeverShown) {
    TcpServer host;
    write("ATDT 127.0.0.1:" + std::to_string(host.port()) + "\r");
    ASSERT_TRUE(host.accept());
    readUntil("CONNECT 9600\r\n");
    host.send("before ");
    // A telnet server's flush: IAC DM with the DM as TCP urgent data.
    ASSERT_EQ(::send(host.clientFd(), "\xFF\xF2", 2, MSG_OOB | MSG_NOSIGNAL), 2);
    host.send("after\r\n");
    EXPECT_EQ(readUntil("after\r\n"), "before after\r\n");
}

// A real telnet server on loopback: inetutils telnetd run by socat for each call, with a shell
// in place of the login.
class TelnetServer {
  public:
    explicit TelnetServer(int port) {
        if (::access("/usr/sbin/telnetd", X_OK) != 0) return;
        const std::string listen =
            "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("socat", "socat", listen.c_str(), "EXEC:/usr/sbin/telnetd -E /bin/sh,nofork",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~TelnetServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

TEST_F(ModemTest, TelnetServersFlushMarkIsNotShown) {
    const int port = refusedPort();
    TelnetServer server(port);
    if (!server.started()) GTEST_SKIP() << "telnetd is not installed";
    // socat listens once it has started.
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (!up) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(up) << "socat did not listen";
    write("ATDT 127.0.0.1:" + std::to_string(port) + "\r");
    ASSERT_NE(readUntil("CONNECT 9600\r\n").find("CONNECT"), std::string::npos);
    readUntil("# ");
    // A program that throws away the output not yet written, as rz and sx do at their end:
    // telnetd tells the client with IAC DM as urgent data.
    write(
        "echo start; python3 -c 'import termios; termios.tcflush(1, termios.TCOFLUSH)'; "
        "echo e''nd\r");
    const std::string got = readUntil("\r\n# ", 10000ms);
    EXPECT_NE(got.find("start\r\nend\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find('\xF2'), std::string::npos) << got;
}

TEST_F(ModemTest, CallsBytesAndTheModemsWordsAfterItsEndComeInReadsOfTheirOwn) {
    TcpServer host;
    write("ATDT raw:127.0.0.1:" + std::to_string(host.port()) + "\r");
    ASSERT_TRUE(host.accept());
    readUntil("CONNECT 9600\r\n");
    ASSERT_TRUE(seen_.empty());
    // Half an escape sequence, then the host hangs up before the reader has taken it.
    host.send("\x1b[");
    host.closeClient();
    const auto deadline = SerialClock::now() + 5s;
    InputQueueCount q{0, 0};
    while (SerialClock::now() < deadline) {
        portGetInputQueueCount(h, q);
        if (q.waiting > 2) break;
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(q.waiting, 2) << "NO CARRIER did not follow";
    char buf[64];
    uint16_t got = 0;
    ASSERT_EQ(portRead(h, buf, sizeof buf, got), kSerialOk);
    EXPECT_EQ(std::string(buf, got), "\x1b[");
    EXPECT_TRUE(dcd()) << "the carrier drops after the call's last byte, not before it";
    ASSERT_EQ(portRead(h, buf, sizeof buf, got), kSerialOk);
    EXPECT_EQ(std::string(buf, got), "\r\nNO CARRIER\r\n");
    EXPECT_FALSE(dcd());
}

TEST_F(ModemTest, CarrierSeenUpAfterTheCallsLastByteWasReadDropsOnlyWithTheNextRead) {
    TcpServer host;
    write("ATDT raw:127.0.0.1:" + std::to_string(host.port()) + "\r");
    ASSERT_TRUE(host.accept());
    readUntil("CONNECT 9600\r\n");
    // The reader has taken the start of a sequence before the host hangs up.
    host.send("\x1b[");
    EXPECT_EQ(readUntil("\x1b["), "\x1b[");
    EXPECT_TRUE(dcd());
    host.closeClient();
    InputQueueCount q{0, 0};
    ASSERT_TRUE(waitUntilTrue([&] {
        portGetInputQueueCount(h, q);
        return q.waiting > 0;
    })) << "NO CARRIER did not come";
    EXPECT_TRUE(dcd()) << "a reader inside a sequence must see the carrier go with its next read";
    char buf[64];
    uint16_t got = 0;
    ASSERT_EQ(portRead(h, buf, sizeof buf, got), kSerialOk);
    EXPECT_EQ(std::string(buf, got), "\r\nNO CARRIER\r\n");
    EXPECT_FALSE(dcd());
}

// A free port for a listener: bound once to learn a number, then given back.
int freePort() {
    TcpServer s;
    return s.port();
}

// Returns a descriptor the caller must close, or -1. The kernel completes the connection from the
// listen queue, so this succeeds while the modem is still ringing.
int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class AnsweringModemTest : public ModemTest {
  protected:
    void SetUp() override {
        SerialTest::SetUp();
        port_ = freePort();
        setModemListenAddress(test::concat("127.0.0.1:", std::to_string(port_)));
        open();
    }
    void TearDown() override {
        if (caller_ >= 0) ::close(caller_);
        ModemTest::TearDown();
    }
    std::string callerReads(std::string_view text) {
        std::string got;
        const auto deadline = SerialClock::now() + 5s;
        while (got.find(text) == std::string::npos && SerialClock::now() < deadline) {
            pollfd p{caller_, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            char buf[512];
            const ssize_t n = ::recv(caller_, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    int port_ = 0;
    int caller_ = -1;
};

TEST_F(AnsweringModemTest, RingsAndAnswersByHand) {
    command("ATI1", test::concat("ANSWERING ON 127.0.0.1:", std::to_string(port_)));
    caller_ = connectTo(port_);
    ASSERT_GE(caller_, 0);
    EXPECT_NE(readUntil("RING\r\n").find("\r\nRING\r\n"), std::string::npos);
    uint8_t lines = 0;
    portGetModemInput(h, lines);
    EXPECT_TRUE(lines & kModemRi);
    command("ATS1?", "001\r\n\r\nOK\r\n");
    command("ATA", "CONNECT 9600\r\n");
    EXPECT_TRUE(dcd());
    // The answering side speaks telnet: its offers come first, then our text.
    write("hi there");
    EXPECT_NE(callerReads("hi there").find("hi there"), std::string::npos);
    const char reply[] =
        "\xFF\xFF"
        "caller";
    ASSERT_EQ(::send(caller_, reply, sizeof reply - 1, 0), 8);
    EXPECT_EQ(readUntil("caller"),
              "\xFF"
              "caller");
    // A second caller meanwhile finds the line busy: the connection is closed at once.
    const int second = connectTo(port_);
    if (second >= 0) {
        char c;
        pollfd p{second, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 5000), 1);
        EXPECT_EQ(::recv(second, &c, 1, 0), 0);
        ::close(second);
    }
    ::close(caller_);
    caller_ = -1;
    EXPECT_NE(readUntil("NO CARRIER\r\n").find("NO CARRIER"), std::string::npos);
    EXPECT_FALSE(dcd());
}

TEST_F(AnsweringModemTest, BytesSentBeforeTheAnswerAreDroppedButTheirNegotiationIsAnswered) {
    caller_ = connectTo(port_);
    ASSERT_GE(caller_, 0);
    // DO NAWS and typed-ahead text while the modem rings.
    const std::string early =
        "\xFF\xFD\x1F"
        "typed ahead\r";
    ASSERT_EQ(::send(caller_, early.data(), early.size(), 0), static_cast<ssize_t>(early.size()));
    readUntil("RING\r\n");
    EXPECT_FALSE(modemAnsweredCallUp());
    command("ATA", "CONNECT 9600\r\n");
    EXPECT_TRUE(modemAnsweredCallUp());
    const std::string windowSize = "\xFF\xFA\x1F\x00\x50\x00\x19\xFF\xF0";
    EXPECT_NE(callerReads(windowSize).find(windowSize), std::string::npos);
    ASSERT_EQ(::send(caller_, "after", 5, 0), 5);
    const std::string got = readUntil("after");
    EXPECT_EQ(got, "after");
    ::close(caller_);
    caller_ = -1;
    readUntil("NO CARRIER\r\n");
    EXPECT_TRUE(waitDcd(false));
    EXPECT_FALSE(modemAnsweredCallUp());
}

TEST_F(AnsweringModemTest, AutoAnswersAfterS0Rings) {
    command("ATS0=1", "OK\r\n");
    caller_ = connectTo(port_);
    ASSERT_GE(caller_, 0);
    // CONNECT must follow a RING directly; no ATA was typed.
    EXPECT_NE(readUntil("CONNECT 9600\r\n").find("RING\r\n\r\nCONNECT 9600\r\n"),
              std::string::npos);
    EXPECT_TRUE(dcd());
}

TEST_F(AnsweringModemTest, CallerHangingUpBeforeTheAnswerStopsTheRings) {
    caller_ = connectTo(port_);
    // Waiting for a ring makes sure the modem has noticed the call before the caller leaves.
    readUntil("RING\r\n");
    ::close(caller_);
    caller_ = -1;
    // The modem notices the caller gone; an answer then finds no call.
    const auto deadline = SerialClock::now() + 5s;
    // Starts with RI set so the loop polls at least once.
    uint8_t lines = kModemRi;
    while ((lines & kModemRi) && SerialClock::now() < deadline) {
        portGetModemInput(h, lines);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(lines & kModemRi);
    command("ATA", "NO CARRIER\r\n");
}

TEST(ModemListenTest, AddressInUseRefusesTheOpen) {
    resetSerialState();
    TcpServer taken;
    setModemListenAddress(test::concat("127.0.0.1:", std::to_string(taken.port())));
    PortHandle h = 0;
    EXPECT_EQ(portOpen("modem", h), kSerialBusy);
    setModemListenAddress("not a port");
    EXPECT_EQ(portOpen("modem", h), kSerialOpenFailed);
    resetSerialState();
}

}  // namespace
}  // namespace korvante::platform::testing
