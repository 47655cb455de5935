// A dial through the real binary: korvante in a tmux pane of 80 x 25 on a private tmux server,
// COM1 on a pseudo-terminal whose master this test holds and plays as the modem. Alt-D opens the
// directory, Enter dials its first entry, and the dial window shows the call and its status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "dialer/directory_file.h"

namespace korvante::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWait = 15s;
constexpr std::string_view kInitLine = "ATE1 S7=255 S11=55 V1 X3 S0=0 \r";

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string shellQuoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class DialEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
        char tmpl[] = "/tmp/korvante-dial-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ / "home");
        server_ = "korvante-dial-e2e-" + std::to_string(getpid());
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        slave_ = ptsname(master_);
    }

    void TearDown() override {
        if (!server_.empty()) tmux("kill-server");
        if (master_ >= 0) close(master_);
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    void tmux(const std::string& args) const {
        run("tmux -L " + server_ + " -f /dev/null " + args + " >/dev/null 2>&1");
    }
    std::string screen() const {
        return run("tmux -L " + server_ + " -f /dev/null capture-pane -p -t dial 2>/dev/null");
    }

    // A directory whose first entry is the system this test's modem answers for.
    void writeDirectory() {
        DirectoryBlock block{};
        std::memcpy(block.header, kDirectoryHeader.data(), kDirectoryHeader.size());
        for (DirectoryEntry& e : block.slots) e = EmptyEntry;
        DirectoryEntry& e = block.slots[0];
        std::memcpy(e.name, "E2E Test BBS", 12);
        std::memcpy(e.number + 8, "5551234", 7);
        e.baud = 2400;
        e.inUse = 1;
        std::ofstream(dir_ / "home" / "KORVANTE.DIR", std::ios::binary)
            .write(reinterpret_cast<const char*>(&block), sizeof block);
    }

    void startProgram() {
        const std::string command = "exec " + shellQuoted(KORVANTE_BINARY) + " --com1 " +
                                    shellQuoted(slave_) + " --home " +
                                    shellQuoted((dir_ / "home").string());
        tmux("new-session -d -x 80 -y 25 -s dial -c " + shellQuoted(dir_.string()) + " " +
             shellQuoted(command));
    }

    bool waitFor(const std::function<bool()>& cond) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (!cond()) {
            if (std::chrono::steady_clock::now() >= deadline) return cond();
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    bool waitForScreen(const std::string& text) {
        return waitFor([&] { return screen().find(text) != std::string::npos; });
    }

    // The modem's ear: reads what the program sent until it holds text.
    bool waitForLine(std::string_view text) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (line_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[256];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) return false;
            line_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    void modemSays(const std::string& bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    fs::path dir_;
    std::string server_;
    int master_ = -1;
    std::string slave_;
    std::string line_;
};

TEST_F(DialEndToEnd, AltDEnterDialsTheEntryAndTheWindowShowsTheConnect) {
    writeDirectory();
    startProgram();
    ASSERT_TRUE(waitForLine(kInitLine)) << line_;
    modemSays("\r\nOK\r\n");

    tmux("send-keys -t dial M-d");
    ASSERT_TRUE(waitForScreen("Current Directory:")) << screen();
    ASSERT_TRUE(waitForScreen("E2E Test BBS")) << screen();
    tmux("send-keys -t dial Enter");

    ASSERT_TRUE(waitForLine("ATDT        5551234\r")) << line_;
    ASSERT_TRUE(waitForScreen("STATUS:  Dialing")) << screen();
    const std::string dialing = screen();
    EXPECT_NE(dialing.find("Dialing Number"), std::string::npos) << dialing;
    EXPECT_NE(dialing.find("NAME:  E2E Test BBS"), std::string::npos) << dialing;
    EXPECT_NE(dialing.find("NUMBER:  5551234"), std::string::npos) << dialing;
    EXPECT_NE(dialing.find("PARAMETERS:  2400,N,8,1"), std::string::npos) << dialing;
    EXPECT_NE(dialing.find("DIAL COUNT:  1"), std::string::npos) << dialing;
    EXPECT_NE(dialing.find("[ESC] exit   [DEL] remove  [SPACE] repeat"), std::string::npos);

    modemSays("ATDT        5551234\r\r\nCONNECT 2400\r\n");
    EXPECT_TRUE(waitForScreen("STATUS:  CONNECT 2400")) << screen();
    EXPECT_TRUE(waitForScreen("Call connected")) << screen();
    // The call is up: the directory is left, the terminal screen is back.
    EXPECT_TRUE(waitFor([&] {
        const std::string s = screen();
        return s.find("Current Directory:") == std::string::npos &&
               s.find("Dialing Number") == std::string::npos &&
               s.find("Call connected") == std::string::npos;
    })) << screen();
    // Nothing was hung up: the connect string ended the dial.
    EXPECT_EQ(line_.find("ATH"), std::string::npos) << line_;
}

}  // namespace
}  // namespace korvante::test
