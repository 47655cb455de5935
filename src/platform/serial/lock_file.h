// UUCP-style device lock files, so that two programs that follow the convention never share a
// serial port: LCK..<device> in the lock directory holds the owner's pid as a ten-character
// right-aligned decimal number and a newline.
#pragma once

#include <string>

namespace korvante::platform {

// The lock file name for a device path: "LCK.." and the path below /dev with "/" as "_"
// (/dev/ttyS0 -> LCK..ttyS0, /dev/pts/3 -> LCK..pts_3); outside /dev, the last path element.
std::string lockFileName(const std::string& devicePath);
// Takes the lock on devicePath in dir. A lock whose pid is dead is removed and taken. Returns 0
// (lockPath = the file made, or "" when dir is empty or not writable and locking is skipped), or
// kSerialBusy when a live process holds the lock or the lock file cannot be understood.
int acquireDeviceLock(const std::string& dir, const std::string& devicePath, std::string& lockPath);
// Removes a lock made by acquireDeviceLock, if it still holds this process's pid; "" is ignored.
void releaseDeviceLock(const std::string& lockPath);

}  // namespace korvante::platform
