// The serial driver: open COM ports by handle, plain reads and writes that honour the device
// control block's timeouts, and the asynchronous-communications device controls (line speed,
// character format, break, DTR/RTS, the DCB, transmit status, modem lines, input queue count).
//
// A port is one of five backends behind the same calls: a tty device opened by path (termios),
// a new pseudo-terminal whose slave another program attaches to ("pty"), the built-in Hayes
// modem whose calls go to telnet and TCP hosts ("modem", see modem_backend.h), a program run on
// a new pseudo-terminal as the far end ("exec:COMMAND", see exec_backend.h), or an in-memory
// loopback that a test drives from the far end ("loopback:NAME", see loopback_port.h).
//
// Every function is safe to call from any thread and on any handle value: a handle that is not
// open gives kSerialInvalidHandle. One thread may read while others write or make device controls
// on the same port; a read or write blocked in the driver returns promptly when the port is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvante::platform {

using PortHandle = uint16_t;

// Result codes of the driver: 0 is success, the others use the numbers of the system services'
// result codes (platform/system/error_codes.h) where the meaning is the same.
enum SerialError : int {
    kSerialOk = 0,
    kSerialNotFound = 2,          // no such device, no hardware behind it, or no such loopback
    kSerialTooManyPorts = 4,      // the port table is full
    kSerialAccessDenied = 5,      // no permission to open the device
    kSerialInvalidHandle = 6,     // the handle is not (or no longer) open
    kSerialNotSerialDevice = 20,  // the path exists but is not a terminal device
    kSerialWriteFault = 29,       // the device refused a write (hung up, I/O error)
    kSerialReadFault = 30,        // the device refused a read
    kSerialBusy = 32,             // in use: open here, exclusive elsewhere, or locked by a live pid
    kSerialNotSupported = 50,     // a valid setting this device cannot provide
    kSerialDeviceGone = 55,       // the device went away (a USB adapter pulled, a tty hung up);
                                  // the port stays so until it is closed and opened again
    kSerialInvalidParameter = 87,  // a value outside what the call accepts
    kSerialOpenFailed = 110,       // any other reason the device could not be opened
    kSerialTimeout = 121,          // a write gave up after the write timeout (flow control held it)
};

// Handle type reported for every local port: a character device (bit 15 would mean remote).
constexpr uint16_t kHandleTypeCharDevice = 0x0001;
constexpr uint16_t kHandleTypeRemote = 0x8000;

// The driver's device control block, 11 bytes as the device control calls exchange it.
#pragma pack(push, 1)
struct DeviceControlBlock {
    uint16_t usWriteTimeout;  // hundredths of a second (0 = about 10 ms)
    uint16_t usReadTimeout;   // hundredths of a second (0 = about 10 ms, 65535 = no limit)
    uint8_t fbCtlHndShake;    // bits 0-1 DTR mode, bit 3 CTS output handshaking (see below)
    uint8_t fbFlowReplace;    // bit 0/1 XON/XOFF transmit/receive, bits 6-7 RTS mode
    uint8_t fbTimeout;        // bit 0 infinite write timeout, bits 1-2 read timeout mode
    uint8_t bErrorReplacementChar;
    uint8_t bBreakReplacementChar;
    uint8_t bXONChar;
    uint8_t bXOFFChar;
};
#pragma pack(pop)
static_assert(sizeof(DeviceControlBlock) == 11);
static_assert(offsetof(DeviceControlBlock, usWriteTimeout) == 0);
static_assert(offsetof(DeviceControlBlock, usReadTimeout) == 2);
static_assert(offsetof(DeviceControlBlock, fbCtlHndShake) == 4);
static_assert(offsetof(DeviceControlBlock, fbFlowReplace) == 5);
static_assert(offsetof(DeviceControlBlock, fbTimeout) == 6);
static_assert(offsetof(DeviceControlBlock, bErrorReplacementChar) == 7);
static_assert(offsetof(DeviceControlBlock, bBreakReplacementChar) == 8);
static_assert(offsetof(DeviceControlBlock, bXONChar) == 9);
static_assert(offsetof(DeviceControlBlock, bXOFFChar) == 10);

