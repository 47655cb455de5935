// "exec:COMMAND" ports: a program on a new pseudo-terminal as the far end of the line, driven
// through the public driver as the terminal would, with /bin/sh, echo and sleep as the hosts.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "platform/serial/modem_backend.h"
#include "serial_fixture.h"
#include "support/concat.h"

namespace korvante::platform::testing {
namespace {

namespace fs = std::filesystem;

// Our child processes, zombies included, whose command name is name; with parent given, the
// children of that process instead.
std::vector<pid_t> processesNamed(const std::string& name, pid_t parent = ::getpid()) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end while its file is read: the read then fails (and the stream throws).
        std::string stat;
        try {
            std::ifstream f(it->path() / "stat");
            stat.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            continue;
        }
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && stat.substr(open + 1, close - open - 1) == name)
            found.push_back(std::stoi(pid));
    }
    return found;
}

bool processExists(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// The signals 1 to 31 in a signal set line of /proc/PID/status ("SigBlk", "SigIgn"); the C
// library keeps its own above those.
uint32_t standardSignals(pid_t pid, const std::string& field) {
    std::ifstream f(test::concat("/proc/", std::to_string(pid), "/status"));
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field + ":", 0) == 0)
            return static_cast<uint32_t>(std::stoull(line.substr(field.size() + 1), nullptr, 16) &
                                         0x7FFFFFFF);
    return 0xFFFFFFFF;
}

// While it lives, SIGHUP is blocked in this thread and SIGINT ignored in the process, as parts
// of the program have them around their work.
class SignalsHeldBack {
  public:
    SignalsHeldBack() {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &s, &oldMask_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGINT, &ignore, &oldInt_);
    }
    ~SignalsHeldBack() {
        sigaction(SIGINT, &oldInt_, nullptr);
        pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    }

  private:
    sigset_t oldMask_;
    struct sigaction oldInt_ {};
};

class ExecPort : public SerialTest {
  protected:
    void TearDown() override {
        portClose(h);
        SerialTest::TearDown();
    }

    // Opens exec:command with reads that return with the first bytes or after 0.1 s.
    void open(const std::string& command) {
        ASSERT_EQ(portOpen(test::concat("exec:", command), h), kSerialOk);
        setTimeouts(h, 10, kReadModeWait);
    }
    void type(std::string_view text) {
        uint16_t written = 0;
        ASSERT_EQ(portWrite(h, text.data(), static_cast<uint16_t>(text.size()), written),
                  kSerialOk);
        ASSERT_EQ(written, text.size());
    }
    // One read (0.1 s at most) added to output; false when nothing came.
    bool readSome() {
        char buf[1024];
        uint16_t got = 0;
        EXPECT_EQ(portRead(h, buf, sizeof buf, got), kSerialOk);
        output.append(buf, got);
        return got > 0;
    }
    // Reads until output holds want.
    bool waitFor(std::string_view want) {
        auto deadline = in(10s);
        while (output.find(want) == std::string::npos && SerialClock::now() < deadline) readSome();
        return output.find(want) != std::string::npos;
    }
    bool carrier() {
        uint8_t lines = 0;
        EXPECT_EQ(portGetModemInput(h, lines), kSerialOk);
        EXPECT_EQ(lines & (kModemCts | kModemDsr), kModemCts | kModemDsr);
        return lines & kModemDcd;
    }
    // Reads, so the program is never held up by its output, until DCD is on or off.
    bool waitForCarrier(bool on) {
        auto deadline = in(10s);
        while (carrier() != on && SerialClock::now() < deadline) readSome();
        return carrier() == on;
    }
    // Reads until a read's timeout passes with nothing.
    void drain() {
        while (readSome()) {
        }
    }
    // The pid of the shell on the line, which it prints when asked.
    pid_t shellPid() {
        output.clear();
        type("echo pid=$$.\r");
        auto deadline = in(10s);
        pid_t pid = -1;
        while ((pid = digitsBetween(output, "pid=", ".")) < 0 && SerialClock::now() < deadline)
            readSome();
        return pid;
    }
    // The number that stands between `before` and `after` somewhere in text (the typed line's
    // echo holds the same words round no digits), or -1.
    static int digitsBetween(const std::string& text, std::string_view before,
                             std::string_view after) {
        for (size_t at = text.find(before); at != std::string::npos;
             at = text.find(before, at + 1)) {
            const size_t from = at + before.size();
            size_t end = from;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
            if (end > from && text.compare(end, after.size(), after) == 0)
                return std::stoi(text.substr(from, end - from));
        }
        return -1;
    }
    void setDtr(bool on) {
        ASSERT_EQ(portSetModemControl(h, on ? ModemControl{0x01, 0xFF} : ModemControl{0x00, 0xFE}),
                  kSerialOk);
    }

