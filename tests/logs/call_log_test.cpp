// The call log: where start-up finds it or creates it, files it refuses, the line of a call, the
// "Online to" line, and the carrier thread and the main thread ending one call together.
#include "logs/call_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "dialer/directory_file.h"
#include "logs_fixture.h"
#include "platform/console/console.h"
#include "platform/system/files.h"
#include "support/program_runner.h"

namespace korvante::test {
namespace {

namespace fs = std::filesystem;

const std::string kHeader(kCallLogHeader);

CallClockReading at(uint32_t seconds, uint16_t year, uint8_t month, uint8_t day, uint8_t h,
                    uint8_t m, uint8_t s) {
    CallClockReading r;
    r.seconds = seconds;
    r.local.year = year;
    r.local.month = month;
    r.local.day = day;
    r.local.hours = h;
    r.local.minutes = m;
    r.local.seconds = s;
    return r;
}

std::string padded(std::string_view text, size_t width) {
    std::string s(text);
    s.resize(width, ' ');
    return s;
}

// A call line as it must read.
std::string callLine(std::string_view name, std::string_view date, std::string_view on,
                     std::string_view off, std::string_view elapsed) {
    std::string s = padded(name, 30);
    s += "     ";
    s += date;
    s += "  ";
    s += on;
    s += "  ";
    s += off;
    s += "  ";
    s += elapsed;
    s += "\r\n";
    return s;
}

class CallLogTest : public LogsTest {
  protected:
    // Entry 1, named `name`, is the one dialed last and the dial connected.
    static void dialed(std::string_view name) {
        DirectoryEntry& e = directoryEntry(1);
        e = EmptyEntry;
        std::memcpy(e.name, padded(name, 30).data(), 30);
        e.inUse = 1;
        dialedEntry = &e;
        storeDialResult(1);
    }

    // OpenCallLog run aside; whether `message` was seen while it ran.
    bool openSeeing(std::string_view message) {
        auto screen = runAside(OpenCallLog);
        const bool seen = seenWhileRunning(screen, message);
        EXPECT_TRUE(ended(screen));
        return seen;
    }

    // A call to `name` from 10:00:00 to 10:00:05 on 1 March 2024.
    static void oneCall(std::string_view name) {
        dialed(name);
        setCallClockForTests(at(100, 2024, 3, 1, 10, 0, 0));
        StartCall();
        setCallClockForTests(at(105, 2024, 3, 1, 10, 0, 5));
        EndCall();
    }

