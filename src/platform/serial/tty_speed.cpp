#include "platform/serial/tty_speed.h"

// The kernel's termios2; nothing here may bring in <termios.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <errno.h>
#include <sys/ioctl.h>

#include "platform/serial/serial_driver.h"

namespace korvante::platform {

namespace {

bool readTermios2(int fd, termios2& t) {
    return ::ioctl(fd, TCGETS2, &t) == 0;
}

// Within the tolerance of a UART's receiver: a driver's nearest divisor stays inside it.
bool closeEnough(uint32_t got, uint32_t asked) {
    const uint64_t off = got > asked ? got - asked : asked - got;
    return off * 100 <= static_cast<uint64_t>(asked) * 3;
}

}  // namespace

int setTtySpeed(int fd, uint32_t rate, unsigned namedSpeed) {
    termios2 before;
    if (!readTermios2(fd, before)) return kSerialReadFault;
    termios2 t = before;
    const unsigned code = namedSpeed != 0 ? namedSpeed : BOTHER;
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    // An input speed of B0 means "the same as the output speed".
    t.c_cflag |= code;
    t.c_ispeed = rate;
    t.c_ospeed = rate;
    if (::ioctl(fd, TCSETS2, &t) != 0) {
        return errno == EINVAL || errno == ENOTTY ? kSerialNotSupported : kSerialWriteFault;
    }
    termios2 now;
    if (!readTermios2(fd, now)) return kSerialReadFault;
    if (!closeEnough(now.c_ospeed, rate)) {
        ::ioctl(fd, TCSETS2, &before);
        return kSerialNotSupported;
    }
    return kSerialOk;
}

bool ttyOutputSpeed(int fd, uint32_t& rate) {
    termios2 t;
    if (!readTermios2(fd, t)) return false;
    rate = t.c_ospeed;
    return true;
}

}  // namespace korvante::platform
