// Transfers with lrzsz run from a shell behind a real telnet server (inetutils' telnetd, with
// no login: its -E runs a shell), reached through the built-in modem as a user would: the
// command typed on the host's command line, the host's text around the transfer on the screen.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/commands.h"
#include "platform/keyboard/keyboard.h"
#include "support/net_peer.h"
#include "terminal/receive_thread.h"
#include "transfer/engine_fixture.h"
#include "transfer/terminal_peer.h"
#include "transfer/transfer_menu.h"
#include "transfer/transfer_state.h"

namespace korvante::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTelnetd = "/usr/sbin/telnetd";

class TelnetLogin : public EngineTest {
  protected:
    TelnetLogin() {
        platform::portClose(portHandle);
        portHandle = 0;
        ok_ = platform::portOpen("modem", portHandle) == platform::kSerialOk;
        setPurgeWaitForTests(-1);
    }

    void SetUp() override {
        EngineTest::SetUp();
        if (!NetPeer::available()) GTEST_SKIP() << "python3 is not installed";
        if (::access(kTelnetd, X_OK) != 0) GTEST_SKIP() << "inetutils-telnetd is not installed";
        for (const char* p : {"sz", "rz", "sb"})
            if (!programOnPath(p)) GTEST_SKIP() << p << " (lrzsz) is not installed";
        host_ = std::make_unique<NetPeer>(
            std::vector<std::string>{"--inetd", "--exec", kTelnetd, "-h", "-E", "/bin/sh"});
        ASSERT_TRUE(host_->started());
        lineMode(100);
        write("ATDT 127.0.0.1:" + std::to_string(host_->port()) + "\r");
        ASSERT_TRUE(readUntil("CONNECT"));
        // The terminal from here on: the receive thread reads the line.
        dcbSettings.readTimeout = 0;
        dcbSettings.timeoutMode = platform::kReadModeWait;
        applyDcb();
        startReceiveThread();
        receiving_ = true;
        // A prompt of our own, so that the shell's is known; and the files of the host.
        type("PS1='READY> '; cd " + host_->dir() + "\r");
        ASSERT_TRUE(rig.waitForScreen("READY> ", std::chrono::seconds(20)));
    }

    void TearDown() override {
        if (receiving_) {
            EXPECT_TRUE(stopReceiveThreadForTests());
        }
        EngineTest::TearDown();
    }

    void write(std::string_view bytes) {
        uint16_t written = 0;
        platform::portWrite(portHandle, bytes.data(), static_cast<uint16_t>(bytes.size()), written);
    }
    // What the user types on the host's command line.
    void type(const std::string& line) { write(line); }

    bool readUntil(std::string_view text) {
        std::string got;
        const auto deadline = platform::SerialClock::now() + std::chrono::seconds(10);
        while (got.find(text) == std::string::npos && platform::SerialClock::now() < deadline) {
            char buf[64];
            uint16_t n = 0;
            platform::portRead(portHandle, buf, sizeof buf, n);
            got.append(buf, n);
        }
        return got.find(text) != std::string::npos;
    }

    // Whether any of the texts shows anywhere on the screen.
    std::string traceOnScreen(const std::vector<std::string>& traces) {
        for (int r = 0; r < 25; ++r) {
            const std::string row = rig.screenRow(r);
            for (const auto& t : traces) {
                if (row.find(t) != std::string::npos)
                    return "\"" + t + "\" on row " + std::to_string(r) + ": " + row;
            }
        }
        return {};
    }

    std::string screenText() {
        std::string out;
        for (int r = 0; r < 25; ++r) out += rig.screenRow(r) + "\n";
        return out;
    }

    std::unique_ptr<NetPeer> host_;
    bool receiving_ = false;
};

