// Line speeds of a tty through the kernel's termios2 (TCGETS2/TCSETS2), which takes any rate
// (BOTHER) besides the named ones. Kept apart from tty_backend.cpp: the kernel's <asm/termbits.h>
// and the C library's <termios.h> define the same names differently and cannot meet in one file.
#pragma once

#include <cstdint>

namespace korvante::platform {

// Sets the tty's input and output speed to `rate`: through `namedSpeed` (a Bnnn constant, so that
// tcgetattr names it) when it is not 0, otherwise as BOTHER with the rate itself. The speed is read
// back, and when the driver put a rate of its own in its place (more than 3 % off, as a UART's
// driver does with a rate it cannot make), the settings before are put back. Returns 0, or
// kSerialNotSupported when the driver refused the rate, kSerialReadFault / kSerialWriteFault when
// the tty could not be read or written.
int setTtySpeed(int fd, uint32_t rate, unsigned namedSpeed);
// The tty's output speed in bits per second, however it was set; false when it cannot be read.
bool ttyOutputSpeed(int fd, uint32_t& rate);

}  // namespace korvante::platform
