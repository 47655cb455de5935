// What the modem backend tests share: a port on a built-in modem read and written through the
// driver, and plain TCP servers on loopback that play the host.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/serial/modem_backend.h"
#include "platform/serial/serial_fixture.h"

namespace korvante::platform::testing {

// A listening socket on 127.0.0.1 and the one connection it accepted.
class TcpServer {
  public:
    explicit TcpServer(int backlog = 4) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, backlog) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        port_ = ntohs(a.sin_port);
    }
    ~TcpServer() {
        if (client_ >= 0) ::close(client_);
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }
    int fd() const { return fd_; }
    int clientFd() const { return client_; }

    bool accept(std::chrono::milliseconds wait = 5000ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
        client_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return client_ >= 0;
    }
    void send(std::string_view bytes) {
        ASSERT_EQ(::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Reads until `text` has arrived (or the deadline); returns everything read so far.
    std::string receiveUntil(std::string_view text, std::chrono::milliseconds wait = 5000ms) {
        const auto deadline = SerialClock::now() + wait;
        while (received_.find(text) == std::string::npos && SerialClock::now() < deadline) {
            if (!readSome(deadline)) break;
        }
        return received_;
    }
    // Waits for the end of the connection from the other side.
    bool waitClosed(std::chrono::milliseconds wait = 5000ms) {
        const auto deadline = SerialClock::now() + wait;
        while (SerialClock::now() < deadline) {
            if (!readSome(deadline)) return closed_;
        }
        return closed_;
    }
    void closeClient() {
        ::close(client_);
        client_ = -1;
    }
    const std::string& received() const { return received_; }

  private:
    bool readSome(SerialClock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SerialClock::now());
        pollfd p{client_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
        char buf[4096];
        const ssize_t n = ::recv(client_, buf, sizeof buf, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        received_.append(buf, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    int client_ = -1;
    int port_ = 0;
    bool closed_ = false;
    std::string received_;
};

// A port that nothing listens on: bound once, then closed, so a connect is refused.
inline int refusedPort() {
    TcpServer s;
    return s.port();
}

class ModemTest : public SerialTest {
  protected:
    void SetUp() override {
        SerialTest::SetUp();
        open();
    }
    void open() {
        ASSERT_EQ(portOpen("modem", h), kSerialOk);
        // Reads come back with whatever arrived within a tenth of a second.
        setTimeouts(h, 10, 0x04);
        // A short guard time keeps the escape quick.
        command("ATS12=5", "OK\r\n");
    }

    void write(std::string_view bytes) {
        uint16_t written = 0;
        ASSERT_EQ(portWrite(h, bytes.data(), static_cast<uint16_t>(bytes.size()), written),
                  kSerialOk);
        ASSERT_EQ(written, bytes.size());
    }
    // Reads from the port until `text` has come (or the deadline); returns what was read up to
    // the end of `text` (everything read, at the deadline) and keeps the rest for the next call.
    std::string readUntil(std::string_view text, std::chrono::milliseconds wait = 5000ms) {
        const auto deadline = SerialClock::now() + wait;
        while (seen_.find(text) == std::string::npos && SerialClock::now() < deadline) {
            char buf[256];
            uint16_t got = 0;
            portRead(h, buf, sizeof buf, got);
            seen_.append(buf, got);
        }
        const size_t at = seen_.find(text);
        const size_t end = at == std::string::npos ? seen_.size() : at + text.size();
        std::string out = seen_.substr(0, end);
        seen_.erase(0, end);
        return out;
    }
    // A command line and the answer it must end with.
    void command(const std::string& line, std::string_view answer) {
        write(line + "\r");
        const std::string got = readUntil(answer);
        EXPECT_NE(got.find(answer), std::string::npos) << line << " answered " << got;
    }
    bool dcd() {
        uint8_t lines = 0;
        portGetModemInput(h, lines);
        return (lines & kModemDcd) != 0;
    }
    template <typename Cond>
    static bool waitUntilTrue(Cond cond, std::chrono::milliseconds wait = 5000ms) {
        const auto deadline = SerialClock::now() + wait;
        while (!cond() && SerialClock::now() < deadline) std::this_thread::sleep_for(5ms);
        return cond();
    }
    bool waitDcd(bool on, std::chrono::milliseconds wait = 5000ms) {
        const auto deadline = SerialClock::now() + wait;
        while (dcd() != on && SerialClock::now() < deadline) std::this_thread::sleep_for(5ms);
        return dcd() == on;
    }
    void dtr(bool on) {
        ASSERT_EQ(portSetModemControl(h, on ? ModemControl{0x01, 0xFF} : ModemControl{0x00, 0xFE}),
                  kSerialOk);
    }
    // The escape, with the short guard time of SetUp around it.
    void escape() {
        std::this_thread::sleep_for(150ms);
        write("+++");
        const std::string got = readUntil("OK\r\n");
        EXPECT_NE(got.find("OK\r\n"), std::string::npos) << got;
    }

    PortHandle h = 0;
    std::string seen_;
};

}  // namespace korvante::platform::testing
