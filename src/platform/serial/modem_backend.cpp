/*
 * Implements a serial port whose far end is a software modem that makes and answers its calls over
 * TCP. Program writes go into the modem under one mutex, and the modem calls back through the
 * private ModemActions overrides to fill the terminal queue, fill the network queue or change the
 * call. A worker thread polls the sockets, brings received data in and runs the timers, giving up
 * the mutex only while it polls. Other threads wake it through an eventfd, and it wakes waiting
 * readers and writers through a condition variable. The backend must be started after
 * construction, and its destructor joins the worker before closing descriptors.
 */
#include "platform/serial/modem_backend.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/modem/hayes_modem.h"
#include "platform/modem/network.h"
#include "platform/modem/telnet_link.h"

namespace korvante::platform {

namespace {

constexpr const char* kDefaultTerminalType = "ANSI";
// Received data held for the program, and the program's data held for the network; past these
// the other side waits (TCP's window, or the program's write).
constexpr size_t kTerminalQueueLimit = 32768;
constexpr size_t kNetworkQueueLimit = 32768;
// A read begins whenever a queue is under its limit, so one read can overshoot by almost this
// much: 32767 bytes queued plus 16384 gives 49151.
constexpr size_t kReadChunk = 16384;
// Reported through a 16-bit field, so the terminal limit must stay at or below 65535.
constexpr uint16_t kInputQueueSize = kTerminalQueueLimit;

// Process-wide settings shared by all modem ports; m guards both strings.
struct ModemSettings {
    std::mutex m;
    std::string listen;
    std::string terminalType = kDefaultTerminalType;
};

// A function-local static is built on first use, and the language makes that safe between threads.
ModemSettings& settings() {
    static ModemSettings s;
    return s;
}

// A byte queue that is read from the front in small pieces without moving the rest each time.
class ByteQueue {
  public:
    size_t size() const { return bytes_.size() - head_; }
    bool empty() const { return size() == 0; }
    void append(std::string_view s) { bytes_.append(s); }
    // Copies out at most n bytes and returns the count, 0 when empty. The consumed front is erased
    // only once it exceeds 4096 bytes and half the string: with 10000 bytes stored, reaching a
    // head of 5001 moves the remaining 4999 down. Each erase thus moves fewer bytes than were
    // consumed.
    size_t take(uint8_t* out, size_t n) {
        n = std::min(n, size());
        std::memcpy(out, bytes_.data() + head_, n);
        head_ += n;
        if (head_ == bytes_.size()) {
            bytes_.clear();
            head_ = 0;
        } else if (head_ > 4096 && head_ * 2 > bytes_.size()) {
            bytes_.erase(0, head_);
            head_ = 0;
        }
        return n;
    }
    // The view points into the string, so it is valid only until the next change to the queue.
    std::string_view view() const { return std::string_view(bytes_).substr(head_); }
    void drop(size_t n) {
        head_ += std::min(n, size());
        if (head_ == bytes_.size()) {
            bytes_.clear();
            head_ = 0;
        }
    }
    void clear() {
        bytes_.clear();
        head_ = 0;
    }

  private:
    std::string bytes_;
    size_t head_ = 0;
};

class ModemBackend final : public SerialBackend, private ModemActions {
  public:
    // Takes ownership of both descriptors; listenFd is -1 when the port does not answer calls.
    ModemBackend(int wakeFd, int listenFd, std::string listenText)
        : wakeFd_(wakeFd), listenFd_(listenFd), listenText_(std::move(listenText)) {}

    ~ModemBackend() override {
        {
            // The flag is set under the lock so that the worker sees it when it next holds m_. The
            // lock must be released before the join, because the worker needs it to return from
            // poll and leave its loop.
            std::lock_guard lock(m_);
            stop_ = true;
            if (lookup_) lookup_->abandon();
        }
        signal();
        if (worker_.joinable()) worker_.join();
        // With the worker joined, nothing polls these descriptors any more. Those still in
        // toClose_ are calls dropped after its last pass.
        for (int fd : {sock_, callerFd_, listenFd_, wakeFd_})
            if (fd >= 0) ::close(fd);
        for (int fd : toClose_) ::close(fd);
    }