    PortHandle h = 0;
    std::string output;
};

// --- a shell on the line ---

TEST_F(ExecPort, TypedCommandsReachTheShellAndItsOutputComesBack) {
    open("/bin/sh");
    EXPECT_TRUE(portIsDirectLine(h));
    EXPECT_TRUE(carrier());
    // The typed line comes back as its echo; only the shell can make 42 of it.
    type("echo kv$((6*7))\r");
    EXPECT_TRUE(waitFor("kv42\r\n")) << output;
}

TEST_F(ExecPort, TheProgramHasAnEightyByTwentyFiveLoginTerminal) {
    open("/bin/sh");
    type("stty size; tty; : </dev/tty && echo ctty$((1+1)); echo term=$TERM.; echo done$((1+1))\r");
    ASSERT_TRUE(waitFor("done2")) << output;
    EXPECT_NE(output.find("25 80\r\n"), std::string::npos) << output;
    EXPECT_GE(digitsBetween(output, "/dev/pts/", "\r\n"), 0) << output;
    // /dev/tty opens only for a process with a controlling terminal.
    EXPECT_NE(output.find("ctty2\r\n"), std::string::npos) << output;
    // The terminal it talks to is the emulation's, not the user's terminal.
    EXPECT_NE(output.find("term=ansi.\r\n"), std::string::npos) << output;
}

