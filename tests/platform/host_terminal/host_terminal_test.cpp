// Raw mode, the alternate screen and their restore on a pseudo-terminal: directly, after
// signals in a child process, around a child program; and the notification sequences.
#include "platform/host_terminal/host_terminal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/console/console.h"
#include "platform/host_terminal/pty_pair.h"
#include "platform/host_terminal/renderer.h"
#include "platform/host_terminal/vt_screen.h"
#include "support/concat.h"

namespace korvante::platform {
namespace {

constexpr std::string_view kEnterMarks[] = {"\x1b[?1049h", "\x1b=", "\x1b[?1004h"};
constexpr std::string_view kLeaveMarks[] = {"\x1b[?1004l", "\x1b>", "\x1b[?25h", "\x1b[?1049l"};

bool contains(const std::string& bytes, std::string_view what) {
    return bytes.find(what) != std::string::npos;
}

class HostTerminal : public ::testing::Test {
  protected:
    void SetUp() override {
        resetHostTerminalState();
        resetConsoleState();
        ASSERT_TRUE(pty.ok());
        pty.setSize(80, 25);
        ASSERT_EQ(tcgetattr(pty.slave, &original), 0);
    }
    void TearDown() override {
        resetHostTerminalState();
        resetConsoleState();
    }

    // Reads the master until `what` has come.
    bool waitFor(std::string_view what) {
        return vt::readUntil(pty.master, bytes,
                             [&](const std::string& b) { return contains(b, what); });
    }

    termios current() const {
        termios t{};
        tcgetattr(pty.slave, &t);
        return t;
    }

