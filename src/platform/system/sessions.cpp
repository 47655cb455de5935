#include "platform/system/sessions.h"

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/system/child_process.h"
#include "platform/system/paths.h"

namespace korvante::platform {

namespace {

std::mutex gSessionsMutex;
SessionHandover gHandover;
std::atomic<uint32_t> gNextSessionId{1};

// The multiplexer command is quick; a hung one must not hang the program.
constexpr std::chrono::seconds kMultiplexerTimeout{10};

ErrorCode runMultiplexer(const std::vector<std::string>& argv) {
    std::string path;
    ErrorCode rc = findProgram(argv[0], path);
    if (rc != kNoError) return kErrorGeneralFailure;
    SpawnOptions options;
    options.in.kind = ChildStream::kDevNull;
    options.out.kind = ChildStream::kDevNull;
    options.err.kind = ChildStream::kDevNull;
    pid_t pid;
    rc = spawnProgram(path, argv, options, pid);
    if (rc != kNoError) return kErrorGeneralFailure;
    int status = 0;
    if (!waitForChild(pid, status, kMultiplexerTimeout)) {
        kill(pid, SIGKILL);
        reapWhenDone(pid);
        return kErrorGeneralFailure;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? kNoError : kErrorGeneralFailure;
}

int exitStatusOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Runs the program on our own terminal and waits for it, as system() would: Ctrl-C and the quit
// key typed to it must not end us as well.
ErrorCode runOnOwnTerminal(const std::string& path, const std::vector<std::string>& argv,
                           const SessionHandover& handover, SessionResult& result) {
    struct sigaction ignore {
    }, oldInt{}, oldQuit{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (handover.beforeForeground) handover.beforeForeground();
    sigaction(SIGINT, &ignore, &oldInt);
    sigaction(SIGQUIT, &ignore, &oldQuit);
    pid_t pid;
    ErrorCode rc = spawnProgram(path, argv, SpawnOptions{}, pid);
    if (rc == kNoError) {
        result.processId = pid;
        int status = 0;
        pid_t r;
        while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        result.exitStatus = r == pid ? exitStatusOf(status) : -1;
    }
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGQUIT, &oldQuit, nullptr);
    if (handover.afterForeground) handover.afterForeground();
    return rc;
}

}  // namespace

void setSessionHandover(SessionHandover handover) {
    std::lock_guard<std::mutex> lock(gSessionsMutex);
    gHandover = std::move(handover);
}

ErrorCode startSession(const std::string& program, const std::string& parameters, bool foreground,
                       SessionResult& result, const SessionHandover* handover) {
    result = SessionResult{};
    std::string path;
    // Found here, by our PATH, so that a missing program is reported even when a multiplexer
    // would start it in a window that closes at once.
    ErrorCode rc = findProgram(program, path);
    if (rc != kNoError) return rc;
    std::vector<std::string> argv{program};
    for (std::string& a : splitParameters(parameters)) argv.push_back(std::move(a));

    if (!foreground) {
        SpawnOptions options;
        options.in.kind = ChildStream::kDevNull;
        options.out.kind = ChildStream::kDevNull;
        options.err.kind = ChildStream::kDevNull;
        options.newSession = true;
        pid_t pid;
        rc = spawnProgram(path, argv, options, pid);
        if (rc != kNoError) return rc;
        reapWhenDone(pid);
        result.processId = pid;
    } else if (getEnv("TMUX").has_value() || getEnv("STY").has_value()) {
        // The multiplexer starts it elsewhere, so a relative path must be made whole here.
        if (path[0] != '/') path = currentDirectory() + "/" + path;
        std::vector<std::string> command;
        if (getEnv("TMUX")) {
            command = {"tmux", "new-window"};
            std::string cwd = currentDirectory();
            if (!cwd.empty()) {
                command.push_back("-c");
                command.push_back(cwd);
            }
            command.push_back("--");
            if (argv.size() == 1) {
                // tmux hands a lone command word to a shell; quoted, the shell runs exactly it.
                command.push_back(shellQuote(path));
            } else {
                command.push_back(path);
                command.insert(command.end(), argv.begin() + 1, argv.end());
            }
        } else {
            // screen starts windows in its own directory; env moves to ours first. Full paths
            // throughout: screen would take a leading "-" or a number as its own option, and env
            // a "=" as a variable (such a path starts in screen's directory instead).
            command = {"screen", "-X", "screen"};
            std::string env, cwd = currentDirectory();
            if (!cwd.empty() && path.find('=') == std::string::npos &&
                findProgram("env", env) == kNoError && env[0] == '/')
                command.insert(command.end(), {env, "-C", cwd});
            command.push_back(path);
            command.insert(command.end(), argv.begin() + 1, argv.end());
        }
        rc = runMultiplexer(command);
        if (rc != kNoError) return rc;
    } else {
        SessionHandover registered;
        if (handover == nullptr) {
            std::lock_guard<std::mutex> lock(gSessionsMutex);
            registered = gHandover;
            handover = &registered;
        }
        rc = runOnOwnTerminal(path, argv, *handover, result);
        if (rc != kNoError) return rc;
    }
    result.sessionId = gNextSessionId.fetch_add(1);
    return kNoError;
}

void resetSessionsState() {
    std::lock_guard<std::mutex> lock(gSessionsMutex);
    gHandover = SessionHandover{};
    gNextSessionId.store(1);
}

}  // namespace korvante::platform
