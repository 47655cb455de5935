// The renderer thread drawing the real console onto a pipe and onto a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/console/console.h"
#include "platform/host_terminal/host_terminal.h"
#include "platform/host_terminal/pty_pair.h"
#include "platform/host_terminal/renderer.h"
#include "platform/host_terminal/vt_screen.h"

namespace korvante::platform {
namespace {

class RendererThread : public ::testing::Test {
  protected:
    void SetUp() override {
        resetHostTerminalState();
        resetConsoleState();
    }
    void TearDown() override {
        resetHostTerminalState();
        resetConsoleState();
    }

    // Reads more of fd into the model until it shows the console as it is now.
    static bool waitForScreen(int fd, vt::VtScreen& screen, std::string& bytes) {
        ConsoleFrame want;
        consoleSnapshot(want);
        size_t fed = bytes.size();  // what came before is fed already
        return vt::readUntil(fd, bytes, [&](const std::string& b) {
            screen.feed(std::string_view(b).substr(fed));
            fed = b.size();
            return screen.mismatch(want).empty();
        });
    }
};

TEST_F(RendererThread, CoalescesAFloodOfChangesAndEndsOnTheLastState) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Room for every frame, so that a full pipe never holds the renderer back.
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    ASSERT_EQ(startRenderer(fds[1]), 0);
    EXPECT_EQ(startRenderer(fds[1]), -1);  // one renderer at a time

    // The first frame: the blank console.
    vt::VtScreen screen;
    std::string bytes;
    ASSERT_TRUE(waitForScreen(fds[0], screen, bytes));

    // A flood of at least 10000 changes that goes on for a quarter of a second, so that it spans
    // many frame slots.
    const auto start = std::chrono::steady_clock::now();
    auto flood = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < 10000 || flood < std::chrono::milliseconds(250); ++i) {
        const char text[2] = {static_cast<char>('A' + i % 26), 0};
        consoleWriteCharStrAtt(i % 25, (i * 7) % 80, text, static_cast<uint8_t>(i * 13));
        if (i % 1000 == 0) consoleSetCursorPos(i % 25, i % 80);
        flood = std::chrono::steady_clock::now() - start;
    }

    EXPECT_TRUE(waitForScreen(fds[0], screen, bytes));
    EXPECT_TRUE(screen.errors.empty()) << screen.errors.front();
    // At most about 60 frames a second: the first, one a frame slot during the flood, the last.
    const auto frames = rendererFrameCount();
    const auto slots = std::chrono::duration_cast<std::chrono::milliseconds>(flood).count() / 16;
    EXPECT_GE(frames, 1u);
    EXPECT_LE(frames, static_cast<uint64_t>(slots + 3)) << bytes.size() << " bytes";

    stopRenderer();
    close(fds[1]);
    close(fds[0]);
}

// The thread sleeps without a timer while the console stays as it is, and a change still reaches
// the terminal. Nothing to wait for but time: a thread that looked now and then would have woken.
TEST_F(RendererThread, SleepsWhileNothingChangesAndDrawsAChange) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(startRenderer(fds[1]), 0);
    vt::VtScreen screen;
    std::string bytes;
    // A frame is counted just after it is written.
    auto framesReach = [](uint64_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (rendererFrameCount() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return rendererFrameCount() == n;
    };
    ASSERT_TRUE(waitForScreen(fds[0], screen, bytes));
    ASSERT_TRUE(framesReach(1));
    const uint64_t wakes = rendererIdleWakeCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(rendererIdleWakeCount(), wakes);
    EXPECT_EQ(rendererFrameCount(), 1u);

    consoleWriteCharStrAtt(12, 30, "a change", 0x1E);
    EXPECT_TRUE(waitForScreen(fds[0], screen, bytes));
    EXPECT_GT(rendererIdleWakeCount(), wakes);
    EXPECT_TRUE(framesReach(2)) << "one frame for the change";
    stopRenderer();
    close(fds[1]);
    close(fds[0]);
}