    // Kept apart from the constructor so that the thread starts on a fully built object.
    void start() {
        worker_ = std::thread([this] { run(); });
    }

    // Never blocks: an empty queue gives kSerialOk with got at 0, and the caller uses waitInput to
    // wait.
    int readNow(uint8_t* buf, size_t count, size_t& got) override {
        std::lock_guard lock(m_);
        got = toTerminal_.take(buf, count);
        // Reading from the network resumes only below half the limit, 16384 bytes, not at 32767.
        // Otherwise a program reading single bytes would wake the worker for nearly every one.
        if (throttled_ && toTerminal_.size() < kTerminalQueueLimit / 2) {
            throttled_ = false;
            signal();
        }
        return kSerialOk;
    }

    // With watchDevice false, arriving data does not end the wait; only wakeup() or the deadline
    // does.
    SerialWait waitInput(SerialDeadline deadline, bool watchDevice) override {
        return wait(deadline, wakeIn_, [&] { return watchDevice && !toTerminal_.empty(); });
    }

    // Off line, the modem takes the whole buffer. On line, only the room left in the network queue
    // is used: with 32000 bytes queued, at most 768 are taken. A wrote of 0 tells the caller to
    // use waitOutput.
    int writeNow(const uint8_t* buf, size_t count, size_t& wrote) override {
        std::lock_guard lock(m_);
        size_t take = count;
        if (modem_.online()) {
            const size_t queued = toNetwork_.size();
            // Telnet encoding can push the queue past its limit, so the comparison comes first;
            // the unsigned subtraction would wrap otherwise.
            take = queued >= kNetworkQueueLimit ? 0 : std::min(count, kNetworkQueueLimit - queued);
        }
        modem_.fromTerminal(std::string_view(reinterpret_cast<const char*>(buf), take),
                            ModemClock::now());
        wrote = take;
        timersChanged();
        return kSerialOk;
    }

    SerialWait waitOutput(SerialDeadline deadline) override {
        return wait(deadline, wakeOut_,
                    [&] { return !modem_.online() || toNetwork_.size() < kNetworkQueueLimit; });
    }

    // The flags stay set until a wait consumes them, so a wakeup that comes just before the wait
    // begins is not lost. Input and output have separate flags, and one waiter cannot use up the
    // other's.
    void wakeup() override {
        std::lock_guard lock(m_);
        wakeIn_ = wakeOut_ = true;
        cv_.notify_all();
    }

    // The speed limits no transfer by itself; it sets the rate at which received data is released
    // when the modem asks for line-rate pacing.
    int setBaudRate(uint32_t bitsPerSecond) override {
        std::lock_guard lock(m_);
        modem_.setLineSpeed(bitsPerSecond);
        return kSerialOk;
    }
    // There is no physical line behind the port, so format, flow control and break are accepted
    // and have no effect.
    int setLineControl(const LineControl&) override { return kSerialOk; }
    int setFlow(const SerialFlow&) override { return kSerialOk; }
    int setBreak(bool) override { return kSerialOk; }
    // Only DTR matters to the modem. RTS is ignored, and an absent DTR leaves the line as it was.
    int setModemLines(std::optional<bool> dtr, std::optional<bool>) override {
        if (!dtr) return kSerialOk;
        std::lock_guard lock(m_);
        modem_.setDtr(*dtr, ModemClock::now());
        timersChanged();
        return kSerialOk;
    }
    int modemInput(uint8_t& lines) override {
        std::lock_guard lock(m_);
        lines = kModemCts | kModemDsr;
        if (modem_.carrier()) lines |= kModemDcd;
        if (modem_.ringing()) lines |= kModemRi;
        return kSerialOk;
    }
    int transmitStatus(uint8_t& status) override {
        // The port between program and modem never holds bytes back: the modem takes them at
        // once (its own queue towards the network is not the port's transmitter).
        status = 0;
        return kSerialOk;
    }
    int inputCount(InputQueueCount& q) override {
        std::lock_guard lock(m_);
        // The queue can exceed its limit, so the count is capped before the cast; 65536 would
        // otherwise be reported as 0.
        q.waiting = static_cast<uint16_t>(std::min<size_t>(toTerminal_.size(), 0xFFFF));
        q.size = kInputQueueSize;
        return kSerialOk;
    }

