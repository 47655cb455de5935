#include "platform/serial/tty_backend.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <mutex>

#include "platform/serial/fd_backend.h"
#include "platform/serial/lock_file.h"
#include "platform/serial/signalled_wait.h"
#include "platform/serial/tty_speed.h"

namespace korvante::platform {

namespace {

struct SpeedEntry {
    uint32_t rate;
    speed_t speed;
};

constexpr SpeedEntry kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// The termios input queue of the Linux tty layer.
constexpr uint16_t kTtyInputQueueSize = 4096;

bool noSuchIoctl(int err) {
    return err == ENOTTY || err == EINVAL;
}

class TtyBackend : public FdBackend {
  public:
    TtyBackend(int fd, dev_t device, std::string lockPath, const termios& original)
        : FdBackend(fd, true),
          device_(device),
          lockPath_(std::move(lockPath)),
          original_(original) {
        int bits;
        hasModemLines_ = ::ioctl(fd, TIOCMGET, &bits) == 0;
    }
    ~TtyBackend() override {
        if (fd() >= 0) {
            // Give the device back as it was found.
            ::tcsetattr(fd(), TCSANOW, &original_);
        }
        closeFd();
        giveUpLock();
    }

    dev_t device() const { return device_; }

    void giveUpLock() {
        std::lock_guard lock(lockMutex_);
        releaseDeviceLock(lockPath_);
        lockPath_.clear();
    }

    int setBaudRate(uint32_t bitsPerSecond) override {
        // A rate termios names goes by its name; any other is asked of the driver as it is.
        speed_t speed = 0;
        if (!termiosSpeed(bitsPerSecond, speed)) speed = 0;
        return setTtySpeed(fd(), bitsPerSecond, static_cast<unsigned>(speed));
    }
    int setLineControl(const LineControl& lc) override {
        return changeTermios([&](termios& t) { setTermiosLineControl(t, lc); });
    }
    int setFlow(const SerialFlow& flow) override {
        return changeTermios([&](termios& t) { setTermiosFlow(t, flow); });
    }
    int setBreak(bool on) override {
        if (::ioctl(fd(), on ? TIOCSBRK : TIOCCBRK) == 0 || noSuchIoctl(errno)) return kSerialOk;
        return kSerialWriteFault;
    }
    int setModemLines(std::optional<bool> dtr, std::optional<bool> rts) override {
        if (!hasModemLines_) return kSerialOk;
        int raise = 0, lower = 0;
        if (dtr) (*dtr ? raise : lower) |= TIOCM_DTR;
        if (rts) (*rts ? raise : lower) |= TIOCM_RTS;
        if (raise && ::ioctl(fd(), TIOCMBIS, &raise) != 0) return kSerialWriteFault;
        if (lower && ::ioctl(fd(), TIOCMBIC, &lower) != 0) return kSerialWriteFault;
        return kSerialOk;
    }
    int modemInput(uint8_t& lines) override {
        // A device that went away has no line up: its carrier is lost.
        lines = 0;
        if (probeGone()) return kSerialOk;
        int bits = 0;
        if (!hasModemLines_ || ::ioctl(fd(), TIOCMGET, &bits) != 0) {
            if (hasModemLines_ && !noSuchIoctl(errno)) {
                return goneOnError(errno) ? kSerialOk : kSerialReadFault;
            }
            lines = kModemCts | kModemDsr | kModemDcd;
            return kSerialOk;
        }
        lines = 0;
        if (bits & TIOCM_CTS) lines |= kModemCts;
        if (bits & TIOCM_DSR) lines |= kModemDsr;
        if (bits & TIOCM_RNG) lines |= kModemRi;
        if (bits & TIOCM_CAR) lines |= kModemDcd;
        return kSerialOk;
    }
    // The kernel's wait for a change of the modem lines, where the driver has one (UARTs and
    // most USB adapters); a device without it is read once a second.
    SerialWait waitModemChange(uint8_t seen) override {
        if (!hasModemLines_ || !modemWaitWorks_.load())
            return waitModemPeriod(kModemLinesPollPeriod);
        int rc = 0, err = 0;
        const auto outcome = modemWait_.run(
            [&] {
                // A change between the caller's read and the ioctl would not end it.
                uint8_t now = 0;
                if (modemInput(now) == kSerialOk && now != seen) return 0;
                return ::ioctl(fd(), TIOCMIWAIT, TIOCM_CAR | TIOCM_DSR | TIOCM_CTS | TIOCM_RNG);
            },
            rc, err);
        if (outcome == SignalledWait::Outcome::Ended) return SerialWait::Woken;
        if (rc == 0) return SerialWait::Ready;
        if (err == EINTR) return SerialWait::TimedOut;  // another signal: the caller looks again
        if (noSuchIoctl(err)) {
            modemWaitWorks_.store(false);
            return waitModemPeriod(kModemLinesPollPeriod);
        }
        // A device that went away ends the wait with EIO: its lines now read off.
        goneOnError(err);
        return SerialWait::Ready;
    }
    void wakeModemWait() override {
        SerialBackend::wakeModemWait();
        modemWait_.end();
    }
    int transmitStatus(uint8_t& status) override {
        status = 0;
        int queued = 0;
        if (::ioctl(fd(), TIOCOUTQ, &queued) == 0 && queued > 0)
            status |= kTxDataQueued | kTxHardwareBusy;
        // The UART's own shift register, where the driver tells us about it.
        unsigned int lsr = 0;
        if (::ioctl(fd(), TIOCSERGETLSR, &lsr) == 0 && !(lsr & TIOCSER_TEMT))
            status |= kTxHardwareBusy;
        return kSerialOk;
    }
    int inputCount(InputQueueCount& q) override {
        if (int rc = waitingInput(q.waiting)) return rc;
        q.size = kTtyInputQueueSize;
        return kSerialOk;
    }

