// The COM port as the program uses it: opening it (asking for another port when it cannot be
// opened), line speed and format, the program's own device-control values merged into the
// driver's DCB, break, DTR and the process priority for time-critical work.
#pragma once

#include <cstdint>
#include <string>

#include "platform/serial/serial_driver.h"

namespace korvante {

// The few DCB values the program owns; applyDcb merges them into the driver's block.
struct DcbSettings {
    uint16_t writeTimeout = 20;  // hundredths of a second
    uint16_t readTimeout = 200;  // hundredths of a second; 0 pauses, 65535 waits
    uint8_t handshake = 0x01;    // DTR on; 09 adds CTS output handshaking
    uint8_t flowReplace = 0x43;  // XON/XOFF bits 0-1, RTS mode bits 6-7
    uint8_t timeoutMode = 0x04;  // 02 normal, 04 wait for something, 05 remote
};
// Written by the main thread (and a host-started B transfer); read wherever applyDcb runs.
extern DcbSettings dcbSettings;

// The open port, shared by every thread; 0 until openPort succeeded. The main thread changes it
// with storePortHandle; a thread that reads it without holding a port lock (the carrier thread)
// uses loadPortHandle.
extern platform::PortHandle portHandle;
platform::PortHandle loadPortHandle();
void storePortHandle(platform::PortHandle h);

// Opens `portName` of the setup; on failure asks for COM1-3 and retries. A name other than
// COM1-COM3 counts as a failure. Returns 0 with the port open, or 255 when the user pressed ESC
// (the caller runs the shutdown sequence).
int openPort();
// The "cannot be accessed" prompt; returns the key pressed: '1', '2', '3' or 27 (ESC). When
// serial adapters are plugged in, they are listed under it by letter; a letter picks one, given
// back as its stable name in pickedDevice (and the letter returned).
int askForPort(std::string* pickedDevice = nullptr);
// Closes the port and opens the one `portRow` names (asking again when it cannot be opened),
// then applyDcb. Returns 0, or 255 after ESC (the caller runs the shutdown sequence).
int reopenPort();
// When the port's device has gone away and its device path leads to a device again (the adapter
// plugged in again), opens that path as the port and gives it the settings in force: line speed,
// format and the DCB. False, with the lost port left as it was, when it is not back or cannot be
// opened yet. With the receive thread paused.
bool reopenReturnedPort();
// Gives the line speed of the setup (lineRate) to the driver and recomputes the two baud grid
// rows; returns the driver's code. A rate the driver refuses (out of range, or one the device
// cannot run at) leaves the line at the rate before, and the setup is put back to it as well.
int setBaudRate();
// The rate the driver last took; 0 before the first.
uint32_t rateInForce();
// The words for a rate the line refused: "The line cannot run at 250000 baud; it stays at 1200".
std::string refusedRateText(uint32_t rate);
// Waits until the transmitter is drained, gives dataBits/parity/stopBits to the driver, and
// recomputes the three grid rows.
void setLineControl();
// Returns when the driver reports nothing written is still waiting or being sent, or at once
// when the port is not open.
void waitTransmitDrained();
// Reads the driver's DCB, merges dcbSettings into it with the masks the program keeps, writes it.
void applyDcb();
// The merge applyDcb makes, on its own so it can be checked against any driver block.
platform::DeviceControlBlock mergeDcb(const platform::DeviceControlBlock& driver,
                                      const DcbSettings& settings);
// Break for one second; the receive thread is not paused.
void sendBreak();
// Lowers DTR (RTS untouched); a port that is not open is ignored.
void dtrOff();
// Raises DTR again (RTS untouched); a port that is not open is ignored.
void dtrOn();
// How long a pulse of DTR or RTS holds the line the other way (boards reset on the edge).
constexpr uint32_t kModemLinePulseMs = 100;
// Turns DTR (or RTS) the other way for kModemLinePulseMs and back, as boards want for a reset;
// the receive thread is not paused. Nothing when the port refuses (RTS under handshaking).
void pulseDtr();
void pulseRts();
// Time-critical priority when downloadPriority is 1, else regular; normalPriority: regular.
// Failures of the system call are ignored.
void raisePriority();
void normalPriority();

// Closes the port and puts dcbSettings back to its initial values.
void resetPortAccessState();

}  // namespace korvante
