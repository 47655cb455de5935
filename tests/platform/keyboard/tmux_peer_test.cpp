// The decoder against a real terminal: tmux types the keys into a pane whose program (with the
// keypad in application mode and bracketed paste on, as the host terminal sets them) copies what
// it receives into a FIFO, and the keyboard reader reads that FIFO.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/keyboard/keyboard.h"
#include "platform/keyboard/keyboard_reader.h"
#include "platform/keyboard/watchdog.h"
#include "support/concat.h"

namespace korvante::platform {
namespace {

using namespace std::chrono_literals;
using testing::Watchdog;

// Gives a test a private tmux server, a pane that copies its raw input into a FIFO, and the
// keyboard reader on that FIFO. Tests send keys with tmux() and collect the decoded events with
// takeKeys(). The order in SetUp matters: the FIFO is open before the pane starts, and the pane
// has set its modes before any key is sent.
class TmuxPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        // GoogleTest still calls TearDown after a skip; started_ is false then, so it returns at
        // once.
        if (std::system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
        resetKeyboardState();
        resetKeyboardReaderState();
        char dir[] = "/tmp/korvante-keys-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        fifo_ = dir_ + "/keys";
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        // Read and write: the FIFO then never reports an end before the pane's program opens it.
        fd_ = open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
        script_ = dir_ + "/pane.sh";
        // The stream is a temporary, so the script is flushed and closed when this statement ends,
        // before tmux runs it. Raw mode comes first, so the pane's terminal neither echoes nor
        // rewrites key bytes.
        std::ofstream(script_) << "stty raw -echo\n"
                                  "printf '\\033[?2004h\\033='\n"
                                  "exec cat > '"
                               << fifo_ << "'\n";
        ASSERT_EQ(tmux(test::concat("new-session -d -x 80 -y 25 -s keys 'sh ", script_, "'")), 0);
        // The keys may be sent once tmux has seen the keypad switched to application mode.
        const auto until = std::chrono::steady_clock::now() + 10s;
        // The keypad sequence is the last thing the script prints, so a flag of 1 also means that
        // raw mode and bracketed paste are on.
        while (tmuxOutput("display-message -p -t keys '#{keypad_flag}'") != "1") {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the pane never set up";
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(startKeyboardReader(fd_));
        started_ = true;
    }

    void TearDown() override {
        if (!started_) return;
        tmux("kill-server");
        {
            // Leaving the inner block disarms the deadline; a reset that takes longer than 10 s
            // aborts the test binary. fd_ is closed after the block because the reader was started
            // on it.
            Watchdog deadline(10s, "stopping the reader");
            resetKeyboardReaderState();
        }
        close(fd_);
        unlink(fifo_.c_str());
        unlink(script_.c_str());
        unlink((dir_ + "/sock").c_str());
        rmdir(dir_.c_str());
        resetKeyboardState();
    }

    // The socket in dir_ keeps this server apart from one the user runs, so kill-server cannot end
    // theirs, and -f /dev/null keeps out personal key settings.
    std::string tmuxCommand(const std::string& args) const {
        return test::concat("tmux -S '", dir_, "/sock' -f /dev/null ", args);
    }
    int tmux(const std::string& args) const {
        return std::system((tmuxCommand(args) + " >/dev/null 2>&1").c_str());
    }
    // Trailing line ends are cut so that SetUp can compare the answer with a plain "1". A failed
    // popen gives an empty string, which SetUp takes as not ready yet.
    std::string tmuxOutput(const std::string& args) const {
        std::string out;
        if (FILE* p = popen((tmuxCommand(args) + " 2>/dev/null").c_str(), "r")) {
            char buf[256];
            while (fgets(buf, sizeof buf, p)) out += buf;
            pclose(p);
        }
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    // Stops at the first wait that brings no key, so the result can be shorter than count; callers
    // check the size before indexing.
    static std::vector<KeyEvent> takeKeys(size_t count) {
        std::vector<KeyEvent> keys;
        KeyEvent k;
        while (keys.size() < count && kbdCharInFor(k, 5000)) keys.push_back(k);
        return keys;
    }

    std::string dir_, fifo_, script_;
    int fd_ = -1;
    bool started_ = false;
};

// A tmux key name and the event it must arrive as. Leaving numLock out asserts that the NumLock
// bit is clear.
struct TypedKey {
    const char* tmuxName;
    uint8_t ch;
    uint8_t scan;
    bool numLock = false;
};

TEST_F(TmuxPeer, KeysTypedInTmuxArriveAsPcKeys) {
    // Tab and BTab share scan code 0x0F and differ in the character, 0x09 against 0x00; Up and
    // S-Up expect the same event.
    const TypedKey typed[] = {
        {"a", 'a', 0x1E},         {"Z", 'Z', 0x2C},         {"Enter", 0x0D, 0x1C},
        {"BSpace", 0x08, 0x0E},   {"Tab", 0x09, 0x0F},      {"BTab", 0x00, 0x0F},
        {"C-a", 0x01, 0x1E},      {"M-a", 0x00, 0x1E},      {"M-Z", 0x00, 0x2C},
        {"M-x", 0x00, 0x2D},      {"M-1", 0x00, 0x78},      {"M-0", 0x00, 0x81},
        {"M--", 0x00, 0x82},      {"M-=", 0x00, 0x83},      {"F1", 0x00, 0x3B},
        {"F4", 0x00, 0x3E},       {"F5", 0x00, 0x3F},       {"F10", 0x00, 0x44},
        {"F11", 0x00, 0x85},      {"F12", 0x00, 0x86},      {"S-F1", 0x00, 0x54},
        {"S-F4", 0x00, 0x57},     {"M-F1", 0x00, 0x68},     {"M-F10", 0x00, 0x71},
        {"M-F11", 0x00, 0x8B},    {"M-F12", 0x00, 0x8C},    {"Up", 0xE0, 0x48},
        {"Down", 0xE0, 0x50},     {"Right", 0xE0, 0x4D},    {"Left", 0xE0, 0x4B},
        {"Home", 0xE0, 0x47},     {"End", 0xE0, 0x4F},      {"PPage", 0xE0, 0x49},
        {"NPage", 0xE0, 0x51},    {"IC", 0xE0, 0x52},       {"DC", 0xE0, 0x53},
        {"C-Home", 0xE0, 0x77},   {"C-End", 0xE0, 0x75},    {"C-PPage", 0xE0, 0x84},
        {"C-NPage", 0xE0, 0x76},  {"C-Left", 0xE0, 0x73},   {"C-Right", 0xE0, 0x74},
        {"C-Up", 0xE0, 0x8D},     {"C-Down", 0xE0, 0x91},   {"M-Up", 0x00, 0x98},
        {"M-Left", 0x00, 0x9B},   {"S-Up", 0xE0, 0x48},     {"C-DC", 0xE0, 0x93},
        {"M-PPage", 0x00, 0x99},  {"M-NPage", 0x00, 0xA1},  {"KP0", '0', 0x52, true},
        {"KP1", '1', 0x4F, true}, {"KP2", '2', 0x50, true}, {"KP3", '3', 0x51, true},
        {"KP4", '4', 0x4B, true}, {"KP5", '5', 0x4C, true}, {"KP6", '6', 0x4D, true},
        {"KP7", '7', 0x47, true}, {"KP8", '8', 0x48, true}, {"KP9", '9', 0x49, true},
        {"KP.", '.', 0x53, true}, {"KP+", '+', 0x4E, true}, {"KP-", '-', 0x4A, true},
        {"KP*", '*', 0x37, true}, {"KP/", '/', 0x35, true}, {"KPEnter", 0x0D, 0xE0, true},
    };
    std::string names;
    // The quotes keep the shell from expanding names such as KP*. One send-keys call types the
    // whole table, so events are matched to rows by position.
    for (const TypedKey& t : typed) names += std::string(" '") + t.tmuxName + "'";
    ASSERT_EQ(tmux(test::concat("send-keys -t keys", names)), 0);

    const size_t count = sizeof typed / sizeof typed[0];
    std::vector<KeyEvent> keys = takeKeys(count);
    ASSERT_EQ(keys.size(), count);
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(keys[i].charCode, typed[i].ch) << typed[i].tmuxName;
        EXPECT_EQ(keys[i].scanCode, typed[i].scan) << typed[i].tmuxName;
        EXPECT_EQ((keys[i].shiftState & kShiftNumLock) != 0, typed[i].numLock) << typed[i].tmuxName;
    }
}

TEST_F(TmuxPeer, EscapeAlonePasteAndUtf8) {
    ASSERT_EQ(tmux("send-keys -t keys Escape"), 0);
    // Escape is collected before anything else is sent, so the decoder has to settle it without a
    // following byte.
    std::vector<KeyEvent> keys = takeKeys(1);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].charCode, 0x1B);
    EXPECT_EQ(keys[0].scanCode, 0x01);

    // A paste is text, brackets and all removed; then a typed e acute and a marker.
    ASSERT_EQ(tmux("set-buffer -b kv 'h[A'"), 0);
    // -p adds the paste brackets because the pane turned that mode on. The text holds [A, the tail
    // of the cursor-up sequence, which must still arrive as two characters.
    ASSERT_EQ(tmux("paste-buffer -p -b kv -t keys"), 0);
    ASSERT_EQ(tmux("send-keys -t keys -l 'é|'"), 0);
    keys = takeKeys(5);
    ASSERT_EQ(keys.size(), 5u);
    // The e acute is sent as two UTF-8 bytes, 0xC3 0xA9, and must come out as one key, 0x82, its
    // code in code page 437.
    const uint8_t want[5] = {'h', '[', 'A', 0x82, '|'};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(keys[i].charCode, want[i]) << i;
    KeyEvent extra;
    EXPECT_FALSE(kbdCharInFor(extra, 100)) << "nothing stray after the marker";
}

}  // namespace
}  // namespace korvante::platform
