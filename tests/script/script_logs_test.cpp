// k.capture and k.log, with the test playing the host on COM1.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "logs/call_log.h"
#include "logs/capture_log.h"
#include "macros/macro_fixture.h"
#include "platform/system/files.h"
#include "script/script_interpreter.h"

namespace korvante::test {
namespace {

class ScriptLogsTest : public MacroTest {
  protected:
    ScriptLogsTest() {
        resetCaptureLogState();
        resetCallLogState();
        openComPort();
    }
    ~ScriptLogsTest() override {
        // A script left running by a failed test is ended by ESC and Enter before the log state it
        // uses is reset.
        if (script_.valid() && script_.wait_for(0s) != std::future_status::ready) {
            rig.typeKeys("\x1b\r");
            script_.wait_for(kRigWait);
        }
        resetCaptureLogState();
        resetCallLogState();
    }
    // Puts the script's name into the first macro slot and runs it on another thread as Alt-F1
    // would, leaving the test free to play the host. A test that starts a second script must wait
    // for finished() first.
    void start(const std::string& source) {
        Rig::writeFile(rig.currentDir() / "T.SCR", source);
        putSlot(scriptMacros.slots[0], "T.SCR");
        startReceiveThread();
        script_ = runAside([] { RunScriptMacro(0x68); });
    }
    bool finished() { return script_.wait_for(kRigWait) == std::future_status::ready; }

    std::future<void> script_;
};

TEST_F(ScriptLogsTest, CaptureKeepsWhatArrivesWhileOnAndAppends) {
    Rig::writeFile(rig.currentDir() / "cap.txt", "old|");
    start(R"(local on = k.capture(true, "cap.txt")
             k.sendraw("ready")
             k.waitfor("END")
             local off = k.capture(false)
             local none = k.capture(true, "no/such/dir/x.txt")
             k.sendraw(tostring(on) .. tostring(off) .. tostring(none)))");
    // "ready" is sent only once the capture is on, so waiting for it makes sure that no host text
    // arrives too early.
    ASSERT_TRUE(rig.waitForLine("ready"));
    rig.hostSends("host text END");
    ASSERT_TRUE(finished());
    EXPECT_EQ(rig.takeLine(), "readytruetruefalse");
    EXPECT_EQ(lastScriptEndForTests(), ScriptEnd::Finished) << lastScriptErrorForTests();
    // Waiting for the text on the screen proves that it was received, and its absence from the
    // file that the capture was off.
    rig.hostSends("after");
    ASSERT_TRUE(rig.waitForScreen("after"));
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "cap.txt"), "old|host text END");
    EXPECT_EQ(loadSharedByte(captureOpen), 0);
}

TEST_F(ScriptLogsTest, CaptureWithoutANameTakesAltLsLastName) {
    start(R"(local first = k.capture(true)
             k.capture(true, "named.txt") k.capture(false)
             local again = k.capture(true)
             k.sendraw(tostring(first) .. tostring(again)))");
    ASSERT_TRUE(finished());
    EXPECT_EQ(rig.takeLine(), "falsetrue") << "no name at first, then the one the script gave";
    // The last capture call succeeded and nothing turned it off, so the file is still open after
    // the script has ended.
    EXPECT_EQ(loadSharedByte(captureOpen), 1);
    EXPECT_STREQ(captureFileName, "named.txt");
}

TEST_F(ScriptLogsTest, LogWritesOneLineIntoTheCallLog) {
    start(R"(k.sendraw(tostring(k.log("before any log"))))");
    ASSERT_TRUE(finished());
    EXPECT_EQ(rig.takeLine(), "false") << "no call log this run";

    OpenCallLog();
    start(R"(k.sendraw(tostring(k.log("fetched^M NEWFILES\r\nsecond"))))");
    ASSERT_TRUE(finished());
    EXPECT_EQ(rig.takeLine(), "true");
    // The log is closed before it is read, so that the file is complete. The CR and LF inside the
    // text have become two blanks, which keeps the entry on one line, while ^M stays as the two
    // characters it is.
    CloseCallLog();
    const std::string log = Rig::readFile(rig.programDir() / "KORVANTE.LOG");
    EXPECT_EQ(log, std::string(kCallLogHeader) + "fetched^M NEWFILES  second\r\n");
}

TEST_F(ScriptLogsTest, LogOnAFullDiskGivesFalseAndClosesTheCallLog) {
    OpenCallLog();
    // The first note has 27 characters and cannot fit in 10 bytes. "short" with its line end takes
    // 7 and would fit, so its false comes from the log being closed. The file must hold the header
    // alone, with no part of the note.
    platform::setDiskSpaceForTests(10);
    start(R"(local full = k.log("a note the disk cannot take")
             local after = k.log("short")
             k.sendraw(tostring(full) .. tostring(after)))");
    ASSERT_TRUE(finished());
    platform::setDiskSpaceForTests(-1);
    EXPECT_EQ(rig.takeLine(), "falsefalse") << "the log is closed after the first failure";
    EXPECT_EQ(lastScriptEndForTests(), ScriptEnd::Finished) << lastScriptErrorForTests();
    EXPECT_EQ(Rig::readFile(rig.programDir() / "KORVANTE.LOG"), std::string(kCallLogHeader));
}

}  // namespace
}  // namespace korvante::test
