// k.dial against a scripted modem: the result of the dialer, and ESC at the dial window ending
// the script.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <future>

#include "dialer/modem_fixture.h"
#include "macros/macros.h"
#include "macros/script_launch.h"
#include "script/script_interpreter.h"
#include "support/concat.h"
#include "support/rig.h"

namespace korvante::test {
namespace {

class ScriptDialTest : public ModemFixture {
  protected:
    ScriptDialTest() { resetMacrosState(); }
    ~ScriptDialTest() override { resetMacrosState(); }

    // Runs the script by Alt-F1 and waits for it to end; ESC pressed until it does should it
    // hang.
    void run(std::string_view source) {
        Rig::writeFile(rig.currentDir() / "D.SCR", source);
        std::memset(scriptMacros.slots[0], 0, kMacroSlotBytes);
        std::memcpy(scriptMacros.slots[0], "D.SCR", 5);
        auto done = std::async(std::launch::async, [] {
            RunScriptMacro(0x68);
            return 0;
        });
        finish(done);
    }
};

TEST_F(ScriptDialTest, DialGivesTheDialersResult) {
    putEntry(2, "5551234");
    ScriptedModem modem(rig.port(), dialReplies({"CONNECT 2400\r"}));
    run(R"(local f = io.open("result", "w")
           f:write(tostring(k.dial(2)), tostring(pcall(k.dial, 202))) f:close())");
    EXPECT_EQ(modem.dialLines(), std::vector<std::string>{dialLine("5551234")});
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "result"), "truefalse");
    EXPECT_EQ(lastScriptEndForTests(), ScriptEnd::Finished);
}

// A text names the entry by its name (letter case aside) or, failing that, by its number.
TEST_F(ScriptDialTest, DialByTextFindsTheEntryByNameOrNumber) {
    const std::pair<std::string, std::string> cases[] = {
        {"k.dial('night owl bbs')", "5550002"},  // the first of two with that name
        {"k.dial(' 5550001 ')", "5550003"},      // a name goes before a number
        {"k.dial('5550004')", "5550004"},
    };
    for (const auto& [call, number] : cases) {
        SCOPED_TRACE(call);
        putEntry(1, "5550001", 1200, 'N', '8', '0', "Day Board");
        putEntry(2, "5550002", 1200, 'N', '8', '0', "Night Owl BBS");
        putEntry(4, "5550004", 1200, 'N', '8', '0', "NIGHT OWL bbs");
        putEntry(3, "5550003", 1200, 'N', '8', '0', "5550001");
        ScriptedModem modem(rig.port(), dialReplies({"CONNECT 2400\r"}));
        run(concat("local f = io.open('result', 'w') f:write(tostring(", call, ")) f:close()"));
        EXPECT_EQ(modem.dialLines(), std::vector<std::string>{dialLine(number)});
        EXPECT_EQ(Rig::readFile(rig.currentDir() / "result"), "true");
    }
}

TEST_F(ScriptDialTest, DialByATextThatNamesNoEntryDialsNothing) {
    putEntry(1, "5550001", 1200, 'N', '8', '0', "Day Board");
    ScriptedModem modem(rig.port(), dialReplies({"CONNECT 2400\r"}));
    run(R"(local f = io.open("result", "w")
           f:write(tostring(k.dial("Day")), tostring(k.dial("")), tostring(k.dial("   "))) f:close())");
    EXPECT_TRUE(modem.dialLines().empty());
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "result"), "falsefalsefalse");
    EXPECT_EQ(lastScriptEndForTests(), ScriptEnd::Finished);
}

TEST_F(ScriptDialTest, EscAtTheDialWindowEndsTheScript) {
    putEntry(2, "5551234");
    // The modem never answers; ESC is pressed once the number has been dialled.
    ScriptedModem modem(rig.port(), dialReplies({""}, [](int) { pushChar(27); }));
    run(R"(k.dial(2) io.open("after", "w"):close())");
    EXPECT_EQ(modem.dialLines(), std::vector<std::string>{dialLine("5551234")});
    EXPECT_EQ(lastScriptEndForTests(), ScriptEnd::Escaped);
    EXPECT_FALSE(std::filesystem::exists(rig.currentDir() / "after"));
}

// The example of the repository: the marked entries are dialled until one answers.
TEST_F(ScriptDialTest, TheDialMarkedExampleDialsUntilOneAnswers) {
    putEntry(3, "333").mark = kMarkQueued;
    putEntry(7, "777").mark = kMarkQueued;
    ScriptedModem modem(rig.port(), dialReplies({"BUSY\r", "CONNECT 2400\r"}));
    const auto example =
        std::filesystem::path(__FILE__).parent_path() / "../../examples/dial_marked.scr";
    run(Rig::readFile(example));
    EXPECT_EQ(modem.dialLines(), (std::vector<std::string>{dialLine("333"), dialLine("777")}));
    EXPECT_EQ(lastScriptEndForTests(), ScriptEnd::Finished);
    EXPECT_EQ(lastDialedEntry, 7);
    EXPECT_EQ(directoryEntry(7).mark, kMarkBlank);
    EXPECT_EQ(directoryEntry(3).mark, kMarkQueued);
}

}  // namespace
}  // namespace korvante::test