  private:
    // The state of the network side, separate from whether the modem is on line: a call can be Up
    // while the modem is in command mode. Looking waits for the name lookup, and Connecting for a
    // TCP connect.
    enum class Net { Idle, Looking, Connecting, Up };

    // Shared by both waits. No deadline means waiting without limit. A wakeup wins over readiness
    // and is cleared here, so it ends one wait; at the deadline the condition is tested once more
    // before TimedOut is returned.
    template <typename Ready>
    SerialWait wait(SerialDeadline deadline, bool& woken, Ready ready) {
        std::unique_lock lock(m_);
        auto done = [&] { return woken || ready(); };
        if (deadline) {
            cv_.wait_until(lock, *deadline, done);
        } else {
            cv_.wait(lock, done);
        }
        if (woken) {
            woken = false;
            return SerialWait::Woken;
        }
        return ready() ? SerialWait::Ready : SerialWait::TimedOut;
    }

    // Wakes the worker so it looks at its sockets and timers again.
    void signal() {
        // An eventfd adds up writes until it is read, so several signals merge into one wakeup.
        // The write can fail for a full counter, but then the descriptor is already readable, so
        // the result may be ignored. No lock is needed.
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }

    // m_ held: the worker sleeps until the modem's next timer, reading the network only on
    // line; tell it when either changed.
    void timersChanged() {
        if (modem_.nextTimer() != workerTimer_ || modem_.online() != workerOnline_) signal();
    }

    // --- what the modem asks for (m_ held) ---

    void toTerminal(std::string_view bytes) override {
        // No limit applies here, so the modem's own replies always fit; readSocket is what stops
        // network data at the limit.
        toTerminal_.append(bytes);
        cv_.notify_all();
    }

    void toRemote(std::string_view bytes) override {
        // Without an established call there is nowhere to send the bytes, and they are dropped.
        if (net_ != Net::Up || bytes.empty()) return;
        const bool wasEmpty = toNetwork_.empty();
        if (telnet_) {
            std::string encoded;
            telnet_->fromTerminal(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                  encoded);
            toNetwork_.append(encoded);
        } else {
            toNetwork_.append(bytes);
        }
        // Sending at once spares a trip through the worker. If the queue already held data, the
        // socket was full and the worker is left to continue; whatever remains needs a signal so
        // that the worker polls for POLLOUT.
        if (wasEmpty) flushNetwork();
        if (!toNetwork_.empty()) signal();
    }

    void placeCall(const DialTarget& target) override {
        dropCall();
        target_ = target;
        net_ = Net::Looking;
        // The callback only signals, so it needs no lock and does no call handling. The worker
        // collects the result in run() once done() holds.
        lookup_ = NameLookup::start(target.host, target.port, [this] { signal(); });
    }

    // Turns the ringing caller's socket into the call's socket. dropCall() leaves callerFd_ alone,
    // so clearing the previous call first does not lose the caller. Telnet is always started here,
    // while an outgoing call starts it only if its target asks for it.
    void answerCall() override {
        dropCall();
        if (callerFd_ < 0) return;
        sock_ = callerFd_;
        callerFd_ = -1;
        setNoDelay(sock_);
        net_ = Net::Up;
        startTelnet();
        flushNetwork();
        signal();
    }

