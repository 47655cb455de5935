// Starting scripts: the script macro keys, the entry script of a dial, the start-up script and
// Alt-A; how the file is found and opened, the error box, and the hand-over.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "macros/macro_fixture.h"
#include "platform/console/console.h"
#include "platform/system/paths.h"
#include "support/concat.h"
#include "ui/toolkit_fixture.h"

namespace korvante::test {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Every test starts with a recorder in place of the interpreter and a filled screen. The recorder
// shows what a launch handed over and in what state, and the filled screen makes any cell that a
// box touched, or failed to put back, show up in a comparison.
class ScriptLaunchTest : public MacroTest {
  protected:
    ScriptLaunchTest() {
        recordHandOvers();
        fillScreen();
    }

    std::string cwd() { return platform::currentDirectory(); }

    // The script error box is up in a snapshot: the double frame at row 11, column 24, 32 x 3,
    // in the normal pop-up attribute, nothing beside it touched, the cursor hidden.
    static bool errorBoxIn(const platform::ConsoleFrame& f) {
        // Each row is 32 characters: a frame character, 30 inside, a frame character. The message
        // fits exactly, its 28 characters having a blank on either side.
        if (frameText(f, 11, 24, 32) != concat("\xC9", std::string(30, '\xCD'), "\xBB") ||
            frameText(f, 12, 24, 32) != "\xBA Unable to access script file \xBA" ||
            frameText(f, 13, 24, 32) != concat("\xC8", std::string(30, '\xCD'), "\xBC")) {
            return false;
        }
        for (int r = 11; r <= 13; ++r)
            for (int c = 24; c < 56; ++c)
                if (f.cells[r][c].attr != kPopupNormal) return false;
        // Columns 23 and 56 are the cells just outside 24 to 55. They must still hold the 'm' of
        // the filled screen, so a box drawn wider than 32 is not accepted.
        return f.cells[12][23].ch == 'm' && f.cells[12][56].ch == 'm' && f.cursor.hidden;
    }
    // Runs f aside and checks it shows the script error box, with the receive thread paused,
    // and then puts everything back.
    template <typename F>
    void expectErrorBox(F f) {
        // Taken before f starts, because the box may already be up by the time runAside returns.
        const auto before = screenCells();
        // f has to run on another thread: the box is only there while f is still busy, so this
        // thread watches the screen meanwhile. No key is typed, so the box must also go away by
        // itself.
        auto done = runAside(f);
        bool pausedWhileShown = false;
        ASSERT_TRUE(waitUntil([&] {
            platform::ConsoleFrame frame;
            platform::consoleSnapshot(frame);
            // Overwritten on every poll, so the value kept is the one read right after the
            // snapshot that showed the box. Reading the flag after the wait could find it already
            // cleared.
            pausedWhileShown = pauseFlag.isSet();
            return errorBoxIn(frame);
        })) << rig.screenText();
        EXPECT_TRUE(pausedWhileShown);
        // Waited for with a limit first, because get() alone would hang the whole run if f never
        // returned. get() then passes on any exception thrown in f.
        ASSERT_EQ(done.wait_for(kRigWait), std::future_status::ready);
        done.get();
        EXPECT_EQ(screenCells(), before);
        EXPECT_FALSE(platform::consoleGetCursorType().hidden);
        EXPECT_FALSE(pauseFlag.isSet());
        // Holds only if nothing was handed over earlier in the test. A test that ran a script
        // before must reset the launch state and record afresh first.
        EXPECT_TRUE(handOvers().empty());
    }
    // The one hand-over there was, seen while the script ran.
    void expectHandOver(const std::string& name, const std::string& contents) {
        // Exactly one hand-over is expected since recording began, so a test with several launches
        // resets and records again between them. Call this after the launch has returned: the
        // first checks look at what was noted during the run, the later ones at the state left
        // behind.
        const auto seen = handOvers();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].name, name);
        EXPECT_EQ(seen[0].contents, contents);
        EXPECT_TRUE(seen[0].running);
        EXPECT_TRUE(seen[0].paused);
        EXPECT_EQ(seen[0].writeResult, platform::kErrorAccessDenied) << "opened for reading only";
        EXPECT_TRUE(seen[0].shared) << "nobody may have it exclusively meanwhile";
        // Returned: the file closed, nothing running, the receive thread going again.
        EXPECT_TRUE(fileReleased(name));
        EXPECT_EQ(loadSharedByte(scriptRunning), 0);
        EXPECT_FALSE(pauseFlag.isSet());
        EXPECT_EQ(lastHandedOverScriptForTests(), name);
    }
};

