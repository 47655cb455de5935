/*
 * Tests how a parameter string is split and how startSession runs a program: in the foreground on
 * the test's own terminal, detached in the background, or in a new window when TMUX or STY says
 * that the process is inside a multiplexer. The hand-over callbacks count or log their calls and
 * so show which way was taken. The base fixture removes both variables; the derived ones start a
 * private tmux or screen and then set theirs. Programs in such windows are not children of the
 * test, so their effect is awaited through the files they create.
 */
#include "platform/system/sessions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/child_process.h"
#include "platform/system/system_test_support.h"
#include "support/concat.h"

namespace korvante::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::waitUntil;
using Args = std::vector<std::string>;

struct SplitCase {
    const char* parameters;
    Args expected;
};

TEST(SystemParameters, SplitIntoArguments) {
    // Double quotes group blanks, are dropped, and may open inside a word: a"b c"d is the one
    // argument "ab cd". An empty pair gives an empty argument, blanks alone give none, and an
    // unclosed quote runs to the end. Backslashes and shell characters are plain text, so DOS
    // paths pass unchanged.
    const SplitCase cases[] = {
        {"", {}},
        {"   ", {}},
        {"-l  /tmp", {"-l", "/tmp"}},
        {"\ta\t b ", {"a", "b"}},
        {"\"My Documents\\x y\" z", {"My Documents\\x y", "z"}},
        {"a\"b c\"d", {"ab cd"}},
        {"\"\" x", {"", "x"}},
        {"\"unclosed quote", {"unclosed quote"}},
        {"C:\\DOS\\EDIT.COM", {"C:\\DOS\\EDIT.COM"}},
        {"$HOME;rm *|x", {"$HOME;rm", "*|x"}},
    };
    for (const SplitCase& c : cases)
        EXPECT_EQ(splitParameters(c.parameters), c.expected) << "[" << c.parameters << "]";
}

// Keeps an environment variable unset (or set) for one test.
class SystemSessions : public ::testing::Test {
  protected:
    // A registered hand-over may hold references to locals of the test that has just ended, so it
    // must not stay registered.
    void TearDown() override { resetSessionsState(); }
    // Tests of our own terminal must not open windows in a multiplexer the tests run inside.
    ScopedEnv noTmux{"TMUX", nullptr};
    ScopedEnv noScreen{"STY", nullptr};
    TempDir dir;
};

TEST_F(SystemSessions, ForegroundOnOwnTerminalHandsTheScreenOverAndBack) {
    std::string log;
    SessionHandover handover{[&] { log += "before "; }, [&] { log += "after"; }};
    SessionResult result;
    ASSERT_EQ(startSession("/bin/true", "", true, result, &handover), kNoError);
    // Each callback ran once, and in this order.
    EXPECT_EQ(log, "before after");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_GT(result.processId, 0);
    EXPECT_NE(result.sessionId, 0u);

    // The registered hand-over serves when none is passed.
    int uses = 0;
    setSessionHandover({[&] { ++uses; }, [&] { ++uses; }});
    // The bare name is found through PATH. An exit status of 1 is a result and not a failed start,
    // so the code is still kNoError.
    ASSERT_EQ(startSession("false", "", true, result), kNoError);
    EXPECT_EQ(uses, 2);
    EXPECT_EQ(result.exitStatus, 1);
}

TEST_F(SystemSessions, ParametersReachTheProgramAsArguments) {
    SessionResult result;
    // Only the first name contains a blank and needs quotes; the string splits into three
    // arguments.
    std::string params =
        test::concat("\"", dir.file("a b"), "\" ", dir.file("c"), " ", dir.file("$(x)"));
    ASSERT_EQ(startSession("touch", params, true, result), kNoError);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(dir.exists("a b"));
    EXPECT_TRUE(dir.exists("c"));
    EXPECT_TRUE(dir.exists("$(x)"));  // no shell ever saw it
}

TEST_F(SystemSessions, MissingOrUnrunnableProgramIsAnErrorCode) {
    int handedOver = 0;
    SessionHandover handover{[&] { ++handedOver; }, [&] { ++handedOver; }};
    // Written without an execute bit, so the file is found but cannot be run, which is told apart
    // from a missing one.
    dir.write("notexec", "#!/bin/sh\n");
    SessionResult result;
    for (bool foreground : {true, false}) {
        EXPECT_EQ(startSession("no-such-program-kv", "", foreground, result, &handover),
                  kErrorFileNotFound);
        EXPECT_EQ(startSession(dir.file("missing"), "x", foreground, result, &handover),
                  kErrorFileNotFound);
        EXPECT_EQ(startSession(dir.file("notexec"), "", foreground, result, &handover),
                  kErrorAccessDenied);
        EXPECT_EQ(startSession("", "", foreground, result, &handover), kErrorFileNotFound);
    }
    // A program that cannot start is refused before the screen is handed over, so neither callback
    // may run.
    EXPECT_EQ(handedOver, 0);
    EXPECT_EQ(result.sessionId, 0u);
}