    void endCall() override {
        dropCall();
        signal();
    }

    std::string networkInfo() const override {
        std::string text = "TELNET AND RAW TCP, ";
        return text + (listenText_.empty() ? "NOT ANSWERING" : "ANSWERING ON " + listenText_);
    }

    // m_ held: a telnet link for the call now up, its offers queued for the network.
    void startTelnet() {
        // This takes the settings mutex while m_ is held. The settings functions never take m_, so
        // the two cannot deadlock. The type is read for each call, so a change applies from the
        // next one.
        telnet_ = std::make_unique<TelnetLink>(modemTerminalType());
        std::string offers;
        telnet_->start(offers);
        toNetwork_.append(offers);
    }

    // m_ held: forgets the call; the worker closes its socket once it is out of poll().
    void dropCall() {
        // Marks poll results gathered for the old socket as stale, even if a new call is set up
        // before the worker gets the lock back.
        ++generation_;
        if (lookup_) {
            lookup_->abandon();
            lookup_.reset();
        }
        // Closing it here, while the worker may be polling it, would let the system give the same
        // number to another socket.
        if (sock_ >= 0) toClose_.push_back(sock_);
        sock_ = -1;
        net_ = Net::Idle;
        telnet_.reset();
        toNetwork_.clear();
        paced_.clear();
        addresses_.clear();
        // toTerminal_ is kept, so the program can still read what had arrived. Writers waiting for
        // queue room must be woken, because the queue is now empty.
        cv_.notify_all();
    }

