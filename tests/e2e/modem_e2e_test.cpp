// The built-in modem through the real binary: a bare start with no options and no setup file
// talks to the modem at once and dials a telnet host on loopback; a second copy of the program
// calls the first one's listening modem; a shell run as the far end of the line.
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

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