// --- script macro keys ---

TEST_F(ScriptLaunchTest, AnEmptyScriptMacroSlotShowsUnableToAccessScriptFile) {
    // Scan codes 0x68 to 0x73 pick slots 0 to 11, the slot being the scan code less 0x68. This one
    // is slot 0, which the test leaves unset.
    expectErrorBox([] { RunScriptMacro(0x68); });
    // The scan code is noted even though no script was started.
    EXPECT_EQ(lastScriptMacroScanForTests(), 0x68);
}

TEST_F(ScriptLaunchTest, AScriptMacroWhoseFileCannotBeOpenedShowsTheBox) {
    // Not searched for: a file of that name in the program's directory is not found.
    Rig::writeFile(rig.programDir() / "AWAY.SCR", "x");
    // 0x6C less 0x68 is 4, so the key below reads this slot. The file exists only in the program's
    // directory, so the box proves that no search took place.
    putSlot(scriptMacros.slots[4], "AWAY.SCR");
    expectErrorBox([] { RunScriptMacro(0x6C); });
}

TEST_F(ScriptLaunchTest, AScriptMacroHandsOverTheFileItNamesAsItIs) {
    struct Case {
        uint8_t scan;
        int slot;
        std::string text;  // the slot, and the file's name
        // The name expected at the hand-over. It differs from the slot's text only where a
        // backslash has become a slash, as in the "sub\\X.SCR" case.
        std::string path;
    };
    fs::create_directory(rig.currentDir() / "sub");
    const Case cases[] = {
        {0x68, 0, "LOGIN.SCR", "LOGIN.SCR"},
        {0x71, 9, "a~^b.scr", "a~^b.scr"},  // no "~" or "^" processing
        {0x72, 10, "sub\\X.SCR", "sub/X.SCR"},
        {0x73, 11, cwd() + "/FULL.SCR", cwd() + "/FULL.SCR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // expectHandOver wants exactly one hand-over, so each case has to start its own count.
        resetScriptLaunchState();
        recordHandOvers();
        // A path starting with '/' is used as it is, the others are placed below the rig's current
        // directory. The contents carry the slot's text, so a file opened for the wrong case is
        // noticed.
        Rig::writeFile(c.path[0] == '/' ? fs::path(c.path) : rig.currentDir() / c.path,
                       concat("script ", c.text));
        putSlot(scriptMacros.slots[c.slot], c.text);
        const auto before = screenCells();
        RunScriptMacro(c.scan);
        expectHandOver(c.path, concat("script ", c.text));
        EXPECT_EQ(screenCells(), before);
    }
}

TEST_F(ScriptLaunchTest, AScriptMacroKeyWhileAScriptRunsIsIgnored) {
    Rig::writeFile(rig.currentDir() / "ONE.SCR", "1");
    Rig::writeFile(rig.currentDir() / "TWO.SCR", "2");
    putSlot(scriptMacros.slots[0], "ONE.SCR");
    putSlot(scriptMacros.slots[1], "TWO.SCR");
    // Pressed while nothing runs, an empty slot brings up the error box. That makes it the key
    // that would visibly disturb the screen if it were not ignored.
    putSlot(scriptMacros.slots[2], "");
    std::vector<platform::Cell> during;
    // Called while ONE.SCR is being handed over, so both keys below arrive with a script running.
    onHandOver = [&](const HandOver&) {
        const auto before = screenCells();
        RunScriptMacro(0x69);  // another script
        RunScriptMacro(0x6A);  // an empty slot: not even the box
        during = screenCells();
        EXPECT_EQ(during, before);
    };
    RunScriptMacro(0x68);
    ASSERT_EQ(handOvers().size(), 1u);
    EXPECT_EQ(handOvers()[0].name, "ONE.SCR");
    // An ignored key is still noted: 0x6A was the last one pressed, though only 0x68 started
    // anything.
    EXPECT_EQ(lastScriptMacroScanForTests(), 0x6A);
}

TEST_F(ScriptLaunchTest, AnIgnoredKeyDoesNotEvenPauseTheReceiveThread) {
    // Set by hand, so the keys meet a running script without one having to be launched.
    storeSharedByte(scriptRunning, 1);
    // Held by "the receive thread": a pause would wait for it.
    portReadLock.request();
    // Run aside so that a key that does wait for the lock fails the timed wait below instead of
    // hanging the test.
    auto done = runAside([] {
        RunScriptMacro(0x68);
        RunScriptMacro(0x67);  // outside the twelve
        RunScriptMacro(0x74);
    });
    EXPECT_EQ(done.wait_for(kRigWait), std::future_status::ready);
    // Reached even when the wait above has failed, since EXPECT carries on. A thread stuck on the
    // lock can then finish.
    portReadLock.clear();
    storeSharedByte(scriptRunning, 0);
    // Outside the twelve: nothing either, running or not.
    const auto before = screenCells();
    // 0x74 less 0x68 is 12, one past the last slot, 11. With no script running now, it is the
    // range check alone that has to turn the key away.
    RunScriptMacro(0x74);
    EXPECT_EQ(screenCells(), before);
    EXPECT_TRUE(handOvers().empty());
}

// --- the entry script ---

class EntryScriptTest : public ScriptLaunchTest {
  protected:
    EntryScriptTest() {
        dirs_ = rig.currentDir() / "dirs";
        elsewhere_ = rig.currentDir() / "elsewhere";
        fs::create_directory(dirs_);
        fs::create_directory(elsewhere_);
        // Built while cwd() is still the parent of both directories. After the change below, the
        // same expression would name a "dirs" inside "elsewhere".
        directoryFileName = (fs::path(cwd()) / "dirs" / "KORVANTE.DIR").string();
        EXPECT_EQ(platform::changeDirectory(elsewhere_.string()), 0);
        here_ = cwd();
    }
    // The entry dialled, with its 8-byte script field.
    void dialed(std::string_view script) {
        DirectoryEntry& e = directoryEntry(7);
        e = EmptyEntry;
        e.inUse = 1;
        // The field has no terminator: a name of eight characters fills it, and anything longer is
        // cut. Copying by length also lets a test put a zero byte in the name.
        std::memcpy(e.script, script.data(), std::min(script.size(), sizeof e.script));
        dialedEntry = &e;
    }
    std::string inDirs(const std::string& name) {
        return (fs::path(here_).parent_path() / "dirs" / name).string();
    }

    fs::path dirs_, elsewhere_;
    std::string here_;
};

TEST_F(EntryScriptTest, TheNameUpToItsFirstBlankWithScrRunsFromTheDirectorysDirectory) {
    // The same name exists in both directories with different contents, so the contents handed
    // over tell which of the two was opened.
    Rig::writeFile(dirs_ / "LOGIN.SCR", "the directory's");
    Rig::writeFile(elsewhere_ / "LOGIN.SCR", "the current directory's");
    dialed("LOGIN   ");
    RunEntryScript();
    expectHandOver(inDirs("LOGIN.SCR"), "the directory's");
    EXPECT_EQ(cwd(), here_);
    EXPECT_EQ(entryScriptRunsForTests(), 1);
}

TEST_F(EntryScriptTest, AFullEightCharacterNameGetsScrAfterIt) {
    Rig::writeFile(dirs_ / "ABCDEFGH.SCR", "eight");
    // There is no blank in the field, so the name has to end at the field's eighth byte and not
    // run on into whatever follows it in the entry.
    dialed("ABCDEFGH");
    RunEntryScript();
    expectHandOver(inDirs("ABCDEFGH.SCR"), "eight");
    // A blank ends the name even with more after it.
    resetScriptLaunchState();
    recordHandOvers();
    Rig::writeFile(dirs_ / "AB.SCR", "two");
    // Cut at the blank at index 2, this gives "AB" and then "AB.SCR"; the "CD" is dropped.
    dialed("AB CD   ");
    RunEntryScript();
    expectHandOver(inDirs("AB.SCR"), "two");
}

TEST_F(EntryScriptTest, NoScriptRunsNothingAndShowsNothing) {
    // If an empty name were given its extension and opened, it would find this file, and the
    // hand-over check at the end would fail.
    Rig::writeFile(dirs_ / ".SCR", "no name");
    Rig::writeFile(dirs_ / "LOGIN.SCR", "x");
    const auto before = screenCells();
    // All three names are empty, as the first byte is a blank or a zero. The sv suffix keeps the
    // length at eight; as a plain C string the last one would end at once.
    for (std::string_view script : {"        "sv, " LOGIN  "sv, "\0LOGIN  "sv}) {
        dialed(script);
        RunEntryScript();
    }
    dialedEntry = nullptr;  // no dial yet
    RunEntryScript();
    // Three fields and the null entry: runs are counted even when they start nothing.
    EXPECT_EQ(entryScriptRunsForTests(), 4);
    EXPECT_EQ(screenCells(), before);
    EXPECT_TRUE(handOvers().empty());
    EXPECT_FALSE(pauseFlag.isSet());
    EXPECT_FALSE(portReadLock.isSet());
}

TEST_F(EntryScriptTest, AMissingEntryScriptShowsTheBoxAndTheCurrentDirectoryStays) {
    // The name exists in the current directory, so the box also proves that there is no falling
    // back to it.
    Rig::writeFile(elsewhere_ / "LOGIN.SCR", "not this one");
    dialed("LOGIN   ");
    expectErrorBox([] { RunEntryScript(); });
    EXPECT_EQ(cwd(), here_);
}

// An entry's script beside the directory that is a FIFO or a device never runs: it is said so,
// and the script after it starts as usual.
TEST_F(EntryScriptTest, AFifoOrADeviceAsTheEntryScriptIsToldAndNotRun) {
    // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero never ends.
    // TOPIPE.SCR reaches a FIFO through a link, so the check must look at what the link leads to.
    ASSERT_EQ(mkfifo((dirs_ / "PIPE.SCR").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dirs_ / "ZERO.SCR");
    ASSERT_EQ(mkfifo((elsewhere_ / "fifo").c_str(), 0600), 0);
    fs::create_symlink(elsewhere_ / "fifo", dirs_ / "TOPIPE.SCR");
    for (const char* script : {"PIPE    ", "ZERO    ", "TOPIPE  "}) {
        SCOPED_TRACE(script);
        dialed(script);
        const std::string name = std::string(script).substr(0, std::string(script).find(' '));
        // Run aside so that a launch that blocks on the pipe shows as a failed wait.
        auto done = runAside([] { RunEntryScript(); });
        EXPECT_TRUE(rig.waitForScreen(inDirs(name + ".SCR") + " is not a plain file: not used"))
            << rig.screenText();
        ASSERT_EQ(done.wait_for(kRigWait), std::future_status::ready);
        done.get();
        EXPECT_TRUE(handOvers().empty());
        EXPECT_FALSE(pauseFlag.isSet());
    }
    // No reset is needed before this launch: the count is still zero because none of the three
    // above was handed over.
    Rig::writeFile(dirs_ / "LOGIN.SCR", "plain");
    dialed("LOGIN   ");
    RunEntryScript();
    expectHandOver(inDirs("LOGIN.SCR"), "plain");
}

// --- the start-up script ---

TEST_F(ScriptLaunchTest, TheStartUpScriptIsOpenedAsTypedOnTheCommandLine) {
    Rig::writeFile(rig.currentDir() / "start.scr", "hello");
    startupScriptName = "start.scr";
    RunStartupScript();
    expectHandOver("start.scr", "hello");
    // The count is 1 here and 1 again after the missing file, since the reset between them clears
    // it and a failed launch counts too.
    EXPECT_EQ(startupScriptRunsForTests(), 1);

    resetScriptLaunchState();
    recordHandOvers();
    startupScriptName = "missing.scr";
    expectErrorBox([] { RunStartupScript(); });
    EXPECT_EQ(startupScriptRunsForTests(), 1);
}

// --- Alt-A ---

class ExecuteScriptTest : public ScriptLaunchTest {
  protected:
    // Returns once the cursor stands in the highlighted field at row 12, column 13. The title
    // alone is not enough to wait for, as the keys typed next are meant for the field.
    void start() {
        done_ = runAside(ExecuteScript);
        ASSERT_TRUE(rig.waitForScreen("Execute Script"));
        ASSERT_TRUE(waitUntil([&] {
            int row = 0, col = 0;
            rig.cursor(row, col);
            return rig.cellAttr(12, 13) == kPopupHighlight && row == 12 && col == 13;
        }));
    }
    // Only waits and does not take the result, so done_ stays valid until the next start()
    // replaces it.
    bool finished() { return done_.wait_for(kRigWait) == std::future_status::ready; }

    std::future<void> done_;
};

TEST_F(ExecuteScriptTest, TheBoxAsksForAName) {
    const auto before = screenCells();
    start();
    const std::string line(74, '\xCD');
    EXPECT_EQ(rig.screenRow(10).substr(2, 76), concat("\xC9", line, "\xBB"));
    // The frame character and " Filename:" fill columns 2 to 12, which puts the start of the
    // 63-column field at column 13.
    EXPECT_EQ(rig.screenRow(12).substr(2, 11), "\xBA Filename:");
    EXPECT_EQ(rig.screenRow(14).substr(2, 76), concat("\xC8", line, "\xBC"));
    EXPECT_EQ(rig.screenRow(11).substr(32, 14), "Execute Script");
    for (int c = 32; c < 46; ++c) EXPECT_EQ(rig.cellAttr(11, c), kPopupHighlight);
    EXPECT_EQ(rig.cellAttr(11, 31), kPopupNormal);
    for (int c = 13; c < 13 + 63; ++c) EXPECT_EQ(rig.cellAttr(12, c), kPopupHighlight) << c;
    EXPECT_TRUE(pauseFlag.isSet());
    rig.typeKeys("\x1b");
    ASSERT_TRUE(finished());
    EXPECT_EQ(screenCells(), before);
    EXPECT_FALSE(pauseFlag.isSet());
    EXPECT_TRUE(handOvers().empty());
}

TEST_F(ExecuteScriptTest, AMissingNameSaysSoAndAsksAgainUntilEsc) {
    const auto before = screenCells();
    start();
    rig.typeKeys("NOSUCH.SCR\r");
    ASSERT_TRUE(rig.waitForScreen("Unable to access file"));
    EXPECT_EQ(rig.screenRow(13).substr(10, 21), "Unable to access file");
    for (int c = 10; c < 31; ++c) EXPECT_EQ(rig.cellAttr(13, c), kPopupHighlight);
    // Asked again in an empty field, the box still up.
    ASSERT_TRUE(
        waitUntil([&] { return rig.screenRow(12).substr(13, 63) == std::string(63, ' '); }));
    // Still running after 50 ms: a name that cannot be opened must not end the command.
    EXPECT_EQ(done_.wait_for(50ms), std::future_status::timeout);
    EXPECT_TRUE(rig.waitForScreen("Execute Script"));
    rig.typeKeys("\x1b");
    ASSERT_TRUE(finished());
    EXPECT_EQ(screenCells(), before);
    EXPECT_TRUE(handOvers().empty());
}

TEST_F(ExecuteScriptTest, ANameThatOpensIsHandedOverOnceTheBoxIsGone) {
    Rig::writeFile(rig.currentDir() / "BBS.SCR", "commands");
    const auto before = screenCells();
    std::vector<platform::Cell> whileRunning;
    // Captures the screen during the hand-over, to show that the box was taken down before the
    // script began and not only after it.
    onHandOver = [&](const HandOver&) { whileRunning = screenCells(); };
    start();
    rig.typeKeys("WRONG\r");
    // The second name is typed only after the first has been refused, so this covers going on from
    // an error to a launch in the same box.
    ASSERT_TRUE(rig.waitForScreen("Unable to access file"));
    rig.typeKeys("BBS.SCR\r");  // exactly as typed: no extension added, no search
    ASSERT_TRUE(finished());
    expectHandOver("BBS.SCR", "commands");
    EXPECT_EQ(whileRunning, before);
    EXPECT_EQ(screenCells(), before);
    // The next Alt-A starts with an empty field.
    start();
    EXPECT_EQ(rig.screenRow(12).substr(13, 63), std::string(63, ' '));
    rig.typeKeys("\x1b");
    ASSERT_TRUE(finished());
}

TEST_F(ExecuteScriptTest, EnterOnAnEmptyFieldClosesTheBox) {
    const auto before = screenCells();
    start();
    rig.typeKeys("\r");
    ASSERT_TRUE(finished());
    EXPECT_EQ(screenCells(), before);
}

// --- the hand-over ---

TEST_F(ScriptLaunchTest, TheRealInterpreterRunsTheScriptClosesTheFileAndReturns) {
    // Takes the recorder out so that the built-in interpreter runs. handOvers() is therefore of no
    // use here, and the launch's own counter and last name are checked.
    setScriptInterpreterForTests(nullptr);
    Rig::writeFile(rig.currentDir() / "ANY.SCR", "local done = true\n");
    platform::FileHandle file = platform::kNoFileHandle;
    ASSERT_EQ(openScriptFile("ANY.SCR", file), platform::kNoError);
    // The handle is given away here: the test opened the file but does not close it, and the next
    // check finds it released.
    HandOverScript(file, "ANY.SCR");
    EXPECT_TRUE(fileReleased("ANY.SCR"));
    EXPECT_EQ(loadSharedByte(scriptRunning), 0);
    EXPECT_EQ(scriptHandOversForTests(), 1);
    EXPECT_EQ(lastHandedOverScriptForTests(), "ANY.SCR");
    // A missing file is never opened, and an empty name neither.
    EXPECT_EQ(openScriptFile("NONE.SCR", file), platform::kErrorFileNotFound);
    // Only failure is required for an empty name, not a particular error code.
    EXPECT_NE(openScriptFile("", file), platform::kNoError);
}

}  // namespace
}  // namespace korvante::test
