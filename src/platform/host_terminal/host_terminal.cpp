#include "platform/host_terminal/host_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/host_terminal/beep.h"
#include "platform/host_terminal/cp437.h"
#include "platform/host_terminal/renderer.h"

namespace korvante::platform {
namespace {

enum TerminalState : int { kInactive = 0, kActive = 1, kSuspended = 2 };

// The restore path runs from signal handlers, so everything it reads is either atomic or
// written before g_state turns active, and its bytes are fixed here.
std::atomic<int> g_state{kInactive};
std::atomic<int> g_inFd{-1};
std::atomic<int> g_outFd{-1};
termios g_saved{};
termios g_raw{};

constexpr std::string_view kEnter = "\x1b[?1049h\x1b=\x1b[?1004h";
// Leaving resets the scrolling region the renderer may have left set.
constexpr std::string_view kLeave = "\x1b[r\x1b[0m\x1b[?1004l\x1b>\x1b[0 q\x1b[?25h\x1b[?1049l";

std::atomic<bool> g_focus{true};

constexpr int kEndingSignals[] = {SIGTERM, SIGHUP, SIGINT};
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::mutex g_setupMutex;  // start, suspend, resume, signal installation, the signal thread
struct sigaction g_oldActions[NSIG];
bool g_signalsInstalled = false;

// The program's handler, run on the signal thread. Never destroyed: the signal thread may still
// look at it while the process exits.
std::mutex g_handlerMutex;
std::function<void(int)>& programHandler() {
    static auto* handler = new std::function<void(int)>;
    return *handler;
}
std::atomic<bool> g_haveHandler{false};
std::atomic<bool> g_handlerBusy{false};  // a signal is with the program's handler
std::atomic<int> g_signalPipeRead{-1};
std::atomic<int> g_signalPipeWrite{-1};
std::thread* g_signalThread = nullptr;
std::atomic<bool> g_signalThreadStop{false};

void putBack() {
    const int previous = g_state.exchange(kInactive);
    if (previous != kActive) return;  // never started, done already, or suspended (put back then)
    cutRendererOutput();
    writeFully(g_outFd.load(), kLeave);
    tcsetattr(g_inFd.load(), TCSANOW, &g_saved);
}

void setDefaultAction(int sig) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

// Restores, then lets the signal end the process as if we had never caught it.
void endBySignal(int sig) {
    putBack();
    setDefaultAction(sig);
    raise(sig);  // blocked while this handler runs, delivered as it returns
}

void onEndingSignal(int sig) {
    const int savedErrno = errno;
    if (g_haveHandler.load() && !g_handlerBusy.exchange(true)) {
        unsigned char number = static_cast<unsigned char>(sig);
        int fd = g_signalPipeWrite.load();
        if (fd >= 0 && write(fd, &number, 1) == 1) {
            errno = savedErrno;
            return;
        }
        g_handlerBusy.store(false);
    }
    endBySignal(sig);
    errno = savedErrno;
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
    const int savedErrno = errno;
    putBack();
    // Hand over to whoever had the signal before (a sanitizer's report), else the default.
    const struct sigaction& old = g_oldActions[sig];
    const bool oldIsFunction = (old.sa_flags & SA_SIGINFO)
                                   ? old.sa_sigaction != nullptr
                                   : (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
    if (oldIsFunction) {
        sigaction(sig, &old, nullptr);
    } else {
        setDefaultAction(sig);
    }
    // A fault repeats by itself when the instruction runs again; a sent signal must be resent.
    if (info == nullptr || info->si_code <= 0) raise(sig);
    errno = savedErrno;
}

void installSignals() {
    if (g_signalsInstalled) return;
    for (int sig : kEndingSignals) {
        struct sigaction sa {};
        sa.sa_handler = onEndingSignal;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, &g_oldActions[sig]);
    }
    for (int sig : kFatalSignals) {
        struct sigaction sa {};
        sa.sa_sigaction = onFatalSignal;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, &g_oldActions[sig]);
    }
    g_signalsInstalled = true;
}

void uninstallSignals() {
    if (!g_signalsInstalled) return;
    for (int sig : kEndingSignals) sigaction(sig, &g_oldActions[sig], nullptr);
    for (int sig : kFatalSignals) sigaction(sig, &g_oldActions[sig], nullptr);
    g_signalsInstalled = false;
}

void signalThreadMain() {
    while (!g_signalThreadStop.load()) {
        pollfd p{g_signalPipeRead.load(), POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        unsigned char number;
        if (read(p.fd, &number, 1) != 1) continue;
        std::function<void(int)> handler;
        {
            std::lock_guard lock(g_handlerMutex);
            handler = programHandler();
        }
        if (handler) {
            handler(number);
        } else {
            // The handler went away after the signal came: do what it would have been spared.
            // This thread blocks the signal, so it must let it through to be ended by it.
            putBack();
            setDefaultAction(number);
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, number);
            pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
            raise(number);
        }
        g_handlerBusy.store(false);
    }
}

void stopSignalThread() {
    if (!g_signalThread) return;
    g_signalThreadStop.store(true);
    g_signalThread->join();
    delete g_signalThread;
    g_signalThread = nullptr;
    g_signalThreadStop.store(false);
}

void restoreAtExit() {
    putBack();
}

}  // namespace

