// What a serial backend does for the driver: move bytes without waiting, wait for the device
// with a deadline and a wake-up, and carry out the device controls. The driver owns the DCB and
// the read/write timeout rules; a backend only acts on the device. Internal to the driver.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/serial/serial_driver.h"

namespace korvante::platform {

using SerialClock = std::chrono::steady_clock;
// A wait's end; nullopt waits until the device is ready or the backend is woken.
using SerialDeadline = std::optional<SerialClock::time_point>;

enum class SerialWait {
    Ready,     // the device may have bytes (input) or room (output)
    Woken,     // wakeup() was called since the last wait returned Woken
    TimedOut,  // the deadline passed
    HungUp,    // the device reports a hang-up or error; waiting on it again would not block
};

// The flow-control part of the DCB in the form a backend acts on.
struct SerialFlow {
    bool xonXoffTransmit = false;  // obey XON/XOFF from the line
    bool xonXoffReceive = false;   // send XON/XOFF to the line
    bool ctsHandshake = false;     // hold output while CTS is off (RTS/CTS on Linux)
    bool rtsHandshake = false;     // RTS follows the input queue (RTS/CTS on Linux)
    uint8_t xonChar = 0x11;
    uint8_t xoffChar = 0x13;
    bool operator==(const SerialFlow&) const = default;
};

class SerialBackend {
  public:
    virtual ~SerialBackend() = default;

    // Copies up to count received bytes into buf without waiting; got = bytes copied (0 when
    // none). Returns 0, kSerialReadFault, or kSerialDeviceGone (with got 0) once the device has
    // gone away.
    virtual int readNow(uint8_t* buf, size_t count, size_t& got) = 0;
    // Waits until input may be there (only when watchDevice), wakeup() was called, or the deadline.
    virtual SerialWait waitInput(SerialDeadline deadline, bool watchDevice) = 0;
    // Hands up to count bytes to the device without waiting; wrote = bytes taken. Returns 0 or
    // kSerialWriteFault.
    virtual int writeNow(const uint8_t* buf, size_t count, size_t& wrote) = 0;
    // Waits until the device takes output again, wakeup() was called, or the deadline.
    virtual SerialWait waitOutput(SerialDeadline deadline) = 0;
    // Makes a pending or the next waitInput and waitOutput return Woken. Callable from any thread.
    virtual void wakeup() = 0;

    // Device controls, given values the driver has already checked. Each returns 0 or an error.
    virtual int setBaudRate(uint32_t bitsPerSecond) = 0;
    virtual int setLineControl(const LineControl& lc) = 0;
    virtual int setFlow(const SerialFlow& flow) = 0;
    virtual int setBreak(bool on) = 0;
    // Sets the lines given; nullopt leaves one as it is.
    virtual int setModemLines(std::optional<bool> dtr, std::optional<bool> rts) = 0;
    virtual int modemInput(uint8_t& lines) = 0;
    // Transmit status bits 1 to 3; the driver adds bit 0 itself.
    virtual int transmitStatus(uint8_t& status) = 0;
    virtual int inputCount(InputQueueCount& q) = 0;

    // The path a peer program opens (pty only).
    virtual std::string peerPath() const { return {}; }
    // True once the device has gone away for good (a pulled adapter, a hung-up tty): reads fail
    // with kSerialDeviceGone, writes with kSerialWriteFault, the modem lines read all off.
    virtual bool deviceGone() const { return false; }
    // True when a program, not a modem, is at the far end, so modem commands would reach it as
    // typed text (exec only).
    virtual bool directLine() const { return false; }
};

// The rates termios names (50 to 4000000).
bool isStandardBaudRate(uint32_t bitsPerSecond);
// The rates the driver passes on to a backend (kLowestBaudRate to kHighestBaudRate); whether the
// device can run at one is the backend's to say.
bool isAcceptedBaudRate(uint32_t bitsPerSecond);

}  // namespace korvante::platform
