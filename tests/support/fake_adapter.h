// A pseudo-terminal whose slave stands for a USB serial adapter, for the tests that name it by a
// by-id style link: the test holds the master as the far end.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "support/rig.h"

namespace korvante::test {

// Closing the master is what the kernel does to the adapter's tty when it is pulled.
struct FakeAdapter {
    int master = -1;
    std::string slave;
    std::string line;  // what the program wrote

    FakeAdapter() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        char name[128];
        if (ptsname_r(master, name, sizeof name) == 0) slave = name;
    }
    ~FakeAdapter() { pull(); }
    FakeAdapter(const FakeAdapter&) = delete;
    FakeAdapter& operator=(const FakeAdapter&) = delete;
    void pull() {
        if (master >= 0) close(master);
        master = -1;
    }
    void send(std::string_view text) const {
        ASSERT_EQ(write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    bool waitForLine(std::string_view text) {
        return waitUntil([&] {
            char buf[256];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) line.append(buf, static_cast<size_t>(n));
            return line.find(text) != std::string::npos;
        });
    }
    speed_t speed() const {
        termios t{};
        tcgetattr(master, &t);
        return cfgetospeed(&t);
    }
};

}  // namespace korvante::test
