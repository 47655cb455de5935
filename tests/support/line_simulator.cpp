/*
 * Carries bytes both ways between a loopback port and a peer, with one thread for each direction.
 * Each loop takes a piece, passes it through spoil() and hands on what is left. Once running, the
 * kind of peer matters only in readPeer() and writePeer(), which use the port when peerPort_ is
 * nonzero and the descriptor otherwise. Generator state and the place of the last fault are local
 * to each thread, while the counts are shared with the test under m_. Waits for input are short so
 * that the loops get back to stop_, and both threads must be joined before the peer is closed.
 */
#include "support/line_simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "support/concat.h"

namespace korvante::test {

namespace {

using namespace std::chrono_literals;

// A small fast generator (splitmix64): the same start number gives the same faults everywhere.
uint64_t nextRandom(uint64_t& s) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool chance(uint64_t& s, double rate) {
    // A rate of zero draws no number, so switching a fault on or off shifts the draws for the
    // others.
    if (rate <= 0) return false;
    // The top 53 bits, scaled by 2^-53, give a value from 0 up to but not including 1, so a rate
    // of 1 hits every time.
    return static_cast<double>(nextRandom(s) >> 11) * 0x1.0p-53 < rate;
}

}  // namespace

LineSimulator::LineSimulator(platform::LoopbackPort& program, int peerFd, LineFaults toPeer,
                             LineFaults toProgram, uint32_t startValue)
    : program_(program), peerFd_(peerFd), toPeer_(toPeer), toProgram_(toProgram) {
    // Writes that wait in poll, not in the kernel, so stop() ends them when the peer is gone
    // and no longer reads what is still on its way.
    if (peerFd_ >= 0) ::fcntl(peerFd_, F_SETFL, ::fcntl(peerFd_, F_GETFL) | O_NONBLOCK);
    if (peerFd_ >= 0) start(startValue);
}

LineSimulator::LineSimulator(platform::LoopbackPort& program, const std::string& peerLoopbackName,
                             LineFaults toPeer, LineFaults toProgram, uint32_t startValue)
    : program_(program), toPeer_(toPeer), toProgram_(toProgram) {
    if (platform::portOpen(concat("loopback:", peerLoopbackName), peerPort_) != platform::kSerialOk)
        return;
    // Reads that come back with what is there, or empty after about 10 ms.
    platform::DeviceControlBlock dcb = platform::kInitialDcb;
    dcb.fbFlowReplace = platform::kRtsModeOn;
    dcb.fbTimeout = platform::kReadModeWait;
    dcb.usReadTimeout = 1;
    if (platform::portSetDcb(peerPort_, dcb) != platform::kSerialOk) return;
    start(startValue);
}

void LineSimulator::start(uint32_t startValue) {
    started_ = true;
    toPeerThread_ = std::thread([this, startValue] { runToPeer(startValue); });
    // The second start number wraps at 32 bits and never equals the first, so the directions draw
    // different faults: 0 gives 0 and 1.
    toProgramThread_ =
        std::thread([this, startValue] { runToProgram(startValue * 2654435761u + 1); });
}

LineSimulator::~LineSimulator() {
    // The threads use the descriptor or port until they are joined, so closing comes after.
    stop();
    if (peerFd_ >= 0) ::close(peerFd_);
    if (peerPort_ != 0) platform::portClose(peerPort_);
}

void LineSimulator::stop() {
    stop_ = true;
    // The joinable() checks let stop() run twice, or when no thread was started.
    if (toPeerThread_.joinable()) toPeerThread_.join();
    if (toProgramThread_.joinable()) toProgramThread_.join();
}

LineCounts LineSimulator::toPeerCounts() const {
    std::lock_guard lock(m_);
    return toPeerCounts_;
}

LineCounts LineSimulator::toProgramCounts() const {
    std::lock_guard lock(m_);
    return toProgramCounts_;
}

std::string LineSimulator::spoil(const std::string& in, const LineFaults& f, LineCounts& c,
                                 uint64_t& state, long& lastFault) {
    std::string out;
    for (char ch : in) {
        std::unique_lock lock(m_);
        // With cutAfter 5 the sixth byte ends the loop; later pieces are still read but discarded,
        // uncounted.
        if (f.cutAfter >= 0 && c.passed >= f.cutAfter) break;
        ++c.passed;
        // With spacing 3 and a fault at byte 10, bytes 11 to 13 are spared and 14 may be harmed
        // again.
        const bool mayHarm = lastFault < 0 || c.passed - lastFault > f.spacing;
        // The draw comes before the mayHarm test, so a suppressed fault still uses up its number.
        if (chance(state, f.drop) && mayHarm) {
            ++c.dropped;
            lastFault = c.passed;
            continue;
        }
        const bool flip = chance(state, f.corrupt);
        const int bit = flip ? static_cast<int>(nextRandom(state) % 8) : 0;
        if (flip && mayHarm) {
            ch = static_cast<char>(ch ^ (1 << bit));
            ++c.corrupted;
            lastFault = c.passed;
        }
        if (chance(state, f.delay)) {
            // The pause holds up this byte and the rest of the piece it came in.
            ++c.delayed;
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(f.delayMs));
            lock.lock();
        }
        out += ch;
        // mayHarm dates from the top of the loop, so a byte just corrupted can also be doubled,
        // both copies carrying the flipped bit.
        if (chance(state, f.duplicate) && mayHarm) {
            ++c.duplicated;
            lastFault = c.passed;
            out += ch;
        }
    }
    return out;
}

