// A noisy line for tests: a relay between the far end of the program's loopback port and a peer
// (a pseudo-terminal master with a real program on its slave, or another loopback port whose
// far end a scripted host plays), spoiling the bytes on their way at set rates in each direction:
// a byte corrupted (one bit flipped), dropped or doubled, a pause before a byte, and the line cut
// for good after a number of bytes. The faults come from a generator with a given start, so a
// failing case runs the same way again.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/serial/loopback_port.h"
#include "platform/serial/serial_driver.h"

namespace korvante::test {

// The faults of one direction; rates are per byte, 0 to 1.
struct LineFaults {
    double corrupt = 0;
    double drop = 0;
    double duplicate = 0;
    double delay = 0;  // a pause of delayMs before the byte
    int delayMs = 20;
    // After this many bytes in this direction nothing more passes (-1: never cut).
    long cutAfter = -1;
    // At least this many bytes pass unharmed after a byte corrupted, dropped or doubled (the
    // generator runs on as without it, so the faults that remain fall where they would).
    long spacing = 0;
};

// What a run did to the bytes of one direction.
struct LineCounts {
    long passed = 0;
    long corrupted = 0;
    long dropped = 0;
    long duplicated = 0;
    long delayed = 0;
};

class LineSimulator {
  public:
    // program: the loopback the program's port is open on (its far end is read and fed here).
    // peerFd: a pty master (or any descriptor) the peer program talks through; taken over.
    LineSimulator(platform::LoopbackPort& program, int peerFd, LineFaults toPeer,
                  LineFaults toProgram, uint32_t startValue);
    // peer: a second loopback whose far end a scripted host plays; the relay opens its port side.
    LineSimulator(platform::LoopbackPort& program, const std::string& peerLoopbackName,
                  LineFaults toPeer, LineFaults toProgram, uint32_t startValue);
    ~LineSimulator();
    LineSimulator(const LineSimulator&) = delete;
    LineSimulator& operator=(const LineSimulator&) = delete;

    bool started() const { return started_; }
    // Stops both directions (also done by the destructor).
    void stop();
    LineCounts toPeerCounts() const;
    LineCounts toProgramCounts() const;

  private:
    void start(uint32_t startValue);
    void runToPeer(uint32_t startValue);
    void runToProgram(uint32_t startValue);
    bool writePeer(const std::string& bytes);
    // Bytes from the peer within about 20 ms ("" when none).
    std::string readPeer();
    // Applies the faults to bytes; may sleep for the delays.
    std::string spoil(const std::string& in, const LineFaults& f, LineCounts& c, uint64_t& state,
                      long& lastFault);

    platform::LoopbackPort& program_;
    int peerFd_ = -1;
    platform::PortHandle peerPort_ = 0;
    LineFaults toPeer_, toProgram_;
    mutable std::mutex m_;
    LineCounts toPeerCounts_, toProgramCounts_;
    std::atomic<bool> stop_{false};
    bool started_ = false;
    std::thread toPeerThread_, toProgramThread_;
};

}  // namespace korvante::test