    vt::PtyPair pty;
    termios original{};
    std::string bytes;
};

TEST_F(HostTerminal, RawModeAndScreenModesAreSetAndPutBack) {
    ASSERT_EQ(hostTerminalStart(pty.slave, pty.slave), 0);
    EXPECT_TRUE(hostTerminalActive());
    const termios raw = current();
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);  // Ctrl-C is a key
    EXPECT_EQ(raw.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
    EXPECT_EQ(raw.c_oflag & OPOST, 0u);
    EXPECT_EQ(raw.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);
    ASSERT_TRUE(waitFor("\x1b[?1004h"));
    vt::VtScreen screen;
    screen.feed(bytes);
    EXPECT_TRUE(screen.altScreen && screen.keypadApplication && screen.focusReports);

    hostTerminalRestore();
    EXPECT_FALSE(hostTerminalActive());
    EXPECT_TRUE(vt::sameSettings(current(), original));
    ASSERT_TRUE(waitFor("\x1b[?1049l"));
    screen.feed(bytes.substr(bytes.find("\x1b[?1004h") + 8));
    EXPECT_FALSE(screen.altScreen || screen.keypadApplication || screen.focusReports);
    EXPECT_TRUE(screen.cursorVisible);
    EXPECT_TRUE(screen.errors.empty()) << screen.errors.front();

    // A second restore writes nothing and changes nothing.
    const size_t before = bytes.size();
    hostTerminalRestore();
    ASSERT_EQ(write(pty.slave, "|mark", 5), 5);
    ASSERT_TRUE(waitFor("|mark"));
    EXPECT_EQ(bytes.substr(before), "|mark");
    EXPECT_TRUE(vt::sameSettings(current(), original));
}

TEST_F(HostTerminal, RefusesWhatIsNotATerminalAndASecondStart) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(hostTerminalStart(fds[0], fds[1]), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_FALSE(hostTerminalActive());
    close(fds[0]);
    close(fds[1]);

    ASSERT_EQ(hostTerminalStart(pty.slave, pty.slave), 0);
    EXPECT_EQ(hostTerminalStart(pty.slave, pty.slave), -1);
    EXPECT_EQ(errno, EBUSY);
}

TEST_F(HostTerminal, NotificationsCannotEndTheirSequenceEarly) {
    EXPECT_FALSE(hostNotify("title", "body"));  // no terminal yet
    ASSERT_EQ(hostTerminalStart(pty.slave, pty.slave), 0);
    ASSERT_TRUE(waitFor("\x1b[?1004h"));
    vt::VtScreen screen;
    screen.feed(bytes);
    const size_t start = bytes.size();

    // Code page 437: 9B is a cent sign, 81 u with diaeresis.
    ASSERT_TRUE(
        hostNotify("Call\x1b]0;evil\x07 up;x", std::string_view("Done\r\n\x9b[31m \x81;\0z", 16)));
    ASSERT_TRUE(waitFor("z\x07"));
    screen.feed(bytes.substr(start));
    EXPECT_TRUE(screen.errors.empty()) << screen.errors.front();
    ASSERT_EQ(screen.oscs.size(), 2u);
    const std::string body = "Done  ¢[31m ü, z";
    EXPECT_EQ(screen.oscs[0], test::concat("9;", body));
    EXPECT_EQ(screen.oscs[1], test::concat("777;notify;Call ]0,evil  up,x;", body));
    EXPECT_EQ(screen.rowText(0), std::string(80, ' '));  // nothing drawn
    EXPECT_EQ(screen.cursorRow, 0);
    EXPECT_EQ(screen.cursorCol, 0);

    // Long texts are cut.
    const size_t before = bytes.size();
    ASSERT_TRUE(hostNotify(std::string(500, 'T'), std::string(500, 'b')));
    ASSERT_TRUE(waitFor("b\x07"));
    EXPECT_TRUE(
        contains(bytes.substr(before), test::concat("\x1b]9;", std::string(200, 'b'), "\x07")));
    EXPECT_TRUE(contains(bytes.substr(before), test::concat(";", std::string(200, 'T'), ";")));
}

TEST_F(HostTerminal, SuspendHandsTheTerminalOverAndResumeRedrawsEverything) {
    ASSERT_EQ(hostTerminalStart(pty.slave, pty.slave), 0);
    const termios raw = current();
    consoleWriteCharStrAtt(3, 5, "before", 0x1E);
    for (int r = 4; r < 20; ++r) consoleWriteCharStrAtt(r, 0, "line " + std::to_string(r), 0x07);
    ASSERT_EQ(startRenderer(pty.slave), 0);
    ASSERT_TRUE(waitFor("line 19"));
    // Rows 5 to 20 scroll, so the renderer leaves a scrolling region set on the terminal.
    consoleScrollUp(4, 0, 19, 79, 1, Cell{});
    consoleWriteCharStrAtt(19, 0, "scrolled in", 0x07);
    ASSERT_TRUE(waitFor("scrolled in"));
    EXPECT_EQ(hostTerminalResume(), -1);  // not suspended

    ASSERT_EQ(hostTerminalSuspend(), 0);
    EXPECT_EQ(hostTerminalSuspend(), -1);
    EXPECT_TRUE(vt::sameSettings(current(), original));
    ASSERT_TRUE(waitFor("\x1b[?1049l"));
    vt::VtScreen screen;
    screen.feed(bytes);
    EXPECT_FALSE(screen.altScreen);
    EXPECT_FALSE(screen.regionSet()) << "the child would scroll inside it";
    EXPECT_TRUE(screen.errors.empty()) << screen.errors.front();
    EXPECT_TRUE(hostTerminalActive());

    const size_t handedOver = bytes.size();
    consoleWriteCharStrAtt(3, 5, "while away", 0x4F);
    ASSERT_EQ(hostTerminalResume(), 0);
    EXPECT_TRUE(vt::sameSettings(current(), raw));
    ConsoleFrame want;
    consoleSnapshot(want);
    const int clearsBefore = screen.clears;
    size_t fed = handedOver;
    EXPECT_TRUE(vt::readUntil(pty.master, bytes, [&](const std::string& b) {
        screen.feed(std::string_view(b).substr(fed));
        fed = b.size();
        return screen.mismatch(want).empty();
    }));
    EXPECT_TRUE(screen.altScreen);
    EXPECT_GT(screen.clears, clearsBefore);  // drawn whole, not as a diff
    // Nothing was drawn while the child had the terminal.
    const std::string away =
        bytes.substr(handedOver, bytes.find("\x1b[?1049h", handedOver) - handedOver);
    EXPECT_FALSE(contains(away, "while away")) << away;
}

// --- signals, in a child process that owns the terminal ---

enum class Exit {
    kBySignal,          // sent by another process
    kByAbort,           // abort() in the child
    kByFault,           // a real fault: a write to a read-only page
    kByPreviousHandler  // the child had its own handler before: it gets the signal after us
};

struct SignalCase {
    int sig;
    Exit how;
};

constexpr SignalCase kSignalCases[] = {
    {SIGTERM, Exit::kBySignal},          {SIGHUP, Exit::kBySignal}, {SIGINT, Exit::kBySignal},
    {SIGSEGV, Exit::kBySignal},          {SIGBUS, Exit::kBySignal}, {SIGFPE, Exit::kBySignal},
    {SIGILL, Exit::kBySignal},           {SIGABRT, Exit::kByAbort}, {SIGSEGV, Exit::kByFault},
    {SIGSEGV, Exit::kByPreviousHandler},
};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void exitSeven(int) {
    _exit(7);
}

// Waits for the child with a deadline; kills it when the deadline passes.
int waitForChild(pid_t child) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "child did not end";
            return status;
        }
        poll(nullptr, 0, 5);
    }
    return status;
}

