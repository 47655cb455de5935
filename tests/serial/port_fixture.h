// A rig with the program's own globals of the port, the setup and the toolkit put back to their
// start, and helpers to run a screen that waits for keys on a thread of its own while the test
// looks at the console.
#pragma once

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "platform/console/console.h"
#include "platform/serial/loopback_port.h"
#include "serial/port_access.h"
#include "setup/setup_file.h"
#include "setup/setup_record.h"
#include "support/rig.h"
#include "terminal/receive_thread.h"
#include "ui/key_reader.h"
#include "ui/toolkit_state.h"

namespace korvante::test {

class PortFixture : public RigTest {
  protected:
    PortFixture() {
        resetAll();
        // A screen that never gets its key ends with ESC instead of hanging the test.
        setKeyWaitLimit(static_cast<int>(kRigWait.count()));
    }
    ~PortFixture() override { resetAll(); }

    static void resetAll() {
        resetReceiveState();
        resetPortAccessState();
        resetSetupFileState();
        resetSetupState();
        resetToolkitState();
    }

    // Every cell of the screen, to compare before and after a pop-up.
    static std::vector<platform::Cell> screenCells() {
        std::vector<platform::Cell> cells;
        for (int r = 0; r < platform::kConsoleRows; ++r)
            for (int c = 0; c < platform::kConsoleCols; ++c)
                cells.push_back(platform::consoleCellAt(r, c));
        return cells;
    }

    // Fills the screen with a pattern no pop-up draws, each row in its own attribute.
    static void fillScreen() {
        for (int r = 0; r < platform::kConsoleRows; ++r) {
            std::string row(platform::kConsoleCols, static_cast<char>('a' + r));
            platform::consoleWriteCharStrAtt(r, 0, row, static_cast<uint8_t>(0x10 + r));
        }
    }

    // The text of `width` cells of row r from column c.
    std::string cellsText(int r, int c, int width) { return rig.screenRow(r).substr(c, width); }

    // Opens COMn of the rig as the program's port, as start-up does.
    void openComPort(int n = 1) {
        setupRecord.portName[3] = static_cast<char>('0' + n);
        ASSERT_EQ(openPort(), 0);
        ASSERT_NE(portHandle, 0);
    }

    // The change log entries of one signal.
    std::vector<platform::LineChange> changesOf(platform::LineSignal s, int n = 1) {
        std::vector<platform::LineChange> out;
        for (const auto& ch : rig.port(n).changes())
            if (ch.signal == s) out.push_back(ch);
        return out;
    }
};

// Runs f on a thread of its own: the screen it shows can be looked at while it waits for keys.
template <typename F>
auto runAside(F f) {
    return std::async(std::launch::async, std::move(f));
}

// Declared after the future of a screen run by runAside: if the test ends early (an assertion
// failed) while the screen still waits, types keys that end it, so the test never hangs on a
// screen that ignores the ESC of the key wait limit.
struct AnswerIfStuck {
    Rig& rig;
    std::future<void>& screen;
    std::string keys;
    ~AnswerIfStuck() {
        if (screen.valid() && screen.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            rig.typeKeys(keys);
    }
};

}  // namespace korvante::test