    fs::path cwdLog() const { return rig.currentDir() / "KORVANTE.LOG"; }
    fs::path ownLog() const { return rig.programDir() / "KORVANTE.LOG"; }
};

TEST_F(CallLogTest, MissingEverywhereItIsCreatedInTheProgramDirectoryWithItsHeader) {
    ASSERT_NE(rig.currentDir(), rig.programDir());
    EXPECT_FALSE(screenChangesDuring(OpenCallLog)) << "no message";
    ASSERT_TRUE(fs::exists(ownLog()));
    EXPECT_EQ(Rig::readFile(ownLog()), kHeader);
    EXPECT_EQ(kHeader.size(), 148u);
    EXPECT_EQ(callLogFileName, ownLog().string());
    oneCall("BBS");
    CloseCallLog();
    EXPECT_EQ(Rig::readFile(ownLog()),
              kHeader + callLine("BBS", "03/01/24", "10:00:00", "10:00:05", "00:00:05"));
    // Whatever directory the program was started in stays as it was.
    EXPECT_TRUE(fs::is_empty(rig.currentDir()));
}

// Where an existing call log is found: the current directory first, then DPATH in its order,
// then the program's directory.
struct PlaceCase {
    const char* name;
    bool inCurrent;
    bool inFirstDpath;
    bool inSecondDpath;
    bool inOwn;
    const char* used;  // "current", "first", "second", "own"
};

class CallLogPlaceTest : public CallLogTest, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(CallLogPlaceTest, CurrentDirectoryThenDpathThenTheProgramDirectory) {
    const PlaceCase& c = GetParam();
    const fs::path first = rig.currentDir() / "d1";
    const fs::path second = rig.currentDir() / "d2";
    fs::create_directories(first);
    fs::create_directories(second);
    ScopedEnv dpath("DPATH", first.string() + ":" + second.string());
    if (c.inCurrent) Rig::writeFile(cwdLog(), kHeader);
    if (c.inFirstDpath) Rig::writeFile(first / "KORVANTE.LOG", kHeader);
    if (c.inSecondDpath) Rig::writeFile(second / "KORVANTE.LOG", kHeader);
    if (c.inOwn) Rig::writeFile(ownLog(), kHeader);
    OpenCallLog();
    oneCall("FOUND");
    CloseCallLog();
    const std::string used = std::string(c.used);
    const fs::path usedLog = used == "current"  ? cwdLog()
                             : used == "first"  ? first / "KORVANTE.LOG"
                             : used == "second" ? second / "KORVANTE.LOG"
                                                : ownLog();
    EXPECT_EQ(callLogFileName, usedLog.string());
    const std::string withCall =
        kHeader + callLine("FOUND", "03/01/24", "10:00:00", "10:00:05", "00:00:05");
    for (const fs::path& p :
         {cwdLog(), first / "KORVANTE.LOG", second / "KORVANTE.LOG", ownLog()}) {
        std::error_code ec;
        if (!fs::exists(p, ec)) continue;
        EXPECT_EQ(Rig::readFile(p), p == usedLog ? withCall : kHeader) << p;
    }
    EXPECT_EQ(fs::exists(cwdLog()), c.inCurrent) << "nothing is created when one is found";
    EXPECT_EQ(fs::exists(ownLog()), c.inOwn) << "nothing is created when one is found";
}

INSTANTIATE_TEST_SUITE_P(
    Places, CallLogPlaceTest,
    ::testing::Values(PlaceCase{"Current", true, true, true, true, "current"},
                      PlaceCase{"FirstDpath", false, true, true, true, "first"},
                      PlaceCase{"SecondDpath", false, false, true, true, "second"},
                      PlaceCase{"Own", false, false, false, true, "own"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file of the name that is no call log is not touched, and there is no call log this run.
class ImproperFileTest : public CallLogTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ImproperFileTest, IsLeftAloneAndTheLogIsOff) {
    Rig::writeFile(cwdLog(), GetParam());
    EXPECT_TRUE(openSeeing("Error opening log file: improper file type"));
    oneCall("BBS");
    CloseCallLog();
    EXPECT_EQ(Rig::readFile(cwdLog()), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Contents, ImproperFileTest,
                         ::testing::Values(std::string("KORVANTE  Log file") + "\n\r\n\t   SYSTEM",
                                           std::string("KorvANTE  Log fil"), std::string()));

TEST_F(CallLogTest, ALogThatCannotBeCreatedIsToldAndCallsGoNowhere) {
    fs::create_directory(ownLog());  // the name is taken by a directory
    EXPECT_TRUE(openSeeing("Unable to open Log File"));
    oneCall("BBS");
    CloseCallLog();
    EXPECT_TRUE(fs::is_directory(ownLog()));
    EXPECT_TRUE(fs::is_empty(ownLog()));
}

struct ElapsedCase {
    uint32_t seconds;
    const char* elapsed;
};

TEST_F(CallLogTest, TheLineHoldsNameDateTimesAndTheElapsedTime) {
    const ElapsedCase cases[] = {
        {3723, "01:02:03"},
        {0, "00:00:00"},
        {59, "00:00:59"},
        {99 * 3600 + 59 * 60 + 59, "99:59:59"},
        {100 * 3600 + 7, "100:00:07"},  // the line grows, its end is kept
    };
    OpenCallLog();
    std::string expected = kHeader;
    for (const ElapsedCase& c : cases) {
        SCOPED_TRACE(c.elapsed);
        dialed("Some Board");
        setCallClockForTests(at(5000, 1999, 12, 31, 23, 59, 58));
        StartCall();
        setCallClockForTests(at(5000 + c.seconds, 2000, 1, 1, 1, 2, 1));
        EXPECT_EQ(callElapsedSeconds(), c.seconds);
        EndCall();
        EXPECT_EQ(callElapsedSeconds(), 0u) << "no call is active";
        expected += callLine("Some Board", "12/31/99", "23:59:58", "01:02:01", c.elapsed);
        EXPECT_EQ(Rig::readFile(ownLog()), expected);
    }
}

TEST_F(CallLogTest, ASecondConnectWhileOnlineWritesTheFirstCallAtOnce) {
    OpenCallLog();
    dialed("FIRST");
    setCallClockForTests(at(10, 2024, 7, 4, 8, 0, 0));
    ShowOnlineLine();
    EXPECT_NE(rig.screenText().find("Online to FIRST"), std::string::npos) << rig.screenText();
    EXPECT_EQ(Rig::readFile(ownLog()), kHeader) << "the call is still on";

    dialed("SECOND");
    setCallClockForTests(at(70, 2024, 7, 4, 8, 1, 0));
    ShowOnlineLine();
    const std::string first = callLine("FIRST", "07/04/24", "08:00:00", "08:01:00", "00:01:00");
    EXPECT_EQ(Rig::readFile(ownLog()), kHeader + first);

    setCallClockForTests(at(80, 2024, 7, 4, 8, 1, 10));
    CloseCallLog();
    EXPECT_EQ(Rig::readFile(ownLog()),
              kHeader + first + callLine("SECOND", "07/04/24", "08:01:00", "08:01:10", "00:00:10"));
    EXPECT_EQ(onlineLinesForTests(), 2);
    EXPECT_EQ(callStartsForTests(), 2);
}

TEST_F(CallLogTest, TheOnlineLineStandsOnARowOfItsOwn) {
    dialed("Board");
    platform::consoleWriteTTY("text");
    ShowOnlineLine();
    EXPECT_EQ(rig.screenRow(0).substr(0, 4), "text");
    std::string online = "Online to ";
    online += padded("Board", 30);
    EXPECT_EQ(rig.screenRow(1), padded(online, 80));
    int row = 0, col = 0;
    rig.cursor(row, col);
    EXPECT_EQ(row, 2);
    EXPECT_EQ(col, 0);
}

TEST_F(CallLogTest, ADialThatDidNotConnectShowsAndStartsNothing) {
    OpenCallLog();
    dialed("BBS");
    for (uint8_t result : {5, 7, 255}) {
        storeDialResult(result);
        ShowOnlineLine();
    }
    EXPECT_EQ(rig.screenText().find("Online"), std::string::npos);
    EndCall();
    CloseCallLog();
    EXPECT_EQ(Rig::readFile(ownLog()), kHeader);
    EXPECT_EQ(callStartsForTests(), 0);
}

// The main thread and the carrier thread ending the same call at the same moment, many times:
// each call gets one line.
TEST_F(CallLogTest, TwoThreadsEndingOneCallWriteOneLine) {
    OpenCallLog();
    dialed("RACE");
    setCallClockForTests(at(1, 2024, 1, 2, 3, 4, 5));
    constexpr int kCalls = 200;
    for (int i = 0; i < kCalls; ++i) {
        StartCall();
        std::atomic<bool> go{false};
        std::thread other([&] {
            while (!go.load()) {
            }
            EndCall();
        });
        go.store(true);
        EndCall();
        other.join();
    }
    CloseCallLog();
    const std::string line = callLine("RACE", "01/02/24", "03:04:05", "03:04:05", "00:00:00");
    std::string expected = kHeader;
    for (int i = 0; i < kCalls; ++i) expected += line;
    EXPECT_EQ(Rig::readFile(ownLog()), expected);
}

TEST_F(CallLogTest, CarrierLossAndTheExitEndTheCallOnce) {
    OpenCallLog();
    dialed("CARRIER");
    setCallClockForTests(at(1, 2024, 1, 2, 3, 4, 5));
    StartCall();
    rig.port().setDcd(true);
    startBackgroundThreads('1');
    ASSERT_TRUE(waitUntil([] { return carrierWaitForTests() == CarrierWait::kForLine; }));
    rig.port().setDcd(false);
    // The carrier thread sees the drop at once; the exit comes at about the same moment.
    CloseCallLog();
    ASSERT_TRUE(waitUntil([] { return loadDialResult() == 255; }, 2500ms));
    // Back waiting for a call: its own end of the call is done, and it ends nothing again.
    ASSERT_TRUE(waitUntil([] { return carrierWaitForTests() == CarrierWait::kForCall; }));
    EXPECT_EQ(endCallCountForTests(), 1);
    EXPECT_EQ(Rig::readFile(ownLog()),
              kHeader + callLine("CARRIER", "01/02/24", "03:04:05", "03:04:05", "00:00:00"));
}

// The disk fills while a line goes in: a call's line (ended by the carrier thread or the main
// thread alike) or a script's note. What got in is taken off again so the file keeps its whole
// lines, the log is closed for the run and the user is told once; later lines are not tried.
struct CallLogFullCase {
    const char* name;
    int64_t space;  // bytes the disk still takes
    bool note;      // a script's note rather than a call's line
};

class CallLogDiskFullTest : public CallLogTest,
                            public ::testing::WithParamInterface<CallLogFullCase> {
  protected:
    void TearDown() override { platform::setDiskSpaceForTests(-1); }

    // Watches what is shown (a pop-up included) until `running` ends: true if text was there.
    static bool shownWhileRunning(std::future<void>& running, std::string_view text) {
        bool seen = false;
        const auto deadline = std::chrono::steady_clock::now() + kRigWait;
        while (running.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline) {
            platform::ConsoleFrame frame;
            platform::consoleSnapshot(frame);
            for (int r = 0; r < frame.rows && !seen; ++r) {
                std::string row;
                for (const auto& cell : frame.cells[r]) row += static_cast<char>(cell.ch);
                seen = row.find(text) != std::string::npos;
            }
        }
        return seen;
    }
};

TEST_P(CallLogDiskFullTest, TheFileKeepsItsWholeLinesAndTheUserIsToldOnce) {
    const CallLogFullCase& c = GetParam();
    OpenCallLog();
    oneCall("FIRST");
    const std::string before =
        kHeader + callLine("FIRST", "03/01/24", "10:00:00", "10:00:05", "00:00:05");
    ASSERT_EQ(Rig::readFile(ownLog()), before);

    platform::setDiskSpaceForTests(c.space);
    auto failing = runAside([&] {
        if (c.note) {
            EXPECT_FALSE(writeCallLogNote("fetched NEWFILES"));
        } else {
            oneCall("SECOND");
        }
    });
    EXPECT_TRUE(shownWhileRunning(failing, "Disk full: call log closed"));
    ASSERT_TRUE(ended(failing));
    EXPECT_FALSE(platform::consolePopUpActive());
    EXPECT_EQ(Rig::readFile(ownLog()), before);

    // Closed: with room again, nothing more goes in and nothing more is said.
    platform::setDiskSpaceForTests(-1);
    EXPECT_FALSE(screenChangesDuring([] {
        char name[kCallNameLength];
        std::memset(name, ' ', sizeof name);
        recordCallStart(name);
        EndCall();
        EXPECT_FALSE(writeCallLogNote("later"));
        CloseCallLog();
    }));
    EXPECT_EQ(Rig::readFile(ownLog()), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, CallLogDiskFullTest,
                         ::testing::Values(CallLogFullCase{"PartOfACallLine", 40, false},
                                           CallLogFullCase{"NoRoomForACallLine", 0, false},
                                           CallLogFullCase{"PartOfANote", 5, true}),
                         [](const auto& info) { return info.param.name; });

TEST(CallLogProgram, StartUpCreatesTheCallLogInTheProgramDirectory) {
    Rig rig;
    ProgramRunner program(rig);
    program.start();
    ASSERT_TRUE(program.waitForMainLoop()) << rig.screenText();
    EXPECT_EQ(Rig::readFile(rig.programDir() / "KORVANTE.LOG"), kHeader);
    EXPECT_FALSE(fs::exists(rig.currentDir() / "KORVANTE.LOG"));
    EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace korvante::test
