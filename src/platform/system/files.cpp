#include "platform/system/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace korvante::platform {

namespace {

// The tests' full disk: bytes that may still be written, -1 without a limit.
std::atomic<int64_t> g_diskSpace{-1};

// How many of count bytes the tests' disk still takes (all of them without a limit).
uint32_t spaceFor(uint32_t count) {
    int64_t left = g_diskSpace.load();
    for (;;) {
        if (left < 0) return count;
        const int64_t take = std::min<int64_t>(left, count);
        if (g_diskSpace.compare_exchange_weak(left, left - take))
            return static_cast<uint32_t>(take);
    }
}

// A missing name is "path not found" when its directory is missing too, as callers tell a bad
// directory from a missing file.
ErrorCode notFoundCode(const std::string& path) {
    std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return kErrorFileNotFound;
    std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kErrorPathNotFound;
    return kErrorFileNotFound;
}

// EBADF comes both for a closed handle and for one opened without the access asked for.
ErrorCode handleError(int fd, int err) {
    if (err == EBADF) return fcntl(fd, F_GETFL) >= 0 ? kErrorAccessDenied : kErrorInvalidHandle;
    return errorFromErrno(err);
}

ErrorCode pathError(int err, const std::string& path) {
    if (err == ENOENT) return notFoundCode(path);
    return errorFromErrno(err);
}

// Sharing is kept with an advisory flock, which belongs to this open (not to the process), so two
// opens in one process are held apart like two programs. An open that denies others both reading
// and writing takes it exclusively; every other open takes it shared, so an exclusive open is
// refused while any other open exists and refuses all others while it lasts. The partial
// denials (deny read, deny write) are shared claims: flock has no finer grain.
ErrorCode claimSharing(int fd, bool exclusive) {
    int rc;
    do {
        rc = flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return kNoError;
    if (errno == EWOULDBLOCK) return kErrorSharingViolation;
    // A file system without locks (or one that fakes flock with byte-range locks, which then
    // depend on the access mode): the open goes ahead without a sharing claim.
    return kNoError;
}

// A rename that finds nothing: the source is missing, or else the target's directory.
ErrorCode moveNotFound(const std::string& from) {
    struct stat st {};
    if (lstat(from.c_str(), &st) != 0) return notFoundCode(from);
    return kErrorPathNotFound;
}

ErrorCode setLength(int fd, const std::string& path, bool canWrite, off_t length) {
    int rc;
    do {
        rc = canWrite ? ftruncate(fd, length) : truncate(path.c_str(), length);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? kNoError : errorFromErrno(errno);
}

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool globMatch(std::string_view pattern, std::string_view name) {
    size_t p = 0, n = 0;
    size_t starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == '?' || lowerAscii(pattern[p]) == lowerAscii(name[n]))) {
            ++p;
            ++n;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

FileDateTime localDateTime(time_t t) {
    struct tm tm {};
    FileDateTime dt;
    if (localtime_r(&t, &tm) == nullptr) return dt;
    dt.year = static_cast<uint16_t>(tm.tm_year + 1900);
    dt.month = static_cast<uint8_t>(tm.tm_mon + 1);
    dt.day = static_cast<uint8_t>(tm.tm_mday);
    dt.hours = static_cast<uint8_t>(tm.tm_hour);
    dt.minutes = static_cast<uint8_t>(tm.tm_min);
    dt.seconds = static_cast<uint8_t>(tm.tm_sec);
    return dt;
}

bool nameLess(const FindEntry& a, const FindEntry& b) {
    size_t n = std::min(a.name.size(), b.name.size());
    for (size_t i = 0; i < n; ++i) {
        char x = lowerAscii(a.name[i]), y = lowerAscii(b.name[i]);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    return a.name < b.name;
}

}  // namespace

namespace {

ErrorCode openFile(const std::string& path, uint16_t openAction, uint16_t openMode, FileHandle& h,
                   uint16_t* actionTaken, uint32_t initialSize, bool plainOnly) {
    h = kNoFileHandle;
    if (actionTaken) *actionTaken = 0;
    unsigned ifExists = openAction & 0x0F;
    unsigned ifMissing = (openAction >> 4) & 0x0F;
    if ((openAction & 0xFF00) != 0 || ifExists > 2 || ifMissing > 1 ||
        (ifExists == 0 && ifMissing == 0))
        return kErrorInvalidParameter;
    if (path.empty()) return kErrorFileNotFound;

    int flags;
    switch (openMode & 0x7) {
        case 0:
            flags = O_RDONLY;
            break;
        case 1:
            flags = O_WRONLY;
            break;
        case 2:
            flags = O_RDWR;
            break;
        default:
            return kErrorInvalidAccess;
    }
    const bool writes = (openMode & 0x7) != 0;
    // 0 is the old compatibility mode: on a single-user system it denies nothing.
    const unsigned sharing = (openMode >> 4) & 0x7;
    if (sharing > 4) return kErrorInvalidParameter;
    const bool exclusive = sharing == 1;
    // Non-blocking only for the open itself, so a FIFO nobody writes to cannot hang it.
    flags |= O_NOCTTY | O_NONBLOCK;
    if (openMode & kOpenNoInherit) flags |= O_CLOEXEC;
    if (openMode & kOpenWriteThrough) flags |= O_DSYNC;
    if (plainOnly) flags |= O_NOFOLLOW;

    int fd = -1;
    bool created = false;
    // Create and open are two steps; a file removed or created between them makes us try again.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        if (ifMissing == 1) {
            fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
            if (fd >= 0) {
                created = true;
                break;
            }
            if (errno == EINTR) continue;
            if (errno == ELOOP && plainOnly) return kErrorAccessDenied;
            if (errno != EEXIST) return pathError(errno, path);
            if (ifExists == 0) return kErrorOpenFailed;
        }
        if (plainOnly) {
            // Whatever is there is looked at before it is opened: opening a device or a FIFO
            // can act on it.
            struct stat there {};
            if (lstat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode))
                return kErrorAccessDenied;
        }
        fd = open(path.c_str(), flags);
        if (fd >= 0) break;
        if (errno == EINTR || (errno == ENOENT && ifMissing == 1)) continue;
        if (errno == ELOOP && plainOnly) return kErrorAccessDenied;
        return pathError(errno, path);
    }
    if (fd < 0) return kErrorOpenFailed;

    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    struct stat st {};
    const bool statted = fstat(fd, &st) == 0;
    if ((statted && S_ISDIR(st.st_mode)) || (plainOnly && (!statted || !S_ISREG(st.st_mode)))) {
        close(fd);
        return kErrorAccessDenied;
    }
    ErrorCode rc = claimSharing(fd, exclusive);
    // Replacing happens only after the sharing check, so a file another open protects is
    // never cut short.
    if (rc == kNoError && !created && ifExists == 2) {
        rc = setLength(fd, path, writes, 0);
        if (rc == kNoError && initialSize > 0) rc = setLength(fd, path, writes, initialSize);
    } else if (rc == kNoError && created && initialSize > 0) {
        rc = setLength(fd, path, writes, initialSize);
    }
    if (rc != kNoError) {
        close(fd);
        return rc;
    }
    h = fd;
    if (actionTaken)
        *actionTaken = created ? kFileCreated : (ifExists == 2 ? kFileTruncated : kFileExisted);
    return kNoError;
}

}  // namespace

