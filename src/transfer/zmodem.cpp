#include "transfer/zmodem.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/serial/serial_driver.h"
#include "platform/system/files.h"
#include "platform/system/paths.h"
#include "platform/system/timer.h"
#include "serial/port_access.h"
#include "terminal/receive_thread.h"
#include "transfer/checks.h"
#include "transfer/received_file.h"
#include "transfer/status_window.h"
#include "transfer/transfer_state.h"
#include "transfer/xmodem.h"
#include "transfer/ymodem.h"
#include "ui/cursor.h"
#include "ui/key_reader.h"

namespace korvante {

namespace {

using namespace platform;

constexpr uint8_t kXon = 0x11;
constexpr uint8_t kZrub0 = 'l';  // ZDLE ZRUB0 is 7F hex
constexpr uint8_t kZrub1 = 'm';  // ZDLE ZRUB1 is FF hex

constexpr int kMaxSilent = 10;         // read timeouts in a row before a side gives up
constexpr int kMaxErrors = 30;         // damaged frames in a row before a side gives up
constexpr int kFinPatience = 15;       // silent reads the sender waits for the ZFIN's answer
constexpr int kFinAskAgain = 4;        // silent reads before it sends its ZFIN again
constexpr int kFinMaxSent = 3;         // ZFINs it sends in all
constexpr size_t kMaxGarbage = 16384;  // bytes without a header before the hunt counts an error
constexpr size_t kMaxSubpacket = 8192;
constexpr size_t kSendBlock = 1024;
// The sender reads the file this much at a time, and hands the line its subpackets in batches
// of up to kMaxBatch bytes: on a fast line the cost is in the calls, not the bytes. A batch
// grows (from one subpacket at each start or restart) only while the line takes each one at
// once, and shrinks when one has to wait, so a slow line still gets one subpacket a write and
// hears a ZRPOS or ESC as soon as before.
constexpr size_t kFileChunk = 64 * 1024;
constexpr size_t kMaxBatch = 16 * 1024;
constexpr auto kBatchTakenAtOnce = std::chrono::milliseconds(5);
constexpr auto kBatchWaited = std::chrono::milliseconds(50);
// What the receiver collects before a write to the disk.
constexpr size_t kDiskChunk = 64 * 1024;

constexpr TransferTitle kZmodemDownloadTitle{"Zmodem Download", -1, 31};
constexpr TransferTitle kZmodemUploadTitle{"Zmodem Upload", 33, 32};

constexpr uint16_t kSendMode = kAccessRead | kShareDenyWrite | kOpenNoInherit;

// Results of the readers below other than a byte or a header type.
constexpr int kSilent = kReadSilent;  // the read timeout ran out
constexpr int kFailed = kReadFailed;  // the port read failed
constexpr int kCancelled = -3;        // five CANs: the other side aborted
constexpr int kDamaged = -4;          // a frame with a bad check or a bad escape
constexpr int kGarbage = -5;          // too many bytes without a header
constexpr int kTooLong = -6;          // a subpacket longer than any sender makes
constexpr int kEndFlag = 0x100;       // or-ed into a subpacket's end byte

int recoveries = 0;
std::atomic<bool> keysFromMainLoop{false};

// ESC from the user: read here, or, while the main loop owns the keyboard (a download the host
// started, on the receive thread), the ESC it last read.
bool userEscape() {
    return keysFromMainLoop.load() ? takeEscKeyEvent() : escapePressed();
}
std::string partialFile;  // what the last receive left unfinished

// The window's Errors field (in place of Block: ZMODEM has none) and the rate on the status line,
// shown a few times a second so a fast line is not slowed by its own display.
using Clock = std::chrono::steady_clock;
constexpr auto kRateEvery = std::chrono::milliseconds(250);
uint32_t errorCount = 0;
Clock::time_point rateStart;
Clock::time_point rateShown;
uint64_t rateBytes = 0;

void showErrors() {
    showFieldText(kStatusBlockRow, std::to_string(errorCount));
}

void countError() {
    ++errorCount;
    showErrors();
}

void prepareWindow() {
    showFieldLabel(kStatusBlockRow, "   Errors:");
    errorCount = 0;
    showErrors();
}

void startRate() {
    rateStart = Clock::now();
    rateShown = rateStart;
    rateBytes = 0;
}

// `atEnd`: the file's last word on its rate, shown whatever the time.
void showRate(const char* verb, uint32_t n, bool atEnd = false) {
    rateBytes += n;
    const auto now = Clock::now();
    if (!atEnd && now - rateShown < kRateEvery) return;
    rateShown = now;
    const double seconds = std::max(std::chrono::duration<double>(now - rateStart).count(), 0.001);
    char text[40];
    std::snprintf(text, sizeof text, "%s %llu cps", verb,
                  static_cast<unsigned long long>(static_cast<double>(rateBytes) / seconds));
    showStatus(text);
}

constexpr bool mustEscape(uint8_t c, bool escapeControls) {
    if (escapeControls && (c & 0x60) == 0) return true;
    switch (c) {
        case kZdle:
        case 0x10:
        case 0x11:
        case 0x13:
        case 0x90:
        case 0x91:
        case 0x93:
        case 0x98:
            return true;
        default:
            return false;
    }
}

void putEscaped(std::string& out, uint8_t c, bool escapeControls) {
    if (mustEscape(c, escapeControls)) {
        out += static_cast<char>(kZdle);
        out += static_cast<char>(c ^ 0x40);
    } else {
        out += static_cast<char>(c);
    }
}

// mustEscape as two tables, one per mode, for the data loop.
struct EscapeTables {
    bool plain[256] = {};
    bool controls[256] = {};
};

constexpr EscapeTables makeEscapeTables() {
    EscapeTables t;
    for (int c = 0; c < 256; ++c) {
        t.plain[c] = mustEscape(static_cast<uint8_t>(c), false);
        t.controls[c] = mustEscape(static_cast<uint8_t>(c), true);
    }
    return t;
}

constexpr EscapeTables kEscape = makeEscapeTables();

// Appends a data subpacket (escaped data, ZDLE and end, escaped check) to out.
void appendSubpacket(std::string& out, const uint8_t* data, size_t size, uint8_t end, bool crc32,
                     bool escapeControls) {
    const bool* escape = escapeControls ? kEscape.controls : kEscape.plain;
    // Room for every byte escaped and the escaped check, trimmed afterwards.
    const size_t at = out.size();
    out.resize(at + 2 * size + 2 + 8);
    char* p = out.data() + at;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t c = data[i];
        if (escape[c]) {
            *p++ = static_cast<char>(kZdle);
            *p++ = static_cast<char>(c ^ 0x40);
        } else {
            *p++ = static_cast<char>(c);
        }
    }
    *p++ = static_cast<char>(kZdle);
    *p++ = static_cast<char>(end);
    uint8_t check[4];
    size_t n;
    if (crc32) {
        const uint32_t crc = blockCrc32(&end, 1, blockCrc32(data, size));
        for (int i = 0; i < 4; ++i) check[i] = static_cast<uint8_t>(crc >> (8 * i));
        n = 4;
    } else {
        // CRC-16 over the data and then the end byte, as one run.
        const uint16_t crc = blockCrc16(&end, 1, blockCrc16(data, size));
        check[0] = static_cast<uint8_t>(crc >> 8);
        check[1] = static_cast<uint8_t>(crc & 0xFF);
        n = 2;
    }
    for (size_t i = 0; i < n; ++i) {
        if (escape[check[i]]) {
            *p++ = static_cast<char>(kZdle);
            *p++ = static_cast<char>(check[i] ^ 0x40);
        } else {
            *p++ = static_cast<char>(check[i]);
        }
    }
    out.resize(static_cast<size_t>(p - out.data()));
}

void headerBytes(uint8_t type, uint32_t position, uint8_t out[5]) {
    out[0] = type;
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<uint8_t>(position >> (8 * i));
}

// The line as the engines read it: whatever the driver holds is taken in one read, so a stream
// costs one driver call per burst rather than per byte.
class LineReader {
  public:
    int get() {
        if (pos_ < len_) return buf_[pos_++];
        InputQueueCount q{};
        uint16_t want = 1;
        if (portGetInputQueueCount(portHandle, q) == kSerialOk && q.waiting > 1)
            want = static_cast<uint16_t>(std::min<size_t>(q.waiting, sizeof buf_));
        uint16_t got = 0;
        if (portRead(portHandle, buf_, want, got) != kSerialOk) return kFailed;
        if (got == 0) return kSilent;
        pos_ = 1;
        len_ = got;
        return buf_[0];
    }
    // Whether a byte can be had without waiting.
    bool ready() {
        if (pos_ < len_) return true;
        InputQueueCount q{};
        return portGetInputQueueCount(portHandle, q) == kSerialOk && q.waiting > 0;
    }
    // Puts the byte get() returned last back.
    void unget() {
        if (pos_ > 0) --pos_;
    }
    void clear() { pos_ = len_ = 0; }
    // What was read and not taken yet.
    const uint8_t* rest() const { return buf_ + pos_; }
    size_t restSize() const { return len_ - pos_; }
    // Takes n of the bytes rest() shows.
    void skip(size_t n) { pos_ += std::min(n, len_ - pos_); }

