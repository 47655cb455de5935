// k.upload and the XMODEM downloads of k.download against lrzsz over a real pseudo-terminal.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "macros/macros.h"
#include "macros/script_launch.h"
#include "script/script_interpreter.h"
#include "support/concat.h"
#include "transfer/engine_fixture.h"
#include "transfer/terminal_peer.h"

namespace korvante::test {
namespace {

namespace fs = std::filesystem;

// Runs a one-line Lua script as a macro while an lrzsz program works the other end of a
// pseudo-terminal, then compares the files on both sides. The constructor puts the pty in place of
// the port in portHandle and keeps the path of its far end for the peer. resultOf builds the
// script text, runScript runs it with or without a peer, and result reads back what the script
// wrote. Macro and launch state is global, so it is reset both before and after a test.
class ScriptTransferTest : public EngineTest {
  protected:
    ScriptTransferTest() {
        resetMacrosState();
        resetScriptLaunchState();
        platform::portClose(portHandle);
        portHandle = 0;
        ok_ = platform::portOpen("pty", portHandle) == platform::kSerialOk;
        slave_ = platform::portPeerPath(portHandle);
        setPurgeWaitForTests(-1);
        // A sibling of the program's directory, so both ends can use the same name, such as
        // one.txt, without overwriting each other's copy.
        peerDir_ = rig.currentDir().parent_path() / "peer";
        fs::create_directories(peerDir_);
    }
    ~ScriptTransferTest() override {
        resetMacrosState();
        resetScriptLaunchState();
    }
    void SetUp() override {
        EngineTest::SetUp();
        // Skipping here keeps the test body from running, the refusal test included, though that
        // one starts no peer.
        if (!programOnPath("sb")) GTEST_SKIP() << "lrzsz is not installed";
    }

    // Runs `script` as a script macro; with a peer, runs it on the pty meanwhile, started once
    // `ready` is on the screen (a sender purges the line first: a start sent earlier is lost).
    void runScript(const std::string& script, const std::vector<std::string>& peerArgv,
                   const std::string& ready = "") {
        Rig::writeFile(rig.currentDir() / "T.SCR", script);
        // Six bytes are the five characters of the name and its NUL.
        std::memcpy(scriptMacros.slots[0], "T.SCR", 6);
        // The script needs its own thread because this one has to start the peer while the
        // transfer waits for it.
        auto run = std::async(std::launch::async, [] { RunScriptMacro(0x68); });
        if (!peerArgv.empty()) {
            if (!ready.empty()) {
                ASSERT_TRUE(rig.waitForScreen(ready, std::chrono::seconds(10))) << rig.screenText();
            }
            const std::string log = (rig.currentDir().parent_path() / "peer.log").string();
            TerminalPeer peer(peerArgv, slave_, peerDir_.string(), log);
            ASSERT_TRUE(peer.started());
            ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready)
                << peer.log();
            // Starts as a failure value, so a peer that gives no exit code cannot pass as 0.
            int code = -1;
            EXPECT_TRUE(peer.wait(std::chrono::seconds(20), &code)) << peer.log();
            EXPECT_EQ(code, 0) << peer.log();
        } else {
            ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        }
    }
    std::string result() { return Rig::readFile(rig.currentDir() / "result"); }

