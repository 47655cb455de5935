// The built-in modem through the real binary: a bare start with no options and no setup file
// talks to the modem at once and dials a telnet host on loopback; a second copy of the program
// calls the first one's listening modem; a shell run as the far end of the line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/tmux_program.h"
#include "support/concat.h"
#include "support/net_peer.h"

namespace korvante::test {
namespace {

namespace fs = std::filesystem;

class ModemEndToEnd : public TmuxProgram {
  protected:
    void SetUp() override {
        TmuxProgram::SetUp();
        if (IsSkipped()) return;
        if (!NetPeer::available()) GTEST_SKIP() << "python3 is not installed";
    }

    // A copy of the binary in a directory of its own, so that its data files go beside it as on
    // a fresh install.
    std::string installedBinary() {
        const fs::path bin = dir_ / "bin";
        fs::create_directories(bin);
        const fs::path target = bin / "korvante";
        fs::copy_file(KORVANTE_BINARY, target, fs::copy_options::overwrite_existing);
        fs::permissions(target, fs::perms::owner_all);
        return target.string();
    }

    // Telnet's option bytes shown as code page 437 would be these.
    static bool showsTelnetBytes(const std::string& screen) {
        for (const char* glyph : {"\u221A", "\u00B2", "\u207F", "\u25A0", "\u2191", "\u25BC"})
            if (screen.find(glyph) != std::string::npos) return true;
        return false;
    }
};

TEST_F(ModemEndToEnd, BareStartAnswersAtCommandsAndDialsATelnetHost) {
    NetPeer host({"--greeting", "WELCOME TO THE LOOPBACK BBS\\r\\n"});
    ASSERT_TRUE(host.started());
    const std::string binary = installedBinary();
    startCommand({binary});
    // The modem is there: no port prompt, and the setup file was made beside the binary.
    ASSERT_TRUE(waitFor([&] { return fs::exists(dir_ / "bin" / "KORVANTE.INI"); })) << screen();
    typeLine("ATI");
    ASSERT_TRUE(waitForScreen("KORVANTE BUILT-IN MODEM")) << screen();
    EXPECT_EQ(screen().find("cannot be"), std::string::npos) << screen();

    typeLine(concat("ATDT 127.0.0.1:", std::to_string(host.port())));
    ASSERT_TRUE(waitForScreen("CONNECT 1200")) << screen();
    ASSERT_TRUE(waitForScreen("WELCOME TO THE LOOPBACK BBS")) << screen();
    EXPECT_TRUE(host.waitForLog("TTYPE ANSI")) << host.log();
    EXPECT_TRUE(host.waitForLog("NAWS 80 25")) << host.log();
    // The host echoes: typed text goes there and comes back.
    typeLine("hello over telnet");
    EXPECT_TRUE(host.waitForData("hello over telnet\r"));
    ASSERT_TRUE(waitForScreen("hello over telnet")) << screen();
    EXPECT_FALSE(showsTelnetBytes(screen())) << screen();

    // The host hangs up: the modem says so.
    typeLine("BYE");
    EXPECT_TRUE(waitForScreen("NO CARRIER")) << screen();
}

TEST_F(ModemEndToEnd, SecondCopyCallsTheFirstOnItsListeningModem) {
    int port;
    {
        // A port that is free now: bound once to learn it.
        NetPeer probe({});
        port = probe.port();
    }
    const std::string listen = concat("127.0.0.1:", std::to_string(port));
    fs::create_directories(dir_ / "a");
    fs::create_directories(dir_ / "b");
    startCommand({KORVANTE_BINARY, "--listen", listen, "--home", (dir_ / "a").string()}, "a");
    startCommand({KORVANTE_BINARY, "--home", (dir_ / "b").string()}, "b");
    ASSERT_TRUE(waitFor([&] { return fs::exists(dir_ / "a" / "KORVANTE.INI"); }));
    ASSERT_TRUE(waitFor([&] { return fs::exists(dir_ / "b" / "KORVANTE.INI"); }));
    typeLine("ATI1", "a");
    ASSERT_TRUE(waitForScreen(concat("ANSWERING ON ", listen), "a")) << screen("a");

    // Alt-Y sends the answer string, ATS0=1: the first ring is answered.
    sendKeys("M-y", "a");
    ASSERT_TRUE(waitForScreen("ATS0=1", "a")) << screen("a");
    typeLine(concat("ATDT ", listen), "b");
    ASSERT_TRUE(waitForScreen("RING", "a")) << screen("a");
    ASSERT_TRUE(waitForScreen("CONNECT 1200", "a")) << screen("a");
    ASSERT_TRUE(waitForScreen("CONNECT 1200", "b")) << screen("b");

    // Full duplex, no echo: what one side types shows on the other.
    typeLine("typed on b", "b");
    EXPECT_TRUE(waitForScreen("typed on b", "a")) << screen("a");
    typeLine("typed on a", "a");
    EXPECT_TRUE(waitForScreen("typed on a", "b")) << screen("b");
    EXPECT_FALSE(showsTelnetBytes(screen("a"))) << screen("a");
    EXPECT_FALSE(showsTelnetBytes(screen("b"))) << screen("b");

    // Alt-H on the caller: its modem hangs up by DTR, the answerer sees the carrier go.
    sendKeys("M-h", "b");
    ASSERT_TRUE(waitForScreen("Hang up (Y/N)?", "b")) << screen("b");
    sendKeys("y", "b");
    EXPECT_TRUE(waitForScreen("NO CARRIER", "a")) << screen("a");
}

// The peak resident memory of a process, in kB (0 when it cannot be read).
long peakResidentKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

TEST_F(ModemEndToEnd, TelnetHostFloodingNegotiationIsHungUpAndMemoryStaysSmall) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "resident memory says nothing about the program under a sanitizer";
#endif
    // The hostile host: it asks for the terminal type over and over and never reads.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    startCommand({KORVANTE_BINARY, "--home", home().string()});
    ASSERT_TRUE(waitFor([&] { return fs::exists(home() / "KORVANTE.INI"); })) << screen();
    typeLine("ATDT 127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << screen();
    const int host = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    ASSERT_GE(host, 0);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        std::string bytes = "\xFF\xFD\x18";
        for (int i = 0; i < 4096; ++i) bytes += "\xFF\xFA\x18\x01\xFF\xF0";
        // Bounded, so a program that never hangs up is not driven out of memory.
        size_t sent = 0;
        while (!stop && sent < (size_t{256} << 20)) {
            const ssize_t n = ::send(host, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
            pollfd w{host, POLLOUT, 0};
            ::poll(&w, 1, 50);
        }
    });
    EXPECT_TRUE(waitForScreen("NO CARRIER")) << screen();
    stop = true;
    flood.join();
    ::close(host);
    const long kb = peakResidentKb(programPid());
    EXPECT_GT(kb, 0);
    EXPECT_LT(kb, 10 * 1024) << "peak resident memory";
}

TEST_F(ModemEndToEnd, ShellAsTheFarEndOfTheLine) {
    startCommand({KORVANTE_BINARY, "--com1", "exec:/bin/sh", "--home", home().string()});
    ASSERT_TRUE(waitFor([&] { return fs::exists(home() / "KORVANTE.INI"); }));
    typeLine("echo sum=$((40+2))");
    EXPECT_TRUE(waitForScreen("sum=42")) << screen();
    // No init string was typed into the shell.
    EXPECT_EQ(screen().find("S7=255"), std::string::npos) << screen();
}

}  // namespace
}  // namespace korvante::test
