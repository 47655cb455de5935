// The part of the tty and pty backends that is the same for both: a non-blocking file
// descriptor, waits in poll() on it together with an eventfd per direction that wakeup() signals.
// Input is read ahead: one read of the device takes all it holds (up to 64 KiB) and the callers'
// reads of 100 bytes or so are served from there, so a fast stream costs a system call per burst
// rather than two per small read. The bytes read ahead count as waiting input.
//
// A device that can go away (a tty: a USB adapter pulled, a line hung up) is taken for gone the
// first time it reads as ended (0, EIO, ENXIO, ENODEV), refuses a write that way or polls as hung
// up; it is then never read, written or polled again. A pty master or a program's terminal only
// has no peer for a while, which is a silent line, not a loss.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/serial/serial_backend.h"

namespace korvante::platform {

class FdBackend : public SerialBackend {
  public:
    // Takes ownership of fd (already non-blocking). Check ok() afterwards: the eventfds may fail.
    // canVanish: the device may go away for good (see above).
    explicit FdBackend(int fd, bool canVanish = false);
    ~FdBackend() override;
    FdBackend(const FdBackend&) = delete;
    FdBackend& operator=(const FdBackend&) = delete;

    // False when the wake-up descriptors could not be made.
    bool ok() const { return wakeIn_ >= 0 && wakeOut_ >= 0; }
    // The device descriptor (-1 once closed).
    int fd() const { return fd_; }

    int readNow(uint8_t* buf, size_t count, size_t& got) override;
    SerialWait waitInput(SerialDeadline deadline, bool watchDevice) override;
    int writeNow(const uint8_t* buf, size_t count, size_t& wrote) override;
    SerialWait waitOutput(SerialDeadline deadline) override;
    void wakeup() override;
    bool deviceGone() const override { return gone_.load(std::memory_order_relaxed); }

    // How many times the device itself has been read (a read ahead of the callers counts once).
    uint64_t deviceReads() const;

  protected:
    // For a device that can vanish: true (and the device taken for gone) when err, from a read,
    // a write or a device control, means the device went away.
    bool goneOnError(int err);
    // For a device that can vanish: looks, without waiting, whether it reports a hang-up.
    bool probeGone();
    // Closes the device descriptor early (subclasses restore settings first); idempotent.
    void closeFd();
    // The input count of a pseudo-terminal master: what waits on it, against a nominal size.
    int ptyInputCount(InputQueueCount& q, uint16_t size) const;
    // FIONREAD of the device plus what was read ahead of the callers, capped at 0xFFFF.
    int waitingInput(uint16_t& waiting) const;

  private:
    SerialWait waitOn(int wakeFd, short events, SerialDeadline deadline, bool watchDevice);

    int fd_;
    int wakeIn_;
    int wakeOut_;
    const bool canVanish_;
    std::atomic<bool> gone_{false};
    // Read ahead and not yet handed out: ahead_[aheadAt_, aheadEnd_). The reader is one
    // thread at a time; the lock is for the input count, asked from any thread.
    mutable std::mutex aheadMutex_;
    std::vector<uint8_t> ahead_;
    size_t aheadAt_ = 0;
    size_t aheadEnd_ = 0;
    uint64_t deviceReads_ = 0;  // under aheadMutex_
};

}  // namespace korvante::platform