    std::string slave_;
    fs::path peerDir_;
};

// The script writes what the call returned to "result".
std::string resultOf(const std::string& call) {
    // Only the first value returned is kept. Under pcall that is false only if the call raised an
    // error; a plain false return would be written as true.
    return concat("local ok = ", call,
                  "\nlocal f = io.open('result', 'w') f:write(tostring(ok)) f:close()");
}

struct UploadCase {
    const char* protocol;
    bool batch;  // sends both files
    std::vector<std::string> peer;
    const char* ready;
};

TEST_F(ScriptTransferTest, UploadSendsTheFilesWithEachProtocol) {
    const std::string one(5000, 'u');
    const std::string two = "the second file\n";
    const UploadCase cases[] = {
        {"xmodem", false, {"rx", "-q", "-c", "one.txt"}, "Waiting for"},
        {"xmodem-1k", false, {"rx", "-q", "-c", "one.txt"}, "Waiting for"},
        {"ymodem", true, {"rb", "-q"}, "Waiting for"},
        {"zmodem", true, {"rz", "-q"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        // Each protocol starts with an empty directory, so a file received in the round before
        // cannot satisfy the checks.
        fs::remove_all(peerDir_);
        fs::create_directories(peerDir_);
        Rig::writeFile(rig.currentDir() / "one.txt", one);
        Rig::writeFile(rig.currentDir() / "two.txt", two);
        const std::string files = c.batch ? "{'one.txt', 'two.txt'}" : "'one.txt'";
        runScript(resultOf(concat("k.upload('", std::string(c.protocol), "', ", files, ")")),
                  c.peer, c.ready);
        EXPECT_EQ(result(), "true");
        EXPECT_EQ(lastScriptEndForTests(), ScriptEnd::Finished) << lastScriptErrorForTests();
        // XMODEM pads the last block; the file's start and length up to the padding are checked.
        const std::string got = Rig::readFile(peerDir_ / "one.txt");
        if (c.batch) {
            EXPECT_EQ(got, one);
            EXPECT_EQ(Rig::readFile(peerDir_ / "two.txt"), two);
        } else {
            // XMODEM carries no file length: 5000 bytes fill 39 blocks of 128 and part of a 40th,
            // so 5120 arrive. Five blocks of 1024 give the same total.
            ASSERT_GE(got.size(), one.size());
            EXPECT_EQ(got.substr(0, one.size()), one);
            // The search starts at index 5000 and gives npos when the rest is all padding, or when
            // there is no rest.
            EXPECT_EQ(got.find_first_not_of('\x1a', one.size()), std::string::npos);
        }
    }
}

TEST_F(ScriptTransferTest, XmodemDownloadKeepsTheFileUnderTheNameGiven) {
    const std::string data(3000, 'd');
    for (const bool oneK : {false, true}) {
        SCOPED_TRACE(oneK);
        Rig::writeFile(peerDir_ / "src.bin", data);
        // The 1K round uses the same name, and a download onto an existing file returns false, as
        // the refusal test below shows.
        fs::remove(rig.currentDir() / "kept.bin");
        std::vector<std::string> peer{"sx", "-q", "src.bin"};
        // Goes in after the program name, giving sx -k -q src.bin.
        if (oneK) peer.insert(peer.begin() + 1, "-k");
        runScript(resultOf(std::string("k.download('") + (oneK ? "xmodem-1k" : "xmodem") +
                           "', 'kept.bin')"),
                  peer);
        EXPECT_EQ(result(), "true");
        const std::string got = Rig::readFile(rig.currentDir() / "kept.bin");
        ASSERT_GE(got.size(), data.size());
        EXPECT_EQ(got.substr(0, data.size()), data);
    }
}

// Failures that never reach the line: false, or an error for a wrong argument.
TEST_F(ScriptTransferTest, BadNamesAndProtocolsAreRefused) {
    Rig::writeFile(rig.currentDir() / "there.bin", "keep me");
    const std::pair<std::string, std::string> cases[] = {
        {"k.upload('zmodem', 'missing.txt')", "false"},
        {"k.upload('ymodem', {'there.bin', 'missing.txt'})", "false"},
        {"k.upload('xmodem', 'missing.txt')", "false"},
        {"k.download('xmodem', 'there.bin')", "false"},
        {"pcall(k.upload, 'kermit', 'there.bin')", "false"},
        {"pcall(k.upload, 'zmodem', {})", "false"},
        {"pcall(k.upload, 'zmodem', {'there.bin', 5})", "false"},
        {"pcall(k.upload, 'zmodem')", "false"},
        {"pcall(k.download, 'xmodem')", "false"},
    };
    for (const auto& [call, expected] : cases) {
        SCOPED_TRACE(call);
        // Without this, the "false" left by the case before could pass for this one's.
        fs::remove(rig.currentDir() / "result");
        runScript(resultOf(call), {});
        EXPECT_EQ(result(), expected);
        EXPECT_EQ(lastScriptEndForTests(), ScriptEnd::Finished) << lastScriptErrorForTests();
    }
    // The file serves both as a valid upload name and as an occupied download target; its contents
    // must survive every case.
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "there.bin"), "keep me");
}

}  // namespace
}  // namespace korvante::test