    // m_ held: sends what the network queue holds, as far as the socket takes it.
    void flushNetwork() {
        while (sock_ >= 0 && net_ == Net::Up && !toNetwork_.empty()) {
            // Fetched anew on each round because drop() may clear the string. MSG_NOSIGNAL makes a
            // broken connection return an error rather than raise SIGPIPE.
            const std::string_view v = toNetwork_.view();
            const ssize_t n = ::send(sock_, v.data(), v.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                toNetwork_.drop(static_cast<size_t>(n));
                cv_.notify_all();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            // A broken connection shows as the far end closing; the worker sees it.
            peerGone_ = true;
            signal();
            return;
        }
    }

    // m_ held: received data for the terminal, at once or at the line rate.
    void deliver(std::string_view data, ModemClock::time_point now) {
        if (data.empty()) return;
        if (!modem_.lineRatePacing()) {
            toTerminal(data);
            return;
        }
        // A new burst starts its own clock; time spent idle must not count as credit that releases
        // the burst all at once.
        if (paced_.empty()) {
            paceStart_ = now;
            pacedSent_ = 0;
        }
        paced_.append(data);
        releasePaced(now);
    }

    // Bytes per second at ten bits a byte: 9600 bits per second gives 960. The floor of 1 keeps
    // pacedTimer() from dividing by zero.
    double paceRate() const {
        return std::max<double>(1.0, static_cast<double>(modem_.lineSpeed()) / 10.0);
    }

    void releasePaced(ModemClock::time_point now) {
        if (paced_.empty()) return;
        const double elapsed = std::chrono::duration<double>(now - paceStart_).count();
        // Byte k of a burst, counted from 0, is due k / rate seconds after its start, hence the +
        // 1. At 2400 bits per second the rate is 240, so after 50 ms 13 bytes are due; with 5
        // already sent, 8 are released.
        const auto due = static_cast<uint64_t>(elapsed * paceRate()) + 1;
        if (due <= pacedSent_) return;
        const size_t n = std::min<uint64_t>(due - pacedSent_, paced_.size());
        toTerminal(paced_.view().substr(0, n));
        paced_.drop(n);
        pacedSent_ += n;
    }

    // When the next byte is due, by the same rule as releasePaced(): with 13 bytes sent at 240 per
    // second, about 54.2 ms after the start. Empty when nothing is held back.
    std::optional<ModemClock::time_point> pacedTimer() const {
        if (paced_.empty()) return std::nullopt;
        const auto offset =
            std::chrono::duration<double>(static_cast<double>(pacedSent_) / paceRate());
        return paceStart_ + std::chrono::duration_cast<ModemClock::duration>(offset);
    }

    // m_ held: tries the addresses of the lookup in turn.
    void tryNextAddress(ModemClock::time_point now) {
        while (nextAddress_ < addresses_.size()) {
            int fd = -1;
            // The index advances before the attempt, so a connect that fails later resumes with
            // the following address. The modem hears of a failure only when the list is used up,
            // and then gets the last error.
            const int rc = startConnect(addresses_[nextAddress_++], fd);
            if (rc == 0 || rc == EINPROGRESS) {
                sock_ = fd;
                net_ = Net::Connecting;
                if (rc == 0) connected(now);
                return;
            }
            lastError_ = rc;
        }
        net_ = Net::Idle;
        addresses_.clear();
        modem_.dialFailed(connectFailure(lastError_), now);
    }

    void connected(ModemClock::time_point now) {
        // Must come before flushNetwork(), which sends only while the call is Up. The telnet
        // offers are thus sent or queued before the modem is told of the connection.
        net_ = Net::Up;
        setNoDelay(sock_);
        addresses_.clear();
        if (target_.telnet) {
            startTelnet();
        }
        flushNetwork();
        modem_.dialSucceeded(now);
    }

    void remoteGone(ModemClock::time_point now) {
        // What arrived before the end is shown before NO CARRIER.
        if (!paced_.empty()) {
            toTerminal(paced_.view());
            paced_.clear();
        }
        modem_.remoteClosed(now);
        // The modem may already have ended the call from within remoteClosed(), in which case
        // there is nothing left to drop.
        if (net_ != Net::Idle) dropCall();
    }

    void readSocket(ModemClock::time_point now) {
        char buf[kReadChunk];
        // All conditions are tested again after each read, because delivering data fills the
        // queues and a failure can end the call. Data left in the socket makes TCP slow the
        // sender.
        while (sock_ >= 0 && modem_.online() && toTerminal_.size() < kTerminalQueueLimit &&
               paced_.size() < kTerminalQueueLimit) {
            const ssize_t n = ::recv(sock_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                std::string data;
                if (telnet_) {
                    std::string answers;
                    telnet_->fromNetwork(reinterpret_cast<const uint8_t*>(buf),
                                         static_cast<size_t>(n), data, answers);
                    if (!answers.empty()) {
                        toNetwork_.append(answers);
                        flushNetwork();
                    }
                } else {
                    data.assign(buf, static_cast<size_t>(n));
                }
                deliver(data, now);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            // Reached on a receive of 0, which is the far end's orderly close, and on real errors
            // alike.
            remoteGone(now);
            return;
        }
    }

    // Accepts until accept4 fails, so one poll event can cover several callers. At most one is
    // kept ringing; the others are closed at once.
    void acceptCaller(ModemClock::time_point now) {
        for (;;) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            if (callerFd_ < 0 && modem_.canTakeCall()) {
                callerFd_ = fd;
                modem_.incomingCall(now);
            } else {
                // Busy: a call is up, being dialled or already ringing.
                ::close(fd);
            }
        }
    }

    void run() {
        std::unique_lock lock(m_);
        while (!stop_) {
            // The worker is not in poll() here, so the sockets of dropped calls can be closed.
            for (int fd : toClose_) ::close(fd);
            toClose_.clear();

            // Room for the wake descriptor, the call, the listener and the ringing caller. The
            // wake descriptor is always first; the others are optional, so their positions are
            // remembered.
            pollfd fds[4];
            nfds_t n = 0;
            fds[n++] = {wakeFd_, POLLIN, 0};
            int sockAt = -1, listenAt = -1, callerAt = -1;
            if (sock_ >= 0) {
                short events = 0;
                if (net_ == Net::Connecting) {
                    events = POLLOUT;
                } else if (net_ == Net::Up) {
                    if (modem_.online()) {
                        if (toTerminal_.size() < kTerminalQueueLimit &&
                            paced_.size() < kTerminalQueueLimit) {
                            events |= POLLIN;
                        } else {
                            // Leaving out POLLIN keeps poll() from returning at once for data that
                            // cannot be taken. readNow() clears the flag and signals when there is
                            // room.
                            throttled_ = true;
                        }
                    } else {
                        // In command mode the data waits in the network; only the end matters.
                        events |= POLLRDHUP;
                    }
                    if (!toNetwork_.empty()) events |= POLLOUT;
                }
                sockAt = static_cast<int>(n);
                fds[n++] = {sock_, events, 0};
            }
            if (listenFd_ >= 0) {
                listenAt = static_cast<int>(n);
                fds[n++] = {listenFd_, POLLIN, 0};
            }
            if (callerFd_ >= 0) {
                callerAt = static_cast<int>(n);
                fds[n++] = {callerFd_, POLLRDHUP, 0};
            }
            // Recorded under the lock just before sleeping, so timersChanged() can tell whether
            // this sleep is still based on current values.
            workerTimer_ = modem_.nextTimer();
            workerOnline_ = modem_.online();
            std::optional<ModemClock::time_point> due = workerTimer_;
            if (auto p = pacedTimer(); p && (!due || *p < *due)) due = p;
            int timeout = -1;
            if (due) {
                // Rounding up matters: 0.4 ms rounded down would give a timeout of 0 and a busy
                // loop until the timer is due. An overdue timer gives 0, and the 60000 cap only
                // causes an extra pass.
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*due - ModemClock::now());
                timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60000));
            }
            const uint64_t generation = generation_;

