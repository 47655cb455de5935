// The whole program at rest: with a silent line and no key, none of its threads runs, on the
// terminal and in a menu (the receive thread paused), and the next byte or key still gets
// through at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "core/background_threads.h"
#include "program_fixture.h"
#include "terminal/receive_thread.h"

namespace korvante::test {
namespace {

// Context switches so far of each thread of this process that the program named, by name:
// every time one of them ran again after a wait.
std::map<std::string, long> programThreadSwitches() {
    static const char* const kNames[] = {"receive", "carrier", "clock", "timer", "flag A"};
    std::map<std::string, long> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        bool ours = false;
        for (const char* n : kNames) ours = ours || name == n;
        if (!ours) continue;
        std::ifstream status(task.path() / "status");
        long switches = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                switches += std::stol(line.substr(line.find(':') + 1));
        }
        out[name] += switches;
    }
    return out;
}

struct RestCase {
    const char* name;
    char altKey;         // the command that opens the place, 0 for the terminal itself
    const char* screen;  // what shows there
};

class AtRest : public ProgramTest, public ::testing::WithParamInterface<RestCase> {};

TEST_P(AtRest, NoThreadOfTheProgramRunsAndTheNextEventGetsThrough) {
    startToMainLoop();
    const RestCase& c = GetParam();
    if (c.altKey != 0) rig.pressAlt(c.altKey);
    ASSERT_TRUE(rig.waitForScreen(c.screen)) << rig.screenText();
    if (c.altKey == 0) {
        ASSERT_TRUE(keysHandled());
    }
    ASSERT_TRUE(waitUntil([] { return carrierWaitForTests() == CarrierWait::kForCall; }));
    if (c.altKey == 0) {
        ASSERT_TRUE(waitUntil([] { return receiveIdle(); }));
    }

    // Every thread start-up starts has named itself (the flag A thread comes last).
    ASSERT_TRUE(waitUntil([] {
        const auto threads = programThreadSwitches();
        return threads.count("receive") && threads.count("carrier") && threads.count("clock") &&
               threads.count("flag A") && clockCyclesForTests() >= 1;
    }));
    const auto before = programThreadSwitches();
    EXPECT_FALSE(before.count("timer")) << "the clock's timer runs only during a transfer";
    // Nothing to wait for but time: a thread on a periodic wake-up (a poll of a tenth of a
    // second, a one-second loop) would have run within it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(programThreadSwitches(), before);

    if (c.altKey == 0) {
        rig.hostSends("still listening");
        EXPECT_TRUE(rig.waitForScreen("still listening")) << rig.screenText();
    } else {
        rig.typeKeys("\x1b");
        EXPECT_TRUE(waitUntil([&] { return rig.screenText().find(c.screen) == std::string::npos; }))
            << rig.screenText();
    }
}

INSTANTIATE_TEST_SUITE_P(Places, AtRest,
                         ::testing::Values(RestCase{"Terminal", 0, ""},
                                           RestCase{"SettingsMenu", 'p', ">>> SETTINGS MENU <<<"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvante::test
