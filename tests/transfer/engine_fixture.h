// What the XMODEM and YMODEM engine tests share: the rig with the program's port open on a
// loopback in transfer line mode, a far end that reads what the program wrote byte by byte and
// answers, blocks built as a far end sends them, and a record of every status text shown.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/background_threads.h"
#include "platform/console/console.h"
#include "platform/serial/loopback_port.h"
#include "platform/serial/serial_driver.h"
#include "serial/port_access.h"
#include "setup/setup_file.h"
#include "setup/setup_record.h"
#include "support/rig.h"
#include "terminal/receive_thread.h"
#include "transfer/checks.h"
#include "transfer/cis_b.h"
#include "transfer/status_window.h"
#include "transfer/transfer_state.h"
#include "transfer/xmodem.h"
#include "ui/key_reader.h"
#include "ui/toolkit_state.h"

namespace korvante::test {

using namespace std::chrono_literals;

// A block as a far end sends it: header, number, complement, data padded with 1A hex to the
// block size, and the check (CRC high byte first, or the checksum).
inline std::string makeBlock(uint8_t number, std::string data, bool crc, uint8_t header = kSoh) {
    const size_t size = header == kStx ? 1024 : 128;
    data.resize(size, static_cast<char>(kPadByte));
    std::string out;
    out += static_cast<char>(header);
    out += static_cast<char>(number);
    out += static_cast<char>(255 - number);
    out += data;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    if (crc) {
        const uint16_t c = blockCrc16(bytes, size);
        out += static_cast<char>(c >> 8);
        out += static_cast<char>(c & 0xFF);
    } else {
        out += static_cast<char>(blockChecksum(bytes, size));
    }
    return out;
}

// A YMODEM header block: the name, NUL, then `rest` (a length field, say), NULs to 128.
inline std::string makeHeader(std::string_view name, std::string_view rest = {}, bool crc = true,
                              uint8_t header = kSoh) {
    std::string data(name);
    data += '\0';
    data += rest;
    data.resize(header == kStx ? 1024 : 128, '\0');
    return makeBlock(0, data, crc, header);
}

// n bytes of a pattern that differs from the padding and from its own neighbours.
inline std::string patternBytes(size_t n, int salt = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + salt * 13 + i / 256) & 0xFF);
    return s;
}

// The far end of the loopback: reads what the program writes, in order, and answers.
class FarEnd {
  public:
    explicit FarEnd(platform::LoopbackPort& port) : port_(port) {}

    // The next n bytes the program writes; fewer when `wait` runs out first.
    std::string read(size_t n, std::chrono::milliseconds wait = 5000ms) {
        const auto deadline = platform::SerialClock::now() + wait;
        while (buffer_.size() < n) {
            if (!port_.waitForLine(1, deadline)) break;
            buffer_ += port_.takeLineReceived();
        }
        const size_t k = std::min(n, buffer_.size());
        std::string out = buffer_.substr(0, k);
        buffer_.erase(0, k);
        return out;
    }
    // The next byte the program writes, or -1 when `wait` runs out.
    int readByte(std::chrono::milliseconds wait = 5000ms) {
        const std::string b = read(1, wait);
        return b.empty() ? -1 : static_cast<uint8_t>(b[0]);
    }
    // Everything written and not yet read.
    std::string rest() {
        buffer_ += port_.takeLineReceived();
        return std::exchange(buffer_, {});
    }
    void send(std::string_view bytes) { port_.hostSend(bytes); }
    void send(uint8_t b) { port_.hostSend(std::string(1, static_cast<char>(b))); }

  private:
    platform::LoopbackPort& port_;
    std::string buffer_;
};

// A block as the program sent it; header alone (data empty) for a control byte such as EOT, -1
// when nothing came.
struct SentBlock {
    int header = -1;
    uint8_t number = 0;
    uint8_t complement = 0;
    std::string data;
    std::string check;
};

// Reads the next block the program sends, with checkBytes check bytes (1 or 2).
inline SentBlock readSentBlock(FarEnd& far, size_t checkBytes) {
    SentBlock b;
    b.header = far.readByte();
    if (b.header != kSoh && b.header != kStx) return b;
    const size_t size = b.header == kStx ? 1024 : 128;
    const std::string rest = far.read(2 + size + checkBytes);
    if (rest.size() < 2 + size + checkBytes) {
        ADD_FAILURE() << "block cut short after " << rest.size() << " bytes";
        b.header = -1;
        return b;
    }
    b.number = static_cast<uint8_t>(rest[0]);
    b.complement = static_cast<uint8_t>(rest[1]);
    b.data = rest.substr(2, size);
    b.check = rest.substr(2 + size);
    return b;
}

// The check bytes a block of data must carry.
inline std::string checkOf(const std::string& data, bool crc) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    if (!crc) return std::string(1, static_cast<char>(blockChecksum(bytes, data.size())));
    const uint16_t c = blockCrc16(bytes, data.size());
    return std::string({static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)});
}