// fbCtlHndShake bits.
constexpr uint8_t kDtrModeMask = 0x03;  // 00 off, 01 on, 10 input handshaking, 11 invalid
constexpr uint8_t kDtrModeOn = 0x01;
constexpr uint8_t kCtsOutputHandshake = 0x08;   // hold output while CTS is off
constexpr uint8_t kDsrOutputHandshake = 0x10;   // not available on Linux
constexpr uint8_t kDcdOutputHandshake = 0x20;   // not available on Linux
constexpr uint8_t kDsrInputSensitivity = 0x40;  // not available on Linux
// fbFlowReplace bits.
constexpr uint8_t kXonXoffTransmit = 0x01;   // stop sending on XOFF from the line, go on at XON
constexpr uint8_t kXonXoffReceive = 0x02;    // send XOFF/XON when the input queue fills/empties
constexpr uint8_t kErrorReplacement = 0x04;  // not available on Linux
constexpr uint8_t kBreakReplacement = 0x08;  // not available on Linux
constexpr uint8_t kNullStripping = 0x10;     // not available on Linux
constexpr uint8_t kFullDuplex = 0x20;        // kept; Linux receive flow never waits on transmit
constexpr uint8_t kRtsModeMask = 0xC0;       // 00 off, 40 on, 80 input handshaking, C0 toggling
constexpr uint8_t kRtsModeOn = 0x40;
constexpr uint8_t kRtsModeHandshake = 0x80;
// fbTimeout bits.
constexpr uint8_t kInfiniteWriteTimeout = 0x01;
constexpr uint8_t kReadModeMask = 0x06;
constexpr uint8_t kReadModeNormal = 0x02;  // return when the count is there or the timeout ran out
constexpr uint8_t kReadModeWait = 0x04;    // return with the first bytes, or empty at the timeout
constexpr uint8_t kReadModeNoWait = 0x06;  // return at once with what is there
constexpr uint16_t kReadTimeoutForever = 65535;

// The DCB a port starts with: write and read timeout 60 s, DTR on, RTS on, no handshaking and no
// XON/XOFF, normal read timeout processing, no replacement characters, XON 11 hex, XOFF 13 hex.
constexpr DeviceControlBlock kInitialDcb = {6000, 6000, 0x01, 0x40, 0x02, 0x00, 0x00, 0x11, 0x13};

