/*
 * Joins a test and the program under test through a serial port kept in memory. Both sides work on
 * one LoopbackPort: the test calls its methods directly, and the program goes through the
 * LoopbackBackend that openLoopbackBackend() makes for a registered name. Host bytes enter input_
 * and leave through readNow(); program bytes enter transmitQueue_, and pump() moves them to line_
 * once nothing stops the transmitter. m_ guards the port's changing state, and cv_ serves the
 * waits of both sides, so a change that a waiter tests for must also notify it. The registry has a
 * mutex of its own.
 */
#include "platform/serial/loopback_port.h"

#include <algorithm>
#include <map>

namespace korvante::platform {

LoopbackPort::LoopbackPort(std::string name) : name_(std::move(name)) {}

void LoopbackPort::logChange(LineSignal s, uint32_t value) {
    changes_.push_back({SerialClock::now(), s, value});
}

// Call this after any change to the stop conditions or either queue. The queue moves whole or not
// at all, so bytes stay in it only while the transmitter is stopped. The notify is unconditional
// because hostSend() relies on it to wake a reader even when nothing was transmitted.
void LoopbackPort::pump() {
    bool stopped = held_ || (flow_.ctsHandshake && !cts_) || xoffReceived_;
    if (!stopped && !transmitQueue_.empty()) {
        line_ += transmitQueue_;
        transmitQueue_.clear();
    }
    cv_.notify_all();
}

void LoopbackPort::hostSend(std::string_view bytes) {
    std::lock_guard lock(m_);
    if (!flow_.xonXoffTransmit) {
        // Nothing for the driver to take out: in one piece, so a reader waits the least.
        input_.insert(input_.end(), bytes.begin(), bytes.end());
        pump();
        return;
    }
    // Flow characters act in order, but pump() runs once at the end, so only the last one decides:
    // XOFF, 'a', XON queues 'a' for the program and leaves the transmitter running.
    for (char ch : bytes) {
        auto c = static_cast<uint8_t>(ch);
        if (flow_.xonXoffTransmit && c == flow_.xoffChar) {
            xoffReceived_ = true;
        } else if (flow_.xonXoffTransmit && c == flow_.xonChar) {
            xoffReceived_ = false;
        } else {
            input_.push_back(c);
        }
    }
    pump();
}

std::string LoopbackPort::lineReceived() const {
    std::lock_guard lock(m_);
    return line_;
}

std::string LoopbackPort::takeLineReceived() {
    std::lock_guard lock(m_);
    std::string out;
    out.swap(line_);
    return out;
}

bool LoopbackPort::waitForLine(const std::function<bool(std::string_view)>& done,
                               SerialClock::time_point deadline) const {
    std::unique_lock lock(m_);
    // The predicate is tested once more at the deadline, so a line completed just then still
    // counts as true.
    return cv_.wait_until(lock, deadline, [&] { return done(line_); });
}

bool LoopbackPort::waitForLine(size_t count, SerialClock::time_point deadline) const {
    return waitForLine([count](std::string_view s) { return s.size() >= count; }, deadline);
}

// Nothing is pumped or notified: DCD does not stop the transmitter, and no wait in this class
// tests it. modemInput() reads the new value on its next call.
void LoopbackPort::setDcd(bool on) {
    std::lock_guard lock(m_);
    dcd_ = on;
}

void LoopbackPort::setCts(bool on) {
    std::lock_guard lock(m_);
    cts_ = on;
    pump();
}

void LoopbackPort::setDsr(bool on) {
    std::lock_guard lock(m_);
    dsr_ = on;
}

void LoopbackPort::setRi(bool on) {
    std::lock_guard lock(m_);
    ri_ = on;
}

bool LoopbackPort::dtr() const {
    std::lock_guard lock(m_);
    return dtr_;
}

bool LoopbackPort::rts() const {
    std::lock_guard lock(m_);
    return rts_;
}

bool LoopbackPort::breakOn() const {
    std::lock_guard lock(m_);
    return break_;
}

uint32_t LoopbackPort::baudRate() const {
    std::lock_guard lock(m_);
    return baud_;
}

LineControl LoopbackPort::lineControl() const {
    std::lock_guard lock(m_);
    return lineControl_;
}

std::vector<LineChange> LoopbackPort::changes() const {
    std::lock_guard lock(m_);
    return changes_;
}

void LoopbackPort::holdTransmitter(bool busy) {
    std::lock_guard lock(m_);
    held_ = busy;
    pump();
}

size_t LoopbackPort::inputCount() const {
    std::lock_guard lock(m_);
    return input_.size();
}

size_t LoopbackPort::transmitQueued() const {
    std::lock_guard lock(m_);
    return transmitQueue_.size();
}

void LoopbackPort::unplug() {
    std::lock_guard lock(m_);
    unplugged_ = true;
    // The count marks the open backend as gone for good, while unplugged_ only blocks new opens.
    // The notify below lets blocked waits see the loss.
    ++unplugs_;
    input_.clear();
    cv_.notify_all();
}

// The old backend stays gone, and open_ stays set until it is destroyed, so opening again before
// that gives kSerialBusy.
void LoopbackPort::plugIn() {
    std::lock_guard lock(m_);
    unplugged_ = false;
}

uint64_t LoopbackPort::readsWhileGone() const {
    std::lock_guard lock(m_);
    return readsWhileGone_;
}

bool LoopbackPort::isOpen() const {
    std::lock_guard lock(m_);
    return open_;
}

// The driver's side of a loopback: what the program's reads, writes and device controls do.
class LoopbackBackend : public SerialBackend {
  public:
    LoopbackBackend(std::shared_ptr<LoopbackPort> port, uint64_t unplugsAtOpen)
        : p_(std::move(port)), unplugsAtOpen_(unplugsAtOpen) {}
    // Unread input, the line's bytes, the speed, the format and the change log all outlive the
    // close and meet the next open.
    ~LoopbackBackend() override {
        std::lock_guard lock(p_->m_);
        // Closing drops the lines, as a real port does on its last close.
        setLine(LineSignal::Dtr, p_->dtr_, false);
        setLine(LineSignal::Rts, p_->rts_, false);
        setLine(LineSignal::Break, p_->break_, false);
        p_->open_ = false;
        // Cleared before pump(), so bytes queued behind an XOFF are no longer stopped by it. A
        // transmitter held by the test still keeps them.
        p_->xoffReceived_ = false;
        p_->flow_ = SerialFlow{};
        p_->pump();
    }

