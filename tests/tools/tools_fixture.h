// The utilities on the rig: the port fixture with the tools' own state put back, colours that
// tell the attributes apart, and a screen run aside whose keys a test types.
#pragma once

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/console/console.h"
#include "platform/host_terminal/beep.h"
#include "platform/keyboard/keyboard.h"
#include "serial/port_fixture.h"
#include "tools/file_directory.h"
#include "tools/hot_keys.h"
#include "tools/info_screen.h"

namespace korvante::test {

constexpr uint8_t kPopupNormal = 0x1E;
constexpr uint8_t kPopupHighlight = 0x4F;
constexpr uint8_t kHelpNormal = 0x2A;
constexpr uint8_t kHelpHighlight = 0x3B;

class ToolsTest : public PortFixture {
  protected:
    ToolsTest() {
        resetTools();
        setupRecord.popupColors = {kPopupNormal, kPopupHighlight};
        setupRecord.helpColors = {kHelpNormal, kHelpHighlight};
        fillScreen();
    }
    ~ToolsTest() override {
        // A screen a failed assertion left waiting ends with ESC, at the latest by the key wait
        // limit; it must be over before the state goes back.
        if (screen_.valid()) {
            for (int i = 0; i < 50 && screen_.wait_for(std::chrono::milliseconds(100)) !=
                                          std::future_status::ready;
                 ++i)
                rig.typeKeys("\x1b");
            screen_.wait();
        }
        resetTools();
    }
    static void resetTools() {
        resetFileDirectoryState();
        resetInfoScreenState();
        resetHotKeysState();
    }

    // Runs a screen aside; the test types its keys and looks at it meanwhile.
    template <typename F>
    void start(F f) {
        screen_ = runAside(std::move(f));
    }
    // Whether the screen run aside has ended within the rig's deadline.
    bool finished() {
        if (screen_.wait_for(kRigWait) != std::future_status::ready) return false;
        screen_.get();
        return true;
    }

    // Waits until `text` stands at (row, col).
    bool waitText(int row, int col, std::string_view text) {
        return waitUntil(
            [&] { return cellsText(row, col, static_cast<int>(text.size())) == text; });
    }
    // Whether the n cells from (row, col) all have attr.
    static bool attrsAre(int row, int col, int n, uint8_t attr) {
        for (int c = col; c < col + n; ++c)
            if (platform::consoleCellAt(row, c).attr != attr) return false;
        return true;
    }

    std::future<void> screen_;
};

}  // namespace korvante::test
