#include "platform/system/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace korvante::platform {

namespace {

// Guards the two strings below. It is not recursive, so programDirectory copies the home and drops
// the lock before it calls programPath, which takes the lock itself.
std::mutex gPathsMutex;
std::string gProgramHome;
std::string gProgramPathOverride;

// Stops at one character so that "/" survives: "/a//" becomes "/a", and "//" becomes "/".
std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    std::string cwd = currentDirectory();
    // With no readable current directory the path comes back still relative.
    if (cwd.empty()) return path;
    return joinPath(cwd, path);
}

// mkdir -p: each missing component is created with owner-only permissions.
void makeDirectories(const std::string& path) {
    // Starts past a leading "/", so "/a/b" makes "/a" first and then "/a/b". The result of mkdir
    // is ignored because components that already exist fail in the normal case.
    std::string::size_type pos = 1;
    while (true) {
        pos = path.find('/', pos);
        std::string part = path.substr(0, pos);
        if (!part.empty()) mkdir(part.c_str(), 0700);
        if (pos == std::string::npos) break;
        ++pos;
    }
}

std::string homeDirectory() {
    const char* home = getenv("HOME");
    if (home != nullptr && home[0] != '\0') return home;
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    // The strings in pw point into buf, so pw_dir has to be copied into the returned string before
    // buf goes away.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr)
        return result->pw_dir;
    return "/";
}

bool isFile(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a file counts and a dangling link does not.
    // Devices and pipes pass too, as only directories are refused.
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::string currentDirectory() {
    std::vector<char> buf(4096);
    while (getcwd(buf.data(), buf.size()) == nullptr) {
        // ERANGE means the buffer was too small, so it is doubled and tried again; other errors
        // give an empty result.
        if (errno != ERANGE) return {};
        buf.resize(buf.size() * 2);
    }
    return withoutTrailingSlash(buf.data());
}

ErrorCode changeDirectory(const std::string& path) {
    if (path.empty()) return kErrorPathNotFound;
    if (chdir(path.c_str()) == 0) return kNoError;
    if (errno == ENOENT || errno == ENOTDIR) return kErrorPathNotFound;
    return errorFromErrno(errno);
}

int currentDisk() {
    return 3;
}

ErrorCode selectDisk(int) {
    return kErrorInvalidDrive;
}

std::string dosToLinuxPath(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

ErrorCode searchPath(const std::string& dirList, const std::string& name, std::string& result) {
    if (name.empty()) return kErrorFileNotFound;
    if (name[0] == '/') {
        if (!isFile(name)) return kErrorFileNotFound;
        result = name;
        return kNoError;
    }
    std::string::size_type start = 0;
    // The last element sets start to size + 1, which ends the loop. For "a:b" start runs 0, 2, 4;
    // an empty list gets one pass that skips its empty element and ends in kErrorFileNotFound.
    while (start <= dirList.size()) {
        std::string::size_type end = dirList.find(':', start);
        if (end == std::string::npos) end = dirList.size();
        std::string dir = dirList.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = joinPath(dir, name);
            if (isFile(candidate)) {
                result = absolutePath(candidate);
                return kNoError;
            }
        }
        start = end + 1;
    }
    return kErrorFileNotFound;
}

ErrorCode searchEnvPath(const std::string& envName, const std::string& name, std::string& result) {
    std::optional<std::string> list = getEnv(envName);
    // An unset variable is told apart from one set to an empty value, which goes on to searchPath
    // and finds nothing there.
    if (!list) return kErrorEnvVarNotFound;
    return searchPath(*list, name, result);
}

std::optional<std::string> getEnv(const std::string& name) {
    const char* value = getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string programPath() {
    {
        std::lock_guard<std::mutex> lock(gPathsMutex);
        if (!gProgramPathOverride.empty()) return gProgramPathOverride;
    }
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    // readlink writes no terminating zero, so the string is built from the returned length.
    return std::string(buf.data(), static_cast<size_t>(n));
}

std::string dataDirectory() {
    std::string exe = programPath();
    std::string::size_type slash = exe.find_last_of('/');
    if (slash == std::string::npos) return {};
    // Where the build put the data directory relative to the bin directory.
    const std::string candidate = joinPath(exe.substr(0, slash + 1), KORVANTE_DATA_FROM_BIN);
    struct stat st {};
    if (stat(candidate.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    std::vector<char> buf(PATH_MAX + 1);
    // Resolves symbolic links and ".." parts, so callers get a plain absolute path.
    if (realpath(candidate.c_str(), buf.data()) == nullptr) return {};
    return std::string(buf.data());
}

std::string programDirectory() {
    std::string home;
    {
        std::lock_guard<std::mutex> lock(gPathsMutex);
        home = gProgramHome;
    }
    if (!home.empty()) {
        makeDirectories(home);
        return home;
    }
    std::string exe = programPath();
    std::string::size_type slash = exe.find_last_of('/');
    if (slash != std::string::npos) {
        // For an executable directly in "/", substr(0, 0) would give an empty string instead of
        // the root.
        std::string dir = slash == 0 ? "/" : exe.substr(0, slash);
        if (access(dir.c_str(), W_OK) == 0 && dataDirectory().empty()) return dir;
    }
    std::string config;
    const char* xdg = getenv("XDG_CONFIG_HOME");
    // Relative values are to be ignored, as the base directory rules say.
    if (xdg != nullptr && xdg[0] == '/')
        config = xdg;
    else
        config = joinPath(homeDirectory(), ".config");
    std::string dir = withoutTrailingSlash(joinPath(withoutTrailingSlash(config), "korvante"));
    makeDirectories(dir);
    return dir;
}

void setProgramHome(const std::string& dir) {
    // Made absolute now, so a later changeDirectory does not move the home. This happens before
    // the lock is taken, keeping the file system call outside it.
    std::string value = dir.empty() ? std::string() : withoutTrailingSlash(absolutePath(dir));
    std::lock_guard<std::mutex> lock(gPathsMutex);
    gProgramHome = value;
}

void setProgramPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(gPathsMutex);
    gProgramPathOverride = path;
}

void resetPathsState() {
    std::lock_guard<std::mutex> lock(gPathsMutex);
    gProgramHome.clear();
    gProgramPathOverride.clear();
}

}  // namespace korvante::platform
