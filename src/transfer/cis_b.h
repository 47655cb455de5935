// The CompuServe B session with the Quick B extensions: the host drives, this program answers
// its ENQ, takes part in the transport-parameter exchange and sends or receives the one file the
// host's transfer request names. Packets are DLE "B", a sequence digit, quoted data, ETX and a
// checksum or CRC; acknowledgements are DLE and the digit.
#pragma once

#include <cstdint>
#include <string>

namespace korvante {

constexpr uint8_t kBEtx = 0x03;
constexpr uint8_t kBEnq = 0x05;
constexpr uint8_t kBDle = 0x10;
constexpr uint8_t kBXon = 0x11;
constexpr uint8_t kBXoff = 0x13;
constexpr uint8_t kBNak = 0x15;

// The receive buffer and each send buffer hold a packet's type byte and data.
constexpr int kBPacketMax = 1032;
constexpr int kBSendBuffers = 3;

struct BSendBuffer {
    uint16_t sequence = 0;
    uint16_t lengthMinus1 = 0;
    uint8_t data[kBPacketMax] = {};
};

// The engine's state; only the thread running the session touches it (the window flags are read
// by the framing on that same thread).
struct BState {
    uint16_t sequence = 0;  // the last packet received or sent, 0 to 9
    uint8_t received[kBPacketMax] = {};
    uint16_t receivedCount = 0;
    BSendBuffer ring[kBSendBuffers];
    uint16_t nextFree = 0;
    uint16_t oldest = 0;
    uint16_t unacknowledged = 0;
    uint16_t window = 1;       // unacknowledged packets allowed: 1, or 2 with send-ahead
    uint16_t blockSize = 511;  // data bytes per data packet
    uint8_t quickB = 0;
    uint8_t crc = 0;
    uint8_t sendAhead = 0;
    uint8_t failureMode = 0;  // a failure packet is on its way: fewer retries
    uint8_t bWindowShown = 0;
    uint8_t bFailed = 0;
};
extern BState bState;

// Runs one B session in its framing: priority, the download directory (for sends too; a named
// one that is missing is reported and refuses every transfer of the session), the
// hidden cursor, the port at a 100 ms normal-mode timeout and 8 data bits, then the ENQ answer and
// the session loop; afterwards the status window is taken down, transferFailed set and the
// completion alarm raised when a window was shown, and everything put back. bFromMenu says
// whether the main thread runs it (keys read here) or the receive thread (ESC seen in keyEvent).
void runBSession();

// --- the protocol steps, for the session and for tests ---

// Sequence 0, block size 511, window 1, no "+" results; sends DLE "+" DLE "0".
void answerEnq();
// Waits for DLE and dispatches packets until the session ends.
void bSessionLoop();
// True when the session loop ended on a byte other than DLE (the framing then skips the
// transfer's closing steps).
bool bSessionEndedOnStrayByte();
// One packet after its DLE: the transfer request, "+" or "?".
void dispatchPacket();
// Reads the next packet into bState.received; afterB: the "B" is already read; failFast: the
// first error fails instead of being answered with NAK.
bool receivePacket(bool afterB, bool failFast);
// Sends length bytes (type and data) as the next packet, first waiting for an acknowledgement
// when the window is full.
bool sendPacket(const uint8_t* data, uint16_t length);
// Waits until every packet sent is acknowledged.
bool flushPackets();
// Sends an "F" packet with the reason ("A" aborted, "E" file error, "N" unexpected packet) and
// waits for its acknowledgement.
bool sendFailure(uint8_t reason);

// The check of the protocol: the 8-bit rotate-and-add checksum, and CRC-16 with polynomial 1021
// hex and initial FFFF hex (high byte first on the line).
uint8_t bChecksumAdd(uint8_t sum, uint8_t byte);
uint16_t bCrcAdd(uint16_t crc, uint8_t byte);

// Tests: how many reads of the port's timeout make one byte's wait (100, about ten seconds).
void setBReadRoundsForTests(int rounds);
// Tests: how long a host's upload request waits for the user's answer (30 seconds; 0 puts that
// back).
void setBQuestionTimeForTests(int ms);

void resetBState();

}  // namespace korvante
