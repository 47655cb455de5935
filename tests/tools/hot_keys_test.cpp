// The user hot keys: which key starts which program, the parameters stored or asked for, the
// boxes after a start and a failure, and the receive thread left alone while a script runs.
// Programs in the background are started for real (a script that writes its arguments to a
// file); a foreground start is played by a stand-in, so no test ever takes over the terminal
// the tests run in.
#include "tools/hot_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "macros/script_launch.h"
#include "platform/console/console.h"
#include "platform/host_terminal/beep.h"
#include "support/concat.h"
#include "terminal/receive_thread.h"
#include "tools/tools_fixture.h"

namespace korvante::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr uint8_t kAltJ = 0x24, kAltK = 0x25, kAltU = 0x16;

// One start the stand-in saw.
struct Start {
    std::string program;
    std::string parameters;
    bool foreground;
};

class HotKeysTest : public ToolsTest {
  protected:
    HotKeysTest() {
        resetScriptLaunchState();
        openComPort();
    }
    ~HotKeysTest() override {
        stopReceiveThreadForTests();
        resetScriptLaunchState();
    }

    // Gives hot key `index` (0 Alt-J, 1 Alt-K, 2 Alt-U) its path, parameters and mode, each
    // text with its length, as the setup menu stores them.
    static void setHotKey(int index, std::string_view path, std::string_view parameters, int mode) {
        HotKeyStrings& k = setupRecord.hotKeys[index];
        std::memset(&k, 0, sizeof k);
        std::memcpy(k.path, path.data(), std::min(path.size(), sizeof k.path));
        k.pathLength = static_cast<uint16_t>(path.size());
        std::memcpy(k.parameters, parameters.data(),
                    std::min(parameters.size(), sizeof k.parameters));
        k.parametersLength = static_cast<uint16_t>(parameters.size());
        setupRecord.hotKeyModes[index] = static_cast<uint16_t>(mode);
    }

    // A program at `name` in the current directory that writes the number of its arguments
    // and each of them in brackets, one a line, to name + ".out" (whole, by a rename).
    fs::path argsProgram(const std::string& name) {
        const fs::path program = rig.currentDir() / name;
        const std::string out = program.string() + ".out";
        Rig::writeFile(program,
                       concat("#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '[%s]\\n' "
                              "\"$a\"; done; } > '",
                              out, ".tmp' && mv '", out, ".tmp' '", out, "'\n"));
        chmod(program.c_str(), 0755);
        return program;
    }
    // What the program wrote, once it has; empty at the deadline.
    static std::string argsWritten(const fs::path& program) {
        const fs::path out = program.string() + ".out";
        if (!waitUntil([&] { return fs::exists(out); })) return "";
        return Rig::readFile(out);
    }

    // Records the starts instead of making them, answering with `result`.
    void standIn(platform::ErrorCode result = platform::kNoError) {
        setSessionStarterForTests([this, result](const std::string& program,
                                                 const std::string& parameters, bool foreground) {
            std::lock_guard lock(startsMutex_);
            starts_.push_back({program, parameters, foreground});
            return result;
        });
    }
    std::vector<Start> starts() {
        std::lock_guard lock(startsMutex_);
        return starts_;
    }

    // Runs the hot key aside and watches the screen until it ends.
    struct Watched {
        bool changed = false;  // any cell differed at any moment
        bool seen = false;     // `text` was on the screen at some moment
    };
    Watched watch(uint8_t scan, std::string_view text = "") {
        const auto before = screenCells();
        start([scan] { RunHotKey(scan); });
        Watched w;
        const auto deadline = std::chrono::steady_clock::now() + kRigWait;
        for (;;) {
            const bool done =
                screen_.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
            if (screenCells() != before) w.changed = true;
            if (!text.empty() && rig.screenText().find(text) != std::string::npos) w.seen = true;
            if (done || std::chrono::steady_clock::now() >= deadline) break;
        }
        EXPECT_TRUE(finished());
        return w;
    }

    std::mutex startsMutex_;
    std::vector<Start> starts_;
};

