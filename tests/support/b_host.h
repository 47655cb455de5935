// The host's side of a CompuServe B session, written from the protocol's rules alone so that the
// program's terminal side can be tested against something it shares no code with. It plays the
// far end of a loopback port from the test's own thread: it sends packets, acknowledgements, NAKs
// and failures as a host does, reads and checks everything the terminal sends (sequence, check,
// quoting), and can spoil the line on purpose: corrupted, dropped and repeated packets, lost
// acknowledgements, ENQ at odd moments, silence. No wait lasts past its deadline, and everything
// sent and read goes into a transcript for failure messages.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial/loopback_port.h"

namespace korvante::test {

// The protocol's bytes and its packet arithmetic, as the host needs them.
namespace bproto {

inline constexpr uint8_t kEtx = 0x03;
inline constexpr uint8_t kEnq = 0x05;
inline constexpr uint8_t kDle = 0x10;
inline constexpr uint8_t kXon = 0x11;
inline constexpr uint8_t kXoff = 0x13;
inline constexpr uint8_t kNak = 0x15;

// Whether a byte goes out quoted: exactly ETX, ENQ, DLE, XON, XOFF and NAK.
bool mustQuote(uint8_t byte);
// Each of the six as DLE and the byte plus 40 hex; every other byte as it is.
std::string quote(std::string_view data);
// What a receiver makes of wire bytes: DLE x stands for x AND 1F; a DLE at the very end is lost.
std::string unquote(std::string_view wire);

// The rotate-left-add-carry checksum over bytes.
uint8_t checksum(std::string_view bytes, uint8_t start = 0);
// CRC-16 with polynomial 1021, bits most significant first, no final inversion; bit by bit.
uint16_t crc16(std::string_view bytes, uint16_t start = 0xFFFF);
// The unquoted check bytes of a packet: over the sequence digit, the data and ETX; one checksum
// byte, or the CRC high byte first.
std::string checkOf(int seq, std::string_view data, bool crc);
// A packet as the line carries it: DLE "B", the digit, the data quoted, ETX, the check quoted.
std::string packet(int seq, std::string_view data, bool crc);
// The same around data already in wire form (quoted as the caller likes), with the check of
// what a receiver makes of it.
std::string packetFromWire(int seq, std::string_view wireData, bool crc);
// A well-framed packet whose check cannot match: one bit of a data byte flipped after the check
// was computed (a bit that changes the check, so it is caught whatever the method).
std::string spoiltPacket(int seq, std::string_view data, bool crc);

// Bytes as a readable line: printable characters as they are, the rest as <hex>.
std::string printable(std::string_view bytes);

}  // namespace bproto

// One thing the terminal sent.
struct BEvent {
    enum Kind {
        Ack,        // DLE digit
        Nak,        // NAK
        Enq,        // one or more ENQ in a row
        EnqAnswer,  // DLE "+", the first half of the answer to the host's ENQ
        Packet,     // DLE "B" ... ETX check
        CutShort,   // a packet that stopped coming before its check, or never ended
        Stray,      // a byte that belongs to none of these
    };
    Kind kind = Stray;
    int digit = -1;            // Ack: the digit; Packet: its sequence number
    std::string data;          // Packet: the type byte and the data, unquoted
    bool checkOk = false;      // Packet: the check matched
    std::string quotingFault;  // Packet: empty when exactly the six bytes were quoted
    std::string wire;          // the bytes as they arrived
    int count = 1;             // Enq: how many in a row

    bool isPacket(std::string_view type) const {
        return kind == Packet && data.substr(0, type.size()) == type;
    }
    std::string describe() const;
};

// The transport parameters the host offers in its "+" packet.
struct BParams {
    uint8_t sendWindow = 1;
    uint8_t receiveWindow = 1;
    uint8_t blockSize = 8;    // in units of 128 bytes
    uint8_t checkMethod = 1;  // 0 checksum, 1 CRC
};

// Ways the host spoils the line. Packet numbers count the packets of one transfer after its
// request, from 1: the data packets and then "T" "C", as the host sends them (drop, repeat,
// enqBefore) or accepts them (loseAck). Each of those is done once and then forgotten.
struct BFaults {
    // Every Nth packet the host puts on the line goes out with a byte flipped, and every Nth
    // packet that arrives is taken as spoilt on the way and answered with NAK; 0: never.
    int corruptEvery = 0;
    std::set<int> drop;       // not put on the line the first time
    std::set<int> repeat;     // sent twice in a row
    std::set<int> loseAck;    // its acknowledgement never leaves the host the first time
    std::set<int> enqBefore;  // the host asks with ENQ for the last acknowledgement first
};

class BHost {
  public:
    explicit BHost(platform::LoopbackPort& port)
        : port_(port), started_(platform::SerialClock::now()) {}

    // --- state ---
    // The one sequence counter of both directions: the last packet sent or accepted.
    int seq() const { return seq_; }
    void setSeq(int seq) { seq_ = seq; }
    // The check both sides use: the checksum until a "+" exchange agreed on CRC.
    bool crc() const { return crc_; }
    void setCrc(bool on) { crc_ = on; }
    // The data bytes per packet the exchange agreed on (511 without one).
    size_t blockSize() const { return blockSize_; }

