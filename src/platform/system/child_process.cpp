/*
 * Finds a program, starts it with chosen standard streams and collects its exit status. A command
 * line is split into arguments, findProgram turns the name into a path, and spawnProgram needs
 * that path because it does no search itself. The pid it yields must be reaped once, by
 * waitForChild or, when nobody wants the status, by reapWhenDone.
 */
#include "platform/system/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace korvante::platform {

// Quotes group but are dropped, and there is no escape for them: a "b c"d "" gives a, b cd and an
// empty argument. An unclosed quote runs to the end of the text.
std::vector<std::string> splitParameters(std::string_view parameters) {
    std::vector<std::string> args;
    std::string current;
    bool inArg = false, quoted = false;
    for (char c : parameters) {
        if (c == '"') {
            quoted = !quoted;
            inArg = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (inArg) args.push_back(std::move(current));
            // A moved-from string has unspecified contents, so it is emptied before reuse.
            current.clear();
            inArg = false;
        } else {
            current.push_back(c);
            inArg = true;
        }
    }
    if (inArg) args.push_back(std::move(current));
    return args;
}

namespace {

ErrorCode checkExecutable(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return errno == ENOTDIR ? kErrorPathNotFound : kErrorFileNotFound;
    if (!S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) return kErrorAccessDenied;
    return kNoError;
}

}  // namespace

ErrorCode findProgram(const std::string& program, std::string& path) {
    if (program.empty()) return kErrorFileNotFound;
    if (program.find('/') != std::string::npos) {
        ErrorCode rc = checkExecutable(program);
        if (rc == kNoError) path = program;
        return rc;
    }
    const char* env = getenv("PATH");
    std::string list = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
    ErrorCode best = kErrorFileNotFound;
    std::string::size_type start = 0;
    // The <= lets a trailing colon count as an empty last element: for "/bin:" (size 5) start
    // becomes 5 and ./program is tried, then start is 6 and the loop ends.
    while (start <= list.size()) {
        std::string::size_type end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        // An empty element means the current directory, as exec has it.
        std::string candidate =
            end > start ? list.substr(start, end - start) + "/" + program : "./" + program;
        ErrorCode rc = checkExecutable(candidate);
        if (rc == kNoError) {
            path = candidate;
            return kNoError;
        }
        // A match that may not be run does not stop the search, but it is the error reported if no
        // later directory has a usable one.
        if (rc == kErrorAccessDenied) best = rc;
        start = end + 1;
    }
    return best;
}

ErrorCode spawnProgram(const std::string& path, const std::vector<std::string>& argv,
                       const SpawnOptions& options, pid_t& pid) {
    pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return kErrorNotEnoughMemory;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return kErrorNotEnoughMemory;
    }
    const ChildStream* streams[3] = {&options.in, &options.out, &options.err};
    // The child carries these out in order 0, 1, 2, so a source descriptor below 3 means what it
    // is by then: err taken from 1 follows the new output. Any other kind adds no action and the
    // stream is inherited.
    for (int target = 0; target < 3; ++target) {
        const ChildStream& s = *streams[target];
        if (s.kind == ChildStream::kDevNull)
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                             target == 0 ? O_RDONLY : O_WRONLY, 0);
        else if (s.kind == ChildStream::kFd)
            posix_spawn_file_actions_adddup2(&actions, s.fd, target);
    }
    // The child gets its standard streams and nothing else: not the serial port, not the
    // printer pipe, not our files.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // Ignored signals and the signal mask survive an exec, so both are reset; otherwise a child
    // could start deaf to SIGPIPE or SIGTERM.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.newSession) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGQUIT, SIGPIPE, SIGHUP, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGTSTP,
                    SIGTTIN, SIGTTOU, SIGALRM})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr, &empty);

    std::vector<char*> args;
    // These pointers borrow the strings in argv, which must stay unchanged until posix_spawn
    // returns.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The error comes back as the return value, not in errno.
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid = 0;
        return errorFromErrno(rc);
    }
    return kNoError;
}

// A zero timeout still checks once. False means time ran out or waitpid failed; after a timeout
// the child is still unreaped and can be waited for again.
bool waitForChild(pid_t pid, int& status, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void reapWhenDone(pid_t pid) {
    // To waitpid, 0 and negative numbers mean a group or any child, which would steal another
    // caller's exit status.
    if (pid <= 0) return;
    try {
        std::thread([pid] {
            int status;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // No thread to spare: the child stays a zombie until the program ends, nothing worse.
    }
}

// Inside single quotes only the quote itself is special, so each one closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'. Empty text gives '', still one argument.
std::string shellQuote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

}  // namespace korvante::platform