            lock.unlock();
            const int ready = ::poll(fds, n, timeout);
            lock.lock();
            if (stop_) break;
            const auto now = ModemClock::now();
            if (ready > 0 && (fds[0].revents & POLLIN)) {
                uint64_t count;
                [[maybe_unused]] ssize_t r = ::read(wakeFd_, &count, sizeof count);
            }

            // Checked on every pass, since the lookup reports through the shared wake descriptor.
            // The results are copied before the lookup is released.
            if (net_ == Net::Looking && lookup_ && lookup_->done()) {
                addresses_ = lookup_->addresses();
                const CallFailure why = lookup_->failure();
                lookup_.reset();
                nextAddress_ = 0;
                lastError_ = 0;
                if (addresses_.empty()) {
                    net_ = Net::Idle;
                    modem_.dialFailed(why, now);
                } else {
                    tryNextAddress(now);
                }
            }

            // The lock was free during poll(), so the call may have been dropped or replaced.
            // These events count only if the generation is unchanged.
            if (ready > 0 && sockAt >= 0 && generation == generation_ && sock_ >= 0) {
                const short rev = fds[sockAt].revents;
                // Any event ends the connect, successful or not; connectResult() tells which.
                if (net_ == Net::Connecting && rev != 0) {
                    const int err = connectResult(sock_);
                    if (err == 0) {
                        connected(now);
                    } else {
                        toClose_.push_back(sock_);
                        sock_ = -1;
                        lastError_ = err;
                        tryNextAddress(now);
                    }
                } else if (net_ == Net::Up) {
                    if (rev & POLLOUT) flushNetwork();
                    if (modem_.online()) {
                        if (rev & (POLLIN | POLLHUP | POLLERR)) readSocket(now);
                    } else if (rev & (POLLRDHUP | POLLHUP | POLLERR)) {
                        remoteGone(now);
                    }
                }
            }
            if (peerGone_) {
                peerGone_ = false;
                if (net_ == Net::Up) remoteGone(now);
            }
            // Data may wait in the network after ATO, with no new event to say so.
            if (net_ == Net::Up && modem_.online() && !throttled_) readSocket(now);

