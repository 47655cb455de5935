// The receive path on the rig for the emulation tests: COM1 open in the terminal state, the real
// receive thread reading it, and helpers that send host bytes, wait until the thread has handled
// them, and read back the screen, the cursor and what went out on the line.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logs/capture_log.h"
#include "logs/printer_echo.h"
#include "platform/console/console.h"
#include "platform/serial/serial_driver.h"
#include "redisplay/redisplay_buffer.h"
#include "serial/port_access.h"
#include "setup/setup_record.h"
#include "support/program_runner.h"
#include "support/rig.h"
#include "terminal/emulation.h"
#include "terminal/receive_thread.h"
#include "transfer/host_b_transfer.h"

namespace korvante::test {

constexpr uint8_t kAnsi = 0;
constexpr uint8_t kVt100 = 1;

// Everything a received sequence can change: the cells, the cursor, the bytes sent back and the
// emulation state.
struct TerminalPicture {
    std::vector<platform::Cell> cells;
    int row = 0;
    int col = 0;
    std::string line;
    uint8_t cursorKeys = 0, keypad = 0, top = 0, bottom = 0, region = 0, shifted = 0;
    std::array<uint8_t, kTabColumns> tabs{};
    const CharsetTable* g0 = nullptr;
    const CharsetTable* g1 = nullptr;
    bool operator==(const TerminalPicture&) const = default;
};

class EmulationTest : public RigTest {
  protected:
    void SetUp() override {
        resetWorld();
        // The terminal state: COM1 open, reads waiting for the first bytes without a limit.
        ASSERT_EQ(platform::portOpen("COM1", portHandle), 0);
        dcbSettings.readTimeout = platform::kReadTimeoutForever;
        applyDcb();
        startReceiveThread();
    }
    void TearDown() override {
        EXPECT_TRUE(stopReceiveThreadForTests());
        resetWorld();
    }

    static void resetWorld() { resetProgramState(); }

    // The emulation as start-up leaves it (setup byte, then resetTerminal), inside a pause, as
    // the program changes it: the parser's state is the receive thread's otherwise.
    static void useEmulation(uint8_t e) {
        pauseReceiver();
        storeSharedByte(setupRecord.emulation, e);
        resetTerminal();
        resumeReceiver();
    }

    // A clean screen and emulation between two runs of one test, inside a pause.
    void restart(uint8_t e) {
        pauseReceiver();
        platform::resetConsoleState();
        resetEmulationState();
        storeSharedByte(setupRecord.emulation, e);
        resetTerminal();
        resumeReceiver();
        rig.takeLine();
    }

    // Sends bytes from the host and waits until the receive thread has read and handled them
    // (or, inside a sequence, waits for the rest).
    void host(std::string_view bytes) {
        const uint64_t target = receivedByteCount() + bytes.size();
        rig.hostSends(bytes);
        ASSERT_TRUE(waitUntil([&] { return receivedByteCount() >= target && receiveIdle(); }))
            << "the receive thread did not take everything sent";
    }

    // Rows of 80 letters, row r all 'a' + r, in attribute 07, so moved rows can be told apart.
    static void fillRows() {
        for (int r = 0; r < platform::kConsoleRows; ++r)
            platform::consoleWriteCharStrAtt(
                r, 0, std::string(platform::kConsoleCols, static_cast<char>('a' + r)), 0x07);
    }

    // The first character of every row: "abcd...y" for a filled screen that did not move.
    std::string rowLetters() {
        std::string s;
        for (int r = 0; r < platform::kConsoleRows; ++r) s += static_cast<char>(rig.cellChar(r, 0));
        return s;
    }

    std::string trimmedRow(int r) {
        std::string row = rig.screenRow(r);
        row.erase(row.find_last_not_of(' ') + 1);
        return row;
    }

    std::pair<int, int> cursor() {
        int row, col;
        rig.cursor(row, col);
        return {row, col};
    }

    TerminalPicture picture() {
        TerminalPicture p;
        for (int r = 0; r < platform::kConsoleRows; ++r)
            for (int c = 0; c < platform::kConsoleCols; ++c)
                p.cells.push_back(platform::consoleCellAt(r, c));
        rig.cursor(p.row, p.col);
        p.line = rig.lineReceived();
        p.cursorKeys = cursorKeyMode.load();
        p.keypad = keypadMode.load();
        p.top = scrollTop;
        p.bottom = scrollBottom;
        p.region = scrollRegionActive;
        p.shifted = shiftOut;
        for (int c = 0; c < kTabColumns; ++c) p.tabs[c] = tabStops[c];
        p.g0 = charsetG0;
        p.g1 = charsetG1;
        return p;
    }
};

}  // namespace korvante::test
