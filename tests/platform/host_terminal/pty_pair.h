// A pseudo-terminal for tests: the slave plays the user's terminal, the test reads the master.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

namespace korvante::platform::vt {

// Reads fd into `bytes` until done(bytes) holds or the deadline passes; returns done(bytes).
inline bool readUntil(int fd, std::string& bytes,
                      const std::function<bool(const std::string&)>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(bytes)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // On a timeout the bytes read so far stay in `bytes`, so a failing test can print them.
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // Waits at most 50 ms at a time; a timeout or an interrupted poll just goes round again,
        // where done() and the deadline are checked.
        if (poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50))) <= 0) continue;
        char buf[8192];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            bytes.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            return done(bytes);
        }
    }
    return true;
}

// Owns both descriptors, which is why it cannot be copied: a second destructor would close the
// same numbers again. If a step of the constructor fails, slave stays -1 and ok() is false.
struct PtyPair {
    int master = -1;
    int slave = -1;

    PtyPair() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The slave cannot be opened until it is granted and unlocked.
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~PtyPair() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master >= 0 && slave >= 0; }

    // Both ends share one window size, so a size set on the master is what a reader of the slave
    // gets.
    void setSize(int cols, int rows) const {
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(cols);
        ws.ws_row = static_cast<unsigned short>(rows);
        ioctl(master, TIOCSWINSZ, &ws);
    }
};

// Speeds go through the accessors because their place inside termios differs between platforms.
inline bool sameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b) && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

}  // namespace korvante::platform::vt
