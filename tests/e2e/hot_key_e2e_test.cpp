// A foreground hot key through the real binary: inside tmux the program opens in a new window of
// the same server; outside a multiplexer it gets the terminal itself, keyboard included, and the
// screen comes back redrawn when it ends.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/tmux_program.h"
#include "setup/setup_record.h"
#include "support/concat.h"

namespace korvante::test {
namespace {

namespace fs = std::filesystem;

class HotKeyEndToEnd : public TmuxProgram {
  protected:
    // KORVANTE.INI with Alt-J starting `program` with `parameters` in the foreground.
    void setUpAltJ(const std::string& program, const std::string& parameters) {
        SetupRecord r = defaultSetupRecord();
        HotKeyStrings& k = r.hotKeys[0];
        std::memcpy(k.path, program.data(), program.size());
        k.pathLength = static_cast<uint16_t>(program.size());
        std::memcpy(k.parameters, parameters.data(), parameters.size());
        k.parametersLength = static_cast<uint16_t>(parameters.size());
        r.hotKeyModes[0] = 1;
        std::ofstream out(home() / "KORVANTE.INI", std::ios::binary);
        out.write(reinterpret_cast<const char*>(&r), sizeof r);
    }
    // A shell script in the test's directory.
    std::string script(const std::string& name, const std::string& body) {
        const fs::path path = dir_ / name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
        return path.string();
    }
    std::string readFile(const fs::path& p) {
        std::ifstream in(p);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text;
    }
};

TEST_F(HotKeyEndToEnd, OutsideAMultiplexerTheProgramHasTheTerminalUntilItEnds) {
    const std::string typed = (dir_ / "typed").string();
    setUpAltJ(script("child.sh", concat("printf 'child has the terminal: %s|%s\\n' \"$1\" \"$2\"\n"
                                        "IFS= read -r line\n"
                                        "printf '%s\\n' \"$line\" > '",
                                        typed, ".tmp' && mv '", typed, ".tmp' '", typed, "'\n")),
              "first \"second one\"");
    startCommand({"env", "-u", "TMUX", "-u", "STY", KORVANTE_BINARY, "--com1", slave_, "--home",
                  home().string()});
    ASSERT_TRUE(waitForLine(kDefaultInitLine)) << line_;
    // A key on the line says the main loop runs (the modem's answer to the init string is over).
    ASSERT_EQ(sendKeys("-l a"), 0);
    ASSERT_TRUE(waitForLine("a")) << line_;
    farEndSends("before the hot key\r\n");
    ASSERT_TRUE(waitForScreen("before the hot key")) << screen();

    ASSERT_EQ(sendKeys("M-j"), 0);
    ASSERT_TRUE(waitForScreen("child has the terminal: first|second one")) << screen();
    EXPECT_EQ(paneFormat("#{alternate_on}"), "0") << "the main screen, in cooked mode";
    EXPECT_EQ(screen().find("before the hot key"), std::string::npos);
    // What is typed now is the child's, not the program's.
    ASSERT_EQ(typeLine("for the child"), 0);
    ASSERT_TRUE(waitFor([&] { return fs::exists(typed); }));
    EXPECT_EQ(readFile(typed), "for the child\n");
    EXPECT_EQ(line_.find("for the child"), std::string::npos);

    // The program's screen comes back as it was, and its keyboard works again.
    ASSERT_TRUE(waitFor([&] { return paneFormat("#{alternate_on}") == "1"; })) << screen();
    ASSERT_TRUE(waitForScreen("before the hot key")) << screen();
    ASSERT_EQ(sendKeys("-l z"), 0);
    ASSERT_TRUE(waitForLine("az")) << line_;
    EXPECT_EQ(line_.find("for the child"), std::string::npos) << line_;

    ASSERT_EQ(sendKeys("M-x"), 0);
    ASSERT_TRUE(waitForScreen("Quit KorvANTE (Y/N)?")) << screen();
    ASSERT_EQ(sendKeys("y"), 0);
    ASSERT_TRUE(waitFor([&] { return ended(); })) << screen();
    expectTerminalGivenBack();
}

TEST_F(HotKeyEndToEnd, InsideTmuxTheProgramOpensInANewWindow) {
    const std::string marker = (dir_ / "marker").string();
    setUpAltJ(script("child.sh", concat("printf '%s\\n' \"$*\" > '", marker, ".tmp' && mv '",
                                        marker, ".tmp' '", marker, "'\nexec sleep 600\n")),
              "in a window");
    startProgram();
    ASSERT_TRUE(waitForLine(kDefaultInitLine)) << line_;
    ASSERT_EQ(sendKeys("M-j"), 0);
    ASSERT_TRUE(waitFor([&] { return fs::exists(marker); }));
    EXPECT_EQ(readFile(marker), "in a window\n");
    // The new window is the one shown; the program's own pane kept its screen throughout.
    EXPECT_EQ(tmuxOutput("list-windows -t e2e -F '#{window_index}#{window_active}'"), "00\n11");
    EXPECT_EQ(tmuxOutput("display-message -p -t e2e:0 '#{alternate_on}'"), "1");

    ASSERT_EQ(tmux("kill-window -t e2e:1"), 0);
    ASSERT_EQ(sendKeys("-l z", "e2e:0"), 0);
    ASSERT_TRUE(waitForLine("z")) << line_;
    ASSERT_EQ(sendKeys("M-x", "e2e:0"), 0);
    ASSERT_TRUE(waitForScreen("Quit KorvANTE (Y/N)?")) << screen();
    ASSERT_EQ(sendKeys("y", "e2e:0"), 0);
    ASSERT_TRUE(waitFor([&] { return ended(); })) << screen();
    expectTerminalGivenBack();
}

}  // namespace
}  // namespace korvante::test
