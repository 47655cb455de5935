// The dialer in the rig: COM1 on the loopback with short reads, a scripted modem on the far end
// that answers each line the program sends, a loaded directory held in memory, and a way to run
// a dial command aside so the test never waits on it without a deadline.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/background_threads.h"
#include "core/commands.h"
#include "dialer/access_codes.h"
#include "dialer/dialer.h"
#include "dialer/directory_file.h"
#include "dialer/directory_screen.h"
#include "logs/online_notice.h"
#include "macros/script_launch.h"
#include "platform/host_terminal/beep.h"
#include "platform/keyboard/keyboard.h"
#include "platform/keyboard/pc_key_codes.h"
#include "platform/serial/loopback_port.h"
#include "serial/port_access.h"
#include "setup/setup_file.h"
#include "setup/setup_record.h"
#include "support/concat.h"
#include "support/rig.h"
#include "terminal/receive_thread.h"
#include "ui/key_reader.h"
#include "ui/toolkit_state.h"

namespace korvante::test {

using namespace std::chrono_literals;

// Plays a Hayes modem on the far end of a loopback: every CR-terminated line the program sends
// is recorded and given to `answer`, whose bytes go back at once ("" keeps the modem silent).
class ScriptedModem {
  public:
    using Answer = std::function<std::string(const std::string& line)>;

    ScriptedModem(platform::LoopbackPort& port, Answer answer)
        : port_(port), answer_(std::move(answer)), thread_([this] { run(); }) {}
    ~ScriptedModem() {
        stop_.store(true);
        thread_.join();
    }
    ScriptedModem(const ScriptedModem&) = delete;
    ScriptedModem& operator=(const ScriptedModem&) = delete;