TEST_F(HotKeysTest, EachKeyStartsItsOwnProgramAndAnEmptyPathDoesNothing) {
    standIn();
    setHotKey(0, "editor", "-a", 1);
    setHotKey(1, "files", "-b", 1);  // its length word says it is empty
    setupRecord.hotKeys[1].pathLength = 0;
    setHotKey(2, "bin\\shell", "-c", 1);

    EXPECT_FALSE(watch(kAltK).changed);
    EXPECT_TRUE(starts().empty());
    EXPECT_TRUE(platform::recordedTones().empty());

    // A foreground program has the screen to itself: no box, no beep.
    EXPECT_FALSE(watch(kAltU).changed);
    EXPECT_FALSE(watch(kAltJ).changed);
    EXPECT_FALSE(watch(0x23).changed);  // Alt-H is no hot key
    const std::vector<Start> seen = starts();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].program, "bin/shell");  // a DOS "\" is a "/"
    EXPECT_EQ(seen[0].parameters, "-c");
    EXPECT_EQ(seen[1].program, "editor");
    EXPECT_EQ(seen[1].parameters, "-a");
    EXPECT_TRUE(seen[0].foreground && seen[1].foreground);
    EXPECT_TRUE(platform::recordedTones().empty());
}

TEST_F(HotKeysTest, StoredParametersReachTheBackgroundProgramUnchangedAsArguments) {
    const fs::path program = argsProgram("args");
    setHotKey(0, program.string(), "one  \"two three\" $HOME;x *", 0);
    const auto before = screenCells();
    start([] { RunHotKey(kAltJ); });
    // "New session started" for a second, in its own box.
    ASSERT_TRUE(waitText(12, 29, "New session started"));
    EXPECT_EQ(cellsText(11, 27, 23), concat("\xC9", std::string(21, '\xCD'), "\xBB"));
    EXPECT_EQ(cellsText(12, 27, 23), "\xBA New session started \xBA");
    EXPECT_EQ(cellsText(13, 27, 23), concat("\xC8", std::string(21, '\xCD'), "\xBC"));
    EXPECT_TRUE(attrsAre(12, 27, 23, kPopupNormal));
    EXPECT_TRUE(pauseFlag.isSet());
    EXPECT_EQ(argsWritten(program), "4\n[one]\n[two three]\n[$HOME;x]\n[*]\n");
    ASSERT_TRUE(finished());
    EXPECT_FALSE(pauseFlag.isSet());
    EXPECT_EQ(screenCells(), before);
    EXPECT_TRUE(platform::recordedTones().empty());
}

TEST_F(HotKeysTest, FieldsFilledToTheLastByteAreTakenByTheirLengths) {
    // 54 characters each, with no NUL after them in the record; a length past the field (a
    // damaged file) is cut at its end.
    const std::string name = std::string(49, 'n') + ".sh";
    const fs::path program = argsProgram(name);
    const std::string parameters = std::string(53, 'p') + "q";
    setHotKey(2, concat("./", name), parameters, 0);
    ASSERT_EQ(+setupRecord.hotKeys[2].pathLength, 54);
    ASSERT_EQ(+setupRecord.hotKeys[2].parametersLength, 54);
    for (uint16_t length : {54, 300}) {
        setupRecord.hotKeys[2].pathLength = length;
        setupRecord.hotKeys[2].parametersLength = length;
        fs::remove(program.string() + ".out");
        start([] { RunHotKey(kAltU); });
        ASSERT_TRUE(waitText(12, 29, "New session started")) << length;
        EXPECT_EQ(argsWritten(program), concat("1\n[", parameters, "]\n")) << length;
        ASSERT_TRUE(finished());
    }
}