TEST_F(TelnetLogin, SzDownloadsByItselfAndLeavesNothingOfZmodemOnTheScreen) {
    const std::string content(30000, 'z');
    Rig::writeFile(fs::path(host_->dir()) / "z.bin", content);
    type("sz -q z.bin; echo rc=$?\r");
    ASSERT_TRUE(rig.waitForScreen("rc=0", std::chrono::seconds(60))) << screenText();
    EXPECT_TRUE(rig.waitForScreen("READY> ", std::chrono::seconds(5)));
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "z.bin"), content);
    EXPECT_EQ(traceOnScreen({"OO", "**", "B00", "B08", "\xf2"}), "");
}

// rz typed on the host: its request opens the upload prompt by itself (the key the receive
// thread queues is run as the main loop runs keys); the files go, and nothing of ZMODEM shows.
// ESC at that prompt cancels rz, which would otherwise wait for a sender.
TEST_F(TelnetLogin, RzOpensTheUploadPromptAndEscapeCancelsIt) {
    for (const bool send : {true, false}) {
        SCOPED_TRACE(send ? "a file named" : "ESC at the prompt");
        const std::string content(20000, send ? 'u' : 'x');
        Rig::writeFile(rig.currentDir() / "up.bin", content);
        // The echoed command line never holds the mark the shell prints.
        const std::string letter = send ? "A" : "B";
        const std::string mark = "R" + letter + "=";
        type("rz -q; echo \"R\"" + letter + "=$?\r");
        ASSERT_TRUE(waitUntil([] { return platform::kbdQueuedKeys() > 0; }, 30s));
        platform::KeyEvent key;
        ASSERT_EQ(platform::kbdCharIn(key, false), 0);
        ASSERT_EQ(key.scanCode, kScanHostAsksUpload);
        rig.typeKeys(send ? "up.bin\r" : "\x1b");
        EXPECT_TRUE(runCommand(key.scanCode));
        ASSERT_TRUE(rig.waitForScreen(mark + (send ? "0" : ""), std::chrono::seconds(20)));
        if (send) {
            EXPECT_TRUE(waitUntil(
                [&] { return Rig::readFile(fs::path(host_->dir()) / "up.bin") == content; }, 10s));
        } else {
            EXPECT_FALSE(rig.waitForScreen(mark + "0", std::chrono::milliseconds(500)));
            EXPECT_FALSE(fs::exists(fs::path(host_->dir()) / "up.bin") &&
                         Rig::readFile(fs::path(host_->dir()) / "up.bin") == content);
        }
        EXPECT_TRUE(rig.waitForScreen("READY> ", std::chrono::seconds(5)));
        EXPECT_EQ(traceOnScreen({"OO", "**", "B01", "B08", "\xf2"}), "");
        fs::remove(fs::path(host_->dir()) / "up.bin");
    }
}

// sb -k (YMODEM-G, 1K blocks) typed on the host, then PgDn and YMODEM-G: the whole file is a
// success, and what the host says after the transfer is shown.
TEST_F(TelnetLogin, YmodemGFromSbIsASuccessAndTheHostsTextAfterItShows) {
    const std::string content = std::string(70000, 'g') + "end";
    Rig::writeFile(fs::path(host_->dir()) / "g.bin", content);
    type("sb -k g.bin; echo \"R\"G=$?\r");
    ASSERT_TRUE(rig.waitForScreen("g.bin", std::chrono::seconds(10)));
    pauseReceiver();
    transferStore(transferState.transferActive, 0);
    transferStore(transferState.uploading, 0);
    runProtocolRow(kRowYmodemG, false);
    resumeReceiver();
    EXPECT_EQ(failed(), 0);
    const std::string got = Rig::readFile(rig.currentDir() / "g.bin");
    EXPECT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content);
    EXPECT_TRUE(rig.waitForScreen("RG=0", std::chrono::seconds(20))) << screenText();
    EXPECT_TRUE(rig.waitForScreen("READY> ", std::chrono::seconds(5)));
}

}  // namespace
}  // namespace korvante::test
