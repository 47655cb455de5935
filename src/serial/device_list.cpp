/*
 * Lists the plugged-in serial adapters in a box and turns a typed letter back into one of them.
 * The caller fetches the list once and uses that same vector for drawing and for the key lookup,
 * so letter, row and index agree; nothing is kept between calls.
 */
#include "serial/device_list.h"

#include "platform/console/console.h"
#include "ui/templates.h"

namespace korvante {

std::vector<platform::SerialDeviceEntry> listedDevices() {
    std::vector<platform::SerialDeviceEntry> list = platform::listSerialDevices();
    if (list.size() > kMaxListedDevices) list.resize(kMaxListedDevices);
    return list;
}

std::string deviceListRow(std::size_t index, const platform::SerialDeviceEntry& device) {
    std::string row(1, static_cast<char>('A' + index));
    row += "  ";
    std::string_view node = device.device;
    if (node.substr(0, 5) == "/dev/") node.remove_prefix(5);
    std::string shown(node);
    // Pads a short node to 11 cells so the names line up; a longer one is not cut and pushes its
    // name right.
    if (shown.size() < 11) shown.resize(11, ' ');
    row += shown + ' ' + device.name;
    // Control bytes in a name the kernel or udev made would move the cursor: shown as "?".
    for (char& c : row)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F) c = '?';
    // 72 cells: the box's 76 less a border and a blank on each side.
    row.resize(kDeviceListWidth - 4, ' ');
    return row;
}

void drawDeviceList(int row, std::string_view title,
                    const std::vector<platform::SerialDeviceEntry>& devices, unsigned char normal,
                    unsigned char highlight) {
    drawDoubleBox(row, kDeviceListCol, kDeviceListWidth, deviceListHeight(devices.size()), normal);
    platform::consoleWriteCharStrAtt(row + 1, kDeviceListCol + 2, title, normal);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        platform::consoleWriteCharStrAtt(row + 2 + static_cast<int>(i), kDeviceListCol + 2,
                                         deviceListRow(i, devices[i]), highlight);
    }
}

int deviceForKey(int key, std::size_t devices) {
    if (key >= 'a' && key <= 'z') key -= 'a' - 'A';
    // With two devices "b" gives 1 and "c" gives -1; with none, every key is refused.
    if (key < 'A' || key >= 'A' + static_cast<int>(devices)) return -1;
    return key - 'A';
}

}  // namespace korvante
