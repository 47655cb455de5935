#include "platform/serial/exec_backend.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/serial/fd_backend.h"
#include "platform/serial/modem_backend.h"
#include "platform/system/child_process.h"

namespace korvante::platform {

namespace {

constexpr uint16_t kExecInputQueueSize = 4096;
// The program sees the screen it is shown on.
constexpr unsigned short kRows = 25;
constexpr unsigned short kColumns = 80;
// How long a hung-up program has to end by itself before it is killed.
constexpr auto kHangUpGrace = std::chrono::seconds(2);
// While a hung-up program is ending, how often it is looked at.
constexpr auto kReapInterval = std::chrono::milliseconds(10);
// On close: the moment a hung-up program gets, then how long a killed one may take to go.
constexpr auto kCloseGrace = std::chrono::milliseconds(200);
constexpr auto kKillWait = std::chrono::seconds(1);

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

struct Program {
    std::string path;
    std::vector<std::string> argv;
};

// A new pty with the slave held open until the program has it, so the master never reports a
// hang-up before the program has started.
struct Pty {
    UniqueFd master;
    UniqueFd slave;
    std::string slavePath;
};

// The settings of a freshly logged-in terminal ("stty sane"), so shells, ssh and telnet behave;
// ssh and telnet pass them on to the host they reach.
void makeSane(termios& t) {
    t.c_iflag = BRKINT | ICRNL | IXON | IMAXBEL;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD | HUPCL;
    t.c_lflag = ISIG | ICANON | IEXTEN | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE;
    std::fill(std::begin(t.c_cc), std::end(t.c_cc), 0);
    t.c_cc[VINTR] = 0x03;
    t.c_cc[VQUIT] = 0x1C;
    // Our Backspace key sends BS, as a PC's does; a getty would have learnt the same at login.
    t.c_cc[VERASE] = 0x08;
    t.c_cc[VKILL] = 0x15;
    t.c_cc[VEOF] = 0x04;
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
    t.c_cc[VSUSP] = 0x1A;
    t.c_cc[VREPRINT] = 0x12;
    t.c_cc[VDISCARD] = 0x0F;
    t.c_cc[VWERASE] = 0x17;
    t.c_cc[VLNEXT] = 0x16;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetspeed(&t, B38400);
}

int openPty(Pty& pty) {
    pty.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    int m = pty.master.get();
    char name[128];
    if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0 ||
        ::ptsname_r(m, name, sizeof name) != 0 ||
        ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK) != 0)
        return kSerialOpenFailed;
    pty.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios t;
    if (pty.slave.get() < 0 || ::tcgetattr(pty.slave.get(), &t) != 0) return kSerialOpenFailed;
    makeSane(t);
    winsize ws{};
    ws.ws_row = kRows;
    ws.ws_col = kColumns;
    if (::tcsetattr(pty.slave.get(), TCSANOW, &t) != 0 ||
        ::ioctl(pty.slave.get(), TIOCSWINSZ, &ws) != 0)
        return kSerialOpenFailed;
    pty.slavePath = name;
    return kSerialOk;
}

// The environment the program starts with: ours, but for what describes our own terminal. TERM
// names the emulation the program talks to ("ansi" or "vt100", as telnet hosts are told it), the
// size is the pty's alone (a LINES or COLUMNS of the user's terminal would override it), and a
// COLORTERM or TERMCAP of the user's terminal would promise what the emulation cannot show.
std::vector<std::string> programEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        if (name == "TERM" || name == "LINES" || name == "COLUMNS" || name == "COLORTERM" ||
            name == "TERMCAP")
            continue;
        env.emplace_back(entry);
    }
    std::string term = modemTerminalType();
    for (char& c : term) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    env.push_back("TERM=" + term);
    return env;
}

int spawnError(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
        case EACCES:
        case ENOEXEC:
        case EISDIR:
        case ELOOP:
        case ENAMETOOLONG:
            return kSerialNotFound;
        default:
            return kSerialOpenFailed;
    }
}