ErrorCode fileOpen(const std::string& path, uint16_t openAction, uint16_t openMode, FileHandle& h,
                   uint16_t* actionTaken, uint32_t initialSize) {
    return openFile(path, openAction, openMode, h, actionTaken, initialSize, false);
}

ErrorCode fileOpenPlain(const std::string& path, uint16_t openAction, uint16_t openMode,
                        FileHandle& h, uint16_t* actionTaken) {
    return openFile(path, openAction, openMode, h, actionTaken, 0, true);
}

ErrorCode fileRead(FileHandle h, void* buffer, uint32_t count, uint32_t& bytesRead) {
    bytesRead = 0;
    ssize_t n;
    do {
        n = read(h, buffer, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return handleError(h, errno);
    bytesRead = static_cast<uint32_t>(n);
    return kNoError;
}

ErrorCode fileWrite(FileHandle h, const void* data, uint32_t count, uint32_t& bytesWritten) {
    bytesWritten = 0;
    // SIGPIPE is held back while writing so that a pipe whose reader is gone gives an error
    // code instead of ending the program.
    sigset_t pipeSet, oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    const char* p = static_cast<const char*>(data);
    int err = 0;
    const uint32_t room = spaceFor(count);
    while (bytesWritten < count) {
        if (bytesWritten == room) {
            err = ENOSPC;
            break;
        }
        ssize_t n = write(h, p + bytesWritten, room - bytesWritten);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        bytesWritten += static_cast<uint32_t>(n);
    }
    if (err == EPIPE && !sigismember(&oldSet, SIGPIPE)) {
        struct timespec zero {};
        while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    if (err == 0 || bytesWritten > 0) return kNoError;
    return handleError(h, err);
}

ErrorCode fileSeek(FileHandle h, int64_t offset, int origin, uint64_t& newPosition) {
    int whence;
    switch (origin) {
        case kSeekFromStart:
            whence = SEEK_SET;
            break;
        case kSeekFromCurrent:
            whence = SEEK_CUR;
            break;
        case kSeekFromEnd:
            whence = SEEK_END;
            break;
        default:
            return kErrorInvalidFunction;
    }
    off_t pos = lseek(h, static_cast<off_t>(offset), whence);
    if (pos < 0) {
        if (errno == EINVAL) return kErrorNegativeSeek;
        return errno == EBADF ? kErrorInvalidHandle : errorFromErrno(errno);
    }
    newPosition = static_cast<uint64_t>(pos);
    return kNoError;
}

ErrorCode fileSize(FileHandle h, uint64_t& size) {
    struct stat st {};
    if (fstat(h, &st) != 0) return kErrorInvalidHandle;
    size = static_cast<uint64_t>(st.st_size);
    return kNoError;
}

ErrorCode fileSetSize(FileHandle h, uint64_t size) {
    if (h < 0) return kErrorInvalidHandle;
    if (ftruncate(h, static_cast<off_t>(size)) == 0) return kNoError;
    return errno == EBADF ? kErrorInvalidHandle : errorFromErrno(errno);
}

ErrorCode fileClose(FileHandle h) {
    if (h < 0) return kErrorInvalidHandle;
    // Linux releases the descriptor even when close reports EINTR, so it is never retried.
    if (close(h) != 0 && errno == EBADF) return kErrorInvalidHandle;
    return kNoError;
}

ErrorCode fileDelete(const std::string& path) {
    if (unlink(path.c_str()) != 0) return pathError(errno, path);
    return kNoError;
}

ErrorCode fileMove(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return kNoError;
    int err = errno;
    if (err == EEXIST) return kErrorAccessDenied;
    if (err == ENOENT) return moveNotFound(from);
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return errorFromErrno(err);
    // A file system without the no-replace rename: a hard link cannot replace either.
    if (link(from.c_str(), to.c_str()) == 0) {
        unlink(from.c_str());
        return kNoError;
    }
    err = errno;
    if (err == EEXIST) return kErrorAccessDenied;
    if (err == ENOENT) return moveNotFound(from);
    if (err != EPERM && err != EOPNOTSUPP && err != EMLINK) return errorFromErrno(err);
    // No hard links either (or a directory): look first, then rename.
    struct stat st {};
    if (lstat(to.c_str(), &st) == 0) return kErrorAccessDenied;
    if (rename(from.c_str(), to.c_str()) != 0)
        return errno == ENOENT ? moveNotFound(from) : errorFromErrno(errno);
    return kNoError;
}

ErrorCode fileSaveReplacing(const std::string& path, const void* data, size_t size,
                            const std::string& backupPath, bool* created) {
    if (created) *created = false;
    if (path.empty()) return kErrorFileNotFound;
    // Through a symbolic link to the file it names, so the link stays a link.
    std::string target = path;
    struct stat old {};
    const bool hadOld = stat(path.c_str(), &old) == 0;
    if (hadOld && S_ISDIR(old.st_mode)) return kErrorAccessDenied;
    struct stat link {};
    if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        if (char* real = realpath(path.c_str(), nullptr)) {
            target = real;
            free(real);
        }
    }

    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = target + ".~" + std::to_string(getpid()) + "_" + std::to_string(attempt);
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0 && errno != EEXIST && errno != EINTR) return pathError(errno, target);
    }
    if (fd < 0) return kErrorOpenFailed;
    if (created) *created = true;
    if (hadOld) fchmod(fd, old.st_mode & 07777);

    ErrorCode rc = kNoError;
    const char* p = static_cast<const char*>(data);
    while (rc == kNoError && size > 0) {
        const auto chunk = static_cast<uint32_t>(std::min<size_t>(size, 1u << 30));
        uint32_t written = 0;
        rc = fileWrite(fd, p, chunk, written);
        if (rc == kNoError && written < chunk) rc = kErrorDiskFull;
        p += written;
        size -= written;
    }
    // Written is not yet on the disk: only a flush that worked makes the rename safe.
    if (rc == kNoError && fsync(fd) != 0) rc = errorFromErrno(errno);
    if (close(fd) != 0 && rc == kNoError) rc = errorFromErrno(errno);
    struct stat backup {};
    const bool backupIsOld = !backupPath.empty() && stat(backupPath.c_str(), &backup) == 0 &&
                             backup.st_dev == old.st_dev && backup.st_ino == old.st_ino;
    if (rc == kNoError && hadOld && !backupPath.empty() && !backupIsOld) {
        // The old file gets its second name first, so the name itself is never missing.
        unlink(backupPath.c_str());
        if (::link(target.c_str(), backupPath.c_str()) != 0 &&
            ::rename(target.c_str(), backupPath.c_str()) != 0)
            rc = errorFromErrno(errno);
    }
    if (rc == kNoError && ::rename(temp.c_str(), target.c_str()) != 0) rc = errorFromErrno(errno);
    if (rc != kNoError) {
        unlink(temp.c_str());
        return rc;
    }
    // The rename itself is only lasting once the directory is flushed too.
    const std::string::size_type slash = target.find_last_of('/');
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return kNoError;
}

