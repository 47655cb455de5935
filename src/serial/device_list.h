// The serial adapters plugged in, listed for the user to pick one by a letter instead of typing
// its name: under the port prompt, and in the line settings (D). A pick makes the adapter's
// stable name (/dev/serial/by-id/...) the device of a COM port for the run.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial/serial_devices.h"

namespace korvante {

// At most this many are listed, lettered A to F.
constexpr std::size_t kMaxListedDevices = 6;
// The list box: 76 columns from column 2, a title row and a row for each device.
constexpr int kDeviceListCol = 2;
constexpr int kDeviceListWidth = 76;
inline int deviceListHeight(std::size_t devices) {
    return static_cast<int>(devices) + 3;
}

// The adapters present, the first kMaxListedDevices of them in name order.
std::vector<platform::SerialDeviceEntry> listedDevices();
// A device's row: its letter, what it leads to now without "/dev/" and its stable name, cut to
// the box ("A  ttyUSB0     usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0").
std::string deviceListRow(std::size_t index, const platform::SerialDeviceEntry& device);
// Draws the box at `row` with the title and the rows.
void drawDeviceList(int row, std::string_view title,
                    const std::vector<platform::SerialDeviceEntry>& devices, unsigned char normal,
                    unsigned char highlight);
// The index a key picks ("A" or "a" the first), or -1.
int deviceForKey(int key, std::size_t devices);

}  // namespace korvante
