#include "platform/keyboard/keyboard_reader.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/keyboard/keyboard.h"

namespace korvante::platform {

namespace {

// One run of the reader. Shared by the thread and the control functions, so the wake-up
// descriptor stays open until both are done with it.
struct ReaderRun {
    int fd = -1;
    int wakeFd = -1;
    KeyDialect dialect = KeyDialect::kXterm;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> finished{false};

    ~ReaderRun() {
        if (wakeFd >= 0) close(wakeFd);
    }
    void wake() {
        uint64_t one = 1;
        ssize_t n = write(wakeFd, &one, sizeof one);
        (void)n;  // the counter only ever needs to be nonzero
    }
};

struct ReaderGlobals {
    std::mutex control;  // the run and its thread
    std::shared_ptr<ReaderRun> run;
    std::thread thread;

    std::mutex handlers;  // never held while a handler runs
    std::function<void(bool)> focusHandler;
    std::function<void()> endHandler;
};

ReaderGlobals& globals() {
    static ReaderGlobals g;
    return g;
}

void deliver(const DecodeResult& result) {
    for (const KeyEvent& key : result.keys) kbdPushKey(key);
    if (result.focus.empty()) return;
    std::function<void(bool)> handler;
    {
        std::lock_guard lock(globals().handlers);
        handler = globals().focusHandler;
    }
    if (!handler) return;
    for (FocusEvent f : result.focus) handler(f == FocusEvent::kGained);
}

void readerLoop(std::shared_ptr<ReaderRun> run) {
    pthread_setname_np(pthread_self(), "keyboard");
    KeyDecoderState state;
    state.dialect = run->dialect;
    std::string pending;
    char buffer[4096];
    bool ended = false;  // input ended, as opposed to a stop

    while (!run->stopRequested.load()) {
        if (!kbdWaitForRoom(kKeyQueueLimit, 50)) continue;

        const bool unsettled = !pending.empty() || state.inString || state.inLongCsi;
        pollfd fds[2] = {{run->fd, POLLIN, 0}, {run->wakeFd, POLLIN, 0}};
        int ready = poll(fds, 2, unsettled ? kKeySequenceWaitMs : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            ended = true;
            break;
        }
        if (fds[1].revents != 0) break;
        if (ready == 0) {  // silence: settle what is pending
            deliver(decodeKeys(pending, true, state));
            pending.clear();
            continue;
        }
        if (fds[0].revents & POLLNVAL) {
            ended = true;
            break;
        }
        ssize_t n = read(run->fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
            ended = true;
            break;
        }
        pending.append(buffer, static_cast<size_t>(n));
        DecodeResult result = decodeKeys(pending, false, state);
        pending.erase(0, result.consumed);
        deliver(result);
    }

    if (ended) {
        // A last lone ESC is still a key the user pressed.
        deliver(decodeKeys(pending, true, state));
        run->finished.store(true);
        std::function<void()> handler;
        {
            std::lock_guard lock(globals().handlers);
            handler = globals().endHandler;
        }
        if (handler) handler();
    }
    run->finished.store(true);
}

// Takes the thread out of the globals and ends it: joined, or left to finish when the caller is
// the reader thread itself (a handler stopping its own reader).
void finishThread(std::thread thread) {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

}  // namespace

bool startKeyboardReader(int fd, KeyDialect dialect) {
    if (fd < 0) return false;
    ReaderGlobals& g = globals();
    std::unique_lock lock(g.control);
    if (g.run && !g.run->finished.load()) return false;
    std::thread old = std::move(g.thread);
    g.run.reset();

    auto run = std::make_shared<ReaderRun>();
    run->fd = fd;
    run->dialect = dialect;
    run->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (run->wakeFd < 0) {
        lock.unlock();
        finishThread(std::move(old));
        return false;
    }
    g.run = run;
    g.thread = std::thread(readerLoop, run);
    lock.unlock();
    finishThread(std::move(old));
    return true;
}

void stopKeyboardReader() {
    ReaderGlobals& g = globals();
    std::unique_lock lock(g.control);
    std::shared_ptr<ReaderRun> run = std::move(g.run);
    std::thread thread = std::move(g.thread);
    lock.unlock();
    if (run) {
        run->stopRequested.store(true);
        run->wake();
    }
    finishThread(std::move(thread));
}

bool keyboardReaderRunning() {
    ReaderGlobals& g = globals();
    std::lock_guard lock(g.control);
    return g.run && !g.run->finished.load();
}

void setKeyboardFocusHandler(std::function<void(bool)> handler) {
    std::lock_guard lock(globals().handlers);
    globals().focusHandler = std::move(handler);
}

void setKeyboardEndHandler(std::function<void()> handler) {
    std::lock_guard lock(globals().handlers);
    globals().endHandler = std::move(handler);
}

void resetKeyboardReaderState() {
    stopKeyboardReader();
    setKeyboardFocusHandler(nullptr);
    setKeyboardEndHandler(nullptr);
}

}  // namespace korvante::platform
