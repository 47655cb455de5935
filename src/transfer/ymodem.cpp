#include "transfer/ymodem.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/system/files.h"
#include "platform/system/paths.h"
#include "platform/system/timer.h"
#include "terminal/receive_thread.h"
#include "transfer/checks.h"
#include "transfer/received_file.h"
#include "transfer/status_window.h"
#include "transfer/transfer_state.h"
#include "transfer/xmodem.h"
#include "ui/cursor.h"

namespace korvante {

namespace {

using namespace platform;

constexpr int kMaxErrors = 10;
constexpr int kMaxSilent = 100;
constexpr uint32_t kAfterEotWaitMs = 1000;
constexpr int kMaxHeaderGarbage = 4096;  // bytes of text a streaming receiver skips between files
constexpr int kBetweenFilesSilent = 10;  // silent reads after a whole file before the batch ends
constexpr int kAfterTextSilent = 2;      // the same when text came after the file
constexpr int kAskAgainEvery = 3;        // silent reads between requests for the next header

XmodemState& st = xmodemState;

constexpr uint16_t kSendMode = kAccessRead | kShareDenyWrite | kOpenNoInherit;

void closeReceivedFile() {
    if (st.file == kNoFileHandle) return;
    fileClose(st.file);
    st.file = kNoFileHandle;
}

// Creates the file a header names. Returns false (nothing open) when it cannot be had.
bool openReceivedFile(std::string& used) {
    ReceivedFile file;
    const std::string_view host(reinterpret_cast<const char*>(st.block),
                                strnlen(reinterpret_cast<const char*>(st.block), st.size));
    const ReceiveResult result = createReceivedFile(host, RenameRule::Dollar, file);
    used = file.name;
    // Never over a file that is there: the newcomer takes the "$" name, or is refused when
    // that is taken too.
    if (result == ReceiveResult::Renamed) showStatus("Renaming File");
    if (result != ReceiveResult::Created && result != ReceiveResult::Renamed) return false;
    st.file = file.handle;
    return true;
}

}  // namespace

std::string receivedFileName(const uint8_t* data, size_t size) {
    const auto* text = reinterpret_cast<const char*>(data);
    return safeReceivedName(std::string_view(text, strnlen(text, size)));
}

int64_t headerFileLength(const uint8_t* data, size_t size) {
    const auto* text = reinterpret_cast<const char*>(data);
    size_t i = strnlen(text, size) + 1;
    int64_t length = 0;
    int digits = 0;
    for (; i < size && text[i] >= '0' && text[i] <= '9'; ++i) {
        // More than fits in a file length on this side: no usable length.
        if (++digits > 15) return -1;
        length = length * 10 + (text[i] - '0');
    }
    return digits ? length : -1;
}

void ymodemReceive() {
    st.writeFailed = false;
    const bool streaming = transferLoad(transferState.streaming) == 1;
    const uint8_t startChar = transferLoad(transferState.startChar);
    openStatusWindow();
    showTitle(streaming ? kYmodemGDownloadTitle : kYmodemDownloadTitle);
    st.file = kNoFileHandle;
    st.lengthLeft = -1;
    bool expectHeader = true;
    int garbage = 0;      // bytes skipped while a header is awaited
    int filesDone = 0;    // files ended by an acknowledged EOT
    std::string skipped;  // the text skipped since the last file ended

    enum class End { Running, Success, Aborted, Escaped };
    End end = End::Running;
    int pending = -1;
    int code = receiverStart(pending);
    if (code == 255) end = End::Aborted;

    while (end == End::Running) {
        int header = -1;
        if (code == 0 && pending >= 0) {
            header = pending;
            pending = -1;
        }
        while (code == 0 && header < 0) {
            const int b = readLineByte();
            if (escapePressed()) {
                end = End::Escaped;
                break;
            }
            if (b == kReadFailed) {
                code = kCodeDeviceError;
            } else if (b == kReadSilent) {
                if (expectHeader && filesDone > 0) {
                    // Between files the receiver asks again now and then, in case its request
                    // went astray; a sender that has gone quiet for good after a whole file
                    // (its end of batch lost, or never sent) leaves every file here complete.
                    // Text and then quiet after a whole file is most likely the host's shell
                    // back at its prompt: the batch is over, and that text is the terminal's.
                    const int enough = skipped.empty() ? kBetweenFilesSilent : kAfterTextSilent;
                    if (++st.timeouts >= enough) {
                        showStatus(kLastReplyMissingText);
                        end = End::Success;
                        break;
                    }
                    if (st.timeouts % kAskAgainEvery == 0) writeLineByte(startChar);
                } else if (++st.timeouts >= kMaxSilent) {
                    code = kCodeNoHeader;
                }
            } else {
                header = b;
            }
        }
        if (end != End::Running) break;

        if (code == 0) {
            if (header == kSoh || header == kStx) {
                garbage = 0;
                skipped.clear();
            }
            if (header == kEot) {
                ++filesDone;
                closeReceivedFile();
                writeLineByte(kAck);
                sleepMs(kAfterEotWaitMs);
                st.timeouts = 0;
                writeLineByte(startChar);
                expectHeader = true;
                continue;
            }
            if (header == kCan) {
                // A sender that cancels is not waited for block after block.
                if (readLineByte() == kCan) {
                    end = End::Aborted;
                    break;
                }
                code = kCodeNoHeader;
            } else if (header == kSoh || header == kStx) {
                code = readBlockRest(static_cast<uint8_t>(header));
            } else if (streaming && expectHeader && ++garbage <= kMaxHeaderGarbage) {
                // Between files a sender's own messages may come down the line (sb writes its
                // "Transfer complete" to the same terminal): text before a header is no damaged
                // block, and a stream that has no block running loses nothing by skipping it.
                if (filesDone > 0) {
                    skipped += static_cast<char>(header);
                    st.timeouts = 0;
                }
                continue;
            } else {
                code = kCodeNoHeader;
            }
        }

        if (expectHeader && (code == kBlockGood || code == kCodeComplement)) {
            // A header's complement is not compared; its number must be 0.
            code = st.number == 0 ? kBlockGood : kCodeComplement;
            if (code == kBlockGood) {
                if (st.block[0] == 0) {
                    writeLineByte(kAck);
                    end = End::Success;
                    break;
                }
                std::string used;
                if (!openReceivedFile(used)) {
                    flashAccessNotice();
                    end = End::Aborted;
                    break;
                }
                st.lengthLeft = headerFileLength(st.block, st.size);
                resetFileFields();
                showFileName(used.c_str(), static_cast<int>(used.size()));
                transferStore(transferState.byteCount, 0);
                transferStore(transferState.blockCount, 0);
                st.timeouts = 0;
                if (!streaming) writeLineByte(kAck);
                writeLineByte(startChar);
                expectHeader = false;
                continue;
            }
        }

        if (code == kBlockGood) {
            const uint16_t count = transferLoad(transferState.blockCount);
            if (st.number != static_cast<uint8_t>(count)) {
                transferStore(transferState.blockCount, count + 1);
                if (st.number != static_cast<uint8_t>(count + 1) || !writeBlockData()) {
                    end = End::Aborted;
                    break;
                }
            }
            acceptBlock();
        } else {
            // Streaming has no way to ask again: any error ends it.
            if (streaming || !blockError(code)) end = End::Aborted;
            code = 0;
        }
    }

    closeReceivedFile();
    if (end == End::Aborted) {
        sendCans();
        purgeInput();
        st.timeouts = 0;
        st.errors = 0;
        showStatus("ABORTING");
        transferStore(transferState.transferFailed, 1);
        showWriteFailure();
    } else if (end == End::Escaped) {
        transferStore(transferState.transferFailed, 1);
    } else {
        transferStore(transferState.transferFailed, 0);
        // The host's own words after the batch (its prompt) are shown as received text.
        if (!skipped.empty())
            giveBackReceivedBytes(reinterpret_cast<const uint8_t*>(skipped.data()), skipped.size());
    }
    stopTransferClock();
    closeStatusWindow();
}

namespace {

// Block 0 for a found file: its name, a NUL, its length in decimal, NULs to the end. A name too
// long for 128 bytes goes in a 1024-byte header rather than cut short.
void buildHeader(const FindEntry& entry) {
    const std::string length = std::to_string(entry.size);
    st.size = entry.name.size() + 1 + length.size() + 1 <= 128 ? 128 : 1024;
    std::memset(st.block, 0, st.size);
    const size_t nameBytes = std::min<size_t>(entry.name.size(), st.size - 1);
    std::memcpy(st.block, entry.name.data(), nameBytes);
    if (nameBytes + 1 + length.size() < st.size)
        std::memcpy(st.block + nameBytes + 1, length.data(), length.size());
}

// Sends the header block until it is acknowledged (not waited for when streaming). False when
// the receiver cancels, stays silent or keeps refusing it.
bool sendHeader(bool streaming) {
    st.header = st.size == 1024 ? kStx : kSoh;
    st.number = 0;
    st.complement = 0xFF;
    for (;;) {
        sendBlock();
        if (streaming) return true;
        for (;;) {
            const int b = readLineByte();
            if (b < 0) {
                if (++st.timeouts >= kMaxSilent) return false;
                continue;
            }
            st.timeouts = 0;
            if (b == kAck) return true;
            if (b == kCan) return false;
            // A YMODEM-G receiver asks with "G" and never acknowledges: at the tenth "G" the
            // header is taken as received.
            if (++st.errors >= kMaxErrors) return b == 'G';
            purgeInput();
            showStatus("Resent block ");
            break;
        }
    }
}

// The empty header that ends the batch, always with a CRC.
bool sendEndOfBatch() {
    st.size = 128;
    std::memset(st.block, 0, 128);
    st.header = kSoh;
    st.number = 0;
    st.complement = 0xFF;
    st.crcMode = 1;
    const uint16_t crc = blockCrc16(st.block, 128);
    st.block[128] = static_cast<uint8_t>(crc >> 8);
    st.block[129] = static_cast<uint8_t>(crc & 0xFF);
    st.timeouts = 0;
    st.errors = 0;
    for (;;) {
        const int b = readLineByte();
        if (b < 0) {
            if (++st.timeouts >= kMaxSilent) return false;
            continue;
        }
        st.timeouts = 0;
        if (b == 'C' || b == 'G') break;
        if (++st.errors >= kMaxErrors) return false;
    }
    // The receiver asked for this header, so it took every file before it. A receiver that
    // exits straight after its ACK may lose that ACK (behind a pty, its queues flushed): after
    // a few resends into silence the batch has still arrived.
    int resends = 0;
    for (;;) {
        sendBlock();
        for (;;) {
            const int b = readLineByte();
            if (b < 0) {
                if (resends < kEndResends) {
                    ++resends;
                    break;
                }
                showStatus(kLastReplyMissingText);
                return true;
            }
            if (b == kAck) return true;
            if (++st.errors >= kMaxErrors) return false;
            break;
        }
    }
}

}  // namespace

namespace {

// Sends the files (each a path and its directory entry) as one batch, then the end-of-batch
// header, in the status window that is open with its title.
void sendFiles(const std::vector<std::pair<std::string, FindEntry>>& files, bool streaming) {
    bool failed = false;
    for (size_t i = 0; i < files.size(); ++i) {
        const auto& [path, entry] = files[i];
        if (i > 0) resetFileFields();
        buildHeader(entry);
        st.number = 0;
        st.timeouts = 0;
        st.errors = 0;
        if (!senderStart() || !sendHeader(streaming)) {
            failed = true;
            break;
        }
        if (fileOpen(path, kOpenExisting, kSendMode, st.file) != kNoError) {
            st.file = kNoFileHandle;
            flashAccessNotice();
            failed = true;
            break;
        }
        resetFileFields();
        showFileName(entry.name.c_str(), static_cast<int>(entry.name.size()));
        transferStore(transferState.byteCount, 0);
        transferStore(transferState.blockCount, 0);
        st.timeouts = 0;
        xmodemSend();
        fileClose(st.file);
        st.file = kNoFileHandle;
        if (transferLoad(transferState.transferFailed) == 1) {
            failed = true;
            break;
        }
    }
    if (!failed && !sendEndOfBatch()) failed = true;
    if (failed) {
        transferStore(transferState.transferFailed, 1);
        clearStatus();
        st.timeouts = 0;
        st.errors = 0;
        showStatus("ABORTING");
    }
    closeStatusWindow();
    showCursor();
}

}  // namespace

void ymodemSendBatch() {
    transferStore(transferState.transferFailed, 0);
    const bool streaming = transferLoad(transferState.streaming) == 1;
    const TransferTitle& title = streaming ? kYmodemGUploadTitle : kYmodemUploadTitle;
    FindState search;
    FindEntry entry;
    std::string directory;
    if (!askUploadFiles(title, search, entry, directory)) return;
    std::vector<std::pair<std::string, FindEntry>> files;
    do {
        files.emplace_back(directory + entry.name, entry);
    } while (findNext(search, entry) == kNoError);
    findClose(search);
    openStatusWindow();
    showTitle(title);
    sendFiles(files, streaming);
}

void ymodemSendFiles(const std::vector<std::string>& paths) {
    transferStore(transferState.transferFailed, 0);
    const bool streaming = transferLoad(transferState.streaming) == 1;
    std::vector<std::pair<std::string, FindEntry>> files;
    for (const std::string& path : paths) {
        FileHandle h = kNoFileHandle;
        FindEntry entry;
        const size_t slash = path.find_last_of('/');
        entry.name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (entry.name.empty() || fileOpen(path, kOpenExisting, kSendMode, h) != kNoError) {
            transferStore(transferState.transferFailed, 1);
            return;
        }
        const bool sized = fileSize(h, entry.size) == kNoError;
        fileClose(h);
        if (!sized) {
            transferStore(transferState.transferFailed, 1);
            return;
        }
        files.emplace_back(path, entry);
    }
    openStatusWindow();
    showTitle(streaming ? kYmodemGUploadTitle : kYmodemUploadTitle);
    sendFiles(files, streaming);
}

}  // namespace korvante