int hostTerminalStart(int inFd, int outFd) {
    std::lock_guard setup(g_setupMutex);
    if (g_state.load() != kInactive) {
        errno = EBUSY;
        return -1;
    }
    termios original;
    if (tcgetattr(inFd, &original) != 0) return -1;
    g_saved = original;
    g_raw = original;
    cfmakeraw(&g_raw);  // also leaves output processing off and keys free of signals
    g_raw.c_cc[VMIN] = 1;
    g_raw.c_cc[VTIME] = 0;
    g_inFd.store(inFd);
    g_outFd.store(outFd);
    installSignals();
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(restoreAtExit); });

    g_state.store(kActive);  // from here on any way out puts the terminal back
    if (tcsetattr(inFd, TCSANOW, &g_raw) != 0) {
        const int error = errno;
        g_state.store(kInactive);
        errno = error;
        return -1;
    }
    writeBetweenFrames(outFd, kEnter);
    setRendererPaused(false);
    return 0;
}

void hostTerminalRestore() {
    putBack();
}

bool hostTerminalActive() {
    return g_state.load() != kInactive;
}

void setHostTerminalSignalHandler(std::function<void(int)> handler) {
    std::lock_guard setup(g_setupMutex);
    const bool have = static_cast<bool>(handler);
    {
        std::lock_guard lock(g_handlerMutex);
        programHandler() = std::move(handler);
    }
    if (have && !g_signalThread) {
        if (g_signalPipeRead.load() < 0) {
            int fds[2];
            if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;  // stays with the default
            g_signalPipeRead.store(fds[0]);
            g_signalPipeWrite.store(fds[1]);
        }
        // The thread starts with the ending signals blocked, so they go to the other threads
        // and never interrupt the one that runs the handler.
        sigset_t ending, saved;
        sigemptyset(&ending);
        for (int sig : kEndingSignals) sigaddset(&ending, sig);
        pthread_sigmask(SIG_BLOCK, &ending, &saved);
        try {
            g_signalThread = new std::thread(signalThreadMain);
        } catch (...) {
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        if (!g_signalThread) return;
    }
    g_haveHandler.store(have);
}

void hostSetFocus(bool focused) {
    g_focus.store(focused);
}

bool hostHasFocus() {
    return g_focus.load();
}

namespace {

// Code page 437 text made safe inside an OSC string.
std::string notificationText(std::string_view text) {
    constexpr size_t kMaxChars = 200;
    std::string out;
    size_t count = 0;
    for (char ch : text) {
        if (count++ == kMaxChars) break;
        const auto code = static_cast<uint8_t>(ch);
        if (code < 0x20 || code == 0x7F) {
            out += ' ';
        } else if (code == ';') {
            out += ',';
        } else {
            out += cp437ToUtf8(code);
        }
    }
    return out;
}

}  // namespace

bool hostNotify(std::string_view title, std::string_view body) {
    const std::string t = notificationText(title);
    const std::string b = notificationText(body);
    std::string sequence = "\x1b]9;" + b + "\x07";
    sequence += "\x1b]777;notify;" + t + ";" + b + "\x07";
    return hostWrite(sequence);
}

bool hostWrite(std::string_view bytes) {
    if (g_state.load() != kActive) return false;
    return writeBetweenFrames(g_outFd.load(), bytes);
}

int hostTerminalSuspend() {
    std::lock_guard setup(g_setupMutex);
    if (g_state.load() != kActive) return -1;
    setRendererPaused(true);
    writeBetweenFrames(g_outFd.load(), kLeave);
    tcsetattr(g_inFd.load(), TCSANOW, &g_saved);
    // Only now: a signal during the hand-over still finds the terminal to put back.
    int expected = kActive;
    return g_state.compare_exchange_strong(expected, kSuspended) ? 0 : -1;
}

int hostTerminalResume() {
    std::lock_guard setup(g_setupMutex);
    int expected = kSuspended;
    if (!g_state.compare_exchange_strong(expected, kActive)) return -1;
    if (tcsetattr(g_inFd.load(), TCSANOW, &g_raw) != 0) {
        const int error = errno;
        g_state.store(kSuspended);
        errno = error;
        return -1;
    }
    writeBetweenFrames(g_outFd.load(), kEnter);
    setRendererPaused(false);
    return 0;
}

void resetHostTerminalState() {
    putBack();
    resetRendererState();
    std::lock_guard setup(g_setupMutex);
    stopSignalThread();
    {
        std::lock_guard lock(g_handlerMutex);
        programHandler() = nullptr;
    }
    g_haveHandler.store(false);
    g_handlerBusy.store(false);
    uninstallSignals();
    g_state.store(kInactive);
    g_inFd.store(-1);
    g_outFd.store(-1);
    g_focus.store(true);
    resetBeepState();
}

}  // namespace korvante::platform