  private:
    uint8_t buf_[16384] = {};
    size_t pos_ = 0;
    size_t len_ = 0;
};

LineReader line;

bool isFlowByte(int c) {
    return c == 0x11 || c == 0x13 || c == 0x91 || c == 0x93;
}

// One byte of escaped data: the byte, kEndFlag | end for a subpacket's end, or a result code.
int readEscaped() {
    int c;
    do {
        c = line.get();
    } while (isFlowByte(c));
    if (c != kZdle) return c;
    int cans = 1;
    for (;;) {
        c = line.get();
        if (c < 0) return c;
        if (c == kZdle) {
            if (++cans >= 5) return kCancelled;
            continue;
        }
        if (isFlowByte(c)) continue;
        if (c >= kZcrce && c <= kZcrcw) return kEndFlag | c;
        if (c == kZrub0) return 0x7F;
        if (c == kZrub1) return 0xFF;
        if ((c & 0x60) == 0x40) return c ^ 0x40;
        return kDamaged;
    }
}

int hexDigit(int c) {
    c &= 0x7F;
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct Header {
    uint8_t type = 0;
    uint8_t data[4] = {};
    bool crc32 = false;  // it came as binary-32: its data subpackets carry CRC-32
    uint32_t position() const { return zPosition(data); }
};

int readHexHeader(Header& h) {
    uint8_t bytes[7];
    for (uint8_t& b : bytes) {
        const int hi = line.get();
        if (hi < 0) return hi;
        const int lo = line.get();
        if (lo < 0) return lo;
        if (hexDigit(hi) < 0 || hexDigit(lo) < 0) return kDamaged;
        b = static_cast<uint8_t>(hexDigit(hi) << 4 | hexDigit(lo));
    }
    if (blockCrc16(bytes, 5) != (bytes[5] << 8 | bytes[6])) return kDamaged;
    // The CR LF after it, so data that follows (ZSINIT, ZFILE sent in hex) starts clean.
    for (int i = 0; i < 2; ++i) {
        const int c = line.get();
        if (c < 0) break;
        if ((c & 0x7F) != '\r' && (c & 0x7F) != '\n') {
            line.unget();
            break;
        }
    }
    h.type = bytes[0];
    std::memcpy(h.data, bytes + 1, 4);
    h.crc32 = false;
    return h.type;
}

int readBinaryHeader(Header& h, bool crc32) {
    uint8_t bytes[9];
    const size_t n = crc32 ? 9 : 7;
    for (size_t i = 0; i < n; ++i) {
        const int c = readEscaped();
        if (c < 0) return c;
        if (c & kEndFlag) return kDamaged;
        bytes[i] = static_cast<uint8_t>(c);
    }
    if (crc32) {
        const uint32_t got = static_cast<uint32_t>(bytes[5]) | bytes[6] << 8 | bytes[7] << 16 |
                             static_cast<uint32_t>(bytes[8]) << 24;
        if (blockCrc32(bytes, 5) != got) return kDamaged;
    } else if (blockCrc16(bytes, 5) != (bytes[5] << 8 | bytes[6])) {
        return kDamaged;
    }
    h.type = bytes[0];
    std::memcpy(h.data, bytes + 1, 4);
    h.crc32 = crc32;
    return h.type;
}

// Hunts for the next header and reads it: its type, or a result code.
int readHeader(Header& h) {
    size_t garbage = 0;
    int cans = 0;
    int c = line.get();
    for (;;) {
        if (c < 0) return c;
        if (c == kCan) {
            if (++cans >= 5) return kCancelled;
            c = line.get();
            continue;
        }
        cans = 0;
        if (c == kZpad) {
            do {
                c = line.get();
            } while (c == kZpad);
            if (c != kZdle) continue;
            c = line.get();
            if (c == kZhex) return readHexHeader(h);
            if (c == kZbin) return readBinaryHeader(h, false);
            if (c == kZbin32) return readBinaryHeader(h, true);
            // A ZDLE after the padding counts towards an abort like any CAN.
            cans = 1;
            continue;
        }
        if (++garbage > kMaxGarbage) return kGarbage;
        c = line.get();
    }
}

// The bytes readEscaped does more with than take: ZDLE and the flow-control bytes it drops.
constexpr std::array<bool, 256> makeSpecialInData() {
    std::array<bool, 256> t{};
    t[kZdle] = true;
    for (int c : {0x11, 0x13, 0x91, 0x93}) t[static_cast<size_t>(c)] = true;
    return t;
}

constexpr std::array<bool, 256> kSpecialInData = makeSpecialInData();

// Reads a data subpacket into buf: its end byte, or a result code.
int readSubpacket(uint8_t* buf, size_t& size, bool crc32) {
    size = 0;
    for (;;) {
        // The plain bytes already read are copied in one go; readEscaped takes the rest.
        const uint8_t* plain = line.rest();
        const size_t have = line.restSize();
        size_t run = 0;
        while (run < have && !kSpecialInData[plain[run]]) ++run;
        if (run > 0) {
            const size_t fits = std::min(run, kMaxSubpacket - size);
            std::memcpy(buf + size, plain, fits);
            size += fits;
            line.skip(fits);
            if (fits < run) return kTooLong;
            continue;
        }
        const int c = readEscaped();
        if (c < 0) return c;
        if (c & kEndFlag) {
            const uint8_t end = static_cast<uint8_t>(c & 0xFF);
            uint8_t check[4];
            const size_t n = crc32 ? 4 : 2;
            for (size_t i = 0; i < n; ++i) {
                const int b = readEscaped();
                if (b < 0) return b;
                if (b & kEndFlag) return kDamaged;
                check[i] = static_cast<uint8_t>(b);
            }
            buf[size] = end;
            if (crc32) {
                const uint32_t got = static_cast<uint32_t>(check[0]) | check[1] << 8 |
                                     check[2] << 16 | static_cast<uint32_t>(check[3]) << 24;
                if (blockCrc32(buf, size + 1) != got) return kDamaged;
            } else if (blockCrc16(buf, size + 1) != (check[0] << 8 | check[1])) {
                return kDamaged;
            }
            return end;
        }
        if (size >= kMaxSubpacket) return kTooLong;
        buf[size++] = static_cast<uint8_t>(c);
    }
}

void send(const std::string& bytes) {
    writeLine(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Our own abort: CANs enough for any receiver or sender, then backspaces to erase them from a
// command line that may see them.
void sendAbort() {
    std::string s(8, static_cast<char>(kCan));
    s.append(8, '\b');
    send(s);
}

// What the host sent after a session that ended cleanly (its shell's prompt, say) was read with
// the session's last bytes: it belongs to the terminal. After an abort it is the transfer's
// debris and goes.
void giveBackTheRest(bool ok) {
    if (ok) giveBackReceivedBytes(line.rest(), line.restSize());
    line.clear();
}

void finish(bool ok, const char* status) {
    if (status) showStatus(status);
    transferStore(transferState.transferFailed, ok ? 0 : 1);
    stopTransferClock();
    closeStatusWindow();
    showCursor();
}

// --- receiver ---

class Receiver {
  public:
    bool run();
    // Whether the run ended because the disk took no more.
    bool diskFull() const { return diskFull_; }
    // The file being received when the run ended, empty when none was.
    const std::string& partialName() const { return localName_; }

  private:
    void reply(uint8_t type, uint32_t position) {
        lastType_ = type;
        lastPosition_ = position;
        send(zHexHeader(type, position));
    }
    void resendReply() { send(zHexHeader(lastType_, lastPosition_)); }
    void askAgain() {
        // The stream that follows is skipped by the header hunt until the sender starts again.
        ++recoveries;
        countError();
        showStatus("CRC error");
        reply(kZrpos, offset_);
    }
    // Closes the file being received. One that did not arrive whole is remembered as ours to
    // resume; one that did is forgotten, so no later resume can reopen it.
    void closeFile(bool whole = false) {
        if (file_ == kNoFileHandle) return;
        // What arrived is kept even when the run ends on an abort.
        flushFile();
        const ReceivedFile f{file_, localName_, 0};
        if (whole)
            forgetPartialDownload(f);
        else
            keepPartialDownload(f);
        fileClose(file_);
        file_ = kNoFileHandle;
    }
    // Data for the file, collected so the disk gets large writes: false when it takes no more.
    bool store(const uint8_t* data, size_t size) {
        if (pending_.size() + size > kDiskChunk && !flushFile()) return false;
        pending_.insert(pending_.end(), data, data + size);
        return true;
    }
    // Writes what store collected: false when the disk did not take all of it (what did not
    // fit is dropped).
    bool flushFile() {
        if (pending_.empty()) return true;
        uint32_t written = 0;
        const auto size = static_cast<uint32_t>(pending_.size());
        const bool ok =
            fileWrite(file_, pending_.data(), size, written) == kNoError && written == size;
        pending_.clear();
        return ok;
    }
    // The disk is full: the run ends.
    bool stopForFullDisk() {
        diskFull_ = true;
        showStatus(kDiskFullText);
        sendAbort();
        return false;
    }
    // The answer to a ZFILE: false when the transfer must end.
    bool startFile(const Header& h);
    // Reads the subpackets of a ZDATA frame: false when the transfer must end.
    bool receiveData(const Header& h);

    FileHandle file_ = kNoFileHandle;
    std::string hostName_;   // the name the sender gave the open file
    std::string localName_;  // and the name it has here
    bool diskFull_ = false;
    uint32_t offset_ = 0;
    uint8_t lastType_ = kZrinit;
    uint32_t lastPosition_ = 0;
    int errors_ = 0;
    uint8_t buf_[kMaxSubpacket + 1] = {};
    std::vector<uint8_t> pending_;  // received data not yet on the disk
};

// ZRINIT: full duplex, overlapped I/O, CRC-32; buffer size 0 (we take any stream).
constexpr uint32_t kReceiverFlags = static_cast<uint32_t>(kCanFdx | kCanOvio | kCanFc32) << 24;

bool Receiver::startFile(const Header& h) {
    size_t size = 0;
    const int end = readSubpacket(buf_, size, h.crc32);
    if (end == kCancelled || end == kFailed) return false;
    if (end < 0) {
        if (++errors_ >= kMaxErrors) return false;
        reply(kZnak, 0);
        return true;
    }
    const std::string raw(reinterpret_cast<const char*>(buf_),
                          strnlen(reinterpret_cast<const char*>(buf_), size));
    if (file_ != kNoFileHandle) {
        // Our answer to it was lost and the sender asks again: the same answer.
        if (raw == hostName_) {
            reply(kZrpos, offset_);
            return true;
        }
        closeFile();
    }
    const int64_t length = headerFileLength(buf_, size);
    // Crash recovery continues only a file this program left unfinished; any other name that
    // is taken gets the "$" name, and is skipped when that is taken too.
    ReceivedFile file;
    const ReceiveResult result = h.data[3] == kZcresume
                                     ? resumeReceivedFile(raw, length, RenameRule::Dollar, file)
                                     : createReceivedFile(raw, RenameRule::Dollar, file);
    if (result == ReceiveResult::BadName) {
        reply(kZskip, 0);
        return true;
    }
    if (result == ReceiveResult::Resumed) showStatus("Resuming");
    if (result == ReceiveResult::Renamed) showStatus("Renaming File");
    if (result == ReceiveResult::Taken || result == ReceiveResult::Failed) {
        flashAccessNotice();
        reply(kZskip, 0);
        return true;
    }
    FileHandle f = file.handle;
    const std::string name = file.name;
    const uint64_t start = file.resumeFrom;
    if (start > 0xFFFFFFFFu) {
        fileClose(f);
        reply(kZskip, 0);
        return true;
    }
    file_ = f;
    hostName_ = raw;
    localName_ = name;
    offset_ = static_cast<uint32_t>(start);
    resetFileFields();
    showFileName(name.c_str(), static_cast<int>(name.size()));
    startRate();
    transferStore(transferState.byteCount, 0);
    reply(kZrpos, offset_);
    return true;
}

bool Receiver::receiveData(const Header& h) {
    if (file_ == kNoFileHandle) {
        // Data after a skip: the sender moves on once it reads our answer.
        return true;
    }
    if (h.position() != offset_) {
        if (++errors_ >= kMaxErrors) return false;
        askAgain();
        return true;
    }
    for (;;) {
        size_t size = 0;
        const int end = readSubpacket(buf_, size, h.crc32);
        if (end == kCancelled || end == kFailed) return false;
        if (end < 0) {
            if (++errors_ >= kMaxErrors) return false;
            askAgain();
            return true;
        }
        if (size > 0xFFFFFFFFu - offset_) {
            // Past what a position on the line can say.
            showStatus("File too large");
            sendAbort();
            return false;
        }
        if (size > 0 && !store(buf_, size)) return stopForFullDisk();
        offset_ += static_cast<uint32_t>(size);
        errors_ = 0;
        addBytes(static_cast<uint32_t>(size));
        showRate("Receiving", static_cast<uint32_t>(size));
        if (end == kZcrcw || end == kZcrcq) reply(kZack, offset_);
        if (end == kZcrcw || end == kZcrce) return true;
        if (userEscape()) {
            sendAbort();
            return false;
        }
    }
}

bool Receiver::run() {
    reply(kZrinit, kReceiverFlags);
    int silent = 0;
    for (;;) {
        Header h;
        const int type = readHeader(h);
        if (userEscape()) {
            sendAbort();
            closeFile();
            return false;
        }
        if (type == kSilent) {
            if (++silent >= kMaxSilent) {
                sendAbort();
                closeFile();
                return false;
            }
            countError();
            // In a file, whatever was lost (data, a ZEOF, our answer), where we stand is what
            // the sender needs to hear.
            if (file_ != kNoFileHandle)
                reply(kZrpos, offset_);
            else
                resendReply();
            continue;
        }
        if (type == kFailed || type == kCancelled) {
            closeFile();
            return false;
        }
        silent = 0;
        if (type < 0) {
            countError();
            if (++errors_ >= kMaxErrors) {
                sendAbort();
                closeFile();
                return false;
            }
            continue;
        }
        bool go = true;
        switch (type) {
            case kZrqinit:
                if (file_ == kNoFileHandle) reply(kZrinit, kReceiverFlags);
                break;
            case kZsinit: {
                size_t size = 0;
                const int end = readSubpacket(buf_, size, h.crc32);
                if (end == kCancelled || end == kFailed)
                    go = false;
                else
                    reply(end < 0 ? kZnak : kZack, 1);
                break;
            }
            case kZfile:
                go = startFile(h);
                break;
            case kZdata:
                go = receiveData(h);
                break;
            case kZeof:
                if (file_ == kNoFileHandle) {
                    reply(kZrinit, kReceiverFlags);
                } else if (h.position() == offset_) {
                    if (!flushFile()) {
                        stopForFullDisk();
                        go = false;
                        break;
                    }
                    closeFile(true);
                    hostName_.clear();
                    localName_.clear();
                    showRate("Received", 0, true);
                    showStatus("File received");
                    reply(kZrinit, kReceiverFlags);
                } else {
                    // Our ZRPOS was lost: ask again.
                    reply(kZrpos, offset_);
                }
                break;
            case kZfin: {
                closeFile();
                showStatus("Ending session");
                send(zHexHeader(kZfin, 0));
                // The sender's "OO" (its last word) is taken off the line. It may never come (a
                // host's tty can throw it away as the sender exits): whatever comes instead is
                // the host's and is shown.
                for (int i = 0; i < 2; ++i) {
                    const int c = line.get();
                    if (c == 'O') continue;
                    if (c >= 0) line.unget();
                    break;
                }
                return true;
            }
            case kZfreecnt:
                reply(kZack, 0);
                break;
            case kZcommand:
                // A host never runs commands here.
                reply(kZcompl, 1);
                break;
            case kZabort:
            case kZcan:
            case kZferr:
                closeFile();
                return false;
            default:
                resendReply();
                break;
        }
        if (!go) {
            closeFile();
            return false;
        }
    }
}

// --- sender ---

class Sender {
  public:
    bool run(const std::vector<std::string>& files);

  private:
    // The receiver's next header, with ZRINIT/ZCHALLENGE handled where they can come anywhere.
    int awaitHeader(Header& h);
    bool start();
    // 1 sent, 0 skipped by the receiver, -1 the transfer must end.
    int sendFile(const std::string& path, const FindEntry& entry, size_t left, uint64_t bytesLeft);
    // From the offset the receiver gave to its ZRINIT after the ZEOF: -1, 0 or 1 as sendFile.
    int stream(uint32_t position, uint32_t size);
    bool finishSession();
    // Hands out_ to the line, and sizes the next batch by how readily the line took this one.
    void flush() {
        if (out_.empty()) return;
        const auto start = Clock::now();
        send(out_);
        const auto took = Clock::now() - start;
        if (took < kBatchTakenAtOnce)
            batch_ = std::min(batch_ * 2, kMaxBatch);
        else if (took > kBatchWaited)
            batch_ = std::max(batch_ / 2, kSendBlock);
        out_.clear();
    }
    std::string header(uint8_t type, uint32_t position) const {
        return zBinaryHeader(type, position, crc32_, escapeControls_);
    }

    FileHandle file_ = kNoFileHandle;
    bool crc32_ = false;
    bool escapeControls_ = false;
    uint32_t window_ = 0;  // the receiver's buffer: 0 for a stream without waits
    int stalls_ = 0;       // silent waits for a ZACK in a row
    int rinitsOwed_ = 0;   // ZRINITs still to come for ZEOFs the receiver has answered
    uint8_t buf_[kSendBlock] = {};
    std::vector<uint8_t> chunk_;  // what was read from the file, from the stream's position
    size_t chunkAt_ = 0;          // the next subpacket's start in chunk_
    std::string out_;             // frames not yet handed to the line
    size_t batch_ = kSendBlock;   // out_'s size that sends it
};

int Sender::awaitHeader(Header& h) {
    for (;;) {
        const int type = readHeader(h);
        if (userEscape()) return kCancelled;
        if (type == kZchallenge) {
            send(zHexHeader(kZack, h.position()));
            continue;
        }
        return type;
    }
}

bool Sender::start() {
    send("rz\r");
    send(zHexHeader(kZrqinit, 0));
    int silent = 0;
    int errors = 0;
    for (;;) {
        Header h;
        const int type = awaitHeader(h);
        if (type == kZrinit) {
            const uint8_t flags = h.data[3];
            crc32_ = (flags & kCanFc32) != 0;
            escapeControls_ = (flags & kEscCtl) != 0;
            window_ = static_cast<uint32_t>(h.data[0] | h.data[1] << 8);
            showMode(crc32_ ? "CRC-32" : "CRC-16");
            return true;
        }
        if (type == kFailed || type == kCancelled || type == kZcan || type == kZabort) return false;
        if (type == kSilent) {
            if (++silent >= kMaxSilent) return false;
        } else if (++errors >= kMaxErrors) {
            return false;
        }
        send(zHexHeader(kZrqinit, 0));
    }
}

int Sender::stream(uint32_t position, uint32_t size) {
    for (;;) {
        uint64_t at = 0;
        if (fileSeek(file_, position, 0, at) != kNoError) return -1;
        chunk_.clear();
        chunkAt_ = 0;
        out_.clear();
        // After a ZRPOS the line may be noisy: the batches grow again from one subpacket, so
        // little is sent ahead of the next error.
        batch_ = kSendBlock;
        out_ += header(kZdata, position);
        uint32_t sinceAck = 0;
        bool restart = false;
        while (!restart) {
            // A receiver's buffer smaller than a subpacket gets subpackets of its size.
            const uint32_t block =
                window_ != 0 ? std::min<uint32_t>(kSendBlock, std::max<uint32_t>(window_, 64))
                             : kSendBlock;
            if (chunkAt_ == chunk_.size()) {
                chunk_.resize(kFileChunk);
                uint32_t got = 0;
                if (fileRead(file_, chunk_.data(), static_cast<uint32_t>(chunk_.size()), got) !=
                    kNoError)
                    return -1;
                chunk_.resize(got);
                chunkAt_ = 0;
            }
            const auto got =
                static_cast<uint32_t>(std::min<size_t>(block, chunk_.size() - chunkAt_));
            const uint8_t* data = chunk_.data() + chunkAt_;
            chunkAt_ += got;
            // The file ends here: its size, or a short read when it shrank while we sent it.
            const bool shortRead = chunk_.size() < kFileChunk && chunkAt_ == chunk_.size();
            const bool last = position + got >= size || (shortRead && got < block);
            uint8_t end = kZcrcg;
            if (last) {
                end = kZcrce;
            } else if (window_ != 0 && sinceAck + got + block > window_) {
                end = kZcrcw;
            }
            appendSubpacket(out_, data, got, end, crc32_, escapeControls_);
            position += got;
            sinceAck += got;
            addBytes(got);
            showRate("Sending", got);
            // The batch goes out when it is full, and before anything that waits for the
            // receiver or looks at what it said.
            if (out_.size() < batch_ && end == kZcrcg) continue;
            if (last) {
                out_ += header(kZeof, position);
                flush();
                break;
            }
            flush();
            if (userEscape()) return -1;
            if (end == kZcrcw) {
                // The receiver's buffer is full: wait for it to take it.
                Header h;
                for (;;) {
                    const int type = awaitHeader(h);
                    if (type == kZack) {
                        stalls_ = 0;
                        break;
                    }
                    if (type == kZrpos) {
                        position = h.position();
                        restart = true;
                        break;
                    }
                    if (type == kFailed || type == kCancelled || type == kZcan || type == kZabort ||
                        type == kZskip)
                        return type == kZskip ? 0 : -1;
                    if (type == kSilent && ++stalls_ >= kMaxSilent) return -1;
                    if (type == kSilent) {
                        // Either our data or its ZACK was lost: go on from here, and a
                        // receiver that missed data asks for it.
                        restart = true;
                        break;
                    }
                }
                sinceAck = 0;
                if (!restart) out_ += header(kZdata, position);
                continue;
            }
            // A receiver that found damage says so while we stream.
            while (!restart && line.ready()) {
                const int c = line.get();
                if (c == kZpad || c == kCan) {
                    Header h;
                    line.unget();
                    const int type = awaitHeader(h);
                    if (type == kZrpos) {
                        position = h.position();
                        restart = true;
                        ++recoveries;
                        countError();
                        showStatus("Resending");
                    } else if (type == kCancelled || type == kFailed || type == kZcan ||
                               type == kZabort) {
                        return -1;
                    } else if (type == kZskip) {
                        return 0;
                    }
                }
            }
        }
        if (restart) continue;
        // The end of the file: the ZEOF went with the last batch; the receiver's word on it.
        for (int silent = 0, errors = 0, eofs = 1;; ++eofs) {
            Header h;
            const int type = awaitHeader(h);
            if (type == kZskip) return 0;
            if (type == kZrinit) {
                // A ZEOF sent again while the line still held the data (a slow line with a deep
                // buffer) gets its own ZRINIT later.
                rinitsOwed_ = eofs - 1;
                showRate("Sent", 0, true);
                return 1;
            }
            if (type == kZrpos) {
                position = h.position();
                restart = true;
                ++recoveries;
                countError();
                break;
            }
            if (type == kZack) continue;
            if (type == kFailed || type == kCancelled || type == kZcan || type == kZabort)
                return -1;
            if (type == kSilent ? ++silent >= kMaxSilent : ++errors >= kMaxErrors) return -1;
            send(header(kZeof, position));
        }
    }
}

int Sender::sendFile(const std::string& path, const FindEntry& entry, size_t left,
                     uint64_t bytesLeft) {
    if (fileOpen(path, kOpenExisting, kSendMode, file_) != kNoError) {
        file_ = kNoFileHandle;
        flashAccessNotice();
        return -1;
    }
    resetFileFields();
    showFileName(entry.name.c_str(), static_cast<int>(entry.name.size()));
    startRate();
    transferStore(transferState.byteCount, 0);
    // The offer's own wait takes repeated ZRINITs as they come.
    rinitsOwed_ = 0;
    std::tm when{};
    when.tm_year = entry.lastWrite.year - 1900;
    when.tm_mon = entry.lastWrite.month - 1;
    when.tm_mday = entry.lastWrite.day;
    when.tm_hour = entry.lastWrite.hours;
    when.tm_min = entry.lastWrite.minutes;
    when.tm_sec = entry.lastWrite.seconds;
    when.tm_isdst = -1;
    const std::time_t mtime = entry.lastWrite.year ? std::mktime(&when) : 0;
    char info[96];
    const int n = std::snprintf(info, sizeof info, "%llu %llo 0 0 %zu %llu",
                                static_cast<unsigned long long>(entry.size),
                                static_cast<unsigned long long>(mtime > 0 ? mtime : 0), left,
                                static_cast<unsigned long long>(bytesLeft));
    std::string fileInfo = entry.name;
    fileInfo += '\0';
    fileInfo.append(info, static_cast<size_t>(std::max(n, 0)));
    fileInfo += '\0';
    const auto* infoBytes = reinterpret_cast<const uint8_t*>(fileInfo.data());
    const std::string frame =
        header(kZfile, 0) /* ZF0 0: no conversion asked */ +
        zDataSubpacket(infoBytes, fileInfo.size(), kZcrcw, crc32_, escapeControls_);
    send(frame);
    int result = -1;
    for (int silent = 0, errors = 0, rinits = 0;;) {
        Header h;
        const int type = awaitHeader(h);
        // A receiver that was asked more than once at the start says ZRINIT more than once; the
        // repeats cross our offer on the line. Another offer for each would get another ZRPOS
        // and restart the stream each time: wait for its answer, and offer again only when none
        // comes (silence) or it keeps asking.
        if (type == kZrinit && ++rinits % 3 != 0) continue;
        if (type != kZrinit) rinits = 0;
        if (type == kZrpos) {
            if (h.position() > 0) showStatus("Resuming");
            result = stream(h.position(), static_cast<uint32_t>(entry.size));
            break;
        }
        if (type == kZskip) {
            result = 0;
            break;
        }
        if (type == kZcrc) {
            // The receiver compares what it holds with the start of our file.
            uint32_t crc = 0;
            const uint32_t want = h.position() ? h.position() : static_cast<uint32_t>(entry.size);
            uint64_t at = 0;
            fileSeek(file_, 0, 0, at);
            for (uint32_t done = 0; done < want;) {
                uint32_t got = 0;
                if (fileRead(file_, buf_, std::min<uint32_t>(kSendBlock, want - done), got) !=
                        kNoError ||
                    got == 0)
                    break;
                crc = blockCrc32(buf_, got, crc);
                done += got;
            }
            send(header(kZcrc, crc));
            continue;
        }
        if (type == kFailed || type == kCancelled || type == kZcan || type == kZabort ||
            type == kZfin)
            break;
        if (type == kSilent ? ++silent >= kMaxSilent : ++errors >= kMaxErrors) break;
        // ZRINIT, ZNAK, damage or silence: the offer again.
        send(frame);
    }
    fileClose(file_);
    file_ = kNoFileHandle;
    return result;
}

bool Sender::finishSession() {
    showStatus("Ending session");
    send(zHexHeader(kZfin, 0));
    int sent = 1;
    for (int silent = 0, errors = 0;;) {
        Header h;
        const int type = awaitHeader(h);
        if (type == kZfin) {
            send("OO");
            // A receiver that was slow to answer may have our repeated ZFIN too: it takes that as
            // a new goodbye, throws away its input (the "OO" with it) and answers again. Each of
            // its answers gets its "OO", until it goes quiet.
            for (int more = sent - 1; more > 0; --more) {
                const int again = awaitHeader(h);
                if (again != kZfin) break;
                send("OO");
            }
            return true;
        }
        if (type == kFailed || type == kCancelled) return false;
        // The answer to a repeated ZEOF is no sign that our ZFIN was lost: another ZFIN would
        // only get another answer, and waiting for that one costs a read timeout.
        if (type == kZrinit && rinitsOwed_ > 0) {
            --rinitsOwed_;
            continue;
        }
        // The receiver throws away what waits on its line before it answers, so an "OO" sent
        // ahead of its answer is lost and it waits for one (half a minute with lrzsz's rz). Its
        // answer is what matters: wait for it well past a busy machine's delay, asking again
        // now and then in case our ZFIN was lost (or at once, when it still asks for files).
        if (type == kSilent) {
            if (++silent >= kFinPatience) break;
            if (silent % kFinAskAgain != 0 || sent >= kFinMaxSent) continue;
        } else if (++errors >= kMaxErrors) {
            break;
        } else if (type != kZrinit || sent >= kFinMaxSent) {
            continue;
        }
        send(zHexHeader(kZfin, 0));
        ++sent;
    }
    // The files are all there; a receiver that never said goodbye does not undo that, and the
    // "OO" lets one that did (its answer lost) stop waiting.
    send("OO");
    return true;
}

bool Sender::run(const std::vector<std::string>& files) {
    std::vector<FindEntry> entries;
    uint64_t total = 0;
    for (const auto& path : files) {
        FindState search;
        FindEntry entry;
        if (findFirst(path, 0, search, entry) != kNoError) {
            findClose(search);
            flashAccessNotice();
            return false;
        }
        findClose(search);
        if (entry.size > 0xFFFFFFFFu) {
            // Positions on the line have 32 bits.
            showStatus("File too large");
            return false;
        }
        entries.push_back(entry);
        total += entry.size;
    }
    if (!start()) {
        sendAbort();
        return false;
    }
    for (size_t i = 0; i < files.size(); ++i) {
        const int r = sendFile(files[i], entries[i], files.size() - i, total);
        if (r < 0) {
            sendAbort();
            return false;
        }
        total -= entries[i].size;
    }
    return finishSession();
}

}  // namespace

uint32_t zPosition(const uint8_t data[4]) {
    return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
           static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}

std::string zHexHeader(uint8_t type, uint32_t position) {
    static const char kHex[] = "0123456789abcdef";
    uint8_t bytes[7];
    headerBytes(type, position, bytes);
    const uint16_t crc = blockCrc16(bytes, 5);
    bytes[5] = static_cast<uint8_t>(crc >> 8);
    bytes[6] = static_cast<uint8_t>(crc & 0xFF);
    std::string out = {static_cast<char>(kZpad), static_cast<char>(kZpad), static_cast<char>(kZdle),
                       static_cast<char>(kZhex)};
    for (uint8_t b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
    out += "\r\x8a";
    if (type != kZfin && type != kZack) out += static_cast<char>(kXon);
    return out;
}

std::string zBinaryHeader(uint8_t type, uint32_t position, bool crc32, bool escapeControls) {
    uint8_t bytes[9];
    headerBytes(type, position, bytes);
    size_t n = 7;
    if (crc32) {
        const uint32_t crc = blockCrc32(bytes, 5);
        for (int i = 0; i < 4; ++i) bytes[5 + i] = static_cast<uint8_t>(crc >> (8 * i));
        n = 9;
    } else {
        const uint16_t crc = blockCrc16(bytes, 5);
        bytes[5] = static_cast<uint8_t>(crc >> 8);
        bytes[6] = static_cast<uint8_t>(crc & 0xFF);
    }
    std::string out = {static_cast<char>(kZpad), static_cast<char>(kZdle),
                       static_cast<char>(crc32 ? kZbin32 : kZbin)};
    for (size_t i = 0; i < n; ++i) putEscaped(out, bytes[i], escapeControls);
    return out;
}

std::string zDataSubpacket(const uint8_t* data, size_t size, uint8_t end, bool crc32,
                           bool escapeControls) {
    std::string out;
    appendSubpacket(out, data, size, end, crc32, escapeControls);
    return out;
}

void zmodemCancelSender() {
    sendAbort();
}

std::string zmodemPartialFile() {
    return partialFile;
}

int zmodemRecoveriesForTests() {
    return recoveries;
}

void zmodemKeysFromMainLoop(bool on) {
    // An ESC read before the download began is not meant for it.
    if (on) takeEscKeyEvent();
    keysFromMainLoop.store(on);
}

void zmodemReceive() {
    transferStore(transferState.transferFailed, 0);
    openStatusWindow();
    showTitle(kZmodemDownloadTitle);
    showMode("Zmodem");
    prepareWindow();
    showStatus("Waiting for sender");
    startTransferClock();
    recoveries = 0;
    line.clear();
    Receiver r;
    const bool ok = r.run();
    partialFile = ok ? std::string() : r.partialName();
    giveBackTheRest(ok);
    if (r.diskFull()) {
        // Why it ended stays in sight a moment.
        showStatus(kDiskFullText);
        sleepMs(kDiskFullShownMs);
        finish(false, nullptr);
        return;
    }
    finish(ok, ok ? nullptr : "ABORTING");
}

void zmodemSend(const std::vector<std::string>& files) {
    transferStore(transferState.transferFailed, 0);
    openStatusWindow();
    showTitle(kZmodemUploadTitle);
    prepareWindow();
    showStatus("Waiting for receiver");
    startTransferClock();
    recoveries = 0;
    line.clear();
    Sender s;
    const bool ok = s.run(files);
    giveBackTheRest(ok);
    finish(ok, ok ? nullptr : "ABORTING");
}

namespace {

void sendBatchAsked(bool receiverWaits) {
    transferStore(transferState.transferFailed, 0);
    FindState search;
    FindEntry entry;
    std::string directory;
    if (!askUploadFiles(kZmodemUploadTitle, search, entry, directory)) {
        if (receiverWaits) sendAbort();
        return;
    }
    std::vector<std::string> paths;
    do {
        paths.push_back(directory + entry.name);
    } while (findNext(search, entry) == kNoError);
    findClose(search);
    zmodemSend(paths);
}

}  // namespace

void zmodemSendBatch() {
    sendBatchAsked(false);
}

void zmodemSendBatchToWaitingReceiver() {
    sendBatchAsked(true);
}

}  // namespace korvante
