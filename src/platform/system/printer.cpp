/*
 * Sends print data to a device, a file or a command's standard input through one kind of handle.
 * The configured path is shared state behind a mutex; printerOpen works from a copy, so a later
 * change affects only later opens. A leading '|' leads to a pipe and a child process, other paths
 * to a plain open. Writing then works on the descriptor alike, and a process id above 0 tells
 * printerClose there is a child to reap.
 */
#include "platform/system/printer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/system/child_process.h"
#include "platform/system/files.h"

namespace korvante::platform {

namespace {

std::mutex gPrinterMutex;
std::string gPrinterPath = kDefaultPrinterPath;

ErrorCode openCommand(const std::string& commandLine, PrinterHandle& h) {
    std::vector<std::string> argv = splitParameters(commandLine);
    if (argv.empty()) return kErrorInvalidParameter;
    std::string path;
    ErrorCode rc = findProgram(argv[0], path);
    if (rc != kNoError) return rc;
    int fds[2];
    // Close-on-exec keeps the write end from leaking into programs started later; a stray copy
    // there would hold back the command's end of input.
    if (pipe2(fds, O_CLOEXEC) != 0) return errorFromErrno(errno);
    SpawnOptions options;
    options.in.kind = ChildStream::kFd;
    options.in.fd = fds[0];
    // Whatever the command says (a print job number...) must not land on our screen.
    options.out.kind = ChildStream::kDevNull;
    options.err.kind = ChildStream::kDevNull;
    pid_t pid;
    rc = spawnProgram(path, argv, options, pid);
    // With our copy of the read end gone, a write after the command exits can fail instead of
    // filling the pipe.
    close(fds[0]);
    if (rc != kNoError) {
        close(fds[1]);
        return rc;
    }
    h.fd = fds[1];
    h.pid = pid;
    return kNoError;
}

}  // namespace

void setPrinterPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(gPrinterMutex);
    gPrinterPath = path.empty() ? kDefaultPrinterPath : path;
}

std::string printerPath() {
    std::lock_guard<std::mutex> lock(gPrinterMutex);
    return gPrinterPath;
}

ErrorCode printerOpen(PrinterHandle& h) {
    h = PrinterHandle{};
    std::string path = printerPath();
    if (path[0] == '|') return openCommand(path.substr(1), h);
    int fd;
    do {
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Tells a missing directory from a missing file: "/nodir/lp" gives kErrorPathNotFound when
        // /nodir is absent, but a missing "/lp" gives kErrorFileNotFound, its parent being the
        // root.
        if (errno == ENOENT || errno == ENOTDIR) {
            std::string::size_type slash = path.find_last_of('/');
            if (slash != std::string::npos && slash > 0 &&
                access(path.substr(0, slash).c_str(), F_OK) != 0)
                return kErrorPathNotFound;
            return kErrorFileNotFound;
        }
        return errorFromErrno(errno);
    }
    h.fd = fd;
    return kNoError;
}

ErrorCode printerWrite(PrinterHandle& h, const void* data, uint32_t count, uint32_t& bytesWritten) {
    bytesWritten = 0;
    if (h.fd < 0) return kErrorInvalidHandle;
    return fileWrite(h.fd, data, count, bytesWritten);
}

ErrorCode printerClose(PrinterHandle& h) {
    if (h.fd < 0) return kErrorInvalidHandle;
    close(h.fd);
    if (h.pid > 0) reapWhenDone(h.pid);
    h = PrinterHandle{};
    return kNoError;
}

void resetPrinterState() {
    setPrinterPath("");
}

}  // namespace korvante::platform
