#include "platform/serial/serial_driver.h"

#include <limits.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/serial/exec_backend.h"
#include "platform/serial/loopback_port.h"
#include "platform/serial/modem_backend.h"
#include "platform/serial/pty_backend.h"
#include "platform/serial/serial_backend.h"
#include "platform/serial/serial_devices.h"
#include "platform/serial/tty_backend.h"

namespace korvante::platform {

namespace {

constexpr size_t kMaxPorts = 32;
// With no hardware named, COM1 is the built-in modem, so a bare machine still reaches hosts.
constexpr const char* kDefaultComDevices[3] = {"modem", "/dev/ttyS0", "/dev/ttyUSB0"};
constexpr const char* kDefaultLockDirectory = "/var/lock";
constexpr std::string_view kLoopbackPrefix = "loopback:";
constexpr std::string_view kExecPrefix = "exec:";
constexpr std::string_view kModemName = "modem";
// Everything blocked on a closing port is woken, so this is only a backstop.
constexpr auto kCloseWait = std::chrono::seconds(5);

struct Port {
    std::unique_ptr<SerialBackend> backend;  // used without m: reads, writes and waits
    std::atomic<bool> closed{false};
    std::atomic<int> writers{0};

    // Calls running on this port. Counted without m, which only a call that lets go of a
    // closed port takes, to wake the close.
    std::atomic<int> inUse{0};

    std::mutex m;  // the fields below, and one device control at a time
    std::condition_variable idle;
    DeviceControlBlock dcb = kInitialDcb;
    bool dtr = false;
    bool rts = false;
    bool breakOn = false;

    // A tty opened by a path: that path (a pattern's match), what it led to, and who the name
    // was then, so a name made again (the adapter plugged in again) is told from the old one.
    // Set before the port is listed, then only read.
    std::string devicePath;
    std::string deviceNode;
    DeviceNameIdentity identity;
};

struct DriverState {
    std::mutex m;  // ports, nextHandle, comDevices, lockDirectory
    std::map<PortHandle, std::shared_ptr<Port>> ports;
    PortHandle nextHandle = 1;
    std::string comDevices[3] = {kDefaultComDevices[0], kDefaultComDevices[1],
                                 kDefaultComDevices[2]};
    std::string lockDirectory = kDefaultLockDirectory;
    // One open at a time, so two opens of one device cannot both get through the busy check.
    std::mutex openMutex;
};

DriverState& state() {
    static DriverState s;
    return s;
}

// A port held for the length of one call; portClose waits until no call holds it.
class PortUse {
  public:
    explicit PortUse(PortHandle h) {
        auto& s = state();
        std::lock_guard lock(s.m);
        auto it = s.ports.find(h);
        if (it == s.ports.end()) return;
        port_ = it->second;
        // Under the driver's lock: a port taken off the list by a close gains no calls.
        port_->inUse.fetch_add(1);
    }
    ~PortUse() {
        if (!port_) return;
        // The close sets `closed` before it looks at the count: one of the two sees the other.
        if (port_->inUse.fetch_sub(1) == 1 && port_->closed) {
            std::lock_guard lock(port_->m);
            port_->idle.notify_all();
        }
    }
    PortUse(const PortUse&) = delete;
    PortUse& operator=(const PortUse&) = delete;

    explicit operator bool() const { return port_ != nullptr; }
    Port* operator->() const { return port_.get(); }
    Port& operator*() const { return *port_; }

