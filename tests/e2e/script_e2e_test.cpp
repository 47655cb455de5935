// The login example of the repository through the real binary: named on the command line as the
// start-up script, it asks for the name and password in its boxes (typed into the tmux pane) and
// logs in to a small board the test plays on the far end of COM1.
#include <filesystem>
#include <string>

#include "e2e/tmux_program.h"

namespace korvante::test {
namespace {

class ScriptEndToEnd : public TmuxProgram {};

TEST_F(ScriptEndToEnd, TheLoginExampleLogsInToABoard) {
    const auto example = std::filesystem::path(__FILE__).parent_path() / "../../examples/login.scr";
    startCommand({KORVANTE_BINARY, "--com1", slave_, "--home", home().string(),
                  example.lexically_normal().string()});
    ASSERT_TRUE(waitForScreen("Your name on the board:")) << screen();
    ASSERT_EQ(typeLine("Ann Lee"), 0);
    ASSERT_TRUE(waitForScreen("Your password")) << screen();
    ASSERT_EQ(typeLine("s3cret"), 0);

    // The board: its prompts, each answered before the next comes.
    farEndSends("\x1b[2J\x1b[1;33mWelcome to the board\r\nYour name: ");
    ASSERT_TRUE(waitForLine("Ann Lee\r")) << line_;
    farEndSends("\r\nPassword: ");
    ASSERT_TRUE(waitForLine("s3cret\r")) << line_;
    farEndSends("\r\nWelcome, Ann Lee!\r\n");
    ASSERT_TRUE(waitForScreen("Logged in as Ann Lee")) << screen();

    // The script is over and the terminal is the user's again: a key typed goes to the line,
    // the board's answer to the screen.
    ASSERT_TRUE(waitFor([&] { return screen().find("Logged in as") == std::string::npos; }))
        << screen();
    ASSERT_EQ(sendKeys("-l m"), 0);
    ASSERT_TRUE(waitForLine("s3cret\rm")) << line_;
    farEndSends("Main menu");
    EXPECT_TRUE(waitForScreen("Main menu")) << screen();
    EXPECT_NE(screen().find("Welcome, Ann Lee!"), std::string::npos) << screen();
}

}  // namespace
}  // namespace korvante::test
