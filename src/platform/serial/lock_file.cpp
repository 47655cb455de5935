#include "platform/serial/lock_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "platform/serial/serial_driver.h"

namespace korvante::platform {

namespace {

// Reads the pid out of a lock file. False when the file is gone (errno ENOENT) or holds no pid.
bool readLockPid(const std::string& path, pid_t& pid) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[32];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    errno = 0;
    if (n <= 0) return false;
    text[n] = 0;
    long value = 0;
    int digits = 0;
    const char* p = text;
    while (*p == ' ') ++p;
    for (; *p >= '0' && *p <= '9' && digits < 10; ++p, ++digits) value = value * 10 + (*p - '0');
    if (digits == 0 || (*p != '\n' && *p != 0) || value <= 0) return false;
    pid = static_cast<pid_t>(value);
    return true;
}

bool processAlive(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

std::string lockFileName(const std::string& devicePath) {
    std::string rest = devicePath;
    if (rest.rfind("/dev/", 0) == 0) {
        rest.erase(0, 5);
    } else if (auto slash = rest.rfind('/'); slash != std::string::npos) {
        rest.erase(0, slash + 1);
    }
    for (char& c : rest)
        if (c == '/') c = '_';
    return "LCK.." + rest;
}

int acquireDeviceLock(const std::string& dir, const std::string& devicePath,
                      std::string& lockPath) {
    lockPath.clear();
    if (dir.empty() || ::access(dir.c_str(), W_OK) != 0) return kSerialOk;
    const std::string path = dir + "/" + lockFileName(devicePath);
    char content[16];
    int len = std::snprintf(content, sizeof content, "%10ld\n", static_cast<long>(::getpid()));
    // A stale lock removed here may be retaken by someone else at once; a few rounds settle it.
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            bool wroteAll = ::write(fd, content, len) == len;
            ::close(fd);
            if (!wroteAll) {
                ::unlink(path.c_str());
                return kSerialOk;  // a full disk is no reason to refuse the port
            }
            lockPath = path;
            return kSerialOk;
        }
        if (errno != EEXIST) return kSerialOk;  // cannot lock here: go on without a lock
        pid_t holder = 0;
        if (!readLockPid(path, holder)) {
            if (errno == ENOENT) continue;  // removed meanwhile: try again
            return kSerialBusy;             // half-written or foreign: not ours to remove
        }
        if (processAlive(holder)) return kSerialBusy;
        ::unlink(path.c_str());
    }
    return kSerialBusy;
}

void releaseDeviceLock(const std::string& lockPath) {
    if (lockPath.empty()) return;
    pid_t holder = 0;
    if (readLockPid(lockPath, holder) && holder == ::getpid()) ::unlink(lockPath.c_str());
}

}  // namespace korvante::platform