bool LineSimulator::writePeer(const std::string& bytes) {
    if (peerPort_ != 0) {
        size_t at = 0;
        while (at < bytes.size() && !stop_) {
            uint16_t written = 0;
            // The driver counts in 16 bits, so 10000 bytes go as 4096, 4096 and 1808.
            const auto chunk = static_cast<uint16_t>(std::min<size_t>(bytes.size() - at, 4096));
            const int rc = platform::portWrite(peerPort_, bytes.data() + at, chunk, written);
            at += written;
            // A timeout is no failure: what was written is counted and the rest tried again.
            if (rc != platform::kSerialOk && rc != platform::kSerialTimeout) return false;
        }
        return true;
    }
    size_t at = 0;
    while (at < bytes.size() && !stop_) {
        const ssize_t n = ::write(peerFd_, bytes.data() + at, bytes.size() - at);
        if (n > 0) {
            at += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            return false;
        } else {
            pollfd p{peerFd_, POLLOUT, 0};
            ::poll(&p, 1, 20);
        }
    }
    return true;
}

std::string LineSimulator::readPeer() {
    char buf[4096];
    if (peerPort_ != 0) {
        uint16_t got = 0;
        if (platform::portRead(peerPort_, buf, sizeof buf, got) != platform::kSerialOk) return {};
        return std::string(buf, got);
    }
    pollfd p{peerFd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) return {};
    const ssize_t n = ::read(peerFd_, buf, sizeof buf);
    if (n <= 0) {
        // The peer's side has gone (EIO on a pty whose slave is closed): nothing more comes.
        std::this_thread::sleep_for(5ms);
        return {};
    }
    return std::string(buf, static_cast<size_t>(n));
}

void LineSimulator::runToPeer(uint32_t startValue) {
    uint64_t state = startValue;
    // Kept across pieces, like the state, so the same bytes meet the same faults however they are
    // split.
    long lastFault = -1;
    while (!stop_) {
        const auto deadline = platform::SerialClock::now() + 20ms;
        if (!program_.waitForLine(1, deadline)) continue;
        const std::string in = program_.takeLineReceived();
        const std::string out = spoil(in, toPeer_, toPeerCounts_, state, lastFault);
        if (!out.empty()) writePeer(out);
    }
}

void LineSimulator::runToProgram(uint32_t startValue) {
    uint64_t state = startValue;
    long lastFault = -1;
    while (!stop_) {
        const std::string in = readPeer();
        if (in.empty()) continue;
        const std::string out = spoil(in, toProgram_, toProgramCounts_, state, lastFault);
        if (!out.empty()) program_.hostSend(out);
    }
}

}  // namespace korvante::test