void setDiskSpaceForTests(int64_t bytes) {
    g_diskSpace.store(bytes < 0 ? -1 : bytes);
}

bool matchesDosPattern(std::string_view pattern, std::string_view name) {
    if (globMatch(pattern, name)) return true;
    if (name.find('.') != std::string_view::npos) return false;
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*")
        return globMatch(pattern.substr(0, pattern.size() - 2), name);
    if (!pattern.empty() && pattern.back() == '.')
        return globMatch(pattern.substr(0, pattern.size() - 1), name);
    return false;
}

ErrorCode findFirst(const std::string& fileSpec, uint16_t attributes, FindState& state,
                    FindEntry& entry) {
    findClose(state);
    std::string dir, pattern;
    std::string::size_type slash = fileSpec.find_last_of('/');
    if (slash == std::string::npos) {
        dir = ".";
        pattern = fileSpec;
    } else {
        dir = slash == 0 ? "/" : fileSpec.substr(0, slash);
        pattern = fileSpec.substr(slash + 1);
    }
    if (pattern.empty()) pattern = "*.*";

    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR) return kErrorPathNotFound;
        return errorFromErrno(err);
    }
    const uint16_t allowed = attributes | kAttrReadOnly | kAttrArchive;
    std::vector<FindEntry> found;
    while (struct dirent* de = readdir(d)) {
        std::string_view name = de->d_name;
        if (!matchesDosPattern(pattern, name)) continue;
        struct stat st {};
        if (fstatat(dirfd(d), de->d_name, &st, 0) != 0 &&
            fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        FindEntry e;
        e.name = std::string(name);
        if (S_ISDIR(st.st_mode)) {
            e.attributes = kAttrDirectory;
        } else {
            if (!S_ISREG(st.st_mode)) e.attributes = kAttrSystem;
            e.size = static_cast<uint64_t>(st.st_size);
        }
        if (name.size() > 1 && name[0] == '.' && name != "..") e.attributes |= kAttrHidden;
        if ((e.attributes & ~allowed) != 0) continue;
        e.lastWrite = localDateTime(st.st_mtim.tv_sec);
        found.push_back(std::move(e));
    }
    closedir(d);
    if (found.empty()) return kErrorNoMoreFiles;
    std::sort(found.begin(), found.end(), nameLess);
    state.entries = std::move(found);
    state.next = 0;
    state.active = true;
    return findNext(state, entry);
}

ErrorCode findNext(FindState& state, FindEntry& entry) {
    if (!state.active) return kErrorInvalidHandle;
    if (state.next >= state.entries.size()) return kErrorNoMoreFiles;
    entry = state.entries[state.next++];
    return kNoError;
}

void findClose(FindState& state) {
    state.entries.clear();
    state.entries.shrink_to_fit();
    state.next = 0;
    state.active = false;
}

}  // namespace korvante::platform