// An environment variable of ours for the life of one test.
class EnvironmentSetting {
  public:
    EnvironmentSetting(const char* name, const char* value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~EnvironmentSetting() {
        if (old_.empty())
            ::unsetenv(name_);
        else
            ::setenv(name_, old_.c_str(), 1);
    }

  private:
    const char* name_;
    std::string old_;
};

// Whatever the user's terminal is, the program is told the emulation (read again at each start)
// and learns its size from the pty alone.
TEST_F(ExecPort, TheProgramIsToldTheEmulationAndNotTheUsersTerminal) {
    EnvironmentSetting term("TERM", "tmux-256color"), lines("LINES", "50"),
        columns("COLUMNS", "132"), colour("COLORTERM", "truecolor"), kept("KORVANTE_KEPT", "yes");
    setModemTerminalType("VT100");
    open("/bin/sh");
    const std::string show =
        "echo t=$TERM. l=${LINES-none}. c=${COLUMNS-none}. k=${COLORTERM-none}. "
        "v=$KORVANTE_KEPT.; stty size; tput lines; tput cols; echo done$((1+1))\r";
    type(show);
    ASSERT_TRUE(waitFor("done2")) << output;
    EXPECT_NE(output.find("t=vt100. l=none. c=none. k=none. v=yes.\r\n25 80\r\n25\r\n80\r\n"),
              std::string::npos)
        << output;

    // A change of emulation reaches the next start.
    setModemTerminalType("ANSI");
    setDtr(false);
    EXPECT_TRUE(waitForCarrier(false)) << output;
    setDtr(true);
    drain();
    output.clear();
    type("q");
    EXPECT_TRUE(waitForCarrier(true));
    type(show);
    ASSERT_TRUE(waitFor("done2")) << output;
    EXPECT_NE(output.find("t=ansi. l=none. c=none. k=none. v=yes.\r\n25 80\r\n25\r\n80\r\n"),
              std::string::npos)
        << output;
}

TEST_F(ExecPort, TheLineIsEditedAndInterruptedAsOnATerminal) {
    open("/bin/sh");
    pid_t shell = shellPid();
    ASSERT_GT(shell, 0) << output;

    // Backspace (BS, as our keyboard sends it) rubs out the X before the shell sees the line.
    type("echo abX\bc\r");
    EXPECT_TRUE(waitFor("abc\r\n")) << output;

    // Ctrl-C reaches the job in the foreground, which did not inherit an ignored SIGINT.
    type("sleep 30\r");
    auto deadline = in(10s);
    while (processesNamed("sleep", shell).empty() && SerialClock::now() < deadline) readSome();
    ASSERT_FALSE(processesNamed("sleep", shell).empty()) << output;
    type("\x03");
    type("echo back$((1+1))\r");
    EXPECT_TRUE(waitFor("back2\r\n")) << output;
    EXPECT_TRUE(processesNamed("sleep", shell).empty());
}

// --- carrier and DTR ---

TEST_F(ExecPort, CarrierIsOnExactlyWhileTheProgramRuns) {
    open("/bin/sh");
    EXPECT_TRUE(carrier());
    type("exit\r");
    EXPECT_TRUE(waitForCarrier(false)) << output;
    // A program that ended by itself stays ended until DTR drops and rises again.
    setDtr(true);
    drain();
    EXPECT_FALSE(carrier());
}

TEST_F(ExecPort, TheProgramStartsWithNoSignalBlockedOrIgnored) {
    {
        // A blocked SIGHUP would make DTR unable to hang the program up.
        SignalsHeldBack held;
        open("/bin/sleep 30");
    }
    auto programs = processesNamed("sleep");
    ASSERT_EQ(programs.size(), 1u);
    EXPECT_EQ(standardSignals(programs[0], "SigBlk"), 0u);
    EXPECT_EQ(standardSignals(programs[0], "SigIgn"), 0u);
}

// A hang-up is the user's: raising DTR again starts nothing (ssh would ask for the password at
// once), and the first bytes sent afterwards dial the line again. Those bytes were typed to ask
// for the program, not for it to read.
TEST_F(ExecPort, DroppedDtrHangsUpAndTheNextWriteStartsTheProgramAnew) {
    open("/bin/sh");
    pid_t first = shellPid();
    ASSERT_GT(first, 0) << output;

    setDtr(false);
    EXPECT_TRUE(waitForCarrier(false)) << output;
    // DCD may drop as the shell closes its terminal, a moment before it can be collected.
    auto deadline = in(10s);
    while (processExists(first) && SerialClock::now() < deadline) readSome();
    EXPECT_FALSE(processExists(first)) << "ended and collected";

    setDtr(true);
    EXPECT_FALSE(carrier()) << "started again without being asked";
    drain();
    output.clear();
    type("q");
    EXPECT_TRUE(waitForCarrier(true));
    pid_t second = shellPid();
    EXPECT_GT(second, 0) << output;
    EXPECT_NE(second, first);
    EXPECT_EQ(output.find('q'), std::string::npos) << output;
    type("stty size\r");
    EXPECT_TRUE(waitFor("25 80\r\n")) << output;
}

TEST_F(ExecPort, TheHangUpReachesTheForegroundJobAndADeafProgramIsKilled) {
    open("/bin/sh");
    pid_t shell = shellPid();
    ASSERT_GT(shell, 0) << output;
    // The shell catches SIGHUP and goes on; the job it starts hears it as usual.
    type("trap 'echo heard' HUP; echo deaf$((1+1))\r");
    ASSERT_TRUE(waitFor("deaf2\r\n")) << output;
    // Job control puts the job in a process group of its own, which a signal to the shell's
    // group would miss.
    type("sleep 30\r");
    auto deadline = in(10s);
    while (processesNamed("sleep", shell).empty() && SerialClock::now() < deadline) readSome();
    ASSERT_FALSE(processesNamed("sleep", shell).empty());

    setDtr(false);
    // Still there: the drop did not wait for the kill.
    EXPECT_TRUE(carrier());
    while (!processesNamed("sleep", shell).empty() && SerialClock::now() < deadline) readSome();
    EXPECT_TRUE(processesNamed("sleep", shell).empty());
    EXPECT_TRUE(processExists(shell)) << "the job ended only with the shell";
    // Killed and collected with nobody asking for the modem lines.
    while (processExists(shell) && SerialClock::now() < deadline) readSome();
    EXPECT_FALSE(processExists(shell));
    EXPECT_FALSE(carrier());
}

TEST_F(ExecPort, AReadWaitingOnAHungUpLineGetsTheProgramDialledAgain) {
    open("/bin/echo hello");
    ASSERT_TRUE(waitForCarrier(false));
    drain();
    ASSERT_EQ(output, "hello\r\n");

    setTimeouts(h, kReadTimeoutForever, kReadModeWait);
    std::atomic<pid_t> tid{0};
    auto reader = std::async(std::launch::async, [&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        char buf[64];
        uint16_t got = 0;
        int rc = portRead(h, buf, sizeof buf, got);
        return rc == kSerialOk ? std::string(buf, got) : "error " + std::to_string(rc);
    });
    ClosePortOnExit unblock{h};
    auto deadline = in(10s);
    while (tid == 0 && SerialClock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(waitUntilAsleep(tid, deadline));

    setDtr(false);
    setDtr(true);
    type("\r");
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    std::string got = reader.get();
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(got, std::string("hello\r\n").substr(0, got.size()));
}

// --- programs that end at once, and what the line does afterwards ---

struct EndingCase {
    const char* command;
    const char* output;
};
void PrintTo(const EndingCase& c, std::ostream* os) {
    *os << c.command;
}

class ExecPortEnding : public ExecPort, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(ExecPortEnding, OutputComesThroughThenTheLineIsQuiet) {
    open(GetParam().command);
    const std::string expected = GetParam().output;
    ASSERT_TRUE(waitForCarrier(false)) << output;
    drain();
    EXPECT_EQ(output, expected);

    // A read on the dead line waits out its timeout in the kernel, not in a loop.
    setTimeouts(h, 30, kReadModeNormal);
    timespec cpu0, cpu1;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    auto start = SerialClock::now();
    char buf[16];
    uint16_t got = 99;
    EXPECT_EQ(portRead(h, buf, sizeof buf, got), kSerialOk);
    auto took = SerialClock::now() - start;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    EXPECT_EQ(got, 0);
    EXPECT_GE(took, 300ms);
    auto cpu = std::chrono::seconds(cpu1.tv_sec - cpu0.tv_sec) +
               std::chrono::nanoseconds(cpu1.tv_nsec - cpu0.tv_nsec);
    EXPECT_LT(cpu, took / 3);

    // Nobody takes what is written: the write fails at once, as on a hung-up tty, and nothing
    // echoes it back.
    uint16_t written = 0;
    EXPECT_EQ(portWrite(h, "x", 1, written), kSerialWriteFault);
    EXPECT_EQ(written, 0);
    output.clear();
    EXPECT_FALSE(readSome()) << output;
}

INSTANTIATE_TEST_SUITE_P(
    ExecPrograms, ExecPortEnding,
    ::testing::Values(EndingCase{"/bin/true", ""}, EndingCase{"/bin/echo hello", "hello\r\n"},
                      // Found along PATH.
                      EndingCase{"echo found", "found\r\n"},
                      // Words as the hot keys split them, and no shell to expand anything.
                      EndingCase{R"(/bin/echo "two  spaces" $HOME;id 'single' *  odd"quote)",
                                 "two  spaces $HOME;id 'single' * oddquote\r\n"}));

TEST_F(ExecPort, WhatWaitsIsCounted) {
    open("/bin/echo hello");
    InputQueueCount q{0, 0};
    auto deadline = in(10s);
    while (q.waiting < 7 && SerialClock::now() < deadline)
        ASSERT_EQ(portGetInputQueueCount(h, q), kSerialOk);
    EXPECT_EQ(q.waiting, 7);
    EXPECT_GT(q.size, 0);
}

// --- closing ---

struct ClosingCase {
    const char* command;
    const char* typed;  // sent once the program runs
};
void PrintTo(const ClosingCase& c, std::ostream* os) {
    *os << c.command << " + " << ::testing::PrintToString(std::string(c.typed));
}

class ExecPortClosing : public ExecPort, public ::testing::WithParamInterface<ClosingCase> {};

TEST_P(ExecPortClosing, EndsTheProgramAndLeavesNoZombie) {
    open(GetParam().command);
    type(GetParam().typed);
    auto deadline = in(10s);
    while (processesNamed("sleep").empty() && SerialClock::now() < deadline) readSome();
    ASSERT_EQ(processesNamed("sleep").size(), 1u) << output;
    portClose(h);
    h = 0;
    EXPECT_TRUE(processesNamed("sleep").empty());
}

INSTANTIATE_TEST_SUITE_P(ExecPrograms, ExecPortClosing,
                         ::testing::Values(ClosingCase{"/bin/sleep 30", ""},
                                           // Neither hears the hang-up nor reads its terminal.
                                           ClosingCase{"/bin/sh", "trap '' HUP; exec sleep 30\r"}));

TEST_F(ExecPort, AProgramThatNeverReadsHoldsWritesUpToTheWriteTimeout) {
    open("/bin/sleep 30");
    setTimeouts(h, 10, kReadModeWait, 20);
    const std::string line(255, 'x');
    std::string chunk = line + "\r";
    int rc = kSerialOk;
    auto deadline = in(20s);
    while (rc == kSerialOk && SerialClock::now() < deadline) {
        uint16_t written = 0;
        rc = portWrite(h, chunk.data(), static_cast<uint16_t>(chunk.size()), written);
    }
    EXPECT_EQ(rc, kSerialTimeout);
    EXPECT_TRUE(carrier());
}

// --- commands that cannot be started ---

TEST_F(ExecPort, CommandsThatCannotRunAreRefused) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // Executable, but not a program: it must not end up in a shell.
    const std::string script = dir.path() + "/script";
    std::ofstream(script) << "touch " << dir.path() << "/ran\n";
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);

    struct Case {
        std::string command;
        int rc;
    };
    const Case cases[] = {
        {"", kSerialInvalidParameter},
        {" \t ", kSerialInvalidParameter},
        {"\"\" /bin/echo", kSerialInvalidParameter},
        {"/nonexistent/kvprogram", kSerialNotFound},
        // The unclosed quote takes in the rest: a program named "/bin/echo hi".
        {"\"/bin/echo hi", kSerialNotFound},
        {"kv-no-such-program-anywhere", kSerialNotFound},
        {"/etc/passwd", kSerialNotFound},
        {dir.path(), kSerialNotFound},
        {script, kSerialNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(test::concat("exec:", c.command));
        PortHandle bad = 99;
        EXPECT_EQ(portOpen(test::concat("exec:", c.command), bad), c.rc);
        EXPECT_EQ(bad, 0);
    }
    EXPECT_FALSE(fs::exists(dir.path() + "/ran"));
}

}  // namespace
}  // namespace korvante::platform::testing
