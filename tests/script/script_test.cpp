// Scripts run by the interpreter, started by a script macro key, with the test playing the host
// on COM1: waiting for the host's text, sending by the macro rules, ESC, errors, the sandbox.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "macros/macro_fixture.h"
#include "platform/console/console.h"
#include "script/script_interpreter.h"
#include "terminal/emulation.h"
#include "tools/hot_keys.h"
#include "transfer/host_b_transfer.h"
#include "ui/toolkit_fixture.h"

namespace korvante::test {
namespace {

using namespace std::string_literals;

// Runs Lua scripts the way a macro key does and watches them from the host's end of COM1, from the
// keyboard and on the screen. start() puts the script in slot 0 and runs it on its own thread; the
// script sends markers by k.sendraw, which tell the test how far it has got and what its calls
// returned. A test waits for such a marker before it sends host text or presses a key, so that the
// script is at the right place. After finished(), most tests check how the script ended and that
// the receive thread has the line again.
class ScriptTest : public MacroTest {
  protected:
    ScriptTest() {
        resetEmulationState();
        resetHostBTransferState();
        openComPort();
    }
    ~ScriptTest() override {
        // A script still waiting when a check failed is ended, so the test never hangs on it.
        if (script_.valid() && script_.wait_for(0s) != std::future_status::ready) {
            // ESC ends a wait or a running loop, and CR closes an error box, so one of the two
            // frees the script whatever it was doing.
            rig.typeKeys("\x1b\r");
            script_.wait_for(kRigWait);
        }
        resetHostBTransferState();
        resetHotKeysState();
    }

    // Writes T.SCR, starts the receive thread, and runs the script by Alt-F1 on a thread of its
    // own, as the main loop would.
    void start(const std::string& source) {
        Rig::writeFile(rig.currentDir() / "T.SCR", source);
        putSlot(scriptMacros.slots[0], "T.SCR");
        startReceiveThread();
        // 0x68 picks slot 0, filled above. A test that calls start() again must have seen the
        // previous script finish first, since the slot, the file and script_ are reused.
        script_ = runAside([] { RunScriptMacro(0x68); });
    }
    // Gives false when the script is still running after kRigWait, so a hang becomes a failed
    // check.
    bool finished() { return script_.wait_for(kRigWait) == std::future_status::ready; }

    // After the script: nothing paused, and a host byte reaches the screen by the receive thread.
    void expectTerminalRunsAgain(std::string_view text = "still here") {
        // Both flags are checked before the host sends: a pause left on would keep the receive
        // thread from showing the text.
        EXPECT_FALSE(pauseFlag.isSet());
        EXPECT_EQ(loadSharedByte(scriptRunning), 0);
        rig.hostSends(text);
        EXPECT_TRUE(rig.waitForScreen(text)) << rig.screenText();
    }