// Every text some fields of the screen showed, in order: the status line (row 17), the Mode and
// Filename fields and the title row of the status window, and the prompt's message row. Blank
// states and repeats of the text just before are left out. Screens that are gone by the time an
// engine returns can be checked this way.
class ScreenLog {
  public:
    // Block: the Block field, or ZMODEM's Errors; BlockLabel: the label before it.
    enum Field { Status, Mode, FileName, Title, PromptMessage, Block, BlockLabel, kFields };

    ScreenLog() {
        platform::consoleSetChangeHandler([this] { look(); });
    }
    ~ScreenLog() { platform::consoleSetChangeHandler({}); }
    std::vector<std::string> seen(Field f) {
        std::lock_guard lock(m_);
        return log_[f];
    }
    bool saw(Field f, std::string_view text) {
        for (const auto& s : seen(f))
            if (s == text) return true;
        return false;
    }

  private:
    struct Area {
        int row, col, width;
    };
    static constexpr Area kAreas[kFields] = {{kStatusLineRow, 26, 24},
                                             {kStatusModeRow, kStatusFieldCol, 8},
                                             {kStatusFileNameRow, kStatusFieldCol, 14},
                                             {8, 26, 25},
                                             {13, 10, 63},
                                             {kStatusBlockRow, kStatusFieldCol, 14},
                                             {kStatusBlockRow, 26, 10}};

    static std::string cells(const Area& a) {
        std::string s;
        for (int i = 0; i < a.width; ++i)
            s += static_cast<char>(platform::consoleCellAt(a.row, a.col + i).ch);
        const size_t first = s.find_first_not_of(' ');
        if (first == std::string::npos) return {};
        return s.substr(first, s.find_last_not_of(' ') - first + 1);
    }
    void look() {
        std::string now[kFields];
        for (int f = 0; f < kFields; ++f) now[f] = cells(kAreas[f]);
        std::lock_guard lock(m_);
        for (int f = 0; f < kFields; ++f) {
            auto& log = log_[f];
            if (!now[f].empty() && (log.empty() || log.back() != now[f]))
                log.push_back(std::move(now[f]));
        }
    }
    std::mutex m_;
    std::vector<std::string> log_[kFields];
};

class EngineTest : public RigTest {
  protected:
    EngineTest() {
        resetAll();
        // A screen left waiting for a key ends with ESC instead of hanging the test.
        setKeyWaitLimit(5000);
        // The purge's pause only waits for a line to go quiet; the far end here never talks
        // while it is being purged.
        setPurgeWaitForTests(20);
        ok_ = platform::portOpen("COM1", portHandle) == platform::kSerialOk;
        lineMode(10);
    }
    void SetUp() override { ASSERT_TRUE(ok_) << "COM1 loopback did not open"; }
    ~EngineTest() override {
        platform::portClose(portHandle);
        portHandle = 0;
        resetAll();
    }

    static void resetAll() {
        resetXmodemState();
        resetBState();
        resetTransferState();
        resetStatusWindowState();
        resetReceiveState();
        resetPortAccessState();
        resetSetupFileState();
        resetSetupState();
        resetToolkitState();
        resetBackgroundState();
    }

    // The transfer line mode as the framings set it, with a read timeout in hundredths of a
    // second (short here: the far end answers at once, and silence is what some tests wait for).
    static void lineMode(uint16_t readTimeout) {
        dcbSettings.readTimeout = readTimeout;
        dcbSettings.timeoutMode = platform::kReadModeNormal;
        dcbSettings.flowReplace &= static_cast<uint8_t>(~0x03);
        applyDcb();
    }

    // Opens a file of the current directory as the driver would, for an engine run directly.
    static platform::FileHandle openForSend(const std::string& name) {
        platform::FileHandle h = platform::kNoFileHandle;
        platform::fileOpen(name, platform::kOpenExisting, platform::kAccessRead, h);
        return h;
    }
    static platform::FileHandle createForReceive(const std::string& name) {
        platform::FileHandle h = platform::kNoFileHandle;
        platform::fileOpen(name, platform::kOpenCreateOrReplace, platform::kAccessReadWrite, h);
        return h;
    }

    // Runs an engine on a thread of its own while the test plays the far end.
    template <typename F>
    static std::future<void> runEngine(F f) {
        return std::async(std::launch::async, std::move(f));
    }
    // Waits for an engine run to end; false if it has not after `wait`.
    static bool finished(std::future<void>& run, std::chrono::seconds wait = 20s) {
        return run.wait_for(wait) == std::future_status::ready;
    }

    static uint8_t failed() { return transferLoad(transferState.transferFailed); }

    bool ok_ = false;
    FarEnd far{rig.port(1)};
};

}  // namespace korvante::test