// Runs the program as the session leader of a new session whose controlling terminal is the
// slave: opened after setsid and without O_NOCTTY, it becomes that terminal.
int spawnOnPty(const Program& program, const std::string& slavePath, pid_t& pid) {
    pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return kSerialOpenFailed;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return kSerialOpenFailed;
    }
    int rc = posix_spawn_file_actions_addopen(&actions, 0, slavePath.c_str(), O_RDWR, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, 0, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, 0, 2);
    // Nothing of ours leaks to the far end, whatever another thread opened without O_CLOEXEC.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Whatever this thread blocks and this process ignores, the host starts with the defaults,
    // or a dropped DTR could not hang it up.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if (rc == 0)
        rc = posix_spawnattr_setflags(
            &attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    std::vector<char*> args;
    for (const std::string& a : program.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::vector<std::string> environment = programEnvironment();
    std::vector<char*> env;
    for (const std::string& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    // posix_spawn, not posix_spawnp: the path is already found, and a file that is not a program
    // must fail rather than be handed to a shell.
    if (rc == 0)
        rc = posix_spawn(&pid, program.path.c_str(), &actions, &attr, args.data(), env.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid = -1;
        return spawnError(rc);
    }
    return kSerialOk;
}

class ExecBackend : public FdBackend {
  public:
    ExecBackend(Program program, int master) : FdBackend(master), program_(std::move(program)) {}
    ~ExecBackend() override;

    // Starts the program on pty, whose master is this backend's descriptor.
    int start(Pty& pty) {
        std::lock_guard lock(m_);
        children_.reserve(children_.size() + 1);
        pid_t pid;
        if (int rc = launch(pty, pid); rc != kSerialOk) return rc;
        current_ = pid;
        children_.push_back(Child{pid});
        return kSerialOk;
    }

    int writeNow(const uint8_t* buf, size_t count, size_t& wrote) override {
        // After the user hung up, what is sent next (a typed key, a dial string) asks for the
        // line again: the program starts anew, and those bytes, meant for no program, are taken
        // and dropped. When the start fails the line stays down and the next write tries again.
        if (redialOnWrite_.load() && count > 0) {
            std::lock_guard lock(m_);
            if (redialOnWrite_.load()) {
                reapLocked();
                if (int rc = restartLocked(); rc != kSerialOk) {
                    wrote = 0;
                    return kSerialWriteFault;
                }
                redialOnWrite_.store(false);
                wrote = count;
                return kSerialOk;
            }
        }
        // A hung-up line refuses writes. The pty would take them, and the slave's line
        // discipline, with nobody left on it, would even echo them back.
        if (masterHungUp()) {
            wrote = 0;
            return kSerialWriteFault;
        }
        return FdBackend::writeNow(buf, count, wrote);
    }

    bool directLine() const override { return true; }

    // The far end is a program: there is no line speed, format or break to give it.
    int setBaudRate(uint32_t) override { return kSerialOk; }
    int setLineControl(const LineControl&) override { return kSerialOk; }
    int setFlow(const SerialFlow&) override { return kSerialOk; }
    int setBreak(bool) override { return kSerialOk; }

    int setModemLines(std::optional<bool> dtr, std::optional<bool>) override {
        if (!dtr) return kSerialOk;
        std::lock_guard lock(m_);
        if (*dtr == dtr_) return kSerialOk;
        reapLocked();
        if (!*dtr) {
            dtr_ = false;
            if (Child* c = currentLocked()) hangUpLocked(*c);
            return kSerialOk;
        }
        // Raised after a drop: the line is ready to be dialled again, but only when the user
        // sends something; starting at once would undo the hang-up (ssh asking again for a
        // password nobody means to give).
        dtr_ = true;
        redialOnWrite_.store(true);
        return kSerialOk;
    }

    int modemInput(uint8_t& lines) override {
        std::lock_guard lock(m_);
        reapLocked();
        lines = kModemCts | kModemDsr;
        // A master that has hung up has nobody left on the line, whatever the program does now.
        if (current_ > 0 && !masterHungUp()) lines |= kModemDcd;
        return kSerialOk;
    }

    int transmitStatus(uint8_t& status) override {
        // Bytes written to the master land in the slave's input at once.
        status = 0;
        return kSerialOk;
    }

    int inputCount(InputQueueCount& q) override { return ptyInputCount(q, kExecInputQueueSize); }

  private:
    // A program started and not yet reaped. Its pid stays ours until waitpid collects it, so
    // signalling it (or its process group, whose id it is as a session leader) is safe until then.
    struct Child {
        pid_t pid;
        bool hungUp = false;
        bool killed = false;
        SerialClock::time_point killAt{};
    };

    // Spawns the program on pty and lets go of our copy of the slave, so that the master reports
    // a hang-up once the program and everything it started have closed it.
    int launch(Pty& pty, pid_t& pid) {
        int rc = spawnOnPty(program_, pty.slavePath, pid);
        pty.slave.reset();
        return rc;
    }

    int restartLocked() {
        Pty pty;
        if (int rc = openPty(pty); rc != kSerialOk) return rc;
        children_.reserve(children_.size() + 1);
        pid_t pid;
        if (int rc = launch(pty, pid); rc != kSerialOk) return rc;
        // One that has not ended yet loses its pty now; the kill deadline still applies.
        if (Child* c = currentLocked()) hangUpLocked(*c);
        children_.push_back(Child{pid});
        // The descriptor number stays the same, so reads and waits running on other threads
        // need no lock: they see the old master or the new one, never a closed descriptor.
        if (::dup3(pty.master.get(), fd(), O_CLOEXEC) < 0) {
            // The new master closes with pty, which hangs the new program up.
            current_ = -1;
            hangUpLocked(children_.back());
            return kSerialOpenFailed;
        }
        current_ = pid;
        // A read that saw the old line hang up waits without watching it; it must look again.
        wakeup();
        return kSerialOk;
    }

    Child* currentLocked() {
        auto it = std::find_if(children_.begin(), children_.end(),
                               [&](const Child& c) { return c.pid == current_; });
        return current_ > 0 && it != children_.end() ? &*it : nullptr;
    }

    bool masterHungUp() const {
        pollfd p{fd(), 0, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
    }

    // Signals the program's process group and, while it is on our pty, the foreground job there
    // (a shell's job control puts that in a group of its own), as a tty hang-up would.
    void signalLocked(const Child& c, int sig) {
        ::kill(-c.pid, sig);
        if (c.pid == current_ && fd() >= 0) {
            pid_t fg = ::tcgetpgrp(fd());
            if (fg > 0 && fg != c.pid) ::kill(-fg, sig);
        }
    }

    void hangUpLocked(Child& c) {
        if (c.hungUp) return;
        c.hungUp = true;
        c.killAt = SerialClock::now() + kHangUpGrace;
        signalLocked(c, SIGHUP);
        // A stopped job would not see the hang-up until it runs again.
        signalLocked(c, SIGCONT);
        startWatcherLocked();
        changed_.notify_all();
    }

    // Collects the programs that have ended and kills the hung-up ones whose grace has run out.
    void reapLocked() {
        auto now = SerialClock::now();
        for (auto it = children_.begin(); it != children_.end();) {
            int status;
            pid_t r = ::waitpid(it->pid, &status, WNOHANG);
            // ECHILD: collected elsewhere (SIGCHLD ignored, or a wait for any child).
            if (r == it->pid || (r < 0 && errno == ECHILD)) {
                if (it->pid == current_) current_ = -1;
                it = children_.erase(it);
                continue;
            }
            if (it->hungUp && !it->killed && now >= it->killAt) {
                signalLocked(*it, SIGKILL);
                it->killed = true;
            }
            ++it;
        }
    }

    // The hung-up programs are ended and collected even when nobody asks for the modem lines.
    void startWatcherLocked() {
        if (stopping_ || watcher_.joinable()) return;
        try {
            watcher_ = std::thread([this] { watch(); });
        } catch (const std::system_error&) {
            // No thread to spare: the next device control or the close still ends them.
        }
    }

    void watch() {
        std::unique_lock lock(m_);
        while (!stopping_) {
            reapLocked();
            if (std::any_of(children_.begin(), children_.end(),
                            [](const Child& c) { return c.hungUp; }))
                changed_.wait_for(lock, kReapInterval);
            else
                changed_.wait(lock);
        }
    }

    // Reaps until every child is gone or the deadline has passed.
    void waitForChildrenLocked(SerialClock::time_point deadline) {
        for (;;) {
            reapLocked();
            if (children_.empty() || SerialClock::now() >= deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    const Program program_;
    std::mutex m_;  // everything below
    std::condition_variable changed_;
    bool dtr_ = true;  // the program is started with DTR on, as the driver then sets it
    // DTR rose after a hang-up: the next write starts the program anew. Read without the lock
    // on the write path, which takes it only to start the program.
    std::atomic<bool> redialOnWrite_{false};
    bool stopping_ = false;
    pid_t current_ = -1;  // the program on the current pty, until it is reaped
    std::vector<Child> children_;
    std::thread watcher_;
};

ExecBackend::~ExecBackend() {
    {
        std::lock_guard lock(m_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    std::lock_guard lock(m_);
    reapLocked();
    for (Child& c : children_) {
        c.hungUp = false;  // each gets its hang-up now, however long ago DTR dropped
        hangUpLocked(c);
    }
    // The master's close hangs the slave up as well, which ends a program blocked on it.
    current_ = -1;
    closeFd();
    waitForChildrenLocked(SerialClock::now() + kCloseGrace);
    for (Child& c : children_) signalLocked(c, SIGKILL);
    waitForChildrenLocked(SerialClock::now() + kKillWait);
    // Stuck beyond a kill (a dead device, say): collected when it goes, without holding us up.
    for (Child& c : children_) reapWhenDone(c.pid);
    children_.clear();
}

}  // namespace

int openExecBackend(const std::string& command, std::unique_ptr<SerialBackend>& out) {
    Program program;
    program.argv = splitParameters(command);
    if (program.argv.empty() || program.argv[0].empty()) return kSerialInvalidParameter;
    if (findProgram(program.argv[0], program.path) != kNoError) return kSerialNotFound;
    Pty pty;
    if (int rc = openPty(pty); rc != kSerialOk) return rc;
    std::unique_ptr<ExecBackend> backend(new (std::nothrow)
                                             ExecBackend(std::move(program), pty.master.get()));
    if (!backend) return kSerialOpenFailed;
    pty.master.release();
    if (!backend->ok()) return kSerialOpenFailed;
    if (int rc = backend->start(pty); rc != kSerialOk) return rc;
    out = std::move(backend);
    return kSerialOk;
}

}  // namespace korvante::platform
