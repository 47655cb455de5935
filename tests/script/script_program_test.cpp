// Scripts in the whole program: the start-up script named on the command line and a script
// macro key in the main loop, each run by the interpreter with the host on COM1.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/program_fixture.h"
#include "macros/macro_fixture.h"

namespace korvante::test {
namespace {

TEST_F(ProgramTest, TheStartUpScriptRunsAgainstTheHostBeforeTheMainLoop) {
    Rig::writeFile(rig.currentDir() / "BOOT.SCR", R"(k.sendraw("ready")
        if k.waitfor("Name:", 10) then k.send("guest^M") end)");
    program.start({"BOOT.SCR"});
    ASSERT_TRUE(rig.waitForLine("ready")) << rig.screenText();
    rig.hostSends("Welcome\r\nName:");
    ASSERT_TRUE(rig.waitForLine("guest\r"));
    ASSERT_TRUE(program.waitForMainLoop());
    EXPECT_TRUE(rig.waitForScreen("Name:"));
    rig.hostSends("logged in");
    EXPECT_TRUE(rig.waitForScreen("logged in")) << "the receive thread runs again";
}

TEST_F(ProgramTest, AScriptMacroKeyRunsItsScript) {
    Rig::writeFile(rig.programDir() / "KORVANTE.SMC", scriptMacroFile({"", "HI.SCR"}));
    Rig::writeFile(rig.currentDir() / "HI.SCR", R"(k.send("hi there^M"))");
    startToMainLoop();
    rig.pressKey(0x69);  // Alt-F2
    ASSERT_TRUE(keysHandled());
    EXPECT_EQ(rig.takeLine(), "hi there\r");
    rig.hostSends("answer");
    EXPECT_TRUE(rig.waitForScreen("answer"));
}

// The login example of the repository, as the start-up script, against a host that asks for a
// name and a password.
TEST_F(ProgramTest, TheLoginExampleLogsIn) {
    const auto example = std::filesystem::path(__FILE__).parent_path() / "../../examples/login.scr";
    program.start({example.lexically_normal().string()});
    ASSERT_TRUE(rig.waitForScreen("Your name on the board:")) << rig.screenText();
    rig.typeKeys("Ann ~Lee^\r");
    ASSERT_TRUE(rig.waitForScreen("Your password"));
    rig.typeKeys("s3cret\r");
    rig.hostSends("\x1b[2J\x1b[1;33mWelcome to the board\r\nYour name: ");
    ASSERT_TRUE(rig.waitForLine("Ann ~Lee^\r")) << rig.lineReceived();
    rig.hostSends("\r\nPassword: ");
    ASSERT_TRUE(rig.waitForLine("s3cret\r")) << rig.lineReceived();
    rig.hostSends("\r\nWelcome, Ann!\r\n");
    ASSERT_TRUE(rig.waitForScreen("Logged in as Ann ~Lee^")) << rig.screenText();
    ASSERT_TRUE(program.waitForMainLoop());
    EXPECT_TRUE(rig.waitForScreen("Welcome, Ann!")) << rig.screenText();
    const std::string line = rig.takeLine();
    EXPECT_TRUE(line.ends_with("Ann ~Lee^\rs3cret\r")) << "nothing else was sent: " << line;
}

}  // namespace
}  // namespace korvante::test
