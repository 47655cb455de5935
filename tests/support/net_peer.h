// The loopback telnet / raw TCP peer (net_peer.py) as a test sees it: started on a free port
// with an event log and a data file of its own, stopped and its files removed at the end of
// scope. Header only, so that any test target can use it without linking the rig.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace korvante::test {

class NetPeer {
  public:
    // Whether python3 is on PATH (tests skip without it).
    static bool available() {
        const char* path = std::getenv("PATH");
        std::string_view rest = path ? path : "";
        while (true) {
            const size_t colon = rest.find(':');
            std::string dir(rest.substr(0, colon));
            if (dir.empty()) dir.push_back('.');  // an empty entry is the current directory
            if (::access((dir + "/python3").c_str(), X_OK) == 0) return true;
            if (colon == std::string_view::npos) return false;
            rest.remove_prefix(colon + 1);
        }
    }

    // Starts the peer with --log and --data in a temporary directory of its own and dir() as
    // its --dir, then `extraArgs` (so an --exec among them stays last, and a --dir among them
    // wins), and waits for the port it listens on. Files a command is to find in dir() may be
    // put there after the start: the command runs when a call comes.
    explicit NetPeer(std::vector<std::string> extraArgs) {
        if (!makeDirectory()) return;
        std::vector<std::string> args = {"python3", KORVANTE_NET_PEER, "--log",
                                         logPath_,  "--data",          dataPath_,
                                         "--dir",   dirPath_,          "--stdin-watch"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        if (!spawn(args)) return;
        port_ = readPort();
    }

    // SIGTERM, a deadline, then SIGKILL; the process is reaped and the directory removed.
    ~NetPeer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            if (!reap(std::chrono::seconds(5))) {
                ::kill(pid_, SIGKILL);
                int status = 0;
                while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
                }
            }
        }
        if (watchFd_ >= 0) ::close(watchFd_);
        if (!root_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(root_, ec);
        }
    }

    NetPeer(const NetPeer&) = delete;
    NetPeer& operator=(const NetPeer&) = delete;

    bool started() const { return port_ > 0; }
    int port() const { return port_; }
    // The peer's process (its commands are its children).
    pid_t pid() const { return pid_; }

    std::string log() const { return readFile(logPath_); }
    std::string data() const { return readFile(dataPath_); }
    // An empty directory for --dir: the peer's own files are kept beside it, not in it.
    std::string dir() const { return dirPath_; }

    bool waitForLog(std::string_view text,
                    std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) const {
        return waitForFile(logPath_, text, wait);
    }
    bool waitForData(std::string_view bytes,
                     std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) const {
        return waitForFile(dataPath_, bytes, wait);
    }

  private:
    bool makeDirectory() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvante-peer-XXXXXX";
        if (!::mkdtemp(pattern.data())) return false;
        root_ = pattern;
        logPath_ = root_ + "/peer.log";
        dataPath_ = root_ + "/peer.data";
        dirPath_ = root_ + "/dir";
        std::error_code ec;
        return std::filesystem::create_directory(dirPath_, ec);
    }

    bool spawn(const std::vector<std::string>& args) {
        // Its stdout carries the PORT line; its stdin is held open here, so that the peer ends
        // by itself should this process die without running the destructor.
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return false;
        if (::pipe2(in, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // A test thread may block or ignore signals; the peer must see SIGTERM and SIGPIPE as
        // usual.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, "python3", &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(out[1]);
        ::close(in[0]);
        if (rc != 0) {
            pid_ = -1;
            ::close(out[0]);
            ::close(in[1]);
            return false;
        }
        outFd_ = out[0];
        watchFd_ = in[1];
        return true;
    }

    // The port from the "PORT <n>" line, or 0 if it did not come within the deadline.
    int readPort() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string line;
        int port = 0;
        while (true) {
            const size_t nl = line.find('\n');
            if (nl != std::string::npos) {
                if (line.compare(0, 5, "PORT ") == 0) port = std::atoi(line.c_str() + 5);
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{outFd_, POLLIN, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            char buf[256];
            const ssize_t got = ::read(outFd_, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            line.append(buf, static_cast<size_t>(got));
        }
        // Nothing more is printed after the line.
        ::close(outFd_);
        outFd_ = -1;
        return port > 0 && port < 65536 ? port : 0;
    }

    bool reap(std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (true) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno != EINTR)) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static bool waitForFile(const std::string& path, std::string_view text,
                            std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (true) {
            if (readFile(path).find(text) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::string root_, logPath_, dataPath_, dirPath_;
    pid_t pid_ = -1;
    int outFd_ = -1;
    int watchFd_ = -1;
    int port_ = 0;
};

}  // namespace korvante::test