    BFaults faults;
    // The host's answer to the terminal's ENQ ENQ, given the host's sequence; empty: DLE and the
    // digit, twice.
    std::function<std::string(int seq)> enqReply;
    // How long the host waits for each answer: longer than the terminal's own ten seconds, so
    // that what the terminal does after its timeouts is seen.
    std::chrono::milliseconds answerWait{15000};
    // A host on a bad line does not give up at the first wait: with `persistent` set, a wait for
    // an acknowledgement that runs out or brings something spoilt asks with ENQ (and sends the
    // packet again when the answer is the acknowledgement of the packet before), and a wait for
    // a packet that runs out sends NAK; `retries` times for each packet, and never once
    // `terminalGone` says that the terminal has left the session.
    bool persistent = false;
    int retries = 10;
    std::function<bool()> terminalGone;

    // --- single steps ---
    void sendRaw(std::string_view bytes, std::string_view note = {});
    void sendEnq();
    void sendAck(int digit);
    void sendNak();
    // The next sequence number, then the packet; returns the number. Spoilt by corruptEvery.
    int sendPacket(std::string_view data);
    // A packet with a given number, the sequence left alone; `spoil` flips a byte.
    void sendPacketAs(int seq, std::string_view data, bool spoil = false);
    // The next thing the terminal sends; nothing when `wait` runs out first.
    std::optional<BEvent> next(std::chrono::milliseconds wait);
    std::optional<BEvent> next() { return next(answerWait); }
    // Whether nothing at all arrives for `wait`.
    bool quietFor(std::chrono::milliseconds wait);
    // Each of these takes the next event and says whether it is the one named; a different one
    // goes into the transcript.
    bool expectAck(int digit);
    bool expectNak();

    // --- exchanges ---
    // The terminal's ENQ answer, DLE "+" DLE "0": the sequence starts again at 0 with the
    // checksum and 511-byte packets.
    bool expectEnqAnswer();
    // ENQ, then its answer.
    bool startSession();
    // The host's "+" packet, the terminal's own "+" reply taken and acknowledged; from then on
    // the agreed check and block size apply. Gives the reply's data ("+" and its parameters).
    std::optional<std::string> transportParameters(const BParams& params);
    // Sends a packet until the terminal acknowledges it (again after each NAK); false when it
    // never does, or sends a failure packet instead (acknowledged; its reason recorded).
    bool sendConfirmed(std::string_view data);
    // Waits for the terminal's next good packet of the expected number: a bad one gets NAK, ENQ
    // is answered, a repeat is acknowledged again, and a NAK from the terminal sends `resend`
    // (the host's packet just sent) again. An "F" packet is taken whatever its number. The
    // packet is not acknowledged here.
    std::optional<BEvent> takePacket(std::string_view resend = {});
    // A download: "T" "D" kind name, then the content in "N" packets of `blockSize` data bytes
    // (the agreed size when 0), then "T" "C"; each acknowledged before the next. True when all
    // were.
    bool download(std::string_view name, std::string_view content, size_t blockSize = 0,
                  char kind = 'B');
    // An upload: "T" "U" kind name, then every "N" packet taken and acknowledged until "T" "C".
    // The content, or nothing when the terminal failed or stopped.
    std::optional<std::string> upload(std::string_view name, char kind = 'B');
    // The same in two steps, for a test that acts between them (answers the terminal's user):
    // the request, then the packets until "T" "C" or a failure.
    void requestUpload(std::string_view name, char kind = 'B');
    std::optional<std::string> takeUpload();
    // After a transfer the host is still on the line: ENQ is answered with its last
    // acknowledgement and a packet that comes again is acknowledged again, until `terminalGone`
    // or `limit`.
    void linger(std::chrono::milliseconds limit);

    // --- what happened ---
    std::vector<size_t> dataSizes;  // data bytes of each "N" packet accepted from the terminal
    std::vector<std::string> quotingFaults;  // packets from the terminal quoted against the rules
    int badChecks = 0;   // packets from the terminal whose check failed (not counting spoilt ones)
    int spoiltSent = 0;  // packets the host put on the line spoilt
    int spoiltReceived = 0;  // packets from the terminal the host took as spoilt
    int naks = 0;            // NAKs from the terminal
    int enqs = 0;            // ENQ runs from the terminal
    int staleAcks = 0;       // acknowledgements the host was not waiting for
    int repeats = 0;         // packets from the terminal that came again after being accepted
    int outOfSequence = 0;   // packets from the terminal with neither the next nor the last number
    int naksSent = 0;        // NAKs the host sent
    std::string failures;    // reasons of the "F" packets the terminal sent
    std::string stray;       // bytes outside any packet or acknowledgement
    // The last `lines` lines of what was sent ("->") and received ("<-"), each after the
    // milliseconds since the host was made.
    std::string transcript(size_t lines = 60) const;
    void note(std::string line);

  private:
    // sendConfirmed for packet `number` of a transfer (0: not one), with the faults for it.
    bool confirm(std::string_view data, int number);
    // Puts a packet on the line, spoilt when corruptEvery says so.
    void transmit(int seq, std::string_view data);
    void answerEnqs();
    bool gone() const { return terminalGone && terminalGone(); }
    bool fill(platform::SerialClock::time_point deadline);
    bool need(size_t n, platform::SerialClock::time_point deadline);
    BEvent readPacket(platform::SerialClock::time_point deadline);
    void log(std::string_view mark, std::string_view line);

    platform::LoopbackPort& port_;
    const platform::SerialClock::time_point started_;
    std::string in_;  // read from the line and not yet taken apart
    int seq_ = 0;
    bool crc_ = false;
    size_t blockSize_ = 511;
    int sentCount_ = 0;          // packets put on the line, for corruptEvery
    int receivedCount_ = 0;      // packets arrived, for corruptEvery
    int transferPacket_ = 0;     // packets of the current transfer sent or accepted
    std::string uploadRequest_;  // the last upload request, sent again on a NAK
    std::vector<std::string> log_;
};

}  // namespace korvante::test