    // Every line received so far, CR included; what the program has written before the call is
    // all taken into account.
    std::vector<std::string> lines() {
        std::lock_guard lock(m_);
        pump();
        return lines_;
    }
    // The dial lines only.
    std::vector<std::string> dialLines() {
        std::vector<std::string> out;
        for (const std::string& l : lines())
            if (l.rfind("ATDT", 0) == 0) out.push_back(l);
        return out;
    }
    bool waitForLines(std::size_t n, std::chrono::milliseconds wait = kRigWait) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, wait, [&] {
            pump();
            return lines_.size() >= n;
        });
    }

  private:
    void run() {
        while (!stop_.load()) {
            port_.waitForLine(
                [](std::string_view l) { return l.find('\r') != std::string_view::npos; },
                platform::SerialClock::now() + 5ms);
            std::lock_guard lock(m_);
            pump();
        }
    }

    // Takes what the program wrote and answers each complete line. m_ held.
    void pump() {
        pending_ += port_.takeLineReceived();
        std::size_t cr;
        bool any = false;
        while ((cr = pending_.find('\r')) != std::string::npos) {
            lines_.push_back(pending_.substr(0, cr + 1));
            pending_.erase(0, cr + 1);
            const std::string reply = answer_(lines_.back());
            if (!reply.empty()) port_.hostSend(reply);
            any = true;
        }
        if (any) cv_.notify_all();
    }

    platform::LoopbackPort& port_;
    Answer answer_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::string pending_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The answers of a modem that replies to its k-th dial line with replies[k] (silent after the
// last) and to every other line with nothing; `onDial`, when given, runs before each reply is
// sent (to press a key while the program waits, say).
inline ScriptedModem::Answer dialReplies(std::vector<std::string> replies,
                                         std::function<void(int dial)> onDial = nullptr) {
    auto count = std::make_shared<int>(0);
    return [replies = std::move(replies), onDial, count](const std::string& line) {
        if (line.rfind("ATDT", 0) != 0) return std::string();
        const int k = (*count)++;
        if (onDial) onDial(k);
        return k < static_cast<int>(replies.size()) ? replies[k] : std::string();
    };
}

// A key as the keyboard gives it, for pushing from the modem's thread.
inline void pushChar(char c) {
    platform::kbdPushKey(platform::keyForChar(static_cast<uint8_t>(c)));
}
inline void pushDel() {
    platform::kbdPushKey(platform::keyForScan(0x53, 0xE0));
}

class ModemFixture : public RigTest {
  protected:
    // One tick of the dialer's wait: the shortest read timeout (about 10 ms).
    static constexpr uint16_t kTestReadTimeout = 1;

    ModemFixture() {
        resetAll();
        setKeyWaitLimit(static_cast<int>(kRigWait.count()));
        setDialPauseForTests(0);
        // Hang up by a string the modem sees, so each hang-up shows as a line.
        std::memcpy(setupRecord.hangupString, "ATH^M", 6);
        setupRecord.hangupLength = 5;
        setupRecord.dtrControl = 0;
        // Generous for a busy machine: each test that times out sets its own.
        setupRecord.carrierTimeout = 250;
        setupRecord.popups = 0;  // the notice is then the alarm alone, which the rig records
        setupRecord.alarmTime = 1;
        setupRecord.portName[3] = '1';
        EXPECT_EQ(openPort(), 0);
        dcbSettings.readTimeout = kTestReadTimeout;
        dcbSettings.timeoutMode = platform::kReadModeNormal;
        applyDcb();
        directoryState = 1;  // the table is held in memory only
    }
    ~ModemFixture() override { resetAll(); }

    static void resetAll() {
        resetDialerState();
        resetCommandsState();
        resetAccessCodesState();
        resetDirectoryScreenState();
        resetDirectoryState();
        resetOnlineNoticeState();
        resetScriptLaunchState();
        resetBackgroundState();
        resetReceiveState();
        resetPortAccessState();
        resetSetupFileState();
        resetSetupState();
        resetToolkitState();
    }

    // Entry n in use with the given number (right-justified here) and line settings.
    static DirectoryEntry& putEntry(int n, std::string_view number, uint16_t baud = 1200,
                                    char parity = 'N', char data = '8', char stop = '0',
                                    std::string_view name = "BBS", std::string_view script = "") {
        DirectoryEntry& e = directoryEntry(n);
        e = EmptyEntry;
        std::memcpy(e.name, name.data(), std::min<std::size_t>(name.size(), sizeof e.name));
        const std::size_t len = std::min<std::size_t>(number.size(), sizeof e.number);
        std::memcpy(e.number + sizeof e.number - len, number.data(), len);
        e.baud = baud;
        e.parityLetter = parity;
        e.dataBitsChar = data;
        e.stopCode = stop;
        e.inUse = 1;
        std::memcpy(e.script, script.data(), std::min<std::size_t>(script.size(), 8));
        return e;
    }

    static void setAccessCode(int i, std::string_view text, int length) {
        AccessCode& c = setupRecord.accessCodes[i];
        std::memset(c.text, 0, sizeof c.text);
        std::memcpy(c.text, text.data(), text.size());
        c.length = static_cast<uint8_t>(length);
    }

    // The dial line the program sends for a 15-character number field with the default prefix
    // and suffix.
    static std::string dialLine(std::string_view number) {
        std::string field(15 - number.size(), ' ');
        field += number;
        return concat("ATDT", field, "\r");
    }

    // Runs a dial command on a thread of its own and gives its result. Should it still run at
    // the deadline (a modem script gone wrong would make it redial for ever), ESC is pressed
    // until it returns and the test fails.
    int runDial(const std::function<int()>& command, std::chrono::milliseconds wait = 30s) {
        auto done = std::async(std::launch::async, command);
        return finish(done, wait);
    }
    // The result of a command started aside, with the same deadline and rescue.
    static int finish(std::future<int>& done, std::chrono::milliseconds wait = 30s) {
        if (done.wait_for(wait) != std::future_status::ready) {
            ADD_FAILURE() << "the dial command did not return; ESC pressed until it did";
            while (done.wait_for(50ms) != std::future_status::ready) pushChar(27);
        }
        return done.get();
    }

    // How many 2000 Hz tones the alarm made: the connect notice sounds them.
    static int alarmTones() {
        int n = 0;
        for (const auto& t : platform::recordedTones())
            if (t.frequency == 2000) ++n;
        return n;
    }
    static bool errorBeeped() {
        const auto tones = platform::recordedTones();
        return std::find(tones.begin(), tones.end(), platform::BeepTone{400, 50}) != tones.end();
    }
};

}  // namespace korvante::test