TEST_F(RendererThread, SmallTerminalGetsANoticeThenAFullRedraw) {
    vt::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    termios raw;
    tcgetattr(pty.slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(pty.slave, TCSANOW, &raw);
    pty.setSize(60, 20);
    consoleWriteCharStrAtt(0, 0, "Shown once the terminal is big enough", 0x1F);

    ASSERT_EQ(startRenderer(pty.slave), 0);
    std::string bytes;
    ASSERT_TRUE(vt::readUntil(pty.master, bytes, [](const std::string& b) {
        return b.find(
                   "KORVANTE needs a terminal of at least 80 x 25 characters; "
                   "this one is 60 x 20.") != std::string::npos;
    })) << bytes;
    EXPECT_EQ(rendererFrameCount(), 0u);

    // Big enough again: the kernel tells the terminal's process group; here that is us.
    consoleWriteCharStrAtt(1, 0, "changed while too small", 0x4E);
    pty.setSize(100, 30);
    kill(getpid(), SIGWINCH);
    vt::VtScreen screen(120, 30);
    screen.feed(bytes);
    std::string redraw;
    EXPECT_TRUE(waitForScreen(pty.master, screen, redraw));
    EXPECT_EQ(screen.at(0, 85).ch, U' ');  // the notice is gone, outside the console too

    pty.setSize(79, 25);
    kill(getpid(), SIGWINCH);
    std::string again;
    EXPECT_TRUE(vt::readUntil(pty.master, again, [](const std::string& b) {
        return b.find("this one is 79 x 25.") != std::string::npos;
    })) << again;
    stopRenderer();
}

// The thread keeps what its frames left on the terminal: text where the cursor stands goes out
// alone, frame after frame and again after a pause (which forgets it all and redraws), and
// scrolling text costs no more than itself.
TEST_F(RendererThread, FramesCarryTheTerminalStateFromOneToTheNext) {
    vt::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    termios raw;
    tcgetattr(pty.slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(pty.slave, TCSANOW, &raw);
    pty.setSize(80, 25);
    ASSERT_EQ(startRenderer(pty.slave), 0);
    vt::VtScreen screen;
    std::string first;
    ASSERT_TRUE(waitForScreen(pty.master, screen, first)) << first;

    for (const char* text : {"Hello", ", world", "!"}) {
        consoleWriteTTY(text);
        std::string more;
        ASSERT_TRUE(waitForScreen(pty.master, screen, more)) << more;
        EXPECT_EQ(more, text);
    }

    setRendererPaused(true);
    setRendererPaused(false);
    // The whole screen again, ending as every full frame does, with the cursor shown.
    std::string redraw;
    ASSERT_TRUE(vt::readUntil(pty.master, redraw, [](const std::string& b) {
        return b.find("\x1b[?25h") != std::string::npos;
    })) << redraw;
    screen.feed(redraw);
    ConsoleFrame shown;
    consoleSnapshot(shown);
    ASSERT_EQ(screen.mismatch(shown), "");
    consoleWriteTTY(" again");
    std::string again;
    ASSERT_TRUE(waitForScreen(pty.master, screen, again)) << again;
    EXPECT_EQ(again, " again");

    std::string lines = "\r\n";
    for (int i = 0; i < 60; ++i)
        lines += "line " + std::to_string(i) + " of the scrolling text\r\n";
    std::string scrolled;
    for (size_t at = 0; at < lines.size(); at += 40) {
        consoleWriteTTY(std::string_view(lines).substr(at, 40));
        ASSERT_TRUE(waitForScreen(pty.master, screen, scrolled)) << scrolled;
    }
    EXPECT_TRUE(screen.errors.empty()) << screen.errors.front();
    EXPECT_LE(scrolled.size(), lines.size());
    stopRenderer();
}

// Where the terminal repeats characters (KORVANTE_REPEAT), a run that goes on in the next frame
// is a repeat alone; after bytes written between frames (a bell) it starts with the character.
TEST_F(RendererThread, ARepeatGoesOnAcrossFramesButNotAfterOtherBytes) {
    vt::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    termios raw;
    tcgetattr(pty.slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(pty.slave, TCSANOW, &raw);
    pty.setSize(80, 25);
    setenv("KORVANTE_REPEAT", "on", 1);
    const int started = startRenderer(pty.slave);
    unsetenv("KORVANTE_REPEAT");
    ASSERT_EQ(started, 0);
    vt::VtScreen screen;
    screen.repeat = Repeat::kAny;
    std::string first;
    ASSERT_TRUE(waitForScreen(pty.master, screen, first)) << first;

    struct Step {
        const char* text;
        bool bell;
        const char* bytes;
    };
    for (const Step& k : {Step{"===", false, "==="}, Step{"======", false, "\x1b[6b"},
                          Step{"=", false, "="}, Step{"======", true, "=\x1b[5b"}}) {
        if (k.bell) {
            ASSERT_TRUE(writeBetweenFrames(pty.slave, "\a"));
            std::string bell;
            ASSERT_TRUE(vt::readUntil(pty.master, bell, [](const std::string& b) {
                return b.find('\a') != std::string::npos;
            }));
            screen.feed(bell);
        }
        consoleWriteTTY(k.text);
        std::string more;
        ASSERT_TRUE(waitForScreen(pty.master, screen, more)) << more;
        EXPECT_EQ(more, k.bytes);
    }
    EXPECT_TRUE(screen.errors.empty()) << screen.errors.front();
    stopRenderer();
}

}  // namespace
}  // namespace korvante::platform