  private:
    std::shared_ptr<Port> port_;
};

SerialFlow flowOf(const DeviceControlBlock& d) {
    SerialFlow f;
    f.xonXoffTransmit = d.fbFlowReplace & kXonXoffTransmit;
    f.xonXoffReceive = d.fbFlowReplace & kXonXoffReceive;
    f.ctsHandshake = d.fbCtlHndShake & kCtsOutputHandshake;
    f.rtsHandshake = (d.fbFlowReplace & kRtsModeMask) == kRtsModeHandshake;
    f.xonChar = d.bXONChar;
    f.xoffChar = d.bXOFFChar;
    return f;
}

int checkDcb(const DeviceControlBlock& d) {
    if ((d.fbCtlHndShake & kDtrModeMask) == 0x03) return kSerialInvalidParameter;
    if ((d.fbTimeout & kReadModeMask) == 0) return kSerialInvalidParameter;
    if ((d.fbCtlHndShake & kDtrModeMask) == 0x02) return kSerialNotSupported;
    if (d.fbCtlHndShake & (kDsrOutputHandshake | kDcdOutputHandshake | kDsrInputSensitivity))
        return kSerialNotSupported;
    if (d.fbFlowReplace & (kErrorReplacement | kBreakReplacement | kNullStripping))
        return kSerialNotSupported;
    if ((d.fbFlowReplace & kRtsModeMask) == kRtsModeMask) return kSerialNotSupported;
    return kSerialOk;
}

// Hundredths of a second, 0 meaning about 10 ms.
SerialClock::duration timeoutLength(uint16_t hundredths) {
    return std::chrono::milliseconds(hundredths == 0 ? 10 : hundredths * 10);
}

SerialDeadline readDeadline(SerialClock::time_point start, uint16_t hundredths) {
    if (hundredths == kReadTimeoutForever) return std::nullopt;
    return start + timeoutLength(hundredths);
}

bool comNumber(std::string_view name, int& n) {
    if (name.size() != 4) return false;
    for (int i = 0; i < 3; ++i) {
        char c = name[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != "COM"[i]) return false;
    }
    if (name[3] < '1' || name[3] > '3') return false;
    n = name[3] - '0';
    return true;
}

}  // namespace

void setComDevice(int n, std::string path) {
    if (n < 1 || n > 3) return;
    auto& s = state();
    std::lock_guard lock(s.m);
    s.comDevices[n - 1] = std::move(path);
}

std::string comDevice(int n) {
    if (n < 1 || n > 3) return {};
    auto& s = state();
    std::lock_guard lock(s.m);
    return s.comDevices[n - 1];
}

void setSerialLockDirectory(std::string dir) {
    auto& s = state();
    std::lock_guard lock(s.m);
    s.lockDirectory = std::move(dir);
}

std::string serialLockDirectory() {
    auto& s = state();
    std::lock_guard lock(s.m);
    return s.lockDirectory;
}

int portOpen(std::string_view name, PortHandle& h) {
    h = 0;
    std::string target(name);
    if (int n; comNumber(name, n)) target = comDevice(n);
    if (target.empty() || target.find('\0') != std::string::npos) return kSerialInvalidParameter;

    auto& s = state();
    std::lock_guard openLock(s.openMutex);
    {
        std::lock_guard lock(s.m);
        if (s.ports.size() >= kMaxPorts) return kSerialTooManyPorts;
    }
    std::unique_ptr<SerialBackend> backend;
    std::string devicePath, deviceNode;
    int rc;
    if (target == "pty") {
        rc = openPtyBackend(backend);
    } else if (target.rfind(kLoopbackPrefix, 0) == 0) {
        rc = openLoopbackBackend(target.substr(kLoopbackPrefix.size()), backend);
    } else if (target.rfind(kExecPrefix, 0) == 0) {
        rc = openExecBackend(target.substr(kExecPrefix.size()), backend);
    } else if (target == kModemName) {
        rc = openModemBackend(backend);
    } else {
        if (isDevicePattern(target) &&
            !findDeviceByPattern(std::string_view(target).substr(kDevicePatternPrefix.size()),
                                 target))
            return kSerialNotFound;
        // A port whose device went away holds it no more: the adapter back under the same
        // name may be opened while the lost port is still open.
        auto inUse = [&s](dev_t device) {
            std::lock_guard lock(s.m);
            for (auto& [handle, port] : s.ports)
                if (port->backend && !port->backend->deviceGone() &&
                    ttyBackendDevice(*port->backend) == device)
                    return true;
            return false;
        };
        {
            std::lock_guard lock(s.m);
            for (auto& [handle, port] : s.ports)
                if (port->backend) releaseGoneTtyLock(*port->backend);
        }
        rc = openTtyBackend(target, serialLockDirectory(), inUse, backend);
        if (rc == kSerialOk) {
            devicePath = target;
            char resolved[PATH_MAX];
            deviceNode = ::realpath(target.c_str(), resolved) ? resolved : target;
        }
    }
    if (rc != kSerialOk) return rc;

    // The line starts as the initial DCB says: DTR and RTS on, no flow control.
    backend->setFlow(flowOf(kInitialDcb));
    backend->setModemLines(true, true);
    auto port = std::make_shared<Port>();
    port->backend = std::move(backend);
    port->dtr = port->rts = true;
    if (!devicePath.empty()) {
        port->identity = deviceNameIdentity(devicePath);
        port->devicePath = std::move(devicePath);
        port->deviceNode = std::move(deviceNode);
    }

    std::lock_guard lock(s.m);
    while (s.nextHandle == 0 || s.ports.count(s.nextHandle)) ++s.nextHandle;
    h = s.nextHandle++;
    s.ports.emplace(h, std::move(port));
    return kSerialOk;
}

namespace {

// A read on a device that has gone away: what is left of its timeout is waited out as on a silent
// line (looked at again when the DCB changes), unless it has no limit or does not wait at all.
void waitOutGoneRead(Port& port, SerialClock::time_point start) {
    for (;;) {
        if (port.closed) return;
        SerialDeadline deadline;
        {
            std::lock_guard lock(port.m);
            if ((port.dcb.fbTimeout & kReadModeMask) == kReadModeNoWait) return;
            deadline = readDeadline(start, port.dcb.usReadTimeout);
        }
        if (!deadline || SerialClock::now() >= *deadline) return;
        port.backend->waitInput(deadline, false);
    }
}

}  // namespace

int portRead(PortHandle h, void* buf, uint16_t count, uint16_t& got) {
    got = 0;
    PortUse port(h);
    if (!port) return kSerialInvalidHandle;
    if (count == 0) return kSerialOk;
    if (!buf) return kSerialInvalidParameter;
    auto* out = static_cast<uint8_t*>(buf);
    // The clock is read only when the call has to wait: a read served at once (the common case
    // under a flood) costs no time lookup.
    std::optional<SerialClock::time_point> start;
    size_t total = 0;
    bool hungUp = false;
    for (;;) {
        if (port->closed) break;
        // The DCB may change while we wait (a pause sets the timeout to 0): look again each time.
        uint8_t mode;
        uint16_t timeout;
        {
            std::lock_guard lock(port->m);
            mode = port->dcb.fbTimeout & kReadModeMask;
            timeout = port->dcb.usReadTimeout;
        }
        size_t n = 0;
        int rc = port->backend->readNow(out + total, count - total, n);
        total += n;
        if (rc != kSerialOk) {
            if (rc == kSerialDeviceGone && total == 0)
                waitOutGoneRead(*port, start.value_or(SerialClock::now()));
            got = static_cast<uint16_t>(total);
            return rc;
        }
        if (total == count || mode == kReadModeNoWait || (mode == kReadModeWait && total > 0))
            break;
        if (!start) start = SerialClock::now();
        const SerialDeadline deadline = readDeadline(*start, timeout);
        if (deadline && SerialClock::now() >= *deadline) break;
        // A hung-up device is a silent line: wait for the deadline or a wake-up, not in a spin.
        SerialWait w = port->backend->waitInput(deadline, !hungUp);
        if (w == SerialWait::HungUp) hungUp = true;
        if (w == SerialWait::Woken) hungUp = false;
    }
    got = static_cast<uint16_t>(total);
    return port->closed ? kSerialInvalidHandle : kSerialOk;
}

int portReadBlocksNoWait(PortHandle h, uint8_t* buf, size_t count, size_t block, const bool* stop,
                         size_t& got, size_t& reads, size_t& stopAt) {
    got = reads = stopAt = 0;
    PortUse port(h);
    if (!port) return kSerialInvalidHandle;
    if (!buf || !stop || block == 0) return kSerialInvalidParameter;
    while (count - got >= block && !port->closed) {
        size_t n = 0;
        const int rc = port->backend->readNow(buf + got, block, n);
        const size_t from = got;
        got += n;
        if (n > 0) ++reads;
        stopAt = from;
        while (stopAt < got && !stop[buf[stopAt]]) ++stopAt;
        if (rc != kSerialOk) return rc;
        if (n < block || stopAt < got) return kSerialOk;
    }
    return port->closed ? kSerialInvalidHandle : kSerialOk;
}

int portWrite(PortHandle h, const void* buf, uint16_t count, uint16_t& written) {
    written = 0;
    PortUse port(h);
    if (!port) return kSerialInvalidHandle;
    if (count == 0) return kSerialOk;
    if (!buf) return kSerialInvalidParameter;
    struct WriterCount {
        std::atomic<int>& n;
        explicit WriterCount(std::atomic<int>& c) : n(c) { ++n; }
        ~WriterCount() { --n; }
    } writing(port->writers);
    auto* in = static_cast<const uint8_t*>(buf);
    const auto start = SerialClock::now();
    size_t total = 0;
    int rc = kSerialOk;
    for (;;) {
        if (port->closed) {
            rc = kSerialInvalidHandle;
            break;
        }
        size_t n = 0;
        rc = port->backend->writeNow(in + total, count - total, n);
        total += n;
        if (rc != kSerialOk || total == count) break;
        SerialDeadline deadline;
        {
            std::lock_guard lock(port->m);
            if (!(port->dcb.fbTimeout & kInfiniteWriteTimeout))
                deadline = start + timeoutLength(port->dcb.usWriteTimeout);
        }
        if (deadline && SerialClock::now() >= *deadline) {
            rc = kSerialTimeout;
            break;
        }
        if (port->backend->waitOutput(deadline) == SerialWait::HungUp) {
            rc = kSerialWriteFault;
            break;
        }
    }
    written = static_cast<uint16_t>(total);
    return rc;
}

void portClose(PortHandle h) {
    std::shared_ptr<Port> port;
    {
        auto& s = state();
        std::lock_guard lock(s.m);
        auto it = s.ports.find(h);
        if (it == s.ports.end()) return;
        port = std::move(it->second);
        s.ports.erase(it);
    }
    port->closed = true;
    port->backend->wakeup();
    port->backend->wakeModemWait();
    std::unique_lock lock(port->m);
    // Release the device now rather than when the last call lets go, so it can be reopened.
    if (port->idle.wait_for(lock, kCloseWait, [&] { return port->inUse == 0; }))
        port->backend.reset();
}

uint16_t portHandleType(PortHandle h) {
    PortUse port(h);
    return port ? kHandleTypeCharDevice : 0;
}

std::string portPeerPath(PortHandle h) {
    PortUse port(h);
    return port ? port->backend->peerPath() : std::string();
}

bool portDeviceGone(PortHandle h) {
    PortUse port(h);
    return port && port->backend->deviceGone();
}

std::string portDevicePath(PortHandle h) {
    PortUse port(h);
    return port ? port->devicePath : std::string();
}

std::string portDeviceNode(PortHandle h) {
    PortUse port(h);
    return port ? port->deviceNode : std::string();
}

bool portDeviceBack(PortHandle h) {
    PortUse port(h);
    if (!port || port->devicePath.empty() || !port->backend->deviceGone()) return false;
    const DeviceNameIdentity now = deviceNameIdentity(port->devicePath);
    return now.present && now != port->identity;
}

bool portIsDirectLine(PortHandle h) {
    PortUse port(h);
    return port && port->backend->directLine();
}

int portSetBaudRate(PortHandle h, uint32_t bitsPerSecond) {
    PortUse port(h);
    if (!port) return kSerialInvalidHandle;
    if (!isAcceptedBaudRate(bitsPerSecond)) return kSerialInvalidParameter;
    std::lock_guard lock(port->m);
    return port->backend->setBaudRate(bitsPerSecond);
}

int portSetLineControl(PortHandle h, const LineControl& lc) {
    PortUse port(h);
    if (!port) return kSerialInvalidHandle;
    if (lc.dataBits < 5 || lc.dataBits > 8 || lc.parity > 4 || lc.stopBits > 2)
        return kSerialInvalidParameter;
    std::lock_guard lock(port->m);
    return port->backend->setLineControl(lc);
}

static int setBreak(PortHandle h, bool on) {
    PortUse port(h);
    if (!port) return kSerialInvalidHandle;
    std::lock_guard lock(port->m);
    int rc = port->backend->setBreak(on);
    if (rc == kSerialOk) port->breakOn = on;
    return rc;
}

int portSetBreakOn(PortHandle h) {
    return setBreak(h, true);
}

int portSetBreakOff(PortHandle h) {
    return setBreak(h, false);
}

int portSetModemControl(PortHandle h, const ModemControl& mc) {
    PortUse port(h);
    if (!port) return kSerialInvalidHandle;
    constexpr uint8_t kLines = 0x03;  // bit 0 DTR, bit 1 RTS
    if ((mc.fbModemOn & ~kLines) || (mc.fbModemOff | kLines) != 0xFF ||
        (mc.fbModemOn & ~mc.fbModemOff & kLines))
        return kSerialInvalidParameter;
    std::lock_guard lock(port->m);
    bool dtr = (port->dtr || (mc.fbModemOn & 0x01)) && (mc.fbModemOff & 0x01);
    bool rts = (port->rts || (mc.fbModemOn & 0x02)) && (mc.fbModemOff & 0x02);
    // Under RTS handshaking the kernel drives RTS; changing it here would fight the handshake.
    if (rts != port->rts && (port->dcb.fbFlowReplace & kRtsModeMask) == kRtsModeHandshake)
        return kSerialInvalidParameter;
    std::optional<bool> dtrChange, rtsChange;
    if (dtr != port->dtr) dtrChange = dtr;
    if (rts != port->rts) rtsChange = rts;
    if (!dtrChange && !rtsChange) return kSerialOk;
    int rc = port->backend->setModemLines(dtrChange, rtsChange);
    if (rc == kSerialOk) {
        port->dtr = dtr;
        port->rts = rts;
    }
    return rc;
}

int portGetDcb(PortHandle h, DeviceControlBlock& dcb) {
    PortUse port(h);
    if (!port) return kSerialInvalidHandle;
    std::lock_guard lock(port->m);
    dcb = port->dcb;
    return kSerialOk;
}

int portSetDcb(PortHandle h, const DeviceControlBlock& dcb) {
    PortUse port(h);
    if (!port) return kSerialInvalidHandle;
    if (int rc = checkDcb(dcb); rc != kSerialOk) return rc;
    {
        std::lock_guard lock(port->m);
        const DeviceControlBlock old = port->dcb;
        if (flowOf(dcb) != flowOf(old)) {
            if (int rc = port->backend->setFlow(flowOf(dcb)); rc != kSerialOk) return rc;
        }
        // DTR and RTS follow their modes only when the mode changes, so a DCB rewritten with the
        // same modes leaves a line the program switched by hand alone (as during a hang-up).
        std::optional<bool> dtrChange, rtsChange;
        uint8_t dtrMode = dcb.fbCtlHndShake & kDtrModeMask;
        if (dtrMode != (old.fbCtlHndShake & kDtrModeMask)) dtrChange = dtrMode == kDtrModeOn;
        uint8_t rtsMode = dcb.fbFlowReplace & kRtsModeMask;
        // Handshaking starts from RTS on; the kernel lowers it when the input queue fills.
        if (rtsMode != (old.fbFlowReplace & kRtsModeMask)) rtsChange = rtsMode != 0;
        if (dtrChange || rtsChange) {
            if (int rc = port->backend->setModemLines(dtrChange, rtsChange); rc != kSerialOk) {
                port->backend->setFlow(flowOf(old));
                return rc;
            }
            if (dtrChange) port->dtr = *dtrChange;
            if (rtsChange) port->rts = *rtsChange;
        }
        port->dcb = dcb;
    }
    // A read waiting in the driver takes the new timeouts at once.
    port->backend->wakeup();
    return kSerialOk;
}

int portGetTransmitStatus(PortHandle h, uint8_t& status) {
    status = 0;
    PortUse port(h);
    if (!port) return kSerialInvalidHandle;
    int rc;
    {
        std::lock_guard lock(port->m);
        rc = port->backend->transmitStatus(status);
    }
    if (port->writers > 0) status |= kTxWriteInProgress;
    return rc;
}

int portGetModemInput(PortHandle h, uint8_t& lines) {
    lines = 0;
    PortUse port(h);
    if (!port) return kSerialInvalidHandle;
    std::lock_guard lock(port->m);
    return port->backend->modemInput(lines);
}

int portGetModemOutput(PortHandle h, uint8_t& lines) {
    lines = 0;
    PortUse port(h);
    if (!port) return kSerialInvalidHandle;
    std::lock_guard lock(port->m);
    lines = static_cast<uint8_t>((port->dtr ? 0x01 : 0) | (port->rts ? 0x02 : 0));
    return kSerialOk;
}

int portGetInputQueueCount(PortHandle h, InputQueueCount& q) {
    q = {0, 0};
    PortUse port(h);
    if (!port) return kSerialInvalidHandle;
    std::lock_guard lock(port->m);
    return port->backend->inputCount(q);
}

SerialWait SerialBackend::waitModemChange(uint8_t) {
    return waitModemPeriod(kModemLinesPollPeriod);
}

void SerialBackend::wakeModemWait() {
    std::lock_guard lock(modemWaitMutex_);
    modemWoken_ = true;
    modemWaitCv_.notify_all();
}

SerialWait SerialBackend::waitModemPeriod(std::optional<std::chrono::milliseconds> period) {
    std::unique_lock lock(modemWaitMutex_);
    auto woken = [this] { return modemWoken_; };
    if (period)
        modemWaitCv_.wait_for(lock, *period, woken);
    else
        modemWaitCv_.wait(lock, woken);
    if (!modemWoken_) return SerialWait::TimedOut;
    modemWoken_ = false;
    return SerialWait::Woken;
}

int portWaitModemInput(PortHandle h, uint8_t& lines) {
    PortUse port(h);
    if (!port) return kSerialInvalidHandle;
    if (port->closed) return kSerialInvalidHandle;
    port->backend->waitModemChange(lines);
    if (port->closed) return kSerialInvalidHandle;
    std::lock_guard lock(port->m);
    return port->backend->modemInput(lines);
}

void portWakeModemWaiters(PortHandle h) {
    PortUse port(h);
    if (port) port->backend->wakeModemWait();
}

void resetSerialState() {
    auto& s = state();
    std::vector<PortHandle> open;
    {
        std::lock_guard lock(s.m);
        for (auto& [handle, port] : s.ports) open.push_back(handle);
    }
    for (PortHandle h : open) portClose(h);
    resetLoopbackRegistry();
    resetModemSettings();
    setSerialDeviceDirectory("");
    std::lock_guard lock(s.m);
    for (int i = 0; i < 3; ++i) s.comDevices[i] = kDefaultComDevices[i];
    s.lockDirectory = kDefaultLockDirectory;
    s.nextHandle = 1;
}

}  // namespace korvante::platform
