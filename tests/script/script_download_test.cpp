// k.download against lrzsz's YMODEM sender over a real pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "macros/macros.h"
#include "macros/script_launch.h"
#include "script/script_interpreter.h"
#include "transfer/engine_fixture.h"
#include "transfer/terminal_peer.h"

namespace korvante::test {
namespace {

namespace fs = std::filesystem;

// Runs k.download against lrzsz's sender at the other end of a pseudo-terminal. The constructor
// closes the port it finds open, opens a pty in its place and keeps the peer's device path in
// slave_. Each test names its script in macro slot 0 and runs it on a second thread, while the
// test thread plays the board or starts the sender. The sender's files live in peerDir_, apart
// from the current directory, so a file found in the current directory must have come over the
// line.
class ScriptDownloadTest : public EngineTest {
  protected:
    ScriptDownloadTest() {
        resetMacrosState();
        resetScriptLaunchState();
        platform::portClose(portHandle);
        portHandle = 0;
        // A failed open is only recorded here, since gtest's fatal assertions cannot be used in a
        // constructor.
        ok_ = platform::portOpen("pty", portHandle) == platform::kSerialOk;
        slave_ = platform::portPeerPath(portHandle);
        setPurgeWaitForTests(-1);
        peerDir_ = rig.currentDir().parent_path() / "peer";
        fs::create_directories(peerDir_);
    }
    ~ScriptDownloadTest() override {
        resetMacrosState();
        resetScriptLaunchState();
    }
    void SetUp() override {
        EngineTest::SetUp();
        // Skipping in SetUp keeps the test body from running, so a machine without lrzsz reports a
        // skip and not a failure.
        if (!programOnPath("sb")) GTEST_SKIP() << "sb (lrzsz) is not installed";
    }

    std::string slave_;
    fs::path peerDir_;
};

TEST_F(ScriptDownloadTest, YmodemDownloadReceivesTheBatchAndSaysSo) {
    // 3000 bytes take more than one block, whether of 128 or 1024 bytes, and YMODEM also sends the
    // length, so the received file can be compared exactly, padding gone.
    const std::string one(3000, 'a');
    const std::string two = "second file\n";
    Rig::writeFile(peerDir_ / "one.txt", one);
    Rig::writeFile(peerDir_ / "two.txt", two);
    // pcall gives false only when the call raises an error; had k.download merely returned false,
    // pcall would give true. The expected "truefalse" thus means a finished download and a raised
    // error for the unknown protocol.
    Rig::writeFile(rig.currentDir() / "GET.SCR", R"(
        local ok = k.download("ymodem")
        local bad = pcall(k.download, "kermit")
        local f = io.open("result", "w") f:write(tostring(ok), tostring(bad)) f:close())");
    // Eight bytes are the seven of the name and its closing NUL.
    std::memcpy(scriptMacros.slots[0], "GET.SCR", 8);
    auto script = std::async(std::launch::async, [] { RunScriptMacro(0x68); });
    const std::string log = (rig.currentDir().parent_path() / "peer.log").string();
    TerminalPeer peer({"sb", "-q", "one.txt", "two.txt"}, slave_, peerDir_.string(), log);
    ASSERT_TRUE(peer.started());
    // The script is awaited before the sender, as the sender can only end once the receiving side
    // has answered its last block.
    ASSERT_EQ(script.wait_for(std::chrono::seconds(60)), std::future_status::ready) << peer.log();
    int code = -1;
    EXPECT_TRUE(peer.wait(std::chrono::seconds(20), &code)) << peer.log();
    EXPECT_EQ(code, 0) << peer.log();
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "one.txt"), one);
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "two.txt"), two);
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "result"), "truefalse");
    EXPECT_EQ(lastScriptEndForTests(), ScriptEnd::Finished);
}

// The example of the repository against a board played on the pty until the protocol is
// chosen, then lrzsz's sender.
TEST_F(ScriptDownloadTest, TheNewFilesExampleAsksForTheListAndDownloadsIt) {
    const std::string list = "NEWFILES of the week\r\n";
    Rig::writeFile(peerDir_ / "newfiles.txt", list);
    const auto example =
        std::filesystem::path(__FILE__).parent_path() / "../../examples/newfiles.scr";
    Rig::writeFile(rig.currentDir() / "NEW.SCR", Rig::readFile(example));
    std::memcpy(scriptMacros.slots[0], "NEW.SCR", 8);
    auto script = std::async(std::launch::async, [] { RunScriptMacro(0x68); });
    {
        // The board's descriptor lives only in this block: it is closed before the sender starts,
        // so the two never compete for the bytes the script sends.
        const int fd = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Raw mode is needed for the exact comparison below: a cooked terminal would echo the
        // answers back to the script, hold them until a line end and turn the CR into LF.
        termios t{};
        ::tcgetattr(fd, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
        // Each prompt, then the line the script answers with.
        const std::pair<std::string, std::string> board[] = {
            {"Main menu\r\nCommand: ", "F\r"},
            {"File command: ", "D\r"},
            {"File name: ", "newfiles.txt\r"},
            {"Protocol: ", "Y\r"},
        };
        for (const auto& [prompt, answer] : board) {
            ASSERT_EQ(::write(fd, prompt.data(), prompt.size()),
                      static_cast<ssize_t>(prompt.size()));
            // Reads one byte at a time and no more than the answer is long, "F\r" being two bytes.
            // The short poll lets the deadline be checked even when nothing arrives.
            std::string got;
            const auto deadline = std::chrono::steady_clock::now() + kRigWait;
            while (got.size() < answer.size() && std::chrono::steady_clock::now() < deadline) {
                pollfd p{fd, POLLIN, 0};
                char c;
                if (::poll(&p, 1, 50) > 0 && ::read(fd, &c, 1) == 1) got += c;
            }
            EXPECT_EQ(got, answer);
        }
        ::close(fd);
    }
    const std::string log = (rig.currentDir().parent_path() / "peer.log").string();
    TerminalPeer peer({"sb", "-q", "newfiles.txt"}, slave_, peerDir_.string(), log);
    ASSERT_TRUE(peer.started());
    ASSERT_EQ(script.wait_for(std::chrono::seconds(60)), std::future_status::ready) << peer.log();
    EXPECT_TRUE(peer.wait(std::chrono::seconds(20))) << peer.log();
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "newfiles.txt"), list);
    EXPECT_EQ(lastScriptEndForTests(), ScriptEnd::Finished);
}

}  // namespace
}  // namespace korvante::test
