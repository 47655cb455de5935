// What the toolkit tests share: the rig with the toolkit, setup record and transfer flags at
// their start-up values, and helpers to queue keys and compare whole screens.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/host_terminal/beep.h"
#include "platform/keyboard/keyboard.h"
#include "platform/keyboard/pc_key_codes.h"
#include "setup/setup_record.h"
#include "support/rig.h"
#include "transfer/transfer_state.h"
#include "ui/help_store.h"
#include "ui/key_reader.h"
#include "ui/toolkit_state.h"

namespace korvante::test {

class ToolkitTest : public RigTest {
  protected:
    ToolkitTest() {
        resetToolkitState();
        resetSetupState();
        resetTransferState();
        // A key a test forgot ends the screen with ESC instead of hanging the run.
        setKeyWaitLimit(5000);
    }
    ~ToolkitTest() override {
        resetToolkitState();
        resetSetupState();
        resetTransferState();
    }
};

// Queues keys by key code: a character, or minus a scan code for an extended key.
inline void pushKeys(std::initializer_list<int> codes) {
    for (int code : codes) {
        platform::kbdPushKey(code < 0 ? platform::keyForScan(static_cast<uint8_t>(-code))
                                      : platform::keyForChar(static_cast<uint8_t>(code)));
    }
}

// Every cell of the screen, row by row.
inline std::vector<platform::Cell> screenCells() {
    std::vector<platform::Cell> cells;
    for (int r = 0; r < platform::kConsoleRows; ++r) {
        for (int c = 0; c < platform::kConsoleCols; ++c)
            cells.push_back(platform::consoleCellAt(r, c));
    }
    return cells;
}

// Fills the screen with cells that differ from their neighbours in character and attribute, so
// that a cell put back in the wrong place, or without its attribute, shows. `salt` varies it.
inline void paintPattern(int salt = 0) {
    for (int r = 0; r < platform::kConsoleRows; ++r) {
        uint8_t row[platform::kLogicalRowBytes];
        for (int c = 0; c < platform::kConsoleCols; ++c) {
            const int i = r * platform::kConsoleCols + c + salt;
            row[2 * c] = static_cast<uint8_t>('!' + i % 90);
            row[2 * c + 1] = static_cast<uint8_t>(i * 7 % 256);
        }
        platform::consoleWriteCellStr(r, 0, row, sizeof row);
    }
}

// The text of cells (row, col) .. (row, col + n - 1).
inline std::string cellText(int row, int col, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(platform::consoleCellAt(row, col + i).ch);
    return s;
}

// The text of a frame's cells in a snapshot.
inline std::string frameText(const platform::ConsoleFrame& f, int row, int col, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(f.cells[row][col + i].ch);
    return s;
}

// Whether the help window shows page `page` (from 0) of a topic: its 11 lines from row 4,
// column 5.
inline bool helpPageShown(int topic, int page) {
    const std::string_view text = helpPage(topic, page);
    if (text.empty()) return false;
    for (int line = 0; line < kHelpPageLines; ++line) {
        if (cellText(4 + line, 5, kHelpLineWidth) !=
            text.substr(static_cast<size_t>(line) * kHelpLineWidth, kHelpLineWidth)) {
            return false;
        }
    }
    return true;
}

// How many error beeps (400 Hz then 200 Hz, 50 ms each) were heard, or -1 if anything else was.
inline int errorBeepsHeard() {
    const auto tones = platform::recordedTones();
    if (tones.size() % 2 != 0) return -1;
    for (size_t i = 0; i < tones.size(); i += 2) {
        if (!(tones[i] == platform::BeepTone{400, 50}) ||
            !(tones[i + 1] == platform::BeepTone{200, 50})) {
            return -1;
        }
    }
    return static_cast<int>(tones.size() / 2);
}

}  // namespace korvante::test
