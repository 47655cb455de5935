// Serial adapters by their stable names. udev gives every USB serial adapter a link in
// /dev/serial/by-id named after its maker, model and serial number, which stays the same
// whichever ttyUSBn or ttyACMn the kernel gives it this time. The driver lists those links, finds
// an adapter by a pattern on their names ("usb:FTDI*"), and watches for a pulled adapter's name
// to come back, with inotify, so waiting costs nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvante::platform {

// The directory of stable names: $KORVANTE_SERIAL_BY_ID when set, else /dev/serial/by-id.
std::string serialDeviceDirectory();
// Another directory (tests: a temporary one of links to ptys); "" goes back to the default.
void setSerialDeviceDirectory(std::string dir);

struct SerialDeviceEntry {
    std::string name;    // the link's name, e.g. usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0
    std::string path;    // the directory and the name: what a COM path names
    std::string device;  // what it leads to now, e.g. /dev/ttyUSB0
};

// The names in the directory that lead to a character device, sorted by name; empty when the
// directory is missing (no adapter plugged in).
std::vector<SerialDeviceEntry> listSerialDevices();

// The COM path form that finds an adapter by its name: "usb:" and a pattern.
constexpr std::string_view kDevicePatternPrefix = "usb:";
bool isDevicePattern(std::string_view target);
// The stable path of the first listed name (in name order) that the pattern matches: shell
// wildcards (* ? [...]), case ignored, against the whole name or the name without its "usb-".
// False when none does.
bool findDeviceByPattern(std::string_view pattern, std::string& path);

// Who a name is: the link's (or node's) own inode and the inode of what it leads to. A name
// made again (a re-plugged adapter, whose link and node udev makes anew) is another one.
struct DeviceNameIdentity {
    bool present = false;  // the name leads to a character device
    uint64_t nameDev = 0, nameIno = 0;
    uint64_t targetDev = 0, targetIno = 0;
    bool operator==(const DeviceNameIdentity&) const = default;
};
DeviceNameIdentity deviceNameIdentity(const std::string& path);

// Waits for something to change where a device name lives: the directory holding the name (or
// its nearest existing parent, when udev removed the directory with its last link). udev makes
// a re-plugged adapter's link anew, so that directory is where it shows. No polling: the wait
// sleeps in poll() on an inotify descriptor and an eventfd for wake().
class DeviceNameWatch {
  public:
    explicit DeviceNameWatch(std::string path);
    ~DeviceNameWatch();
    DeviceNameWatch(const DeviceNameWatch&) = delete;
    DeviceNameWatch& operator=(const DeviceNameWatch&) = delete;

    // False when the eventfd could not be made: the watch cannot be woken and must not be used.
    bool usable() const { return wakeFd_ >= 0; }
    // False when inotify could not be made: wait() then waits only for wake().
    bool watching() const { return inotify_ >= 0; }
    const std::string& path() const { return path_; }
    // Returns true when something changed in a watched directory (events since the last call
    // count), false when woken. Waits without limit.
    bool wait();
    // Makes a pending or the next wait() return false. Any thread.
    void wake();
    // How many times wait() has returned (tests: a watch must not spin).
    uint64_t wakeups() const { return wakeups_.load(); }

  private:
    void arm();

    std::string path_;
    std::string dir_;    // the directory wanted
    std::string armed_;  // the directory watched now (the nearest existing one)
    int watch_ = -1;
    int inotify_ = -1;
    int wakeFd_ = -1;
    std::atomic<uint64_t> wakeups_{0};
};

}  // namespace korvante::platform
