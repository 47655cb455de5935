// Another program (an lrzsz sender or receiver) run as the far end of a terminal line: it writes
// to the terminal device and reads what arrives there, its standard error goes to a log file, it
// runs in a directory of its own and is never left running past a deadline.
//
// Its standard output is the terminal itself. Its standard input is a socket that a relay thread
// fills with what arrives on the terminal: lrzsz flushes both queues of its input terminal when
// it ends (and the input queue after each answer), and on a pseudo-terminal, where nothing is in
// flight, that throws away its own last ACK before the other side could read it. A real line has
// sent the byte by then; the socket gives the same: the flushes fail and lose nothing.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace korvante::test {

// Whether `name` is an executable somewhere on PATH.
inline bool programOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

class TerminalPeer {
  public:
    // Starts argv (argv[0] looked up on PATH) in `dir`, writing to the terminal device `ttyPath`
    // and reading what arrives there, standard error appended to `logPath`. started() says
    // whether it runs.
    TerminalPeer(const std::vector<std::string>& argv, const std::string& ttyPath,
                 const std::string& dir, const std::string& logPath)
        : TerminalPeer(argv, ::open(ttyPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC), dir, logPath) {
    }
    // The same on an open terminal descriptor (a pty master, say), which it takes over.
    TerminalPeer(const std::vector<std::string>& argv, int ttyFd, const std::string& dir,
                 const std::string& logPath)
        : tty_(ttyFd), logPath_(logPath) {
        int sv[2];
        if (tty_ < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
        input_ = sv[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
        posix_spawn_file_actions_adddup2(&actions, tty_, 1);
        posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(sv[1]);
        if (pid_ > 0) relay_ = std::thread([this] { relay(); });
    }
    ~TerminalPeer() {
        stop();
        if (tty_ >= 0) ::close(tty_);
        if (input_ >= 0) ::close(input_);
    }
    bool started() const { return pid_ > 0; }

    // Waits for the program to end by itself; false when it has not within `limit` (it is then
    // killed). exitCode gets its exit status, or -1 when it did not exit normally.
    bool wait(std::chrono::milliseconds limit, int* exitCode = nullptr) {
        if (pid_ <= 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                stop();
                if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return true;
            }
            if (r < 0 || std::chrono::steady_clock::now() >= deadline) {
                stop();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Kills the program if it still runs, collects it and ends the relay.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        stopRelay_ = true;
        if (relay_.joinable()) relay_.join();
    }

    // What it wrote to its standard error, for a failure message.
    std::string log() const {
        std::ifstream in(logPath_);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

  private:
    // Copies what arrives on the terminal to the program's input until stopped.
    void relay() {
        char buf[4096];
        while (!stopRelay_) {
            pollfd p{tty_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::read(tty_, buf, sizeof buf);
            if (n <= 0) continue;
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::send(input_, buf + done, n - done, MSG_NOSIGNAL);
                if (w <= 0) return;  // the program has gone
                done += w;
            }
        }
    }

    pid_t pid_ = -1;
    int tty_ = -1;
    int input_ = -1;
    std::atomic<bool> stopRelay_{false};
    std::thread relay_;
    std::string logPath_;
};

}  // namespace korvante::test