// Line-control packet: data bits 5 to 8; parity 0 none, 1 odd, 2 even, 3 mark, 4 space; stop bits
// 0 one, 1 one and a half (two on Linux), 2 two.
#pragma pack(push, 1)
struct LineControl {
    uint8_t dataBits;
    uint8_t parity;
    uint8_t stopBits;
    bool operator==(const LineControl&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(LineControl) == 3);

// Modem-control packet: bits of fbModemOn are raised, bits cleared in fbModemOff are lowered
// (bit 0 DTR, bit 1 RTS); the other bits must be 0 in fbModemOn and 1 in fbModemOff.
struct ModemControl {
    uint8_t fbModemOn;
    uint8_t fbModemOff;
};

// Transmit status bits.
constexpr uint8_t kTxWriteInProgress = 0x01;   // a write request is in progress or queued
constexpr uint8_t kTxDataQueued = 0x02;        // data in the transmit queue
constexpr uint8_t kTxHardwareBusy = 0x04;      // the hardware is transmitting
constexpr uint8_t kTxImmediateWaiting = 0x08;  // a character waits to be sent at once

// Modem input bits.
constexpr uint8_t kModemCts = 0x10;
constexpr uint8_t kModemDsr = 0x20;
constexpr uint8_t kModemRi = 0x40;
constexpr uint8_t kModemDcd = 0x80;

// Input queue data: characters waiting and the queue size.
struct InputQueueCount {
    uint16_t waiting;
    uint16_t size;
};

// --- COM names ---

// Makes COMn (n = 1..3) mean the device `path` (any form portOpen takes other than a COM name);
// other n are ignored.
void setComDevice(int n, std::string path);
// The device COMn stands for (defaults: "modem", /dev/ttyS0, /dev/ttyUSB0); "" for other n.
std::string comDevice(int n);
// Directory for UUCP-style lock files (default /var/lock); "" turns locking off. Locking is also
// skipped when the directory is not writable.
void setSerialLockDirectory(std::string dir);
// The lock file directory in use.
std::string serialLockDirectory();

// --- open, read, write, close ---

// Opens a port: "COM1".."COM3" (any case) through the COM map, "pty" for a new pseudo-terminal,
// "modem" for a built-in modem, "exec:COMMAND" for a program, "loopback:NAME" for a registered
// loopback, "usb:PATTERN" for the first serial adapter whose stable name the pattern matches
// (serial_devices.h), anything else as a tty device path (links followed). On success
// returns 0 and sets h; otherwise a SerialError (missing, busy, not a serial device...) and h is 0.
int portOpen(std::string_view name, PortHandle& h);
// Reads up to count bytes as the DCB's timeout mode says: normal (02) returns when count bytes are
// there or the read timeout has run out, wait-for-something (04) as soon as any byte is there or
// empty when it has run out, no-wait (06) at once with what is there. The timeout runs from the
// start of the call (0 = about 10 ms, 65535 = no limit in any mode) and is looked at again when a
// portSetDcb from another thread changes it. An empty read at the timeout is success with got 0.
// Fails (got = bytes read so far) on a bad handle, a port closed meanwhile or a device error.
// A device that has gone away (kSerialDeviceGone) is not read again: the read waits out its
// timeout as on a silent line and then fails, so that a caller reading in a loop is paced as it
// would be by a silent line; a read without a limit, or in no-wait mode, fails at once.
int portRead(PortHandle h, void* buf, uint16_t count, uint16_t& got);
// Reads of `block` bytes each in no-wait mode whatever the DCB says (what is there at once, maybe
// nothing), one after the other into buf while each comes full and holds no byte marked in `stop`
// (256 flags), up to `count` bytes. got: the bytes read; reads: the reads that brought bytes;
// stopAt: where the first marked byte is (got when none is), always in the last read.
int portReadBlocksNoWait(PortHandle h, uint8_t* buf, size_t count, size_t block, const bool* stop,
                         size_t& got, size_t& reads, size_t& stopAt);
// Writes count bytes, waiting while flow control holds the line for up to the write timeout from
// the start of the call (or without limit when fbTimeout bit 0 is set); kSerialTimeout if it gave
// up, written = bytes the device took.
int portWrite(PortHandle h, const void* buf, uint16_t count, uint16_t& written);
// Closes the port, waking any read or write blocked on it; an unknown handle is ignored.
void portClose(PortHandle h);
// The handle type: kHandleTypeCharDevice for every open port (bit 15 clear: local); 0 if not open.
uint16_t portHandleType(PortHandle h);
// For a "pty" port, the slave device path another program opens; "" for other ports.
std::string portPeerPath(PortHandle h);
// Whether the port's device has gone away (see kSerialDeviceGone); false for a port not open.
bool portDeviceGone(PortHandle h);
// For a tty opened by a path: the path ("usb:PATTERN" gives the stable name it matched), and the
// device it led to at the open (its ttyUSBn); "" for other ports.
std::string portDevicePath(PortHandle h);
std::string portDeviceNode(PortHandle h);
// Whether the port's device has gone away and its path now leads to a device made anew since
// the open (the adapter plugged in again: udev makes its node and link anew), so that opening
// the path again finds it.
bool portDeviceBack(PortHandle h);
// Whether the far end is a program rather than a modem ("exec:" ports), so that modem command
// strings are not sent to it as typed text.
bool portIsDirectLine(PortHandle h);

// --- device controls (function numbers in hex) ---

// The line speeds portSetBaudRate takes, in bits per second.
constexpr uint32_t kLowestBaudRate = 50;
constexpr uint32_t kHighestBaudRate = 0xFFFFFF;
// 41: sets the line speed in bits per second: the rates termios names, and on a tty any other the
// device's driver takes (a USB adapter's 250000, say). kSerialInvalidParameter for a rate outside
// kLowestBaudRate to kHighestBaudRate, kSerialNotSupported for one the device's driver refused
// or replaced with a rate of its own; the line then keeps its speed.
int portSetBaudRate(PortHandle h, uint32_t bitsPerSecond);
// 42: sets data bits, parity and stop bits; kSerialInvalidParameter for values outside the packet.
int portSetLineControl(PortHandle h, const LineControl& lc);
// 4B: starts sending break (the line held in the spacing state).
int portSetBreakOn(PortHandle h);
// 45: stops sending break.
int portSetBreakOff(PortHandle h);
// 46: raises and lowers DTR and RTS; kSerialInvalidParameter for reserved bits, a bit both raised
// and lowered, or RTS while RTS is under handshaking.
int portSetModemControl(PortHandle h, const ModemControl& mc);
// 73: copies the port's DCB.
int portGetDcb(PortHandle h, DeviceControlBlock& dcb);
// 53: replaces the DCB and applies its handshaking, flow control and DTR/RTS modes; a read
// blocked on the port re-evaluates its timeout at once. kSerialInvalidParameter for an invalid
// encoding, kSerialNotSupported for a handshake Linux cannot do; the DCB is then unchanged.
int portSetDcb(PortHandle h, const DeviceControlBlock& dcb);
// 65: transmit status bits (kTx...); all 0 when everything written has left the port.
int portGetTransmitStatus(PortHandle h, uint8_t& status);
// 67: modem input lines (kModem...); all off once the device has gone away.
int portGetModemInput(PortHandle h, uint8_t& lines);
// 66: the modem output lines as the program last set them: bit 0 DTR, bit 1 RTS.
int portGetModemOutput(PortHandle h, uint8_t& lines);
// 68: characters waiting in the input queue and the queue size.
int portGetInputQueueCount(PortHandle h, InputQueueCount& q);
// Waits until the modem input lines read other than `lines`, then reads them into it. It returns
// sooner, with the lines as they read then (perhaps unchanged), when the port closes or
// portWakeModemWaiters is called, and after about a second on a device that cannot tell when
// its lines change (it is read again then). Without a change nothing runs: a tty that supports
// it waits in the kernel (TIOCMIWAIT), the built-in modem and the loopback wait on their own
// state, a pty's lines never change.
int portWaitModemInput(PortHandle h, uint8_t& lines);
// Makes every portWaitModemInput on h return.
void portWakeModemWaiters(PortHandle h);

// Closes every port, forgets every loopback and puts the COM map and lock directory back to
// their defaults.
void resetSerialState();

}  // namespace korvante::platform
