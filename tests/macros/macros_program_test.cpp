// The macros in the whole program: the default files loaded at start-up, the function keys
// through the main loop, and the start-up script from the command line.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/program_fixture.h"
#include "macros/macro_fixture.h"

namespace korvante::test {
namespace {

// Runs the complete program on a test rig and checks that what lies on disk and on the command
// line reaches the keys and the script interpreter. The constructor puts a recorder in place of
// the interpreter: it reads up to 64 bytes from the open file and stores them as "name:contents".
// The list is guarded by a mutex and scripts() returns a copy, so a test can compare it while the
// program is running. Files have to be written before the program starts.
class MacrosProgramTest : public ProgramTest {
  protected:
    MacrosProgramTest() {
        setScriptInterpreterForTests([this](platform::FileHandle file, const std::string& name) {
            char buffer[64];
            uint32_t got = 0;
            platform::fileRead(file, buffer, sizeof buffer, got);
            std::lock_guard lock(mutex_);
            scripts_.push_back(name + ":" + std::string(buffer, got));
        });
    }
    std::vector<std::string> scripts() {
        std::lock_guard lock(mutex_);
        return scripts_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> scripts_;
};

TEST_F(MacrosProgramTest, TheDefaultFilesAreLoadedAtStartAndTheKeysUseThem) {
    Rig::writeFile(rig.programDir() / "KORVANTE.MAC",
                   keyMacroFile({"", "", "ATDT555^M", "", "", "", "", "", "", "", "F11", "F12"}));
    Rig::writeFile(rig.programDir() / "KORVANTE.SMC", scriptMacroFile({"HOST.SCR"}));
    Rig::writeFile(rig.currentDir() / "HOST.SCR", "login");
    startToMainLoop();
    // Scan code 0x3D picks the third text, whose "^M" goes out as a carriage return, and 0x85 the
    // eleventh; the line gets both in one run.
    rig.pressKey(0x3D);  // F3
    rig.pressKey(0x85);  // F11
    ASSERT_TRUE(keysHandled());
    EXPECT_EQ(rig.takeLine(), "ATDT555\rF11");
    rig.pressKey(0x68);  // Alt-F1
    ASSERT_TRUE(keysHandled());
    EXPECT_EQ(scripts(), std::vector<std::string>{"HOST.SCR:login"});
    // The terminal goes on afterwards.
    rig.hostSends("still here");
    EXPECT_TRUE(rig.waitForScreen("still here"));
}

TEST_F(MacrosProgramTest, AStartUpScriptThatExistsIsHandedOverBeforeTheFirstKey) {
    Rig::writeFile(rig.currentDir() / "BOOT.SCR", "boot");
    // The hand-over is checked without a wait, so it has to be done by the time the main loop is
    // reached.
    startToMainLoop(1, {"BOOT.SCR"});
    EXPECT_EQ(scripts(), std::vector<std::string>{"BOOT.SCR:boot"});
    EXPECT_EQ(startupScriptRunsForTests(), 1);
}

TEST_F(MacrosProgramTest, AMissingStartUpScriptShowsTheBoxAndTheProgramGoesOn) {
    program.start({"NOSUCH.SCR"});
    ASSERT_TRUE(rig.waitForScreen("Unable to access script file")) << rig.screenText();
    ASSERT_TRUE(program.waitForMainLoop());
    // No key is pressed here: the box has to go away by itself.
    EXPECT_TRUE(
        waitUntil([&] { return rig.screenText().find("script file") == std::string::npos; }));
    EXPECT_TRUE(scripts().empty());
}

}  // namespace
}  // namespace korvante::test
