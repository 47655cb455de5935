#include "platform/serial/modem_backend.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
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
// Everything queued towards the network, the telnet layer's answers included, stays within
// this; a host that makes the answers pass it while it reads nothing is hung up on. The
// program's own data fills the queue only up to kTerminalDataLimit, so a host that reads
// slowly still finds room for the answers to its negotiation.
constexpr size_t kNetworkQueueLimit = 32768;
constexpr size_t kTerminalDataLimit = kNetworkQueueLimit - 4096;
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

// Answered calls up on any modem, and the most ever queued towards the network.
std::atomic<int> g_answeredCalls{0};
std::atomic<size_t> g_networkQueuePeak{0};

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
    ModemBackend(int wakeFd, std::vector<int> listenFds, std::string listenText)
        : wakeFd_(wakeFd), listenFds_(std::move(listenFds)), listenText_(std::move(listenText)) {}

    ~ModemBackend() override {
        {
            std::lock_guard lock(m_);
            stop_ = true;
            if (lookup_) lookup_->abandon();
        }
        signal();
        if (worker_.joinable()) worker_.join();
        if (incoming_) g_answeredCalls.fetch_sub(1);
        for (int fd : {sock_, callerFd_, wakeFd_})
            if (fd >= 0) ::close(fd);
        for (int fd : listenFds_) ::close(fd);
        for (int fd : toClose_) ::close(fd);
    }

    // Kept apart from the constructor so that the thread starts on a fully built object.
    void start() {
        worker_ = std::thread([this] { run(); });
    }

    int readNow(uint8_t* buf, size_t count, size_t& got) override {
        std::lock_guard lock(m_);
        // A read never runs across the end of a call the far end closed: what the call brought
        // comes in reads of its own, and the modem's words after it start a read.
        while (!lineDrops_.empty() && lineDrops_.front() <= takenTotal_) lineDrops_.pop_front();
        if (!lineDrops_.empty())
            count = std::min<uint64_t>(count, lineDrops_.front() - takenTotal_);
        got = toTerminal_.take(buf, count);
        takenTotal_ += got;
        if (throttled_ && toTerminal_.size() < kTerminalQueueLimit / 2) {
            throttled_ = false;
            signal();
        }
        linesMayHaveChanged();
        return kSerialOk;
    }

    // With watchDevice false, arriving data does not end the wait; only wakeup() or the deadline
    // does.
    SerialWait waitInput(SerialDeadline deadline, bool watchDevice) override {
        return wait(deadline, wakeIn_, [&] { return watchDevice && !toTerminal_.empty(); });
    }

    int writeNow(const uint8_t* buf, size_t count, size_t& wrote) override {
        std::lock_guard lock(m_);
        size_t take = count;
        if (modem_.online()) {
            const size_t queued = toNetwork_.size();
            const size_t room = queued >= kTerminalDataLimit ? 0 : kTerminalDataLimit - queued;
            take = telnet_ ? telnet_->fitting(buf, count, room) : std::min(count, room);
        }
        modem_.fromTerminal(std::string_view(reinterpret_cast<const char*>(buf), take),
                            ModemClock::now());
        wrote = take;
        timersChanged();
        linesMayHaveChanged();
        return kSerialOk;
    }

    SerialWait waitOutput(SerialDeadline deadline) override {
        // Room for the widest encoded byte (an IAC or a CR telnet doubles).
        return wait(deadline, wakeOut_, [&] {
            return !modem_.online() || toNetwork_.size() + 2 <= kTerminalDataLimit;
        });
    }

    // The flags stay set until a wait consumes them, so a wakeup that comes just before the wait
    // begins is not lost. Input and output have separate flags, and one waiter cannot use up the
    // other's.
    void wakeup() override {
        std::lock_guard lock(m_);
        wakeIn_ = wakeOut_ = true;
        cv_.notify_all();
    }

    int setBaudRate(uint32_t bitsPerSecond) override {
        std::lock_guard lock(m_);
        modem_.setLineSpeed(bitsPerSecond);
        return kSerialOk;
    }
    int setLineControl(const LineControl&) override { return kSerialOk; }
    int setFlow(const SerialFlow&) override { return kSerialOk; }
    int setBreak(bool) override { return kSerialOk; }
    int setModemLines(std::optional<bool> dtr, std::optional<bool>) override {
        if (!dtr) return kSerialOk;
        std::lock_guard lock(m_);
        modem_.setDtr(*dtr, ModemClock::now());
        timersChanged();
        linesMayHaveChanged();
        return kSerialOk;
    }
    int modemInput(uint8_t& lines) override {
        std::lock_guard lock(m_);
        lines = linesLocked();
        return kSerialOk;
    }
    SerialWait waitModemChange(uint8_t seen) override {
        // On a condition of its own, so the data flowing during a call does not wake it.
        std::unique_lock lock(m_);
        linesCv_.wait(lock, [&] { return wakeModem_ || linesLocked() != seen; });
        if (!wakeModem_) return SerialWait::Ready;
        wakeModem_ = false;
        return SerialWait::Woken;
    }
    void wakeModemWait() override {
        std::lock_guard lock(m_);
        wakeModem_ = true;
        linesCv_.notify_all();
    }
    int transmitStatus(uint8_t& status) override {
        // The port between program and modem never holds bytes back: the modem takes them at
        // once (its own queue towards the network is not the port's transmitter).
        status = 0;
        return kSerialOk;
    }
    int inputCount(InputQueueCount& q) override {
        std::lock_guard lock(m_);
        q.waiting = static_cast<uint16_t>(std::min<size_t>(toTerminal_.size(), 0xFFFF));
        q.size = kInputQueueSize;
        return kSerialOk;
    }

  private:
    // The state of the network side, separate from whether the modem is on line: a call can be Up
    // while the modem is in command mode. Looking waits for the name lookup, and Connecting for a
    // TCP connect.
    enum class Net { Idle, Looking, Connecting, Up };

    // m_ held: the modem lines the program reads.
    uint8_t linesLocked() const {
        uint8_t lines = kModemCts | kModemDsr;
        // After a call the far end ended, the carrier stays on until the program's next read,
        // which brings the modem's words after the call's last bytes: a reader inside a
        // sequence sees the carrier go between the two.
        if (modem_.carrier() || !lineDrops_.empty()) lines |= kModemDcd;
        if (modem_.ringing()) lines |= kModemRi;
        return lines;
    }

    // m_ held, after anything that may move the modem's lines: a waiter for their change looks.
    void linesMayHaveChanged() {
        const uint8_t lines = linesLocked();
        if (lines == shownLines_) return;
        shownLines_ = lines;
        linesCv_.notify_all();
    }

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
        toTerminal_.append(bytes);
        appendedTotal_ += bytes.size();
        cv_.notify_all();
    }

    // m_ held: bytes for the network, behind what is queued already.
    void queueForNetwork(std::string_view bytes) {
        toNetwork_.append(bytes);
        const size_t queued = toNetwork_.size();
        size_t peak = g_networkQueuePeak.load();
        while (queued > peak && !g_networkQueuePeak.compare_exchange_weak(peak, queued)) {
        }
    }

    void toRemote(std::string_view bytes) override {
        if (net_ != Net::Up || bytes.empty()) return;
        const bool wasEmpty = toNetwork_.empty();
        if (telnet_) {
            std::string encoded;
            telnet_->fromTerminal(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                  encoded);
            queueForNetwork(encoded);
        } else {
            queueForNetwork(bytes);
        }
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

    void answerCall() override {
        dropCall();
        if (callerFd_ < 0) return;
        sock_ = callerFd_;
        callerFd_ = -1;
        setupCallSocket(sock_);
        net_ = Net::Up;
        incoming_ = true;
        g_answeredCalls.fetch_add(1);
        startTelnet();
        dropEarlyBytes();
        flushNetwork();
        signal();
    }

    // m_ held, the call just answered: what the caller sent while it rang is not data for the
    // program (a caller could otherwise type ahead of the answer, or start a transfer). Its
    // telnet negotiation is answered; its data is dropped.
    void dropEarlyBytes() {
        char buf[kReadChunk];
        for (;;) {
            const ssize_t n = ::recv(sock_, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                peerGone_ = true;
                return;
            }
            if (n < 0) return;
            std::string dropped, answers;
            telnet_->fromNetwork(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n),
                                 dropped, answers);
            if (toNetwork_.size() + answers.size() > kNetworkQueueLimit) {
                stalled_ = true;
                return;
            }
            queueForNetwork(answers);
        }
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
        telnet_ = std::make_unique<TelnetLink>(std::function<std::string()>(modemTerminalType));
        std::string offers;
        telnet_->start(offers);
        queueForNetwork(offers);
    }

    // m_ held: forgets the call; the worker closes its socket once it is out of poll().
    void dropCall() {
        ++generation_;
        if (lookup_) {
            lookup_->abandon();
            lookup_.reset();
        }
        if (sock_ >= 0) toClose_.push_back(sock_);
        sock_ = -1;
        net_ = Net::Idle;
        if (incoming_) {
            incoming_ = false;
            g_answeredCalls.fetch_sub(1);
        }
        telnet_.reset();
        toNetwork_.clear();
        paced_.clear();
        addresses_.clear();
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
        net_ = Net::Up;
        setupCallSocket(sock_);
        addresses_.clear();
        if (target_.telnet) {
            startTelnet();
        }
        flushNetwork();
        modem_.dialSucceeded(now);
    }

    void remoteGone(ModemClock::time_point now, std::string_view why = "ENDED BY THE REMOTE") {
        // What arrived before the end is shown before NO CARRIER.
        if (!paced_.empty()) {
            toTerminal(paced_.view());
            paced_.clear();
        }
        // Where the call's bytes end, even when the reader has taken them all: it may hold the
        // start of a sequence they left unfinished.
        const bool mark = modem_.callUp();
        if (mark) lineDrops_.push_back(appendedTotal_);
        const uint64_t before = appendedTotal_;
        modem_.remoteClosed(now, why);
        // Nothing said after it (ATQ1): nothing to keep apart.
        if (mark && appendedTotal_ == before) lineDrops_.pop_back();
        if (net_ != Net::Idle) dropCall();
    }

    void readSocket(ModemClock::time_point now) {
        char buf[kReadChunk];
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
                        if (toNetwork_.size() + answers.size() > kNetworkQueueLimit) flushNetwork();
                        if (toNetwork_.size() + answers.size() > kNetworkQueueLimit) {
                            // A host that asks and never reads: its answers would pile up
                            // without end.
                            deliver(data, now);
                            remoteGone(now, "HUNG UP: THE HOST READ NOTHING");
                            return;
                        }
                        queueForNetwork(answers);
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
            remoteGone(now);
            return;
        }
    }

    void acceptCaller(int listenFd, ModemClock::time_point now) {
        for (;;) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
        pthread_setname_np(pthread_self(), "modem");
        std::unique_lock lock(m_);
        while (!stop_) {
            for (int fd : toClose_) ::close(fd);
            toClose_.clear();

            std::vector<pollfd>& fds = pollFds_;
            fds.clear();
            fds.push_back({wakeFd_, POLLIN, 0});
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
                            throttled_ = true;
                        }
                    } else {
                        // In command mode the data waits in the network; only the end matters.
                        events |= POLLRDHUP;
                    }
                    if (!toNetwork_.empty()) events |= POLLOUT;
                }
                sockAt = static_cast<int>(fds.size());
                fds.push_back({sock_, events, 0});
            }
            if (callerFd_ >= 0) {
                callerAt = static_cast<int>(fds.size());
                fds.push_back({callerFd_, POLLRDHUP, 0});
            }
            listenAt = static_cast<int>(fds.size());
            for (int fd : listenFds_) fds.push_back({fd, POLLIN, 0});
            workerTimer_ = modem_.nextTimer();
            workerOnline_ = modem_.online();
            std::optional<ModemClock::time_point> due = workerTimer_;
            if (auto p = pacedTimer(); p && (!due || *p < *due)) due = p;
            int timeout = -1;
            if (due) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*due - ModemClock::now());
                timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60000));
            }
            const uint64_t generation = generation_;

            lock.unlock();
            const int ready = ::poll(fds.data(), fds.size(), timeout);
            lock.lock();
            if (stop_) break;
            const auto now = ModemClock::now();
            if (ready > 0 && (fds[0].revents & POLLIN)) {
                uint64_t count;
                [[maybe_unused]] ssize_t r = ::read(wakeFd_, &count, sizeof count);
            }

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

            if (ready > 0 && sockAt >= 0 && generation == generation_ && sock_ >= 0) {
                const short rev = fds[sockAt].revents;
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
            if (stalled_) {
                stalled_ = false;
                if (net_ == Net::Up) remoteGone(now, "HUNG UP: THE HOST READ NOTHING");
            }
            // Data may wait in the network after ATO, with no new event to say so.
            if (net_ == Net::Up && modem_.online() && !throttled_) readSocket(now);

            for (size_t k = static_cast<size_t>(listenAt); ready > 0 && k < fds.size(); ++k)
                if (fds[k].revents & POLLIN) acceptCaller(fds[k].fd, now);
            if (ready > 0 && callerAt >= 0 && callerFd_ == fds[callerAt].fd &&
                fds[callerAt].revents != 0) {
                ::close(callerFd_);
                callerFd_ = -1;
                modem_.incomingGone();
            }

            modem_.tick(now);
            releasePaced(now);
            // A ring that timed out or a call that ended leaves no caller waiting.
            if (!modem_.ringing() && callerFd_ >= 0 && !modem_.callUp()) {
                ::close(callerFd_);
                callerFd_ = -1;
            }
            linesMayHaveChanged();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::condition_variable linesCv_;  // the modem lines changed, or wakeModemWait()
    HayesModem modem_{*this};
    ByteQueue toTerminal_;
    ByteQueue paced_;
    ModemClock::time_point paceStart_{};
    uint64_t pacedSent_ = 0;
    bool throttled_ = false;
    // Bytes ever put in toTerminal_ and taken from it, and where the bytes of calls the far end
    // ended end (as counts of bytes put in), oldest first, until the reader has passed them.
    uint64_t appendedTotal_ = 0;
    uint64_t takenTotal_ = 0;
    std::deque<uint64_t> lineDrops_;
    bool wakeIn_ = false;
    bool wakeOut_ = false;
    bool wakeModem_ = false;
    uint8_t shownLines_ = kModemCts | kModemDsr;  // the lines when a waiter last looked

    Net net_ = Net::Idle;
    uint64_t generation_ = 0;
    DialTarget target_;
    std::shared_ptr<NameLookup> lookup_;
    std::vector<NetAddress> addresses_;
    size_t nextAddress_ = 0;
    int lastError_ = 0;
    int sock_ = -1;
    bool peerGone_ = false;
    bool stalled_ = false;   // a host's answers passed the limit
    bool incoming_ = false;  // the call up was answered here
    std::unique_ptr<TelnetLink> telnet_;
    ByteQueue toNetwork_;
    std::vector<int> toClose_;
    std::optional<ModemClock::time_point> workerTimer_;
    bool workerOnline_ = false;

    std::vector<pollfd> pollFds_;

    const int wakeFd_;
    const std::vector<int> listenFds_;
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

int openModemBackend(std::unique_ptr<SerialBackend>& out) {
    const std::string listen = modemListenAddress();
    std::vector<int> listenFds;
    std::string listenText;
    if (!listen.empty()) {
        const int err = openListeners(listen, listenFds);
        if (err == EADDRINUSE || err == EACCES) return kSerialBusy;
        if (err != 0) return kSerialOpenFailed;
        for (int fd : listenFds)
            listenText += (listenText.empty() ? "" : " AND ") + boundAddressText(fd);
    }
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        for (int fd : listenFds) ::close(fd);
        return kSerialOpenFailed;
    }
    auto backend = std::make_unique<ModemBackend>(wake, std::move(listenFds), listenText);
    backend->start();
    out = std::move(backend);
    return kSerialOk;
}

void resetModemSettings() {
    std::lock_guard lock(settings().m);
    settings().listen.clear();
    settings().terminalType = kDefaultTerminalType;
    g_networkQueuePeak.store(0);
}

bool modemAnsweredCallUp() {
    return g_answeredCalls.load() > 0;
}

size_t modemNetworkQueuePeak() {
    return g_networkQueuePeak.load();
}

}  // namespace korvante::platform
