// The logs on the rig: COM1 open in the terminal state (so the commands can pause the receive
// thread), the logs, the dialer's last entry and the carrier thread put back to their start, and
// a look at what a screen shows while it runs aside.
#pragma once

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "core/background_threads.h"
#include "dialer/dialer.h"
#include "logs/call_log.h"
#include "logs/capture_log.h"
#include "logs/online_notice.h"
#include "logs/printer_echo.h"
#include "platform/serial/serial_driver.h"
#include "serial/port_fixture.h"
#include "setup/extra_settings.h"

namespace korvante::test {

constexpr uint8_t kNormal = 0x1F;
constexpr uint8_t kHighlight = 0x4E;

class LogsTest : public PortFixture {
  protected:
    LogsTest() {
        resetLogs();
        setupRecord.popupColors = {kNormal, kHighlight};
        openComPort();
        dcbSettings.readTimeout = platform::kReadTimeoutForever;
        applyDcb();
    }
    ~LogsTest() override {
        stopReceiveThreadForTests();
        resetLogs();
    }

    static void resetLogs() {
        resetBackgroundState();
        resetCaptureLogState();
        resetCallLogState();
        resetOnlineNoticeState();
        resetPrinterEchoState();
        resetDialerState();
        resetExtraSettings();
    }

    // Sends bytes from the host and waits until the receive thread has read and handled them.
    void hostSendsAndSettles(const std::string& bytes) {
        const uint64_t target = receivedByteCount() + bytes.size();
        rig.hostSends(bytes);
        ASSERT_TRUE(waitUntil([&] { return receivedByteCount() >= target && receiveIdle(); }))
            << "the receive thread did not take everything sent";
    }

    // Whether a screen run aside has ended within the rig's deadline.
    static bool ended(std::future<void>& screen) {
        if (screen.wait_for(kRigWait) != std::future_status::ready) return false;
        screen.get();
        return true;
    }

    // Runs f aside and watches the screen until it ends: true if any cell changed at any moment.
    template <typename F>
    bool screenChangesDuring(F f) {
        const auto before = screenCells();
        auto screen = runAside(std::move(f));
        bool changed = false;
        const auto deadline = std::chrono::steady_clock::now() + kRigWait;
        while (screen.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline) {
            if (screenCells() != before) changed = true;
        }
        EXPECT_TRUE(ended(screen));
        return changed || screenCells() != before;
    }

    // Watches the screen until `screen` ends: true if `text` was on it at any moment.
    bool seenWhileRunning(std::future<void>& screen, std::string_view text) {
        bool seen = false;
        const auto deadline = std::chrono::steady_clock::now() + kRigWait;
        while (screen.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline) {
            if (rig.screenText().find(text) != std::string::npos) seen = true;
        }
        return seen;
    }
};

// Sets an environment variable for one scope and puts back what was there.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace korvante::test