    std::future<void> script_;
};

TEST_F(ScriptTest, WaitforMatchesAcrossReadsAndTimesOut) {
    start(R"(k.sendraw("ready")
             k.sendraw(tostring(k.waitfor("login:", 10)))
             k.sendraw(tostring(k.waitfor("never", 0.1))))");
    ASSERT_TRUE(rig.waitForLine("ready"));
    // "lolo" then "gin:": the match starts inside the first read, after a false start.
    rig.hostSends("lolo");
    // Waiting for the screen makes sure the first part was read on its own, so the match really
    // spans two reads.
    ASSERT_TRUE(rig.waitForScreen("lolo"));
    EXPECT_EQ(rig.lineReceived(), "ready") << "no match yet";
    // In "lologin:" the match begins at the third character; the first "lo" fails at the second
    // "l", which must itself count as a new start.
    rig.hostSends("gin:");
    ASSERT_TRUE(finished());
    EXPECT_EQ(rig.takeLine(), "readytruefalse");
    EXPECT_TRUE(rig.waitForScreen("lologin:")) << "every byte read was shown";
    EXPECT_EQ(lastScriptEndForTests(), ScriptEnd::Finished);
    expectTerminalRunsAgain();
}

TEST_F(ScriptTest, WaitanyGivesTheFirstTextToArriveAndKeepsWhatFollows) {
    // k.waitany gives the position in the list, counted from 1, or nil when the time runs out.
    start(R"(k.sendraw("ready")
             k.sendraw(tostring(k.waitany({"BUSY", "CONNECT", "NO CARRIER"}, 10)))
             k.sendraw(tostring(k.waitany({"x", "y"}, 0.1))))");
    ASSERT_TRUE(rig.waitForLine("ready"));
    rig.hostSends("CONNEC");
    ASSERT_TRUE(rig.waitForScreen("CONNEC"));
    // BUSY stands earlier in the list and comes in the same text, but CONNECT is complete first,
    // so the result is 2 and not 1.
    rig.hostSends("T 2400 BUSY NO CARRIER");
    ASSERT_TRUE(finished());
    EXPECT_EQ(rig.takeLine(), "ready2nil");
    // The bytes after the match, read with it, are not lost.
    EXPECT_TRUE(rig.waitForScreen("CONNECT 2400 BUSY NO CARRIER")) << rig.screenText();
    expectTerminalRunsAgain();
}

TEST_F(ScriptTest, SendFollowsTheMacroRules) {
    // The caret forms one by one, each followed by a marker sent as it is.
    start(R"(for _, t in ipairs({"AT^M", "^^", "a^", "^[x", "^@z"}) do
               k.send(t) k.sendraw("|")
             end
             local t0 = k.clock()
             k.send("B~C")
             k.sendraw(k.clock() - t0 >= 1 and "paused" or "short"))");
    ASSERT_TRUE(finished());
    // By case: ^M is CR, ^^ a single caret, a caret at the end is dropped, ^[ is ESC and ^@ is
    // NUL. The NUL is added as a char because a plain literal would be cut short at it.
    EXPECT_EQ(rig.takeLine(), "AT\r|^|a|\x1bx|"s + '\0' + "z|BCpaused");
    EXPECT_EQ(lastScriptEndForTests(), ScriptEnd::Finished);
}

TEST_F(ScriptTest, EscEndsAWaitAndNothingAfterItRuns) {
    // This wait is given no time limit, so the ESC below is what ends it.
    start(R"(k.sendraw("waiting")
             k.waitfor("never")
             k.sendraw("after"))");
    ASSERT_TRUE(rig.waitForLine("waiting"));
    rig.typeKeys("\x1b");
    ASSERT_TRUE(rig.waitForScreen("Script ended by ESC"));
    ASSERT_TRUE(finished());
    EXPECT_EQ(rig.takeLine(), "waiting");
    EXPECT_EQ(lastScriptEndForTests(), ScriptEnd::Escaped);
    expectTerminalRunsAgain();
}

TEST_F(ScriptTest, EscEndsABusyLoopEvenInsidePcallOrACoroutine) {
    // Neither loop calls a k function, so ESC must be noticed while plain Lua code runs. An
    // ordinary error would be caught by pcall and the outer loop would start over; a coroutine
    // runs on a Lua thread of its own, which must be stopped as well.
    const char* loops[] = {
        "while true do pcall(function() while true do end end) end",
        "while true do coroutine.wrap(function() while true do end end)() end",
    };
    for (const char* loop : loops) {
        SCOPED_TRACE(loop);
        start(std::string(R"(k.sendraw("looping") )") + loop);
        ASSERT_TRUE(rig.waitForLine("looping"));
        // Empties the line, so that the next round's wait for "looping" cannot be met by this
        // round's text.
        rig.takeLine();
        rig.typeKeys("\x1b");
        ASSERT_TRUE(finished());
        EXPECT_EQ(lastScriptEndForTests(), ScriptEnd::Escaped);
        expectTerminalRunsAgain();
    }
}

TEST_F(ScriptTest, ExitEndsTheScriptQuietly) {
    // Even inside pcall, k.exit ends the whole script: "b" is never sent, and the end counts as
    // Finished, not Failed.
    start(R"(k.sendraw("a") pcall(k.exit) k.sendraw("b"))");
    ASSERT_TRUE(finished());
    EXPECT_EQ(rig.takeLine(), "a");
    EXPECT_EQ(lastScriptEndForTests(), ScriptEnd::Finished);
}

// One faulty script and the text expected both on the screen and at the start of the recorded
// error.
struct ErrorCase {
    const char* source;
    const char* box;  // the start of the text in the box
};

TEST_F(ScriptTest, AnErrorShowsNameLineAndMessageAndTheTerminalGoesOn) {
    const ErrorCase cases[] = {
        {"k.send(", "T.SCR:1: unexpected symbol near <eof>"},
        {"local x\n\nx()", "T.SCR:3: attempt to call a nil value (local 'x')"},
        {"k.setting('colour', 1)", "T.SCR:1: bad argument #1 to 'setting' (unknown setting)"},
        {"error({})", "T.SCR: (error object is not a string)"},
        {"local s = string.rep('x', 1 << 30)", "T.SCR: not enough memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        start(c.source);
        ASSERT_TRUE(rig.waitForScreen(c.box)) << rig.screenText();
        EXPECT_TRUE(script_.wait_for(0s) != std::future_status::ready) << "the box waits for a key";
        rig.typeKeys("\r");
        ASSERT_TRUE(finished());
        EXPECT_EQ(lastScriptEndForTests(), ScriptEnd::Failed);
        // rfind from position 0 gives 0 only if the text begins with c.box.
        EXPECT_EQ(lastScriptErrorForTests().rfind(c.box, 0), 0u) << lastScriptErrorForTests();
        EXPECT_TRUE(waitUntil([&] { return rig.screenText().find(c.box) == std::string::npos; }));
        expectTerminalRunsAgain(std::string("alive after ") + c.source[0]);
    }
}

TEST_F(ScriptTest, NoWayToStartAProgramOrLoadBinaryCode) {
    // package.loaded is looked at too, because a library missing from the globals could still be
    // reached there. string.dump still works, but load refuses its binary chunk with nil and a
    // message, hence "nil:true".
    start(R"(local absent = os.execute == nil and io.popen == nil and os.exit == nil
               and package.loadlib == nil and debug == nil and package.loaded.debug == nil
             k.sendraw(tostring(absent) .. "|")
             local f, err = load(string.dump(function() end))
             k.sendraw(tostring(f) .. ":" .. tostring(err:find("binary") ~= nil) .. "|")
             k.sendraw(tostring(pcall(require, "lpeg")) .. "|")
             -- files stay usable, and text chunks load
             local out = io.open("notes.txt", "w") out:write("kept") out:close()
             k.sendraw(io.open("notes.txt"):read("a") .. load("return '|ok'")()))");
    ASSERT_TRUE(finished());
    EXPECT_EQ(rig.takeLine(), "true|nil:true|false|kept|ok");
}

TEST_F(ScriptTest, InputAsksInABoxAndEscAtItEndsTheScript) {
    // The answer comes back without its CR. ESC at the second box does not return to the script,
    // so "after" is never sent.
    start(R"(local name = k.input("Your name?")
             k.sendraw("<" .. name .. ">")
             k.input("Again?")
             k.sendraw("after"))");
    ASSERT_TRUE(rig.waitForScreen("Your name?"));
    rig.typeKeys("bob\r");
    ASSERT_TRUE(rig.waitForLine("<bob>"));
    ASSERT_TRUE(rig.waitForScreen("Again?"));
    rig.typeKeys("\x1b");
    ASSERT_TRUE(finished());
    EXPECT_EQ(rig.takeLine(), "<bob>");
    EXPECT_EQ(lastScriptEndForTests(), ScriptEnd::Escaped);
}

TEST_F(ScriptTest, TheScreenTheCursorAndSettingsAreVisible) {
    // The wait for "there" puts the host's text on the screen before the script reads it. Rows and
    // columns count from 1: 11 characters from the top left leave the cursor at 1,12. An empty row
    // still has 80 characters, and row 26 raises an error.
    start(R"(k.sendraw("ready") k.waitfor("there")
             local r, c = k.cursor()
             k.sendraw(k.screenrow(1):sub(1, 11) .. "|" .. r .. "," .. c .. "|")
             k.sendraw(#k.screenrow(25) .. "|")
             k.sendraw(k.setting("lfaftercr", 1) .. k.setting("lfaftercr") .. "|")
             k.sendraw(tostring(pcall(k.screenrow, 26))))");
    ASSERT_TRUE(rig.waitForLine("ready"));
    rig.hostSends("\x1b[2J\x1b[Hhello there");
    ASSERT_TRUE(finished());
    EXPECT_EQ(rig.takeLine(), "readyhello there|1,12|80|01|false");
    EXPECT_EQ(loadSharedByte(setupRecord.lfAfterCr), 1);
}

TEST_F(ScriptTest, AnEnqDuringAWaitRunsTheHostStartedTransfer) {
    setupRecord.cisAutoTransfers = 1;
    // Atomic because the observer may run on the script's thread while the test polls the count.
    std::atomic<int> transfers{0};
    setHostBTransferObserverForTests([&] { transfers.fetch_add(1); });
    start(R"(k.sendraw("ready") k.sendraw(tostring(k.waitfor("done", 10))))");
    ASSERT_TRUE(rig.waitForLine("ready"));
    rig.hostSends("\x05");
    ASSERT_TRUE(waitUntil([&] { return transfers.load() == 1; }));
    // Sent only after the transfer was counted: the same waitfor must go on after it and still
    // find its text.
    rig.hostSends("done");
    ASSERT_TRUE(finished());
    EXPECT_EQ(rig.takeLine(), "readytrue");
}

TEST_F(ScriptTest, HotkeyStartsTheProgramOfTheSetupAndNothingElse) {
    std::vector<std::string> starts;
    std::mutex m;
    // Stands in for the real start, so no program runs. The lock is there because the script's
    // thread fills the list that the test reads.
    setSessionStarterForTests([&](const std::string& program, const std::string& parameters, bool) {
        std::lock_guard lock(m);
        starts.push_back(program + " " + parameters);
        return platform::kNoError;
    });
    HotKeyStrings& hk = setupRecord.hotKeys[1];  // Alt-K
    std::memset(&hk, 0, sizeof hk);
    std::memcpy(hk.path, "mailer", 6);
    // The hot key strings carry their own length, so text and length have to be set together.
    hk.pathLength = 6;
    std::memcpy(hk.parameters, "-q", 2);
    hk.parametersLength = 2;
    start(R"(k.hotkey("k") k.sendraw(tostring(pcall(k.hotkey, "/bin/sh"))))");
    ASSERT_TRUE(finished());
    // The starter refers to locals of this test and must be taken out before they go, but not
    // while the script may still call it.
    setSessionStarterForTests(nullptr);
    EXPECT_EQ(rig.takeLine(), "false");
    std::lock_guard lock(m);
    EXPECT_EQ(starts, std::vector<std::string>{"mailer -q"});
}

// k.run: the programs of the hot keys only, with the script's parameters; a program that cannot
// be started gives false.
TEST_F(ScriptTest, RunStartsOnlyAHotKeysProgramWithTheScriptsParameters) {
    std::vector<std::string> starts;
    std::mutex m;
    setSessionStarterForTests([&](const std::string& program, const std::string& parameters, bool) {
        std::lock_guard lock(m);
        starts.push_back(program + "|" + parameters);
        return program == "/opt/broken" ? platform::kErrorFileNotFound : platform::kNoError;
    });
    // The empty path in the middle matters: k.run("") must be refused although a hot key with an
    // empty path exists.
    const char* paths[] = {"mailer", "", "/opt/broken"};  // J, K, U
    for (int i = 0; i < 3; ++i) {
        HotKeyStrings& hk = setupRecord.hotKeys[i];
        std::memset(&hk, 0, sizeof hk);
        std::memcpy(hk.path, paths[i], std::strlen(paths[i]));
        hk.pathLength = static_cast<uint8_t>(std::strlen(paths[i]));
    }
    // b is false because the start failed; c and d are false because pcall caught an error, the
    // program being none of the hot keys'.
    start(R"(local a = k.run("mailer", '-s "a b" x.txt')
             local b = k.run("/opt/broken")
             local c = pcall(k.run, "/bin/sh", "-c 'rm x'")
             local d = pcall(k.run, "")
             k.sendraw(tostring(a) .. tostring(b) .. tostring(c) .. tostring(d)))");
    ASSERT_TRUE(finished());
    setSessionStarterForTests(nullptr);
    EXPECT_EQ(rig.takeLine(), "truefalsefalsefalse");
    std::lock_guard lock(m);
    // The parameters arrive as one text with the quotes kept. The failed start is listed, as it
    // did reach the starter; the two refused calls are not.
    EXPECT_EQ(starts, (std::vector<std::string>{"mailer|-s \"a b\" x.txt", "/opt/broken|"}));
}

TEST_F(ScriptTest, ATooLargeFileIsRefusedWithAMessage) {
    // One byte above the limit. A line of dashes is a valid Lua comment, so only the size can be
    // the reason for the refusal.
    start(std::string(kScriptFileMax + 1, '-'));
    ASSERT_TRUE(rig.waitForScreen("T.SCR: cannot be read as a script"));
    rig.typeKeys("\r");
    ASSERT_TRUE(finished());
    EXPECT_EQ(lastScriptEndForTests(), ScriptEnd::NotLoaded);
    expectTerminalRunsAgain();
}

}  // namespace
}  // namespace korvante::test