// Gives an empty string instead of throwing when the link cannot be read, as for a closed
// descriptor or a process that has gone.
std::string linkOf(const std::string& path) {
    std::error_code ec;
    return std::filesystem::read_symlink(path, ec).string();
}

TEST_F(SystemSessions, BackgroundChildIsDetached) {
    // A descriptor of ours without close-on-exec must still not reach the child.
    int leaked = open(dir.file("ours").c_str(), O_CREAT | O_WRONLY, 0600);
    // Below 3 it would collide with the standard streams, which are checked on their own further
    // down.
    ASSERT_GE(leaked, 3);
    SessionResult result;
    int handedOver = 0;
    SessionHandover handover{[&] { ++handedOver; }, [&] { ++handedOver; }};
    // Thirty seconds leave time to inspect the child under /proc, and it still ends by itself if
    // an assertion stops the test early.
    ASSERT_EQ(startSession("sleep", "30", false, result, &handover), kNoError);
    close(leaked);
    pid_t pid = result.processId;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(handedOver, 0);
    // The child leads a session of its own, so it is cut off from our controlling terminal.
    EXPECT_EQ(getsid(pid), pid);
    EXPECT_NE(getpgid(pid), getpgid(0));
    // On Linux each entry in this directory is a symbolic link to the file that the descriptor has
    // open.
    std::string fds = test::concat("/proc/", std::to_string(pid), "/fd/");
    for (int fd : {0, 1, 2}) EXPECT_EQ(linkOf(fds + std::to_string(fd)), "/dev/null") << fd;
    // (The child's own loader may briefly use that number for something else.)
    EXPECT_NE(linkOf(fds + std::to_string(leaked)),
              std::filesystem::canonical(dir.file("ours")).string());

    // It is collected when it ends: no zombie stays behind.
    kill(pid, SIGKILL);
    // Signal 0 only asks whether the process exists, and a zombie still does. The test never waits
    // for the child, so this turns true only once the session code has collected it.
    EXPECT_TRUE(waitUntil([&] { return kill(pid, 0) != 0; }));
}

