// What the serial driver tests share: a clean driver with its lock files in a private
// directory, deadlines, and a way to know that another thread is blocked in a wait.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/serial/serial_backend.h"
#include "platform/serial/serial_driver.h"
#include "support/concat.h"

namespace korvante::platform::testing {

using namespace std::chrono_literals;

inline SerialClock::time_point in(SerialClock::duration d) {
    return SerialClock::now() + d;
}

// A directory that lives as long as the object.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kvserial.XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Every test starts and ends with no port open, no loopback and default COM names.
class SerialTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resetSerialState();
        ASSERT_FALSE(locks.path().empty());
        setSerialLockDirectory(locks.path());
    }
    void TearDown() override { resetSerialState(); }

    TempDir locks;
};

// The scheduler state of one of our threads: 'S' while it sleeps in a wait, 'R' while it runs.
inline char threadState(pid_t tid) {
    std::ifstream f(test::concat("/proc/self/task/", std::to_string(tid), "/stat"));
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// How many times thread tid has blocked so far: it goes up each time the thread waits again.
inline long voluntarySwitches(pid_t tid) {
    std::ifstream f(test::concat("/proc/self/task/", std::to_string(tid), "/status"));
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    return -1;
}

// Waits until thread tid is asleep in the kernel, as it is when blocked in a read or write,
// after having blocked more than `since` times.
inline bool waitUntilAsleep(pid_t tid, SerialClock::time_point deadline, long since = -1) {
    while (SerialClock::now() < deadline) {
        if (threadState(tid) == 'S' && voluntarySwitches(tid) > since) return true;
        std::this_thread::yield();
    }
    return false;
}

// Closes a port when the test leaves its scope, so a thread stuck in the driver because of a
// fault is woken and the test fails instead of hanging. Declare it after the thread's future.
struct ClosePortOnExit {
    PortHandle h;
    ~ClosePortOnExit() { portClose(h); }
};

// Sets the read and write timeouts and the timeout mode bits (fbTimeout bits 0 to 2) of a port.
inline void setTimeouts(PortHandle h, uint16_t readTimeout, uint8_t mode,
                        uint16_t writeTimeout = 6000) {
    DeviceControlBlock d;
    ASSERT_EQ(portGetDcb(h, d), kSerialOk);
    d.usReadTimeout = readTimeout;
    d.usWriteTimeout = writeTimeout;
    d.fbTimeout = static_cast<uint8_t>((d.fbTimeout & ~0x07) | mode);
    ASSERT_EQ(portSetDcb(h, d), kSerialOk);
}

}  // namespace korvante::platform::testing