    int readNow(uint8_t* buf, size_t count, size_t& got) override {
        std::lock_guard lock(p_->m_);
        got = 0;
        if (goneLocked()) {
            ++p_->readsWhileGone_;
            return kSerialDeviceGone;
        }
        // An empty queue gives got = 0 with kSerialOk; waiting is left to waitInput().
        got = std::min(count, p_->input_.size());
        std::copy_n(p_->input_.begin(), got, buf);
        p_->input_.erase(p_->input_.begin(), p_->input_.begin() + static_cast<ptrdiff_t>(got));
        return kSerialOk;
    }
    SerialWait waitInput(SerialDeadline deadline, bool watchDevice) override {
        const SerialWait w = wait(deadline, p_->wakeIn_, [&] {
            // Without watchDevice only wakeup() or the deadline ends the wait, even if input is
            // queued.
            return watchDevice && (!p_->input_.empty() || goneLocked());
        });
        // deviceGone() locks m_ itself, which works only because wait() has released it by now.
        return w == SerialWait::Ready && deviceGone() ? SerialWait::HungUp : w;
    }
    int writeNow(const uint8_t* buf, size_t count, size_t& wrote) override {
        std::lock_guard lock(p_->m_);
        wrote = 0;
        if (goneLocked()) return kSerialWriteFault;
        // Cannot wrap below zero, since only this method appends and it never goes past the limit.
        // With 1000 bytes queued, a write of 100 takes 24; a full queue takes 0 and still returns
        // kSerialOk.
        wrote = std::min(count, kLoopbackTransmitQueueSize - p_->transmitQueue_.size());
        p_->transmitQueue_.append(reinterpret_cast<const char*>(buf), wrote);
        p_->pump();
        return kSerialOk;
    }
    SerialWait waitOutput(SerialDeadline deadline) override {
        const SerialWait w = wait(deadline, p_->wakeOut_, [&] {
            return goneLocked() || p_->transmitQueue_.size() < kLoopbackTransmitQueueSize;
        });
        return w == SerialWait::Ready && deviceGone() ? SerialWait::HungUp : w;
    }
    bool deviceGone() const override {
        std::lock_guard lock(p_->m_);
        return goneLocked();
    }
    void wakeup() override {
        std::lock_guard lock(p_->m_);
        // The flags persist, so a wakeup that comes before the wait is not lost: the next wait
        // returns Woken at once.
        p_->wakeIn_ = p_->wakeOut_ = true;
        p_->cv_.notify_all();
    }