TEST_F(HotKeysTest, AReverseQuoteAsksForTheParametersAndEscStartsWithNone) {
    const fs::path program = argsProgram("ask");
    setHotKey(1, program.string(), "`", 0);
    std::strcpy(hotKeyParameters, "stale");
    const auto before = screenCells();
    start([] { RunHotKey(kAltK); });
    ASSERT_TRUE(waitText(12, 3, "Hot Key Parameters:"));
    EXPECT_EQ(cellsText(11, 1, 77), concat("\xC9", std::string(75, '\xCD'), "\xBB"));
    EXPECT_EQ(cellsText(12, 1, 2), "\xBA ");
    EXPECT_EQ(cellsText(12, 76, 2), " \xBA");
    EXPECT_EQ(cellsText(13, 1, 77), concat("\xC8", std::string(75, '\xCD'), "\xBC"));
    EXPECT_EQ(cellsText(12, 0, 1), "m") << "column 0 stays as it was";
    EXPECT_TRUE(attrsAre(12, 1, 22, kPopupNormal));
    EXPECT_EQ(cellsText(12, 23, 53), std::string(53, ' ')) << "the prompt starts empty";
    EXPECT_TRUE(attrsAre(12, 23, 53, kPopupHighlight));
    EXPECT_TRUE(pauseFlag.isSet());
    rig.typeKeys("typed but not taken\x1b");
    ASSERT_TRUE(waitText(12, 29, "New session started"));
    EXPECT_EQ(argsWritten(program), "0\n");
    ASSERT_TRUE(finished());
    EXPECT_EQ(screenCells(), before);
}

TEST_F(HotKeysTest, TypedParametersReplaceWhateverFollowsTheReverseQuote) {
    standIn();
    setHotKey(2, "viewer", "`--stored", 1);
    for (const char* typed : {"-v \"a b\"", "-w"}) {
        start([] { RunHotKey(kAltU); });
        ASSERT_TRUE(waitText(12, 3, "Hot Key Parameters:"));
        EXPECT_EQ(cellsText(12, 23, 53), std::string(53, ' ')) << typed;
        rig.typeKeys(std::string(typed) + "\r");
        ASSERT_TRUE(finished());
        ASSERT_FALSE(starts().empty());
        EXPECT_EQ(starts().back().parameters, typed);
    }
    EXPECT_EQ(starts().size(), 2u);
}

TEST_F(HotKeysTest, AProgramThatCannotStartBeepsAndSaysSo) {
    Rig::writeFile(rig.currentDir() / "plain.txt", "not a program\n");
    for (const std::string& path : {"/nonexistent/kv-program"s, "plain.txt"s, "./plain.txt"s}) {
        setHotKey(0, path, "", 0);
        const auto before = screenCells();
        platform::startToneRecording();
        start([] { RunHotKey(kAltJ); });
        ASSERT_TRUE(waitText(12, 29, "Error starting session")) << path;
        EXPECT_EQ(cellsText(11, 27, 26), concat("\xC9", std::string(24, '\xCD'), "\xBB"));
        EXPECT_EQ(cellsText(12, 27, 26), "\xBA Error starting session \xBA");
        EXPECT_EQ(cellsText(13, 27, 26), concat("\xC8", std::string(24, '\xCD'), "\xBC"));
        EXPECT_TRUE(pauseFlag.isSet());
        ASSERT_TRUE(finished());
        const std::vector<platform::BeepTone> errorBeep = {{400, 50}, {200, 50}};
        EXPECT_EQ(platform::recordedTones(), errorBeep) << path;
        EXPECT_FALSE(pauseFlag.isSet());
        EXPECT_EQ(screenCells(), before);
    }

    // A foreground start the system refuses is told the same way.
    standIn(platform::kErrorGeneralFailure);
    setHotKey(0, "anything", "", 1);
    platform::startToneRecording();
    EXPECT_TRUE(watch(kAltJ, "Error starting session").seen);
    EXPECT_EQ(platform::recordedTones().size(), 2u);
}

TEST_F(HotKeysTest, TheReceiveThreadIsNotPausedWhileAScriptRuns) {
    standIn();
    setHotKey(1, "prog", "`", 0);
    storeSharedByte(scriptRunning, 1);
    start([] { RunHotKey(kAltK); });
    ASSERT_TRUE(waitText(12, 3, "Hot Key Parameters:"));
    EXPECT_FALSE(pauseFlag.isSet());
    rig.typeKeys("\r");
    ASSERT_TRUE(waitText(12, 29, "New session started"));
    EXPECT_FALSE(pauseFlag.isSet());
    ASSERT_TRUE(finished());
    EXPECT_EQ(starts().size(), 1u);
}

}  // namespace
}  // namespace korvante::test
