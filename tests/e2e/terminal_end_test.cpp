// The real binary on a terminal that goes away: its standard streams are a pseudo-terminal that is
// not its controlling terminal, so closing the master ends its input without any signal. The
// program must still leave through its shutdown sequence and exit with code 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/concat.h"

extern char** environ;

namespace korvante::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Pty {
    int master = -1;
    int slave = -1;
    std::string slaveName;

    bool open() {
        winsize size{};
        size.ws_row = 25;
        size.ws_col = 80;
        char name[256];
        if (openpty(&master, &slave, name, nullptr, &size) != 0) return false;
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        slaveName = name;
        return true;
    }
    void closeMaster() {
        if (master >= 0) close(master);
        master = -1;
    }
    ~Pty() {
        closeMaster();
        if (slave >= 0) close(slave);
    }
};

// Reads what is there on fd within ms milliseconds and appends it to out; false at the end.
bool drain(int fd, std::string& out, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return true;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
}

class TerminalEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/korvante-end-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_TRUE(terminal_.open());
        ASSERT_TRUE(line_.open());
    }

    void TearDown() override {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Starts korvante on the terminal pty, COM1 on the line pty, and waits for the init string.
    void start() {
        const std::string binary = KORVANTE_BINARY;
        const std::string home = dir_.string();
        std::vector<std::string> args = {binary, "--com1", line_.slaveName, "--home", home};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = {"TERM=xterm", "PATH=/usr/bin:/bin", concat("HOME=", home)};
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd = 0; fd <= 2; ++fd) {
            posix_spawn_file_actions_adddup2(&actions, terminal_.slave, fd);
        }
        posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
        ASSERT_EQ(posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data()),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        close(terminal_.slave);
        terminal_.slave = -1;
        ASSERT_TRUE(waitForLine("ATE1 S7=255 S11=55 V1 X3 S0=0 \r")) << sent_;
        EXPECT_TRUE(waitForScreen("\x1b[?1049h")) << "the terminal was taken over";
    }

    // Reads the terminal and the line until cond() holds; the screen is read all along so the
    // program never waits on a full terminal.
    bool waitUntil(const std::function<bool()>& cond) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            if (cond()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            if (terminal_.master >= 0) drain(terminal_.master, screen_, 10);
            drain(line_.master, sent_, 10);
        }
    }
    bool waitForLine(const std::string& text) {
        return waitUntil([&] { return sent_.find(text) != std::string::npos; });
    }
    bool waitForScreen(const std::string& text) {
        return waitUntil([&] { return screen_.find(text) != std::string::npos; });
    }

    // Closes the terminal and waits for the program to end; its exit status.
    void expectEndWithCodeZero() {
        terminal_.closeMaster();
        int status = -1;
        pid_t done = 0;
        waitUntil([&] { return (done = waitpid(pid_, &status, WNOHANG)) != 0; });
        ASSERT_EQ(done, pid_) << "the program did not end when its terminal went away";
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    fs::path dir_;
    Pty terminal_, line_;
    pid_t pid_ = -1;
    std::string sent_, screen_;
};

TEST_F(TerminalEnd, TheEndOfTheTerminalsInputEndsTheProgramThroughItsShutdown) {
    start();
    expectEndWithCodeZero();
}

TEST_F(TerminalEnd, ItAlsoEndsWhileACommandWaitsForAKeyThatCannotCome) {
    start();
    // Alt-H: its prompt takes only Y or N, so the ESC a shutdown request types is not enough.
    ASSERT_EQ(write(terminal_.master, "\x1bh", 2), 2);
    ASSERT_TRUE(waitForScreen("Hang up (Y/N)?"));
    expectEndWithCodeZero();
    EXPECT_EQ(sent_.find("ATH"), std::string::npos) << "no hang-up was sent";
}

}  // namespace
}  // namespace korvante::test
