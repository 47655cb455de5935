#include "platform/serial/serial_devices.h"

#include <dirent.h>
#include <fnmatch.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace korvante::platform {

namespace {

constexpr const char* kDefaultDirectory = "/dev/serial/by-id";
constexpr const char* kDirectoryVariable = "KORVANTE_SERIAL_BY_ID";

std::mutex g_dirMutex;
std::string g_dir;  // "" = the default; guarded by g_dirMutex

// What a change to a name in a watched directory looks like; a directory's own removal too.
constexpr uint32_t kWatchEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string parentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directory itself, or the nearest parent of it that exists.
std::string nearestExisting(std::string dir) {
    while (!isDirectory(dir) && dir != "/" && dir != ".") dir = parentOf(dir);
    return dir;
}

}  // namespace

std::string serialDeviceDirectory() {
    {
        std::lock_guard lock(g_dirMutex);
        if (!g_dir.empty()) return g_dir;
    }
    const char* env = ::getenv(kDirectoryVariable);
    return env && *env ? std::string(env) : std::string(kDefaultDirectory);
}

void setSerialDeviceDirectory(std::string dir) {
    std::lock_guard lock(g_dirMutex);
    g_dir = std::move(dir);
}

std::vector<SerialDeviceEntry> listSerialDevices() {
    std::vector<SerialDeviceEntry> list;
    const std::string dir = serialDeviceDirectory();
    DIR* d = ::opendir(dir.c_str());
    if (!d) return list;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        SerialDeviceEntry entry{name, dir + "/" + name, {}};
        struct stat st;
        // Only names that lead to a character device: never a disk or a file by mistake.
        if (::stat(entry.path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
        char resolved[PATH_MAX];
        entry.device = ::realpath(entry.path.c_str(), resolved) ? resolved : entry.path;
        list.push_back(std::move(entry));
    }
    ::closedir(d);
    std::sort(list.begin(), list.end(), [](const SerialDeviceEntry& a, const SerialDeviceEntry& b) {
        return a.name < b.name;
    });
    return list;
}

bool isDevicePattern(std::string_view target) {
    return target.size() > kDevicePatternPrefix.size() &&
           target.substr(0, kDevicePatternPrefix.size()) == kDevicePatternPrefix;
}

bool findDeviceByPattern(std::string_view pattern, std::string& path) {
    const std::string p(pattern);
    for (const SerialDeviceEntry& e : listSerialDevices()) {
        std::string_view shortName = e.name;
        if (shortName.substr(0, 4) == "usb-") shortName.remove_prefix(4);
        if (::fnmatch(p.c_str(), e.name.c_str(), FNM_CASEFOLD) == 0 ||
            ::fnmatch(p.c_str(), std::string(shortName).c_str(), FNM_CASEFOLD) == 0) {
            path = e.path;
            return true;
        }
    }
    return false;
}

DeviceNameIdentity deviceNameIdentity(const std::string& path) {
    DeviceNameIdentity id;
    struct stat name, target;
    if (::lstat(path.c_str(), &name) != 0 || ::stat(path.c_str(), &target) != 0) return id;
    if (!S_ISCHR(target.st_mode)) return id;
    id.present = true;
    id.nameDev = name.st_dev;
    id.nameIno = name.st_ino;
    id.targetDev = target.st_dev;
    id.targetIno = target.st_ino;
    return id;
}

DeviceNameWatch::DeviceNameWatch(std::string path)
    : path_(std::move(path)),
      dir_(parentOf(path_)),
      inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    arm();
}

DeviceNameWatch::~DeviceNameWatch() {
    if (inotify_ >= 0) ::close(inotify_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

// Watches the nearest existing directory of the wanted one, moving the watch when that changed
// (udev made or removed /dev/serial/by-id).
void DeviceNameWatch::arm() {
    if (inotify_ < 0) return;
    const std::string want = nearestExisting(dir_);
    if (want == armed_ && watch_ >= 0) return;
    if (watch_ >= 0) ::inotify_rm_watch(inotify_, watch_);
    watch_ = ::inotify_add_watch(inotify_, want.c_str(), kWatchEvents);
    armed_ = watch_ >= 0 ? want : std::string();
}

bool DeviceNameWatch::wait() {
    pollfd p[2] = {{wakeFd_, POLLIN, 0}, {inotify_, POLLIN, 0}};
    const nfds_t n = inotify_ >= 0 ? 2 : 1;
    int rc;
    do {
        rc = ::poll(p, n, -1);
    } while (rc < 0 && errno == EINTR);
    wakeups_.fetch_add(1);
    bool changed = false;
    if (n == 2 && (p[1].revents & POLLIN)) {
        alignas(inotify_event) char buf[4096];
        while (::read(inotify_, buf, sizeof buf) > 0) changed = true;
        arm();
    }
    if (p[0].revents & POLLIN) {
        uint64_t v;
        while (::read(wakeFd_, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
        }
        return false;
    }
    return changed;
}

void DeviceNameWatch::wake() {
    const uint64_t one = 1;
    if (wakeFd_ < 0) return;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

}  // namespace korvante::platform
