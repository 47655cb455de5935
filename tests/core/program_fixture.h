// The whole program in the rig, for the tests of start-up, the main loop and the commands.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

#include "core/commands.h"
#include "platform/keyboard/pc_key_codes.h"
#include "setup/setup_record.h"
#include "support/program_runner.h"
#include "support/rig.h"
#include "ui/key_reader.h"

namespace korvante::test {

constexpr std::string_view kInitLine = "ATE1 S7=255 S11=55 V1 X3 S0=0 \r";

class ProgramTest : public ::testing::Test {
  protected:
    // KORVANTE.INI in the program directory: the default record with `change` applied.
    void writeSetup(const std::function<void(SetupRecord&)>& change) {
        SetupRecord r = defaultSetupRecord();
        change(r);
        Rig::writeFile(rig.programDir() / "KORVANTE.INI",
                       std::string_view(reinterpret_cast<const char*>(&r), sizeof r));
    }

    // Starts the program, waits for the main loop and for the init string on COMn, and takes
    // what start-up wrote there, so the line then holds only what the test makes the program send.
    void startToMainLoop(int n = 1, const std::vector<std::string>& args = {}) {
        program.start(args);
        ASSERT_TRUE(program.waitForMainLoop()) << rig.screenText();
        ASSERT_TRUE(rig.waitForLine(kInitLine, kRigWait, n)) << rig.lineReceived(n);
        rig.takeLine(n);
    }

    // Waits until the main loop has handled every key queued so far: an F12 marked as the
    // fixture's own is queued behind them and waited for (any other F12 does what F12 does).
    bool keysHandled() {
        const int before = synced_.load();
        platform::KeyEvent marker = platform::keyForScan(0x86);
        marker.nlsShift = kMarker;
        rig.pressKey(marker);
        return waitUntil([&] { return synced_.load() > before; });
    }

    ProgramTest() {
        setCommandActionForTests(0x86, [this] {
            if (currentKeyEvent().nlsShift == kMarker) {
                synced_.fetch_add(1);
            } else {
                findCommand(0x86)->action(0x86);
            }
        });
    }

    Rig rig;
    ProgramRunner program{rig};

  private:
    static constexpr uint8_t kMarker = 0x5A;
    std::atomic<int> synced_{0};
};

}  // namespace korvante::test
