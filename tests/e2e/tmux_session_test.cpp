// The real binary in a real terminal: korvante runs in a tmux pane of 80 x 25 on a private tmux
// server, with COM1 on a pseudo-terminal whose master this test holds as the far end of the line.
// Keys go in with send-keys, the screen comes out with capture-pane.
#include <signal.h>

#include <string>

#include "e2e/tmux_program.h"

namespace korvante::test {
namespace {

using TmuxSession = TmuxProgram;

TEST_F(TmuxSession, TheProgramTalksToTheFarEndAndAltXYGivesTheTerminalBack) {
    startProgram();
    ASSERT_TRUE(waitForLine(kDefaultInitLine)) << line_;
    EXPECT_EQ(paneFormat("#{alternate_on}"), "1");

    ASSERT_EQ(sendKeys("-l 'hello there'"), 0);
    ASSERT_EQ(sendKeys("Enter"), 0);
    ASSERT_TRUE(waitForLine("hello there\r")) << line_;

    farEndSends("Greetings from the far end\r\n");
    ASSERT_TRUE(waitForScreen("Greetings from the far end")) << screen();

    ASSERT_EQ(sendKeys("M-x"), 0);
    ASSERT_TRUE(waitForScreen("Quit KorvANTE (Y/N)?")) << screen();
    ASSERT_EQ(sendKeys("y"), 0);
    ASSERT_TRUE(waitFor([&] { return ended(); })) << screen();
    expectTerminalGivenBack();
    EXPECT_EQ(screen().find("Greetings"), std::string::npos) << "the main screen is back";
}

TEST_F(TmuxSession, SigtermGoesThroughTheShutdownSequence) {
    startProgram();
    ASSERT_TRUE(waitForLine(kDefaultInitLine)) << line_;
    // A key on the line says the main loop runs (the modem's answer to the init string is over).
    ASSERT_EQ(sendKeys("-l z"), 0);
    ASSERT_TRUE(waitForLine("z")) << line_;
    farEndSends("before the signal\r\n");
    ASSERT_TRUE(waitForScreen("before the signal")) << screen();
    const pid_t pid = programPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(waitFor([&] { return ended(); })) << screen();
    expectTerminalGivenBack();
}

TEST(Binary, HelpListsTheOptionsAndStartsNothing) {
    int status = -1;
    const std::string out =
        runCommand(std::string(KORVANTE_BINARY) + " --help </dev/null", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("Usage: korvante [OPTIONS] [SCRIPT]"), std::string::npos) << out;
    for (const char* option : {"--com1", "--com2", "--com3", "--home", "--printer", "--help"}) {
        EXPECT_NE(out.find(option), std::string::npos) << option;
    }
}

TEST(Binary, WithoutATerminalItSaysSoAndEnds) {
    int status = -1;
    const std::string out = runCommand(std::string(KORVANTE_BINARY) + " </dev/null 2>&1", &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("needs a terminal"), std::string::npos) << out;
}

}  // namespace
}  // namespace korvante::test
