// The real binary in a real terminal: korvante runs in a tmux pane of 80 x 25 on a private tmux
// server, with COM1 on a pseudo-terminal whose master the test holds as the far end of the line
// (the host or the modem). Keys go in with send-keys, the screen comes out with capture-pane.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/concat.h"

namespace korvante::test {

using namespace std::chrono_literals;

constexpr auto kE2eWait = 15s;
constexpr std::string_view kDefaultInitLine = "ATE1 S7=255 S11=55 V1 X3 S0=0 \r";

// Runs a command through the shell and returns its standard output; status gets its exit code.
inline std::string runCommand(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

inline std::string shellQuoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class TmuxProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
        char tmpl[] = "/tmp/korvante-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::create_directories(home());
        static std::atomic<int> servers{0};
        server_ = concat("korvante-e2e-", std::to_string(getpid()), "-", std::to_string(servers++));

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
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    std::filesystem::path home() const { return dir_ / "home"; }

    std::string tmuxCommand(const std::string& args) const {
        return concat("tmux -L ", server_, " -f /dev/null ", args);
    }
    int tmux(const std::string& args) const {
        int status = -1;
        runCommand(tmuxCommand(args) + " >/dev/null 2>&1", &status);
        return status;
    }
    std::string tmuxOutput(const std::string& args) const {
        std::string out = runCommand(tmuxCommand(args) + " 2>/dev/null");
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
    int sendKeys(const std::string& keys, const std::string& session = "e2e") const {
        return tmux(concat("send-keys -t ", session, " ", keys));
    }
    // Types text as it stands, then Enter.
    int typeLine(const std::string& text, const std::string& session = "e2e") const {
        const int rc = tmux(concat("send-keys -t ", session, " -l ", shellQuoted(text)));
        return rc != 0 ? rc : sendKeys("Enter", session);
    }
    std::string screen(const std::string& session = "e2e") const {
        return tmuxOutput(concat("capture-pane -p -t ", session));
    }
    std::string paneFormat(const std::string& format) const {
        return tmuxOutput(concat("display-message -p -t e2e '", format, "'"));
    }

    // Starts korvante in a new pane through a small script that afterwards writes its exit code
    // and keeps the pane open, so the terminal it left behind can be read.
    void startProgram() {
        startCommand({KORVANTE_BINARY, "--com1", slave_, "--home", home().string()});
    }

    // The same for any command line (argv[0] the binary), in a tmux session of its own name, so
    // that several copies can run side by side.
    void startCommand(const std::vector<std::string>& argv, const std::string& session = "e2e") {
        const std::filesystem::path script = dir_ / (concat("run-", session, ".sh"));
        std::ofstream out(script);
        out << "sh -c 'echo $$ > \"$1\"; shift; exec \"$@\"' sh "
            << shellQuoted((dir_ / (concat("pid-", session))).string());
        for (const std::string& a : argv) out << " " << shellQuoted(a);
        out << "\n"
            << "echo \"korvante exit $?\"\n"
            << "exec sleep 600\n";
        out.close();
        ASSERT_EQ(tmux(concat("new-session -d -x 80 -y 25 -s ", session, " -c ",
                              shellQuoted(dir_.string()), " ",
                              shellQuoted("sh " + shellQuoted(script.string())))),
                  0);
    }

    // The pid of korvante, once it has started.
    pid_t programPid() {
        std::string text;
        waitFor([&] {
            std::ifstream in(dir_ / "pid-e2e");
            return static_cast<bool>(std::getline(in, text));
        });
        return text.empty() ? -1 : std::stoi(text);
    }

    bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds wait = kE2eWait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (!cond()) {
            if (std::chrono::steady_clock::now() >= deadline) return cond();
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    bool waitForScreen(std::string_view text, const std::string& session = "e2e") {
        return waitFor([&] { return screen(session).find(text) != std::string::npos; });
    }

    // Reads what the program sent on the line until it contains text.
    bool waitForLine(std::string_view text) {
        const auto deadline = std::chrono::steady_clock::now() + kE2eWait;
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

    void farEndSends(const std::string& bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    bool ended() { return screen().find("korvante exit") != std::string::npos; }

    // After the program ended: its terminal is as it was before, and it exited with code 0.
    void expectTerminalGivenBack() {
        EXPECT_NE(screen().find("korvante exit 0"), std::string::npos) << screen();
        EXPECT_EQ(paneFormat("#{alternate_on}"), "0");
        EXPECT_EQ(paneFormat("#{cursor_flag}"), "1");
        EXPECT_EQ(paneFormat("#{keypad_flag}"), "0");
    }

    std::filesystem::path dir_;
    std::string server_;
    int master_ = -1;
    std::string slave_;
    std::string line_;
};

}  // namespace korvante::test
