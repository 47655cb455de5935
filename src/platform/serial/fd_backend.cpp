/*
 * Moves bytes between callers and a non-blocking descriptor, and lets a blocked wait be broken
 * from outside. readNow and writeNow never wait: they do what they can and return, and the caller
 * then sleeps in waitInput or waitOutput, which both go through waitOn. Reads are served from a
 * buffer refilled under aheadMutex_. The flag gone_ is shared by all paths and is never cleared
 * here, so once a vanishing device is marked gone, later reads, writes and device waits stop
 * early.
 */
#include "platform/serial/fd_backend.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace korvante::platform {

namespace {

constexpr size_t kReadAhead = 64 * 1024;

// Milliseconds poll() should wait for a deadline, rounded up so a wait never ends early.
int pollTimeout(SerialDeadline deadline) {
    // Without a deadline, -1 makes poll() wait until an event arrives.
    if (!deadline) return -1;
    auto left = *deadline - SerialClock::now();
    if (left <= SerialClock::duration::zero()) return 0;
    // With 0.3 ms left this gives 1; truncating to 0 would make waitOn spin until the deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Reading an eventfd returns its count and resets it to zero, so the next read fails with EAGAIN
// and ends the loop. Several wake-ups before one wait thus merge into one.
void drain(int efd) {
    uint64_t v;
    while (::read(efd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
    }
}

}  // namespace

FdBackend::FdBackend(int fd, bool canVanish)
    : fd_(fd),
      wakeIn_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      wakeOut_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      canVanish_(canVanish) {}

FdBackend::~FdBackend() {
    closeFd();
    if (wakeIn_ >= 0) ::close(wakeIn_);
    if (wakeOut_ >= 0) ::close(wakeOut_);
}

void FdBackend::closeFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::lock_guard lock(aheadMutex_);
    // Bytes read ahead are dropped with the descriptor, so they no longer count as waiting input.
    aheadEnd_ = aheadAt_ = 0;
}

uint64_t FdBackend::deviceReads() const {
    std::lock_guard lock(aheadMutex_);
    return deviceReads_;
}

bool FdBackend::goneOnError(int err) {
    if (!canVanish_ || (err != EIO && err != ENXIO && err != ENODEV)) return false;
    gone_.store(true, std::memory_order_relaxed);
    return true;
}

bool FdBackend::probeGone() {
    if (!canVanish_) return false;
    if (deviceGone()) return true;
    // With no events requested, poll() still reports hang-up, error and invalid descriptor, and
    // the zero timeout keeps it from waiting.
    pollfd p{fd_, 0, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
        gone_.store(true, std::memory_order_relaxed);
    return deviceGone();
}

int FdBackend::waitingInput(uint16_t& waiting) const {
    int inDevice = 0;
    if (::ioctl(fd_, FIONREAD, &inDevice) != 0) return kSerialReadFault;
    size_t total = static_cast<size_t>(inDevice > 0 ? inDevice : 0);
    {
        std::lock_guard lock(aheadMutex_);
        total += aheadEnd_ - aheadAt_;
    }
    // A total of 70000 is reported as 65535; a bare cast would wrap it to 4464.
    waiting = static_cast<uint16_t>(total > 0xFFFF ? 0xFFFF : total);
    return kSerialOk;
}

int FdBackend::ptyInputCount(InputQueueCount& q, uint16_t size) const {
    if (int rc = waitingInput(q.waiting)) return rc;
    q.size = size;
    return kSerialOk;
}

// Alternates between copying from the buffer and refilling it until count is met or the device has
// no more. With 30 bytes ahead and count 100, it hands out 30, reads, say, 500, hands out 70 and
// leaves 430 for later calls.
int FdBackend::readNow(uint8_t* buf, size_t count, size_t& got) {
    got = 0;
    std::lock_guard lock(aheadMutex_);
    for (;;) {
        const size_t have = aheadEnd_ - aheadAt_;
        if (have > 0) {
            const size_t n = std::min(have, count - got);
            std::memcpy(buf + got, ahead_.data() + aheadAt_, n);
            aheadAt_ += n;
            got += n;
            if (got == count) return kSerialOk;
        }
        // Empty: one read of everything the device holds.
        // The buffer is made once and never cleared: a refill costs only the read.
        aheadEnd_ = aheadAt_ = 0;
        // Checked after the copy above, so bytes already read ahead still reach the caller before
        // the loss is reported.
        if (deviceGone()) return got > 0 ? kSerialOk : kSerialDeviceGone;
        if (ahead_.empty()) ahead_.resize(kReadAhead);
        ++deviceReads_;
        ssize_t n = ::read(fd_, ahead_.data(), ahead_.size());
        if (n < 0 && errno == EINTR) n = ::read(fd_, ahead_.data(), ahead_.size());
        if (n > 0) {
            aheadEnd_ = static_cast<size_t>(n);
            continue;
        }
        // A read of 0 leaves errno unset, so it is mapped to EIO and shares the hang-up handling
        // below.
        const int err = n == 0 ? EIO : errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return kSerialOk;
        // A tty that reads as ended has gone away (a hung-up tty reads 0 even when non-blocking).
        if (goneOnError(err)) return got > 0 ? kSerialOk : kSerialDeviceGone;
        // Nothing there (0 or EIO from a hung-up pty master); a hang-up shows in the next wait.
        if (err == EIO) return kSerialOk;
        // Bytes already copied must not be lost to an error, so they are returned as a success; an
        // error that persists shows on the next call.
        return got > 0 ? kSerialOk : kSerialReadFault;
    }
}

int FdBackend::writeNow(const uint8_t* buf, size_t count, size_t& wrote) {
    wrote = 0;
    if (deviceGone()) return kSerialWriteFault;
    while (wrote < count) {
        ssize_t n = ::write(fd_, buf + wrote, count - wrote);
        if (n > 0) {
            wrote += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full device is no error: wrote may be less than count, and the caller goes on from
        // there after waitOutput.
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return kSerialOk;
        goneOnError(errno);
        return kSerialWriteFault;
    }
    return kSerialOk;
}

SerialWait FdBackend::waitOn(int wakeFd, short events, SerialDeadline deadline, bool watchDevice) {
    // A device that is gone would only report its hang-up again.
    if (watchDevice && deviceGone()) return SerialWait::HungUp;
    for (;;) {
        // Rebuilt on every round together with the timeout, so an interrupted poll() resumes with
        // only the time that is left.
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {fd_, events, 0}};
        int n = ::poll(fds, watchDevice ? 2 : 1, pollTimeout(deadline));
        if (n < 0) {
            if (errno == EINTR) continue;
            return SerialWait::HungUp;
        }
        // The wake-up wins when the device is ready too. Nothing is lost, since poll() reports the
        // device again on the next wait.
        if (fds[0].revents & POLLIN) {
            drain(wakeFd);
            return SerialWait::Woken;
        }
        if (n == 0) {
            // poll() rounds to milliseconds; go on until the deadline has really passed.
            if (deadline && SerialClock::now() < *deadline) continue;
            return SerialWait::TimedOut;
        }
        if (watchDevice) {
            if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                // Where the device cannot vanish, the hang-up is reported but not remembered, so a
                // peer that comes later can still be served.
                if (canVanish_) gone_.store(true, std::memory_order_relaxed);
                return SerialWait::HungUp;
            }
            if (fds[1].revents & events) return SerialWait::Ready;
        }
    }
}

SerialWait FdBackend::waitInput(SerialDeadline deadline, bool watchDevice) {
    return waitOn(wakeIn_, POLLIN, deadline, watchDevice);
}

SerialWait FdBackend::waitOutput(SerialDeadline deadline) {
    return waitOn(wakeOut_, POLLOUT, deadline, true);
}

// Signals both directions, so one call releases a reader and a writer. A signal sent while nobody
// waits stays pending and ends the next wait at once.
void FdBackend::wakeup() {
    uint64_t one = 1;
    // A full counter is still readable, which is all a wake-up needs.
    [[maybe_unused]] ssize_t a = ::write(wakeIn_, &one, sizeof one);
    [[maybe_unused]] ssize_t b = ::write(wakeOut_, &one, sizeof one);
}

}  // namespace korvante::platform
