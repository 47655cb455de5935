// The in-memory loopback port. A test registers one under a name, the program opens it as
// "loopback:NAME", and the test plays the far end (host or modem) from its own thread: it sends
// bytes for the program to read, reads what the program wrote, sets the modem lines the program
// sees, and watches DTR, RTS, break, the line speed and format with a timestamped log.
//
// The simulated transmitter: bytes the program writes enter a transmit queue of
// kLoopbackTransmitQueueSize bytes and leave it for lineReceived() at once, unless the test holds
// the transmitter, CTS is off under CTS handshaking, or an XOFF from the host stopped it under
// XON/XOFF transmit flow control (XON and XOFF from the host are then taken by the driver and not
// read by the program). A full queue makes writes wait, so write timeouts happen as on a real line.
//
// Everything here is thread-safe. Bytes sent before the program opens the port stay queued for it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial/serial_backend.h"

namespace korvante::platform {

constexpr size_t kLoopbackTransmitQueueSize = 1024;
constexpr uint16_t kLoopbackInputQueueSize = 4096;

enum class LineSignal : uint8_t { Dtr, Rts, Break, BaudRate, LineControl };

// One entry of the change log. DTR, RTS and break are logged when they change (value 0 or 1);
// every baud-rate and line-control setting is logged (bits per second; data bits | parity << 8 |
// stop bits << 16), so a test sees when the program set them even to the same value.
struct LineChange {
    SerialClock::time_point when;
    LineSignal signal;
    uint32_t value;
};

class LoopbackPort {
  public:
    explicit LoopbackPort(std::string name);
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;

    // The name it is registered under.
    const std::string& name() const { return name_; }

    // --- the far end ---

    // Queues bytes for the program to read.
    void hostSend(std::string_view bytes);
    // What the program has written and the line carried, not yet taken.
    std::string lineReceived() const;
    // Returns lineReceived() and forgets it.
    std::string takeLineReceived();
    // Waits until done(lineReceived()) holds; false if the deadline passed first. done runs with
    // the port's lock held, so it must not call the port.
    bool waitForLine(const std::function<bool(std::string_view)>& done,
                     SerialClock::time_point deadline) const;
    // Waits until lineReceived() holds at least count bytes; false at the deadline.
    bool waitForLine(size_t count, SerialClock::time_point deadline) const;

    // The modem lines the program reads (start: CTS and DSR on, DCD and RI off).
    void setDcd(bool on);
    void setCts(bool on);
    void setDsr(bool on);
    void setRi(bool on);

    // The lines the program drives: off while the port is closed, on after the open.
    bool dtr() const;
    bool rts() const;
    // Whether the program is sending break.
    bool breakOn() const;
    // The last line speed set (start: 9600). Like a classic UART the port takes only the rates
    // termios names; any other is refused with kSerialNotSupported.
    uint32_t baudRate() const;
    // The last format set (start: 8 data bits, no parity, one stop bit).
    LineControl lineControl() const;
    // The change log, oldest first.
    std::vector<LineChange> changes() const;

    // Holds the transmitter busy (written bytes stay queued, status says transmitting) or lets it
    // drain the queue.
    void holdTransmitter(bool busy);
    // Bytes sent by the host and not yet read by the program.
    size_t inputCount() const;
    // Bytes written by the program and still in the transmit queue.
    size_t transmitQueued() const;
    // Whether the program has the port open.
    bool isOpen() const;

    // Pulls the device out, as a USB adapter is pulled: the port the program has open is gone
    // for good (reads fail with kSerialDeviceGone, writes fail, the modem lines read all off,
    // what was sent and not read is lost) and opening it fails with kSerialNotFound until
    // plugIn().
    void unplug();
    void plugIn();
    // Reads the program tried on the port while it was gone.
    uint64_t readsWhileGone() const;

  private:
    friend class LoopbackBackend;
    friend int openLoopbackBackend(const std::string& name, std::unique_ptr<SerialBackend>& out);

    void logChange(LineSignal s, uint32_t value);  // m_ held
    void pump();                                   // m_ held: move queued bytes to the line

    const std::string name_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::deque<uint8_t> input_;
    std::string transmitQueue_;
    std::string line_;
    bool open_ = false;
    bool wakeIn_ = false;
    bool wakeOut_ = false;
    bool held_ = false;
    bool xoffReceived_ = false;
    bool dcd_ = false, cts_ = true, dsr_ = true, ri_ = false;
    bool dtr_ = false, rts_ = false, break_ = false;
    bool unplugged_ = false;
    uint64_t unplugs_ = 0;  // an open port is gone once this moved past its value at the open
    uint64_t readsWhileGone_ = 0;
    uint32_t baud_ = 9600;
    LineControl lineControl_{8, 0, 0};
    SerialFlow flow_;
    std::vector<LineChange> changes_;
};

// Registers a loopback under name and returns it; a name already registered gives the existing one.
std::shared_ptr<LoopbackPort> registerLoopback(std::string name);
// Forgets the loopback of that name; a port open on it keeps working until it is closed.
void unregisterLoopback(const std::string& name);
// Opens the registered loopback: 0, kSerialNotFound, or kSerialBusy when it is already open.
int openLoopbackBackend(const std::string& name, std::unique_ptr<SerialBackend>& out);
// Forgets every loopback.
void resetLoopbackRegistry();

}  // namespace korvante::platform
