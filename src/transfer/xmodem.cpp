#include "transfer/xmodem.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "core/background_threads.h"
#include "platform/serial/serial_driver.h"
#include "platform/system/paths.h"
#include "platform/system/timer.h"
#include "serial/port_access.h"
#include "transfer/checks.h"
#include "transfer/status_window.h"
#include "transfer/transfer_state.h"
#include "ui/cursor.h"
#include "ui/key_reader.h"

namespace korvante {

XmodemState xmodemState;

namespace {

using namespace platform;

constexpr int kMaxErrors = 10;      // failed blocks (or stray bytes) in a row before giving up
constexpr int kMaxSilent = 100;     // silent reads in a row before a sender gives up
constexpr int kEotSilentReads = 3;  // silent reads after an EOT before it is sent again
constexpr int kStartRounds = 3;     // receiver start: rounds of one start character ...
constexpr int kStartReads = 3;      // ... and three reads each
// A write that makes no progress for this long is given up (a line held by flow control).
constexpr uint64_t kWriteStallMs = 30'000;

std::atomic<int> purgeWaitMs{1000};
// Whether this engine run has the clock gate open, so a stop never waits on a gate it never
// released (an empty file, a start that failed before the clock began).
bool clockRunning = false;

XmodemState& st = xmodemState;

void failTransfer() {
    transferStore(transferState.transferFailed, 1);
}

// Reads up to count bytes of the file; -1 when the read itself failed.
int64_t readFileBytes(uint8_t* into, uint32_t count) {
    uint32_t got = 0;
    if (fileRead(st.file, into, count, got) != kNoError) return -1;
    return got;
}

// What the receiver said to a block.
enum class Reply { Ack, Resend, Abort };

// Takes off, without waiting, the bytes already waiting on the line; true when two CANs in a
// row were among them (the receiver gave up).
bool discardBehindReply() {
    InputQueueCount q{};
    if (portGetInputQueueCount(portHandle, q) != kSerialOk) return false;
    bool can = false;
    for (uint16_t i = 0; i < q.waiting; ++i) {
        const int b = readLineByte();
        if (b < 0) break;
        if (b == kCan && can) return true;
        can = b == kCan;
    }
    return false;
}

Reply awaitBlockReply() {
    for (;;) {
        int b = readLineByte();
        if (b < 0) {
            if (escapePressed() || ++st.timeouts >= kMaxSilent) return Reply::Abort;
            continue;
        }
        if (b == kAck) {
            // The receiver answers a block once: what already waits behind its ACK (the ACK
            // doubled on the line, noise) is stale and must not be taken for the next block's
            // answer, or this side runs a block ahead of the receiver for the rest of the file.
            return discardBehindReply() ? Reply::Abort : Reply::Ack;
        }
        if (b == kCan && readLineByte() == kCan) return Reply::Abort;
        // NAK, a lone CAN with whatever followed it, or any other byte: the block failed.
        if (++st.errors >= kMaxErrors) return Reply::Abort;
        purgeInput();
        showStatus("Resent block ");
        st.timeouts = 0;
        return Reply::Resend;
    }
}

// Fills the buffer with padding and reads up to 128 file bytes into it.
int64_t readShortBlock() {
    std::memset(st.block, kPadByte, 128);
    return readFileBytes(st.block, 128);
}

}  // namespace

// --- line, keyboard, clock ---

void startTransferClock() {
    startElapsedClock();
    clockRunning = true;
}

void stopTransferClock() {
    if (!clockRunning) return;
    stopElapsedClock();
    clockRunning = false;
}

void sendBlock() {
    // One write, so the block leaves in one piece.
    uint8_t frame[3 + 1024 + 2];
    frame[0] = st.header;
    frame[1] = st.number;
    frame[2] = st.complement;
    const size_t checkBytes = st.crcMode ? 2 : 1;
    std::memcpy(frame + 3, st.block, st.size + checkBytes);
    writeLine(frame, 3 + st.size + checkBytes);
}

int readLineByte() {
    uint8_t b = 0;
    uint16_t got = 0;
    if (portRead(portHandle, &b, 1, got) != kSerialOk) return kReadFailed;
    return got ? b : kReadSilent;
}

void writeLine(const uint8_t* data, size_t length) {
    uint64_t lastProgress = monotonicMs();
    while (length > 0) {
        uint16_t written = 0;
        const auto chunk = static_cast<uint16_t>(std::min<size_t>(length, 65535));
        const int rc = portWrite(portHandle, data, chunk, written);
        data += written;
        length -= written;
        if (written > 0) lastProgress = monotonicMs();
        // A write timeout only means the line is slow (the far end reads slowly): go on with the
        // rest, so no byte of a block is ever left out. Anything else is a dead port.
        if (rc != kSerialOk && rc != kSerialTimeout) return;
        if (rc == kSerialTimeout && monotonicMs() - lastProgress > kWriteStallMs) return;
    }
}

void writeLineByte(uint8_t b) {
    writeLine(&b, 1);
}

void sendCans() {
    const uint8_t cans[4] = {kCan, kCan, kCan, kCan};
    writeLine(cans, sizeof cans);
}

bool escapePressed() {
    return pollKey() == kKeyEsc;
}

void drainInput() {
    for (;;) {
        if (readLineByte() < 0) return;
    }
}

void purgeInput() {
    sleepMs(static_cast<uint32_t>(purgeWaitMs.load()));
    drainInput();
}

std::string_view blockCodeText(int code) {
    switch (code) {
        case kCodeNoHeader:
            return "Timeout in SOH";
        case kCodeNoNumber:
        case kCodeNoComplement:
            return "Timeout in BLK#";
        case kCodeShortData:
            return "Timeout in Data";
        case kCodeNoCheck:
            return "Timeout";
        case kCodeChecksum:
            return "Checksum error";
        case kCodeComplement:
            return "Blk num error";
        case kCodeCrc:
            return "CRC error";
        case kCodeDeviceError:
            return "Device error";
        default:
            return {};
    }
}

// --- receiver ---

int receiverStart(int& first) {
    first = -1;
    st.crcMode = 1;
    transferStore(transferState.transferFailed, 0);
    st.timeouts = 0;
    st.errors = 0;
    transferStore(transferState.blockCount, 0);
    startTransferClock();
    const uint8_t startChar = transferLoad(transferState.startChar);
    for (int round = 0; round < kStartRounds; ++round) {
        writeLineByte(startChar);
        for (int i = 0; i < kStartReads; ++i) {
            const int b = readLineByte();
            if (b == kReadFailed) return kCodeDeviceError;
            if (b >= 0) {
                showMode("CRC");
                first = b;
                return 0;
            }
            if (escapePressed()) return 255;
        }
    }
    // Nobody answered "C": perhaps a sender that only knows checksums.
    st.crcMode = 0;
    showMode("Checksum");
    writeLineByte(kNak);
    return 0;
}

int readBlockRest(uint8_t headerByte) {
    st.header = headerByte;
    st.size = headerByte == kStx ? 1024 : 128;
    int b = readLineByte();
    if (b == kReadFailed) return kCodeDeviceError;
    if (b == kReadSilent) return kCodeNoNumber;
    st.number = static_cast<uint8_t>(b);
    b = readLineByte();
    if (b == kReadFailed) return kCodeDeviceError;
    if (b == kReadSilent) return kCodeNoComplement;
    st.complement = static_cast<uint8_t>(b);

    uint16_t got = 0;
    if (portRead(portHandle, st.block, st.size, got) != kSerialOk) return kCodeDeviceError;
    if (got < st.size) return kCodeShortData;

    const int checkBytes = st.crcMode ? 2 : 1;
    for (int i = 0; i < checkBytes; ++i) {
        b = readLineByte();
        if (b == kReadFailed) return kCodeDeviceError;
        if (b == kReadSilent) return kCodeNoCheck;
        st.block[st.size + i] = static_cast<uint8_t>(b);
    }
    if (st.crcMode) {
        const uint16_t crc = blockCrc16(st.block, st.size);
        if (st.block[st.size] != (crc >> 8) || st.block[st.size + 1] != (crc & 0xFF))
            return kCodeCrc;
    } else if (st.block[st.size] != blockChecksum(st.block, st.size)) {
        return kCodeChecksum;
    }
    // Last, so a caller that does not compare the complement (a YMODEM header) can take a 7 as
    // a good block.
    if (st.complement != static_cast<uint8_t>(255 - st.number)) return kCodeComplement;
    return kBlockGood;
}

void acceptBlock() {
    showStatus("Received Block");
    st.timeouts = 0;
    st.errors = 0;
    showBlock();
    addBytes(st.size);
    if (!transferLoad(transferState.streaming)) writeLineByte(kAck);
}

bool blockError(int code) {
    showStatus(blockCodeText(code));
    st.timeouts = 0;
    if (escapePressed()) return false;
    if (++st.errors >= kMaxErrors) return false;
    purgeInput();
    writeLineByte(kNak);
    return true;
}

bool writeBlockData() {
    uint32_t n = st.size;
    if (st.lengthLeft >= 0) {
        n = static_cast<uint32_t>(std::min<int64_t>(n, st.lengthLeft));
        st.lengthLeft -= n;
    }
    if (n == 0) return true;
    uint32_t written = 0;
    if (fileWrite(st.file, st.block, n, written) == kNoError && written == n) return true;
    st.writeFailed = true;
    return false;
}

void showWriteFailure() {
    if (!st.writeFailed) return;
    showStatus(kDiskFullText);
    sleepMs(kDiskFullShownMs);
}

void xmodemReceive() {
    st.lengthLeft = -1;
    st.writeFailed = false;
    int pending = -1;
    int code = receiverStart(pending);
    bool aborted = code == 255;
    bool done = false;
    while (!aborted && !done) {
        int header = -1;
        if (code == 0 && pending >= 0) {
            header = pending;
            pending = -1;
        }
        while (code == 0 && header < 0) {
            const int b = readLineByte();
            if (escapePressed()) {
                aborted = true;
                break;
            }
            if (b == kReadFailed) {
                code = kCodeDeviceError;
            } else if (b == kReadSilent) {
                if (++st.timeouts >= 2) code = kCodeNoHeader;
            } else {
                header = b;
            }
        }
        if (aborted) break;

        if (code == 0) {
            const bool oneK = transferLoad(transferState.oneKBlocks) == 1;
            if (header == kCan) {
                if (readLineByte() == kCan) {
                    aborted = true;
                    break;
                }
                code = kCodeNoHeader;
            } else if (header == kEot) {
                writeLineByte(kAck);
                showStatus("SUCCESS");
                transferStore(transferState.transferFailed, 0);
                done = true;
                break;
            } else if (header == kSoh || (header == kStx && oneK)) {
                code = readBlockRest(static_cast<uint8_t>(header));
            } else {
                code = kCodeNoHeader;
            }
        }

        if (code == 0) {
            const uint16_t count = transferLoad(transferState.blockCount);
            if (st.number != static_cast<uint8_t>(count)) {
                transferStore(transferState.blockCount, count + 1);
                // Neither the last block again nor the next one: blocks were lost.
                if (st.number != static_cast<uint8_t>(count + 1) || !writeBlockData()) {
                    aborted = true;
                    break;
                }
            }
            acceptBlock();
        } else {
            if (!blockError(code)) aborted = true;
            code = 0;
        }
    }
    if (aborted) {
        purgeInput();
        sendCans();
        showStatus("ABORTING");
        failTransfer();
        if (st.file != kNoFileHandle) {
            fileClose(st.file);
            st.file = kNoFileHandle;
        }
        showWriteFailure();
    }
    stopTransferClock();
}

// --- sender ---

void finishBlock() {
    st.header = st.size == 1024 ? kStx : kSoh;
    st.number = static_cast<uint8_t>(st.number + 1);
    st.complement = static_cast<uint8_t>(255 - st.number);
    if (st.crcMode) {
        const uint16_t crc = blockCrc16(st.block, st.size);
        st.block[st.size] = static_cast<uint8_t>(crc >> 8);
        st.block[st.size + 1] = static_cast<uint8_t>(crc & 0xFF);
    } else {
        st.block[st.size] = blockChecksum(st.block, st.size);
    }
}

bool isStartRequest(int b) {
    return b == kNak || b == 'C' || b == 'G';
}

// Throws away what waits on the line before a send, and gives the last start request among it
// (-1 when there was none): a receiver that was started first has been asking all along.
int drainForStart() {
    int request = -1;
    for (;;) {
        const int b = readLineByte();
        if (b < 0) return request;
        if (isStartRequest(b)) request = b;
    }
}

bool senderStart(int pending) {
    showStatus("Waiting for \"C\"");
    st.firstCan = 0;
    for (;;) {
        const int b = pending >= 0 ? pending : readLineByte();
        pending = -1;
        if (b < 0) {
            if (escapePressed() || ++st.timeouts >= kMaxSilent) return false;
            continue;
        }
        st.timeouts = 0;
        if (isStartRequest(b)) {
            st.crcMode = b == kNak ? 0 : 1;
            showMode(st.crcMode ? "CRC" : "Checksum");
            finishBlock();
            return true;
        }
        if (b == kCan) {
            if (st.firstCan) return false;
            st.firstCan = 1;
            continue;
        }
        if (++st.errors >= kMaxErrors) return false;
        purgeInput();
    }
}

void xmodemSend() {
    transferStore(transferState.blockCount, 0);
    startTransferClock();
    st.number = 0;
    st.crcMode = 0;
    st.timeouts = 0;
    st.errors = 0;
    const bool oneK = transferLoad(transferState.oneKBlocks) == 1;
    const bool streaming = transferLoad(transferState.streaming) == 1;
    bool aborted = false;
    bool empty = false;

    int64_t n = 0;
    if (oneK) {
        n = readFileBytes(st.block, 1024);
        if (n == 1024) {
            st.size = 1024;
        } else if (n > 0) {
            uint64_t pos = 0;
            fileSeek(st.file, 0, kSeekFromStart, pos);
            n = readShortBlock();
            st.size = 128;
        }
    } else {
        n = readShortBlock();
        st.size = 128;
    }
    const bool batch = transferLoad(transferState.batchSending) == 1;
    bool atEnd = false;
    if (n < 0) {
        aborted = true;
    } else if (n == 0 && !batch) {
        empty = true;  // nothing at all goes on the line, not even EOT
    } else {
        const int request = batch ? -1 : drainForStart();
        if (!senderStart(request)) {
            aborted = true;
        } else if (n == 0) {
            // The batch has announced this file in its header and the receiver has asked for
            // its data: an empty file still ends with EOT, or both sides would wait for ever.
            atEnd = true;
        }
    }
    while (!aborted && !empty && !atEnd) {
        if (escapePressed()) {
            aborted = true;
            break;
        }
        sendBlock();
        if (streaming) {
            // No acknowledgements come back: anything the receiver says is a complaint.
            InputQueueCount q{};
            if (portGetInputQueueCount(portHandle, q) != kSerialOk || q.waiting > 0) {
                aborted = true;
                break;
            }
        } else {
            const Reply reply = awaitBlockReply();
            if (reply == Reply::Abort) {
                aborted = true;
                break;
            }
            if (reply == Reply::Resend) continue;
        }
        transferStore(transferState.blockCount, transferLoad(transferState.blockCount) + 1);
        showBlock();
        addBytes(st.size);

        if (oneK && st.size == 1024) {
            n = readFileBytes(st.block, 1024);
            if (n != 1024 && n >= 0) {
                uint64_t pos = 0;
                fileSeek(st.file, -n, kSeekFromCurrent, pos);
                st.size = 128;
            }
        }
        if (st.size == 128) n = readShortBlock();
        if (n < 0) {
            aborted = true;
            break;
        }
        if (n == 0) {
            atEnd = true;
            break;
        }
        finishBlock();
        showStatus("Block sent");
        st.timeouts = 0;
        st.errors = 0;
    }

    if (atEnd) {
        st.timeouts = 0;
        st.errors = 0;
        writeLineByte(kEot);
        int resends = 0;
        int silent = 0;
        // Whether the receiver answered an EOT with anything but ACK: it was there and had not
        // taken the EOT, so a silence after that says nothing about the file.
        bool refused = false;
        for (;;) {
            const int b = readLineByte();
            if (b == kAck) {
                transferStore(transferState.transferFailed, 0);
                break;
            }
            // A receiver that never takes the EOT must not keep us here: ESC, 100 silent reads,
            // two CANs or ten other replies end it as a failure.
            if (escapePressed()) {
                aborted = true;
                break;
            }
            if (b < 0) {
                // The EOT itself may have been lost: send it again a few times. A receiver
                // that exits at once after its ACK (behind a pty, its queues flushed) leaves
                // nothing to hear, though every block was acknowledged: that is a success
                // with the last reply missing, but only while the receiver never spoke after
                // the first EOT. Streamed blocks were never acknowledged, so there only the
                // ACK of the EOT tells that the file arrived.
                // A receiver may wait a moment after an EOT to be sure that nothing follows it
                // (lrzsz waits a second): an EOT sent again within that wait would spoil the
                // first, so the silence must last longer.
                ++silent;
                if (resends < kEndResends) {
                    if (silent >= kEotSilentReads) {
                        silent = 0;
                        ++resends;
                        writeLineByte(kEot);
                    }
                    continue;
                }
                if (silent < kEotSilentReads) continue;
                if (!streaming && !refused) {
                    transferStore(transferState.transferFailed, 0);
                    showStatus(kLastReplyMissingText);
                    break;
                }
                if (!streaming || silent >= kMaxSilent) {
                    aborted = true;
                    break;
                }
                continue;
            }
            refused = true;
            if ((b == kCan && readLineByte() == kCan) || ++st.errors >= kMaxErrors) {
                aborted = true;
                break;
            }
            silent = 0;
            resends = 0;
            writeLineByte(kEot);
        }
    }
    if (empty) transferStore(transferState.transferFailed, 0);
    if (aborted) {
        clearStatus();
        failTransfer();
        showStatus("ABORTING");
        sendCans();
    }
    stopTransferClock();
}

// --- the driver ---

namespace {

// The name shown in the Filename field: what follows the typed name's last separator.
std::string displayName(const std::string& typed) {
    const size_t cut = typed.find_last_of("/\\");
    return cut == std::string::npos ? typed : typed.substr(cut + 1);
}

// The open file's transfer in the status window; the file is closed afterwards.
void runOnFile(FileHandle file, const TransferTitle& title, const std::string& shown,
               bool uploading) {
    hideCursor();
    openStatusWindow();
    showFileName(shown.c_str(), static_cast<int>(shown.size()));
    showTitle(title);

    st.file = file;
    if (uploading)
        xmodemSend();
    else
        xmodemReceive();

    closeStatusWindow();
    showCursor();
    if (st.file != kNoFileHandle) fileClose(st.file);
    st.file = kNoFileHandle;
}

}  // namespace

void xmodemTransfer() {
    transferStore(transferState.byteCount, 0);
    const bool uploading = transferLoad(transferState.uploading) == 1;
    const bool oneK = transferLoad(transferState.oneKBlocks) == 1;
    const TransferTitle& title = uploading ? (oneK ? kXmodem1KUploadTitle : kXmodemUploadTitle)
                                           : (oneK ? kXmodem1KDownloadTitle : kXmodemDownloadTitle);
    openNamePrompt(title);
    char typed[64] = {};
    bool messageShown = false;
    FileHandle file = kNoFileHandle;
    // Another program must not change a file while it is sent, nor see one half received.
    constexpr uint16_t kSendMode = kAccessRead | kShareDenyWrite | kOpenNoInherit;
    constexpr uint16_t kReceiveMode = kAccessReadWrite | kShareDenyReadWrite | kOpenNoInherit;
    while (file == kNoFileHandle) {
        if (askFileName(typed) == 0) {
            closeNamePrompt();
            return;
        }
        const std::string path = dosToLinuxPath(typed);
        // A download never goes through a symbolic link or into a FIFO or device, even one
        // the user names: only regular files are created or, when asked, replaced.
        ErrorCode rc = uploading ? fileOpen(path, kOpenExisting, kSendMode, file)
                                 : fileOpenPlain(path, kOpenCreateNew, kReceiveMode, file);
        if (rc == kErrorOpenFailed && !uploading) {
            blankNamePrompt(messageShown);
            showPromptMessage("File exists. [R]etype, [O]verwrite, ESC? ");
            messageShown = true;
            const int key = readKey();
            if (key == 'R' || key == 'r') {
                blankNamePrompt(true);
                messageShown = false;
                continue;
            }
            if (key != 'O' && key != 'o') {
                closeNamePrompt();
                return;
            }
            rc = fileOpenPlain(path, kOpenCreateOrReplace, kReceiveMode, file);
        }
        if (rc != kNoError) {
            file = kNoFileHandle;
            blankNamePrompt(messageShown);
            showPromptMessage("Unable to access file");
            messageShown = true;
        }
    }
    closeNamePrompt();
    runOnFile(file, title, displayName(dosToLinuxPath(typed)), uploading);
}

void xmodemTransferFile(const std::string& path) {
    transferStore(transferState.byteCount, 0);
    const bool uploading = transferLoad(transferState.uploading) == 1;
    const bool oneK = transferLoad(transferState.oneKBlocks) == 1;
    const TransferTitle& title = uploading ? (oneK ? kXmodem1KUploadTitle : kXmodemUploadTitle)
                                           : (oneK ? kXmodem1KDownloadTitle : kXmodemDownloadTitle);
    constexpr uint16_t kSendMode = kAccessRead | kShareDenyWrite | kOpenNoInherit;
    constexpr uint16_t kReceiveMode = kAccessReadWrite | kShareDenyReadWrite | kOpenNoInherit;
    FileHandle file = kNoFileHandle;
    // Nobody is asked, so an existing file is never overwritten by a download.
    const ErrorCode rc = uploading ? fileOpen(path, kOpenExisting, kSendMode, file)
                                   : fileOpenPlain(path, kOpenCreateNew, kReceiveMode, file);
    if (path.empty() || rc != kNoError) {
        if (rc == kNoError) fileClose(file);
        failTransfer();
        return;
    }
    runOnFile(file, title, displayName(path), uploading);
}

void setPurgeWaitForTests(int ms) {
    purgeWaitMs.store(ms < 0 ? 1000 : ms);
}

void resetXmodemState() {
    if (st.file != kNoFileHandle) fileClose(st.file);
    xmodemState = XmodemState{};
    clockRunning = false;
    purgeWaitMs.store(1000);
}

}  // namespace korvante