    int setBaudRate(uint32_t bitsPerSecond) override {
        // A classic UART: the rates termios names and no other.
        if (!isStandardBaudRate(bitsPerSecond)) return kSerialNotSupported;
        std::lock_guard lock(p_->m_);
        p_->baud_ = bitsPerSecond;
        p_->logChange(LineSignal::BaudRate, bitsPerSecond);
        return kSerialOk;
    }
    int setLineControl(const LineControl& lc) override {
        std::lock_guard lock(p_->m_);
        p_->lineControl_ = lc;
        // For example, 7 data bits with parity code 2 and stop code 1 log 7 + 512 + 65536 = 66055.
        p_->logChange(LineSignal::LineControl, lc.dataBits | lc.parity << 8 | lc.stopBits << 16);
        return kSerialOk;
    }
    int setFlow(const SerialFlow& flow) override {
        std::lock_guard lock(p_->m_);
        p_->flow_ = flow;
        // With XON/XOFF off, hostSend() passes XON on as data, so an old XOFF would otherwise stop
        // the transmitter with no way for the host to release it.
        if (!flow.xonXoffTransmit) p_->xoffReceived_ = false;
        p_->pump();
        return kSerialOk;
    }
    int setBreak(bool on) override {
        std::lock_guard lock(p_->m_);
        setLine(LineSignal::Break, p_->break_, on);
        return kSerialOk;
    }
    int setModemLines(std::optional<bool> dtr, std::optional<bool> rts) override {
        std::lock_guard lock(p_->m_);
        if (dtr) setLine(LineSignal::Dtr, p_->dtr_, *dtr);
        if (rts) setLine(LineSignal::Rts, p_->rts_, *rts);
        return kSerialOk;
    }
    int modemInput(uint8_t& lines) override {
        std::lock_guard lock(p_->m_);
        if (goneLocked()) {
            lines = 0;
            return kSerialOk;
        }
        lines = (p_->cts_ ? kModemCts : 0) | (p_->dsr_ ? kModemDsr : 0) | (p_->ri_ ? kModemRi : 0) |
                (p_->dcd_ ? kModemDcd : 0);
        return kSerialOk;
    }
    int transmitStatus(uint8_t& status) override {
        std::lock_guard lock(p_->m_);
        bool queued = !p_->transmitQueue_.empty();
        // A held transmitter with an empty queue reports busy only; queued bytes set both bits.
        status = (queued ? kTxDataQueued : 0) | (queued || p_->held_ ? kTxHardwareBusy : 0);
        return kSerialOk;
    }
    int inputCount(InputQueueCount& q) override {
        std::lock_guard lock(p_->m_);
        // hostSend() does not limit input_ to the size reported below, so the count is capped:
        // 70000 bytes read as 65535, where a bare cast would give 4464.
        q.waiting = static_cast<uint16_t>(std::min<size_t>(p_->input_.size(), 0xFFFF));
        q.size = kLoopbackInputQueueSize;
        return kSerialOk;
    }

  private:
    // m_ held. Comparing counts rather than testing unplugged_ keeps this true after plugIn():
    // opened at 0 and unplugged once, it sees 1 from then on.
    bool goneLocked() const { return p_->unplugs_ != unplugsAtOpen_; }

    // m_ held. line is the port's own field, changed in place; setting it to the value it has logs
    // nothing.
    void setLine(LineSignal s, bool& line, bool on) {
        if (line == on) return;
        line = on;
        p_->logChange(s, on ? 1 : 0);
    }

    // Takes m_ itself, so callers must not hold it; ready runs with it held. No deadline means
    // waiting without limit.
    template <class Ready>
    SerialWait wait(SerialDeadline deadline, bool& wake, Ready ready) {
        std::unique_lock lock(p_->m_);
        auto done = [&] { return wake || ready(); };
        if (deadline) {
            if (!p_->cv_.wait_until(lock, *deadline, done)) return SerialWait::TimedOut;
        } else {
            p_->cv_.wait(lock, done);
        }
        // A wakeup wins over readiness, and is cleared under the same lock so that it ends one
        // wait only.
        if (wake) {
            wake = false;
            return SerialWait::Woken;
        }
        return SerialWait::Ready;
    }

    std::shared_ptr<LoopbackPort> p_;
    const uint64_t unplugsAtOpen_;
};

namespace {

std::mutex registryMutex;
// Hold registryMutex for as long as the returned map is in use.
std::map<std::string, std::shared_ptr<LoopbackPort>>& registry() {
    static std::map<std::string, std::shared_ptr<LoopbackPort>> r;
    return r;
}

}  // namespace

std::shared_ptr<LoopbackPort> registerLoopback(std::string name) {
    std::lock_guard lock(registryMutex);
    // The key is a copy of name, which leaves name free to be moved into a new port below.
    auto& slot = registry()[name];
    if (!slot) slot = std::make_shared<LoopbackPort>(std::move(name));
    return slot;
}

void unregisterLoopback(const std::string& name) {
    std::lock_guard lock(registryMutex);
    // Drops only the map's reference. An open backend holds its own, and registering the name
    // again makes a separate port.
    registry().erase(name);
}

int openLoopbackBackend(const std::string& name, std::unique_ptr<SerialBackend>& out) {
    std::shared_ptr<LoopbackPort> port;
    uint64_t unplugs = 0;
    {
        // This lock is released before the port's is taken, so the two are never held together
        // here.
        std::lock_guard lock(registryMutex);
        auto it = registry().find(name);
        if (it == registry().end()) return kSerialNotFound;
        port = it->second;
    }
    {
        std::lock_guard lock(port->m_);
        if (port->unplugged_) return kSerialNotFound;
        // Tested and set under one lock, so of two simultaneous opens only one succeeds.
        if (port->open_) return kSerialBusy;
        port->open_ = true;
        // A wakeup left over from the previous open must not end this one's first wait.
        port->wakeIn_ = port->wakeOut_ = false;
        // Read under the same lock as the unplugged_ test, so an unplug right after it already
        // counts against the new backend.
        unplugs = port->unplugs_;
    }
    out = std::make_unique<LoopbackBackend>(std::move(port), unplugs);
    return kSerialOk;
}

void resetLoopbackRegistry() {
    std::lock_guard lock(registryMutex);
    registry().clear();
}

}  // namespace korvante::platform