// Runs a multiplexer command to its end (with a deadline); true when it succeeded.
bool runQuietly(const Args& argv) {
    std::string path;
    // spawnProgram is given the resolved path, while argv keeps the bare name as its first
    // element.
    if (findProgram(argv[0], path) != kNoError) return false;
    SpawnOptions options;
    // Keeps the multiplexer away from the terminal and the output of the test run.
    options.in.kind = options.out.kind = options.err.kind = ChildStream::kDevNull;
    pid_t pid;
    if (spawnProgram(path, argv, options, pid) != kNoError) return false;
    int status = 0;
    if (!waitForChild(pid, status, std::chrono::seconds(20))) {
        kill(pid, SIGKILL);
        // The second wait collects the killed child, which would otherwise stay as a zombie.
        waitForChild(pid, status, std::chrono::seconds(5));
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A tmux server of the test's own, on a private socket; TMUX points at it as inside tmux.
class SystemSessionsInTmux : public SystemSessions {
  protected:
    void SetUp() override {
        std::string found;
        // The skip leaves SetUp here, but TearDown still runs; the empty socket tells it that
        // there is no server to stop.
        if (findProgram("tmux", found) != kNoError) GTEST_SKIP() << "tmux is not installed";
        socket = dir.file("tmux.sock");
        // The session starts detached, with no terminal to take a size from, so the size is given.
        ASSERT_TRUE(tmux({"new-session", "-d", "-x", "80", "-y", "25"}));
        // The text before the first comma is the socket path, by which a tmux client finds this
        // server. Set only once the server is up.
        tmuxEnv.emplace("TMUX", (socket + ",1,0").c_str());
    }
    void TearDown() override {
        tmuxEnv.reset();
        if (!socket.empty()) tmux({"kill-server"});
        SystemSessions::TearDown();
    }
    // Names the socket in each command, so the user's own tmux server is never touched and the
    // kill works after TMUX is gone.
    bool tmux(const Args& args) {
        Args argv{"tmux", "-S", socket};
        argv.insert(argv.end(), args.begin(), args.end());
        return runQuietly(argv);
    }
    std::string socket;
    // Optional because the value is known only after the server starts. As a member of the derived
    // class it is also undone before noTmux, which then restores the outer value.
    std::optional<ScopedEnv> tmuxEnv;
};

TEST_F(SystemSessionsInTmux, ForegroundOpensATmuxWindow) {
    int handedOver = 0;
    SessionHandover handover{[&] { ++handedOver; }, [&] { ++handedOver; }};
    SessionResult result;
    ASSERT_EQ(startSession("touch", test::concat("\"", dir.file("from tmux"), "\""), true, result,
                           &handover),
              kNoError);
    EXPECT_TRUE(waitUntil([&] { return dir.exists("from tmux"); }));
    // The program has a window of its own, so our screen is not given away.
    EXPECT_EQ(handedOver, 0);
}

TEST_F(SystemSessionsInTmux, ProgramWithoutParametersIsNotReadByAShell) {
    // tmux gives a lone command word to a shell: blanks, quotes and "$" must survive it.
    dir.makeDir("it's $HOME dir");
    std::string script = dir.file("it's $HOME dir/run me");
    // The script adds ".ran" to the path it was started by, so the marker appears beside it only
    // if that path arrived unchanged.
    dir.write("it's $HOME dir/run me", "#!/bin/sh\ntouch \"$0.ran\"\n");
    chmod(script.c_str(), 0755);
    SessionResult result;
    ASSERT_EQ(startSession(script, "", true, result), kNoError);
    EXPECT_TRUE(waitUntil([&] { return dir.exists("it's $HOME dir/run me.ran"); }));
}

TEST_F(SystemSessionsInTmux, ForegroundStartsInTheCurrentDirectory) {
    std::string saved = std::filesystem::current_path().string();
    dir.makeDir("work");
    // The server was started from another directory, so "here" lands in work only if the new
    // window is given the current one.
    std::filesystem::current_path(dir.file("work"));
    SessionResult result;
    ErrorCode rc = startSession("touch", "here", true, result);
    // Put back before the assertion, which would leave the test on failure with the process still
    // in the scratch tree.
    std::filesystem::current_path(saved);
    ASSERT_EQ(rc, kNoError);
    EXPECT_TRUE(waitUntil([&] { return dir.exists("work/here"); }));
}

// A screen session of the test's own, in a private socket directory; STY names it as inside it.
class SystemSessionsInScreen : public SystemSessions {
  protected:
    void SetUp() override {
        std::string found;
        if (findProgram("screen", found) != kNoError) GTEST_SKIP() << "screen is not installed";
        dir.makeDir("screens");
        // screen insists on a socket directory that is private to its owner, and makeDir creates
        // it with mode 0755.
        chmod(dir.file("screens").c_str(), 0700);
        // Must be set before the first screen command, which inherits it and puts its socket
        // there.
        screenDir.emplace("SCREENDIR", dir.file("screens").c_str());
        ASSERT_TRUE(screen({"-dmS", "kvtest"}));
        std::string name;
        // The socket's file name is the session name that STY carries. It contains the process id,
        // so it has to be read from the directory once it appears.
        ASSERT_TRUE(waitUntil([&] {
            for (const auto& e : std::filesystem::directory_iterator(dir.file("screens")))
                name = e.path().filename().string();
            return !name.empty();
        }));
        session = name;
        sty.emplace("STY", name.c_str());
    }
    // The order matters: STY goes first, and SCREENDIR stays until after the quit command, which
    // needs it to find the session.
    void TearDown() override {
        sty.reset();
        if (!session.empty()) screen({"-S", session, "-X", "quit"});
        screenDir.reset();
        SystemSessions::TearDown();
    }
    bool screen(const Args& args) {
        Args argv{"screen"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runQuietly(argv);
    }
    std::optional<ScopedEnv> screenDir, sty;
    std::string session;
};

TEST_F(SystemSessionsInScreen, ForegroundStartsInTheCurrentDirectory) {
    std::string saved = std::filesystem::current_path().string();
    dir.makeDir("work");
    std::filesystem::current_path(dir.file("work"));
    SessionResult result;
    ErrorCode rc = startSession("touch", "here", true, result);
    std::filesystem::current_path(saved);
    ASSERT_EQ(rc, kNoError);
    EXPECT_TRUE(waitUntil([&] { return dir.exists("work/here"); }, std::chrono::seconds(3)));
}

TEST_F(SystemSessionsInScreen, ForegroundOpensAScreenWindow) {
    int handedOver = 0;
    SessionHandover handover{[&] { ++handedOver; }, [&] { ++handedOver; }};
    SessionResult result;
    ASSERT_EQ(
        startSession("touch", test::concat("\"", dir.file("from screen"), "\" ", dir.file("2nd")),
                     true, result, &handover),
        kNoError);
    // Both files must appear: the quoted name stayed one argument and the second was passed on
    // separately.
    EXPECT_TRUE(waitUntil([&] { return dir.exists("from screen") && dir.exists("2nd"); }));
    EXPECT_EQ(handedOver, 0);
}

}  // namespace
}  // namespace korvante::platform
