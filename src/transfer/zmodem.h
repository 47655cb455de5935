// ZMODEM, both directions: headers in hex, binary (CRC-16) and binary-32 (CRC-32) form, data
// subpackets with ZDLE escaping, streaming with ZRPOS error recovery, batches ended by ZFIN and
// "OO", and crash recovery. The engines run on a port the transfer framing has put into transfer
// line mode (8 data bits, no parity, no automatic XON/XOFF, normal read timeouts); the read
// timeout is the time one side waits before it asks again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvante {

// Receives files into the current directory until the sender's ZFIN, an abort or ESC, showing
// them in the status window. Files are created by createReceivedFile: a name is reduced to a safe
// base name (nothing usable left: skipped with ZSKIP), a name that exists already (or is a data
// file's) is received as the name with "$" for its first character, and skipped when that is
// taken too. Crash recovery continues an existing file from its length only when this program
// left it unfinished and it is unchanged since (resumeReceivedFile); otherwise it is a new file
// under the same rule. A partial file stays and is remembered as resumable. The outcome is in
// transferState.transferFailed.
void zmodemReceive();
// A sender waiting for us is told the download will not happen (our abort on the line).
void zmodemCancelSender();
// A download the host started runs on the receive thread while the main loop reads the keys: with
// `on`, ESC is looked for in the key the main loop read last (one read before is dropped).
void zmodemKeysFromMainLoop(bool on);
// The name of the file the last zmodemReceive left partial (ended by ESC, an abort or a fault),
// empty after one that ended cleanly or was never in a file.
std::string zmodemPartialFile();
// Sends the files (paths) as one batch, starting each at the offset the receiver asks for, then
// ends the session. A file that cannot be opened aborts the batch. The outcome is in
// transferState.transferFailed.
void zmodemSend(const std::vector<std::string>& files);
// Asks for a file specification (wildcards and a directory part allowed) and sends every plain
// file that matches with zmodemSend. ESC or an empty entry returns with nothing done and the
// status window never opened.
void zmodemSendBatch();
// zmodemSendBatch for a receiver the host has started already (its ZRINIT was seen on the
// terminal): ESC or an empty entry at the prompt cancels that receiver, which would otherwise
// wait for files.
void zmodemSendBatchToWaitingReceiver();

// --- frames, for the engines and their tests ---

constexpr uint8_t kZpad = '*';
constexpr uint8_t kZdle = 0x18;
constexpr uint8_t kZhex = 'B';
constexpr uint8_t kZbin = 'A';
constexpr uint8_t kZbin32 = 'C';

enum ZFrameType : uint8_t {
    kZrqinit = 0,
    kZrinit = 1,
    kZsinit = 2,
    kZack = 3,
    kZfile = 4,
    kZskip = 5,
    kZnak = 6,
    kZabort = 7,
    kZfin = 8,
    kZrpos = 9,
    kZdata = 10,
    kZeof = 11,
    kZferr = 12,
    kZcrc = 13,
    kZchallenge = 14,
    kZcompl = 15,
    kZcan = 16,
    kZfreecnt = 17,
    kZcommand = 18,
};

// How a data subpacket ends: what the receiver does next.
constexpr uint8_t kZcrce = 'h';  // frame ends, a header follows
constexpr uint8_t kZcrcg = 'i';  // more data follows, no answer
constexpr uint8_t kZcrcq = 'j';  // more data follows, answer ZACK
constexpr uint8_t kZcrcw = 'k';  // frame ends, answer ZACK

// ZRINIT capability flags (ZF0).
constexpr uint8_t kCanFdx = 0x01;
constexpr uint8_t kCanOvio = 0x02;
constexpr uint8_t kCanFc32 = 0x20;
constexpr uint8_t kEscCtl = 0x40;
// ZFILE conversion option (ZF0): continue an interrupted file.
constexpr uint8_t kZcresume = 3;

// A header's four data bytes as a position (the first byte lowest).
uint32_t zPosition(const uint8_t data[4]);

// A hex header: "**", ZDLE, "B", type and data as hex, CRC-16, CR LF and, except after ZACK and
// ZFIN, XON.
std::string zHexHeader(uint8_t type, uint32_t position);
// A binary header with CRC-16, or with CRC-32 when crc32; escaped as `escapeControls` says.
std::string zBinaryHeader(uint8_t type, uint32_t position, bool crc32, bool escapeControls);
// A data subpacket: the escaped data, ZDLE and `end`, and the escaped check over data and end.
std::string zDataSubpacket(const uint8_t* data, size_t size, uint8_t end, bool crc32,
                           bool escapeControls);

// Tests: how many times the last run started again from a ZRPOS: the receiver's answers to
// damaged or missing data, or the ZRPOS requests the sender obeyed after its first.
int zmodemRecoveriesForTests();

}  // namespace korvante
