// The XMODEM family: the driver that asks for a file name and runs one transfer, the receiver and
// the sender, and the block engine (start handshakes, block reading, acknowledgement, errors,
// purge) that the YMODEM engines reuse. They run on a port the transfer framing has put into
// transfer line mode: 8 data bits, no parity, no automatic XON/XOFF, normal read timeouts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/system/files.h"

namespace korvante {

// Control bytes of the line.
constexpr uint8_t kSoh = 0x01;  // a block of 128 data bytes follows
constexpr uint8_t kStx = 0x02;  // a block of 1024 data bytes follows
constexpr uint8_t kEot = 0x04;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kPadByte = 0x1A;  // fills the last block of a file

// How many times a sender repeats its closing EOT (or end-of-batch header) on silence before it
// takes the receiver's reply as lost.
constexpr int kEndResends = 3;
// The status text when every block was acknowledged but the reply to the end never came.
constexpr std::string_view kLastReplyMissingText = "Last reply missing";
// The status a download ends with when the file could not take a block; held a moment after the
// abort so that it is read before the window closes.
constexpr std::string_view kDiskFullText = "Disk full";
constexpr uint32_t kDiskFullShownMs = 2000;

// The receiver's block results: 0 a good block, 1-9 the failure codes.
enum BlockCode : int {
    kBlockGood = 0,
    kCodeNoHeader = 1,      // no header in time, or a header byte that is not acceptable
    kCodeNoNumber = 2,      // block number missing
    kCodeNoComplement = 3,  // complement missing
    kCodeShortData = 4,     // fewer data bytes than the block size
    kCodeNoCheck = 5,       // a check byte missing
    kCodeChecksum = 6,      // checksum mismatch
    kCodeComplement = 7,    // complement is not 255 minus the number
    kCodeCrc = 8,           // CRC mismatch
    kCodeDeviceError = 9,   // the serial read itself failed
};

// A one-byte port read: the byte, kReadSilent when the read timeout ran out, kReadFailed when
// the driver refused the read.
constexpr int kReadSilent = -1;
constexpr int kReadFailed = -2;

// Engine state shared by the XMODEM and YMODEM engines; only the thread running a transfer
// touches it.
struct XmodemState {
    uint8_t block[1024 + 2] = {};  // data, then the one or two check bytes
    uint8_t header = kSoh;
    uint8_t number = 0;
    uint8_t complement = 0xFF;
    uint16_t size = 128;    // data bytes of the current block
    uint8_t crcMode = 0;    // 1: CRC-16 check, 0: checksum
    uint16_t timeouts = 0;  // silent reads in a row
    uint16_t errors = 0;    // failed blocks in a row
    uint8_t firstCan = 0;   // a first CAN seen during the sender's start
    platform::FileHandle file = platform::kNoFileHandle;
    // Bytes still to be written to a received file whose length its header announced; -1 when
    // no length is known (every block is written whole).
    int64_t lengthLeft = -1;
    // Set by writeBlockData when the file could not take a block; a receive clears it first.
    bool writeFailed = false;
};
extern XmodemState xmodemState;

// The XMODEM driver run by the download and upload framings: asks for the file name, opens the
// file (refusing or offering to overwrite an existing one on a receive), shows the status window
// and runs the receiver or sender after `uploading`. ESC or an empty name returns with nothing
// done and the status window never opened; otherwise the outcome is in
// transferState.transferFailed (the framing raises the completion alarm).
void xmodemTransfer();
// The same transfer on `path` without asking: an upload sends the existing file, a download
// creates it and never overwrites one that exists (that fails the transfer, as does a file that
// cannot be opened; the status window never opened then).
void xmodemTransferFile(const std::string& path);

// Receives blocks into xmodemState.file until EOT or an abort; sets transferFailed. Closes the
// file itself only on an abort (the partial file stays). A block the file cannot take (disk full)
// aborts.
void xmodemReceive();
// Sends xmodemState.file, then EOT; sets transferFailed. An empty file is a success with nothing
// sent, except in a batch (batchSending), where the receiver's start is answered with EOT. EOT
// is repeated on silence kEndResends times; when no reply comes at all after every block was
// acknowledged, the send is a success with kLastReplyMissingText in the status line.
void xmodemSend();

// --- the shared steps ---

// The receiver's start: asks with startChar in three rounds of three reads, then falls back to
// checksum mode with a NAK. Returns 0 with `first` the first byte that arrived (-1 after the
// fallback), kCodeDeviceError when the port read failed, or 255 when ESC was pressed.
int receiverStart(int& first);
// Reads the rest of a block whose header byte (SOH or STX) has arrived: number, complement, data
// with one read, check. Returns kBlockGood or a code 2-9.
int readBlockRest(uint8_t headerByte);
// A good block: status, counters, Block and Bytes fields, ACK unless streaming.
void acceptBlock();
// A failed block: status text of the code, ESC check, error count; false when the transfer must
// abort (ESC or the tenth error in a row), otherwise purges the input, sends NAK and returns true.
bool blockError(int code);
// Writes the block's data (cut to lengthLeft when a length is known); false, with writeFailed
// set, when the file could not take it all (disk full, write error).
bool writeBlockData();
// After an abort: when a write failed, kDiskFullText in the status line for kDiskFullShownMs.
void showWriteFailure();
// The sender's start: waits for NAK (checksum) or "C"/"G" (CRC), then finishes the current block
// (number + 1, complement, header by size, check). False on ESC, two CANs, ten stray bytes or
// 100 silent reads. pending is a start request already read off the line (-1: none), taken as
// the first byte the receiver sent.
bool senderStart(int pending = -1);
// Finishes the block in xmodemState: header by size, number + 1, complement, check by mode.
void finishBlock();
// Waits 1000 ms, then reads and discards bytes until a read returns nothing.
void purgeInput();
// Reads and discards bytes until a read returns nothing, without the wait first.
void drainInput();
// The ESC check: reads the keyboard without waiting; true when the key read was ESC.
bool escapePressed();

// Sends the block in xmodemState: header, number, complement, data and check, in one write.
void sendBlock();
// startElapsedClock, remembering that this run opened the clock gate.
void startTransferClock();
// stopElapsedClock if this run opened the clock gate, so a stop never waits on a closed gate.
void stopTransferClock();
// One read of one byte from the port (see kReadSilent, kReadFailed).
int readLineByte();
// Writes bytes to the port; a write the driver refuses is not reported (the peer will time out).
void writeLine(const uint8_t* data, size_t length);
void writeLineByte(uint8_t b);
// Sends CAN four times.
void sendCans();
// The status text that goes with a receiver code 1-9 ("" for others).
std::string_view blockCodeText(int code);

// Tests: purgeInput waits ms instead of 1000 ms first (a negative value puts 1000 back).
void setPurgeWaitForTests(int ms);
// Engine state back to its start-up values; a file left open by an engine run is closed.
void resetXmodemState();

}  // namespace korvante
