#include "platform/serial/pty_backend.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "platform/serial/fd_backend.h"

namespace korvante::platform {

namespace {

constexpr uint16_t kPtyInputQueueSize = 4096;

class PtyBackend : public FdBackend {
  public:
    PtyBackend(int master, int slave, std::string slavePath)
        : FdBackend(master), slave_(slave), slavePath_(std::move(slavePath)) {}
    ~PtyBackend() override {
        closeFd();
        if (slave_ >= 0) ::close(slave_);
    }

    std::string peerPath() const override { return slavePath_; }

    int setBaudRate(uint32_t) override { return kSerialOk; }
    int setLineControl(const LineControl&) override { return kSerialOk; }
    int setFlow(const SerialFlow&) override { return kSerialOk; }
    int setBreak(bool) override { return kSerialOk; }
    int setModemLines(std::optional<bool>, std::optional<bool>) override { return kSerialOk; }
    int modemInput(uint8_t& lines) override {
        lines = kModemCts | kModemDsr | kModemDcd;
        return kSerialOk;
    }
    // The lines above never change: only a wake-up ends the wait.
    SerialWait waitModemChange(uint8_t) override { return waitModemPeriod(std::nullopt); }
    int transmitStatus(uint8_t& status) override {
        // Bytes written to the master land in the slave's input at once.
        status = 0;
        return kSerialOk;
    }
    int inputCount(InputQueueCount& q) override { return ptyInputCount(q, kPtyInputQueueSize); }

  private:
    // Held open so the master never sees a hang-up while no peer is attached.
    int slave_;
    std::string slavePath_;
};

}  // namespace

int openPtyBackend(std::unique_ptr<SerialBackend>& out) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return kSerialOpenFailed;
    char name[128];
    // The slave cannot be opened until it is granted and unlocked. O_NONBLOCK keeps reads and
    // writes on the master from waiting.
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, name, sizeof name) != 0 ||
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK) != 0) {
        ::close(master);
        return kSerialOpenFailed;
    }
    int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t;
    if (slave < 0 || ::tcgetattr(slave, &t) != 0) {
        if (slave >= 0) ::close(slave);
        ::close(master);
        return kSerialOpenFailed;
    }
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    ::tcsetattr(slave, TCSANOW, &t);
    // From here the backend owns both descriptors, so the failure return below closes neither by
    // hand, and out is assigned only on success.
    auto backend = std::make_unique<PtyBackend>(master, slave, name);
    if (!backend->ok()) return kSerialOpenFailed;
    out = std::move(backend);
    return kSerialOk;
}

}  // namespace korvante::platform