            if (ready > 0 && listenAt >= 0 && (fds[listenAt].revents & POLLIN)) acceptCaller(now);
            // answerCall() may have taken this socket during poll(), and then it must not be
            // closed as a lost caller.
            if (ready > 0 && callerAt >= 0 && callerFd_ == fds[callerAt].fd &&
                fds[callerAt].revents != 0) {
                ::close(callerFd_);
                callerFd_ = -1;
                modem_.incomingGone();
            }

            // Runs on every pass, after the network events, so the modem's timers act on the state
            // those events left.
            modem_.tick(now);
            releasePaced(now);
            // A ring that timed out or a call that ended leaves no caller waiting.
            if (!modem_.ringing() && callerFd_ >= 0 && !modem_.callUp()) {
                ::close(callerFd_);
                callerFd_ = -1;
            }
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    HayesModem modem_{*this};
    ByteQueue toTerminal_;
    // Received data held back to imitate the line rate; it moves to toTerminal_ as it falls due.
    ByteQueue paced_;
    ModemClock::time_point paceStart_{};
    uint64_t pacedSent_ = 0;
    bool throttled_ = false;
    bool wakeIn_ = false;
    bool wakeOut_ = false;

    Net net_ = Net::Idle;
    uint64_t generation_ = 0;
    DialTarget target_;
    std::shared_ptr<NameLookup> lookup_;
    std::vector<NetAddress> addresses_;
    size_t nextAddress_ = 0;
    int lastError_ = 0;
    int sock_ = -1;
    bool peerGone_ = false;
    std::unique_ptr<TelnetLink> telnet_;
    ByteQueue toNetwork_;
    std::vector<int> toClose_;
    std::optional<ModemClock::time_point> workerTimer_;
    bool workerOnline_ = false;

    const int wakeFd_;
    const int listenFd_;
    // An accepted connection that is still ringing; answerCall() moves it to sock_.
    int callerFd_ = -1;
    const std::string listenText_;
    bool stop_ = false;
    std::thread worker_;
};

}  // namespace

// Read when a port is opened, so a port already open keeps its listener.
void setModemListenAddress(std::string address) {
    std::lock_guard lock(settings().m);
    settings().listen = std::move(address);
}

std::string modemListenAddress() {
    std::lock_guard lock(settings().m);
    return settings().listen;
}

void setModemTerminalType(std::string type) {
    std::lock_guard lock(settings().m);
    settings().terminalType = std::move(type);
}

std::string modemTerminalType() {
    std::lock_guard lock(settings().m);
    return settings().terminalType;
}

// Opens the listener if an address is set, then the wake descriptor, then starts the worker. On
// failure out is left untouched. An address in use or not permitted gives kSerialBusy; other
// listener errors give kSerialOpenFailed.
int openModemBackend(std::unique_ptr<SerialBackend>& out) {
    const std::string listen = modemListenAddress();
    int listenFd = -1;
    if (!listen.empty()) {
        const int err = openListener(listen, listenFd);
        if (err == EADDRINUSE || err == EACCES) return kSerialBusy;
        if (err != 0) return kSerialOpenFailed;
    }
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        // The backend does not own the listener yet, so it has to be closed by hand.
        if (listenFd >= 0) ::close(listenFd);
        return kSerialOpenFailed;
    }
    auto backend = std::make_unique<ModemBackend>(wake, listenFd, listen);
    backend->start();
    out = std::move(backend);
    return kSerialOk;
}

// Restores the defaults for later opens and calls; ports already open are not closed.
void resetModemSettings() {
    std::lock_guard lock(settings().m);
    settings().listen.clear();
    settings().terminalType = kDefaultTerminalType;
}

}  // namespace korvante::platform