// Forks a child that starts the host terminal on the slave, runs `setUp`, says 'R' on the pipe,
// runs `then` and waits to be ended (at most 20 s). The fatal signals start with their default
// action (no sanitizer's handler), or with `previous` for SIGSEGV.
pid_t startChild(vt::PtyPair& pty, int ready[2], const std::function<void()>& setUp,
                 const std::function<void()>& then, void (*previous)(int) = nullptr) {
    pid_t child = fork();
    if (child != 0) return child;
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    close(ready[0]);
    for (int sig : kFatalSignals) signal(sig, SIG_DFL);
    if (previous) signal(SIGSEGV, previous);
    if (hostTerminalStart(pty.slave, pty.slave) != 0) _exit(90);
    setUp();
    if (write(ready[1], "R", 1) != 1) _exit(91);
    then();
    // Signals interrupt the wait; only the deadline ends it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) poll(nullptr, 0, 100);
    _exit(92);
}

// ThreadSanitizer defers a signal that arrives outside a blocking call and, in a forked child,
// sometimes never runs the handler at all; the child then outlives the test. These tests are
// about how a process ends, not about races, so they run in the other builds.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_THREAD_SANITIZER() GTEST_SKIP() << "signals in forked children"
#else
#define SKIP_UNDER_THREAD_SANITIZER() (void)0
#endif

bool waitForByte(int fd, char& byte) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 20000) == 1 && read(fd, &byte, 1) == 1;
}

TEST_F(HostTerminal, EveryWayOutOfAChildPutsTheTerminalBack) {
    SKIP_UNDER_THREAD_SANITIZER();
    for (const SignalCase& k : kSignalCases) {
        SCOPED_TRACE(strsignal(k.sig));
        bytes.clear();
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = startChild(
            pty, ready, [] {},
            [&] {
                if (k.how == Exit::kByAbort) abort();
                if (k.how == Exit::kByFault) {
                    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                    *static_cast<volatile char*>(page) = 1;
                }
            },
            k.how == Exit::kByPreviousHandler ? exitSeven : nullptr);
        ASSERT_GT(child, 0);
        close(ready[1]);
        char byte = 0;
        ASSERT_TRUE(waitForByte(ready[0], byte));
        close(ready[0]);
        if (k.how == Exit::kBySignal || k.how == Exit::kByPreviousHandler) kill(child, k.sig);
        const int status = waitForChild(child);
        if (k.how == Exit::kByPreviousHandler) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == k.sig) << status;
        }
        EXPECT_TRUE(vt::sameSettings(current(), original));
        ASSERT_TRUE(waitFor("\x1b[?1049l")) << bytes;
        for (std::string_view mark : kEnterMarks) EXPECT_TRUE(contains(bytes, mark));
        const size_t entered = bytes.find("\x1b[?1049h");
        for (std::string_view mark : kLeaveMarks) {
            EXPECT_NE(bytes.find(mark, entered), std::string::npos) << mark.substr(1);
        }
    }
}

TEST_F(HostTerminal, TheProgramsHandlerRunsItsShutdownAndASecondSignalEndsAtOnce) {
    SKIP_UNDER_THREAD_SANITIZER();
    int said[2];
    ASSERT_EQ(pipe(said), 0);
    for (bool hangs : {false, true}) {
        SCOPED_TRACE(hangs ? "shutdown hangs" : "shutdown ends the program");
        bytes.clear();
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = startChild(
            pty, ready,
            [&] {
                setHostTerminalSignalHandler([&](int sig) {
                    const char which = sig == SIGTERM ? 'T' : '?';
                    if (write(said[1], &which, 1) != 1) _exit(93);
                    if (hangs) {
                        const auto deadline =
                            std::chrono::steady_clock::now() + std::chrono::seconds(20);
                        while (std::chrono::steady_clock::now() < deadline) poll(nullptr, 0, 100);
                    }
                    hostTerminalRestore();
                    exit(3);
                });
            },
            [] {});
        ASSERT_GT(child, 0);
        close(ready[1]);
        char byte = 0;
        ASSERT_TRUE(waitForByte(ready[0], byte));
        close(ready[0]);
        kill(child, SIGTERM);
        ASSERT_TRUE(waitForByte(said[0], byte));
        EXPECT_EQ(byte, 'T');  // the handler saw the signal
        if (hangs) kill(child, SIGTERM);
        const int status = waitForChild(child);
        if (hangs) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
        }
        EXPECT_TRUE(vt::sameSettings(current(), original));
        EXPECT_TRUE(waitFor("\x1b[?1049l")) << bytes;
    }
    close(said[0]);
    close(said[1]);
}

}  // namespace
}  // namespace korvante::platform