  private:
    template <class F>
    int changeTermios(F change) {
        termios t;
        if (::tcgetattr(fd(), &t) != 0) return kSerialReadFault;
        change(t);
        return ::tcsetattr(fd(), TCSANOW, &t) == 0 ? kSerialOk : kSerialWriteFault;
    }

    dev_t device_;
    std::mutex lockMutex_;
    std::string lockPath_;  // guarded by lockMutex_
    termios original_;
    bool hasModemLines_ = false;
    std::atomic<bool> modemWaitWorks_{true};  // until the driver says it has no TIOCMIWAIT
    SignalledWait modemWait_;
};

int openErrorCode(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
        case ENXIO:
        case ENODEV:
        case EIO:  // a device node with no hardware behind it
            return kSerialNotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return kSerialAccessDenied;
        case EBUSY:
            return kSerialBusy;
        default:
            return kSerialOpenFailed;
    }
}

}  // namespace

bool termiosSpeed(uint32_t bitsPerSecond, speed_t& speed) {
    for (const auto& e : kSpeeds) {
        if (e.rate == bitsPerSecond) {
            speed = e.speed;
            return true;
        }
    }
    return false;
}

bool isStandardBaudRate(uint32_t bitsPerSecond) {
    speed_t s;
    return termiosSpeed(bitsPerSecond, s);
}

bool isAcceptedBaudRate(uint32_t bitsPerSecond) {
    return bitsPerSecond >= kLowestBaudRate && bitsPerSecond <= kHighestBaudRate;
}

void setTermiosLineControl(termios& t, const LineControl& lc) {
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    t.c_cflag |= kSizes[(lc.dataBits - 5) & 3];
    if (lc.parity == 1) t.c_cflag |= PARENB | PARODD;
    if (lc.parity == 2) t.c_cflag |= PARENB;
    // Mark and space: the parity bit stuck at 1 or 0.
    if (lc.parity == 3) t.c_cflag |= PARENB | CMSPAR | PARODD;
    if (lc.parity == 4) t.c_cflag |= PARENB | CMSPAR;
    if (lc.stopBits != 0) t.c_cflag |= CSTOPB;  // one and a half becomes two
}

void setTermiosFlow(termios& t, const SerialFlow& flow) {
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (flow.xonXoffTransmit) t.c_iflag |= IXON;
    if (flow.xonXoffReceive) t.c_iflag |= IXOFF;
    t.c_cc[VSTART] = flow.xonChar;
    t.c_cc[VSTOP] = flow.xoffChar;
    // Linux ties CTS output handshaking and RTS input handshaking together in one flag.
    if (flow.ctsHandshake || flow.rtsHandshake) {
        t.c_cflag |= CRTSCTS;
    } else {
        t.c_cflag &= ~CRTSCTS;
    }
}

int openTtyBackend(const std::string& path, const std::string& lockDir,
                   const std::function<bool(dev_t)>& inUse, std::unique_ptr<SerialBackend>& out) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return openErrorCode(errno);
    // Only character devices: opening anything else (a tape, a disk) could have side effects.
    if (!S_ISCHR(st.st_mode)) return kSerialNotSerialDevice;
    if (inUse(st.st_rdev)) return kSerialBusy;

    char resolved[PATH_MAX];
    std::string devicePath = ::realpath(path.c_str(), resolved) ? resolved : path;
    std::string lockPath;
    if (int rc = acquireDeviceLock(lockDir, devicePath, lockPath); rc != kSerialOk) return rc;
    auto fail = [&](int rc, int fd) {
        if (fd >= 0) ::close(fd);
        releaseDeviceLock(lockPath);
        return rc;
    };

    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(openErrorCode(errno), -1);
    struct stat fst;
    if (::fstat(fd, &fst) != 0 || !S_ISCHR(fst.st_mode) || fst.st_rdev != st.st_rdev)
        return fail(kSerialOpenFailed, fd);  // the path changed under us
    termios original;
    if (!::isatty(fd) || ::tcgetattr(fd, &original) != 0) return fail(kSerialNotSerialDevice, fd);
    if (::ioctl(fd, TIOCEXCL) != 0) return fail(kSerialOpenFailed, fd);

    termios raw = original;
    ::cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;  // carrier detect is the program's business, not the kernel's
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) return fail(kSerialOpenFailed, fd);
    ::tcflush(fd, TCIFLUSH);  // what arrived before the open is not ours

    auto backend = std::make_unique<TtyBackend>(fd, st.st_rdev, lockPath, original);
    if (!backend->ok()) return kSerialOpenFailed;  // the destructor closes and unlocks
    out = std::move(backend);
    return kSerialOk;
}

void releaseGoneTtyLock(SerialBackend& backend) {
    auto* tty = dynamic_cast<TtyBackend*>(&backend);
    if (tty && tty->deviceGone()) tty->giveUpLock();
}

dev_t ttyBackendDevice(const SerialBackend& backend) {
    auto* tty = dynamic_cast<const TtyBackend*>(&backend);
    return tty ? tty->device() : 0;
}

}  // namespace korvante::platform
