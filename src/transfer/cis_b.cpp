/*
 * Answers a host that drives file transfers over the serial line with numbered, checked packets.
 * runBSession sets up the port and directory, answerEnq resets the protocol to its plain form, and
 * bSessionLoop hands what follows a DLE to dispatchPacket, which negotiates parameters or runs one
 * upload or download. Both directions share bState: one sequence number, one receive buffer and a
 * ring of sent packets awaiting acknowledgement. Waiting for an acknowledgement can itself receive
 * a host packet, so anything needed from the receive buffer must be taken out before sending.
 * receivePacket leaves acknowledging a delivered packet to its caller, and clearing bSessionActive
 * is how the inner code ends the session.
 */
#include "transfer/cis_b.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/background_threads.h"
#include "platform/console/console.h"
#include "platform/serial/serial_driver.h"
#include "platform/system/files.h"
#include "serial/port_access.h"
#include "setup/extra_settings.h"
#include "setup/setup_file.h"
#include "setup/setup_record.h"
#include "terminal/receive_thread.h"
#include "transfer/received_file.h"
#include "transfer/status_window.h"
#include "transfer/transfer_state.h"
#include "ui/cursor.h"
#include "ui/event_notice.h"
#include "ui/key_reader.h"
#include "ui/message_box.h"
#include "ui/screen_save.h"

namespace korvante {

BState bState;

namespace {

using namespace platform;

// Counted in reads of the session's port timeout: 100 reads of 10 hundredths make about 10 seconds
// of silence before a wait gives up.
constexpr int kDefaultReadRounds = 100;
// About one second, enough for the byte that directly follows a DLE.
constexpr int kDispatchRounds = 10;
// Compared after counting with "greater than", so ten errors are survived and the eleventh gives
// up.
constexpr int kMaxErrors = 10;
constexpr int kFailureModeErrors = 3;
constexpr uint16_t kSessionReadTimeout = 10;  // hundredths of a second
constexpr LineControl kSessionLineControl{8, 0, 0};
// Outside 0 to 255, so one int can carry either a byte or this. A port error gives it too.
constexpr int kTimeout = -1;

constexpr int kTextRow = 17;
constexpr int kTextCol = 27;
constexpr int kNameShown = 13;

// How long the user has to answer a host's upload request; no answer is a no.
constexpr int kDefaultQuestionMs = 30'000;

// Atomic so that a test may change it from another thread; relaxed order is enough because no
// other data hangs on the value.
std::atomic<int> g_readRounds{kDefaultReadRounds};
std::atomic<int> g_questionMs{kDefaultQuestionMs};
// Set by bSessionLoop when it leaves on a byte other than DLE; runBSession then skips the closing
// of the window and the notice.
bool g_strayByte = false;
// Whether the session is in the transfer directory the setup names (or the current one when it
// names none); a missing one refuses every transfer.
bool g_directoryEntered = true;

// Entry i is the CRC of the single byte i from a zero register. For i = 1, seven shifts bring
// 0x0100 to 0x8000 and the eighth drops the top bit and leaves 0x1021.
constexpr std::array<uint16_t, 256> makeCrcTable() {
    std::array<uint16_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i << 8);
        for (int b = 0; b < 8; ++b)
            c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
        t[static_cast<size_t>(i)] = c;
    }
    return t;
}
constexpr std::array<uint16_t, 256> kCrcTable = makeCrcTable();

// The bytes that steer the line or the protocol and so may not appear bare inside a packet. All
// lie below 0x20, which is what lets the receiver restore them with AND 1F.
bool quoted(uint8_t b) {
    return b == kBEtx || b == kBEnq || b == kBDle || b == kBXon || b == kBXoff || b == kBNak;
}

// --- the line ---

// One byte with up to `rounds` reads of the port's timeout; kTimeout when none came.
int readByte(int rounds) {
    for (int i = 0; i < rounds; ++i) {
        uint8_t b = 0;
        uint16_t got = 0;
        // A failing port ends the wait at once instead of using up the remaining rounds.
        if (portRead(portHandle, &b, 1, got) != kSerialOk) return kTimeout;
        if (got == 1) return b;
    }
    return kTimeout;
}

int readByte() {
    return readByte(g_readRounds.load(std::memory_order_relaxed));
}

// A data or check byte: DLE x stands for x AND 1F. `wasQuoted` tells an ETX of the data from
// the terminator.
int readUnquoted(bool& wasQuoted) {
    wasQuoted = false;
    const int b = readByte();
    // A timeout leaves here as well, unchanged, since it is not DLE either.
    if (b != kBDle) return b;
    const int x = readByte();
    if (x == kTimeout) return kTimeout;
    wasQuoted = true;
    return x & 0x1F;
}

// Tells the caller nothing about a short write. The packet exchange notices it through the missing
// or negative answer and sends again.
void writeBytes(const uint8_t* bytes, size_t n) {
    while (n > 0) {
        // The port counts in 16 bits, so longer runs go in pieces of at most 65535 bytes.
        const auto chunk = static_cast<uint16_t>(std::min<size_t>(n, 0xFFFF));
        uint16_t written = 0;
        portWrite(portHandle, bytes, chunk, written);
        // Without this a port that takes nothing would keep the loop running for ever.
        if (written == 0) return;
        bytes += written;
        n -= written;
    }
}

void writeByte(uint8_t b) {
    writeBytes(&b, 1);
}

void sendAck() {
    // Acknowledges whatever number bState.sequence holds now, so it must be current before the
    // call; after packet 7 this sends DLE and the character 7.
    const uint8_t ack[2] = {kBDle, static_cast<uint8_t>('0' + bState.sequence)};
    writeBytes(ack, 2);
}

// --- the screen ---

uint8_t highlight() {
    return loadSharedByte(setupRecord.popupColors.highlight);
}

// The engine's own texts, 22 characters at their one position.
void showText(std::string_view text) {
    // Nothing is cleared first: the equal length makes each text cover the one before it
    // completely.
    consoleWriteCharStrAtt(kTextRow, kTextCol, text, highlight());
}

void showNumberField(int row, long value) {
    consoleWriteCharStrAtt(row, kStatusFieldCol, std::to_string(value), highlight());
}

// The status window, once per session: drawn again it would save cells that already hold it.
void showWindow() {
    if (bState.bWindowShown) return;
    openStatusWindow();
    showTitle(kCisQuickBTitle);
    bState.bWindowShown = 1;
    startElapsedClock();
    // The window shows the check in force when it opens, which is why dispatchPacket opens it only
    // after the parameters are agreed or a transfer starts.
    if (bState.crc) showMode("CRC");
}

// --- keyboard ---

// While packets are exchanged: from the menu any key aborts; on the receive thread an ESC the
// main thread read. Not while a failure packet is already being delivered.
bool keyboardAbort() {
    // sendFailure waits for its acknowledgement through the same code that calls this, so without
    // the test another key would start a failure within the failure.
    if (bState.failureMode) return false;
    if (transferLoad(transferState.bFromMenu) == 1) return pollKey() != 0;
    return takeEscKeyEvent();
}

void abortByKey() {
    // This already waits for the host's answer. The cleared flag then stops bSessionLoop once the
    // callers have returned false.
    sendFailure('A');
    transferStore(transferState.bSessionActive, 0);
}

// --- checks ---

struct Check {
    bool crc;
    uint16_t value;
    // The CRC starts from all ones, the sum from zero. Both ends must start alike, and both
    // transmit and receivePacket build their check here.
    explicit Check(bool useCrc) : crc(useCrc), value(useCrc ? 0xFFFF : 0) {}
    void add(uint8_t b) {
        value = crc ? bCrcAdd(value, b) : bChecksumAdd(static_cast<uint8_t>(value), b);
    }
};

// --- the send ring ---

void emptyRing() {
    // The next packet is stored at nextFree, so moving oldest there, not to slot 0, makes that
    // packet the oldest again. The old contents stay but are no longer reachable.
    bState.unacknowledged = 0;
    bState.oldest = bState.nextFree;
}

void dropOldest() {
    // Call only while a packet is waiting; the count would otherwise go below zero.
    bState.oldest = static_cast<uint16_t>((bState.oldest + 1) % kBSendBuffers);
    --bState.unacknowledged;
}

// Builds the packet from the ring slot alone, so the first sending and a repeat take the same
// path. The check covers the digit, the data before quoting and the closing ETX, but not the
// leading DLE B or the added quote bytes.
void transmit(const BSendBuffer& buf) {
    // Worst case is every data byte doubled, plus three bytes of header, the ETX and two quoted
    // check bytes, which is 8 and fits in the spare 16.
    uint8_t out[2 * kBPacketMax + 16];
    size_t n = 0;
    auto put = [&](uint8_t b) {
        if (quoted(b)) {
            out[n++] = kBDle;
            // An ETX, 0x03, goes out as DLE 0x43, and the receiver's AND 1F turns 0x43 back into
            // 0x03.
            out[n++] = static_cast<uint8_t>(b + 0x40);
        } else {
            out[n++] = b;
        }
    };
    const uint8_t digit = static_cast<uint8_t>('0' + buf.sequence);
    out[n++] = kBDle;
    out[n++] = 'B';
    out[n++] = digit;
    Check check(bState.crc != 0);
    check.add(digit);
    // The bound is inclusive because the slot stores the length less one: a two-byte packet holds
    // 1 and sends bytes 0 and 1.
    for (int i = 0; i <= buf.lengthMinus1; ++i) {
        put(buf.data[i]);
        check.add(buf.data[i]);
    }
    // Written bare on purpose: an unquoted ETX is the only thing that marks the end of the data.
    out[n++] = kBEtx;
    check.add(kBEtx);
    if (bState.crc) {
        // High byte first, so that a receiver running these two bytes through the same CRC ends at
        // zero.
        put(static_cast<uint8_t>(check.value >> 8));
        put(static_cast<uint8_t>(check.value & 0xFF));
    } else {
        put(static_cast<uint8_t>(check.value));
    }
    writeBytes(out, n);
}

// After ENQ ENQ the host repeats its last acknowledgement; it counts once the same DLE digit
// has come twice in a row. The digit, or kTimeout.
int enqExchange() {
    // Resynchronises after a doubtful answer. DLE 3, DLE 4, DLE 4 gives 4: a differing digit only
    // replaces the candidate.
    writeByte(kBEnq);
    writeByte(kBEnq);
    int first = -1;
    for (;;) {
        const int b = readByte();
        if (b == kTimeout) return kTimeout;
        if (b != kBDle) continue;
        const int d = readByte();
        if (d == kTimeout) return kTimeout;
        if (d < '0' || d > '9') {
            // A DLE followed by something else breaks the pair, so the digit has to come twice
            // again.
            first = -1;
            continue;
        }
        if (d == first) return d - '0';
        first = d;
    }
}

// Returns true once at least one waiting packet is settled, false on a key, a host failure or too
// many errors. States: 1 waits for an answer, 2 follows a DLE, 3 judges a digit, 4 takes a host
// packet, 5 counts an error, 6 answers an ETX with NAK, 7 does the ENQ exchange, 8 sends the
// waiting packets again.
bool waitAcknowledgement() {
    int errors = 0;
    bool afterEnq = false;
    int state = 1;
    int digit = 0;
    for (;;) {
        switch (state) {
            case 1: {
                if (keyboardAbort()) {
                    abortByKey();
                    return false;
                }
                const int b = readByte();
                if (b == kTimeout) {
                    state = 5;
                } else if (b == kBDle) {
                    state = 2;
                } else if (b == kBNak) {
                    state = 7;
                } else if (b == kBEtx) {
                    state = 6;
                }
                break;
            }
            case 2: {
                const int b = readByte();
                if (b == kTimeout) {
                    state = 5;
                } else if (b >= '0' && b <= '9') {
                    digit = b - '0';
                    state = 3;
                } else if (b == 'B') {
                    state = 4;
                } else if (b == kBNak) {
                    // One error for a NAK, counted where the NAK is answered.
                    state = 7;
                } else {
                    state = 5;
                }
                break;
            }
            case 3: {
                const BSendBuffer& oldest = bState.ring[bState.oldest];
                // With packets 4 and 5 waiting, digit 4 settles the first and digit 5 below
                // settles both, since the host takes packets in order. Digit 3 means neither
                // arrived.
                if (bState.unacknowledged > 0 && oldest.sequence == digit) {
                    dropOldest();
                    return true;
                }
                const BSendBuffer& second = bState.ring[(bState.oldest + 1) % kBSendBuffers];
                if (bState.unacknowledged == 2 && second.sequence == digit) {
                    dropOldest();
                    dropOldest();
                    return true;
                }
                // Adding 9 modulo 10 steps one back without going negative: for oldest 0 it gives
                // 9. Unless an ENQ exchange has just confirmed it, the digit may be a late repeat,
                // so the wait goes on instead of sending again.
                if (bState.unacknowledged > 0 && digit == (oldest.sequence + 9) % 10) {
                    // The acknowledgement of the packet before: ours were not received.
                    state = afterEnq ? 8 : 1;
                } else {
                    // sendFailure empties the ring, so acknowledgements of the dropped packets may
                    // still come in; in failure mode they are passed over instead of counted.
                    state = bState.failureMode ? 1 : 5;
                }
                break;
            }
            case 4: {
                // The DLE B has been read, so reception starts at the digit. It stops at the first
                // error so that the ENQ exchange here, not a NAK from there, sorts things out.
                if (!receivePacket(true, true)) {
                    state = 5;
                    break;
                }
                if (bState.received[0] == 'F') {
                    // The host's failure is acknowledged before the transfer is given up, so that
                    // the host need not repeat it.
                    sendAck();
                    return false;
                }
                // The host answers with a packet of its own only once it has all of ours: none
                // is left waiting, or the window would stay full for ever.
                emptyRing();
                return true;
            }
            case 5:
                // Silence costs an error here and another in state 7. On a dead line that makes
                // the first wait and nine ENQ exchanges, about 100 seconds, before the eleventh
                // error ends it.
                if (++errors > kMaxErrors) return false;
                if (bState.failureMode && errors > kFailureModeErrors) return false;
                state = 7;
                break;
            case 6:
                if (++errors > kMaxErrors) return false;
                writeByte(kBNak);
                state = 1;
                break;
            case 7: {
                if (++errors > kMaxErrors) return false;
                const int d = enqExchange();
                if (d == kTimeout) break;  // state 7 again
                digit = d;
                // The digit now tells for certain what the host has, so state 3 may send again on
                // the strength of it.
                afterEnq = true;
                state = 3;
                break;
            }
            case 8: {
                // Oldest first, because the host accepts only the next number in sequence.
                for (int i = 0; i < bState.unacknowledged; ++i)
                    transmit(bState.ring[(bState.oldest + i) % kBSendBuffers]);
                // Cleared so that a late repeat of the old digit does not set off a second round
                // of sending.
                afterEnq = false;
                state = 1;
                break;
            }
        }
    }
}

// --- the transfers ---

void showName(const std::string& name) {
    const std::string shown = name.substr(0, kNameShown);
    showFileName(shown.data(), static_cast<int>(shown.size()));
}

// Closing the file also ends the session, so no further packet is taken after a transfer. The
// handle is emptied so that a second call closes nothing.
void closeFile(FileHandle& file) {
    if (file != kNoFileHandle) fileClose(file);
    file = kNoFileHandle;
    transferStore(transferState.bSessionActive, 0);
}

// What a host may read: a file of the upload directory (the current one while the session
// runs) under a plain name, or a symbolic link there to a file inside it. A name with a
// directory in it (a "/", a DOS "\" or drive), a dot-file, anything but a regular file, and a
// link leading out of the directory or to a dot-file are refused without asking the user.
enum class UploadName { Allowed, Missing, Refused };

struct UploadFile {
    std::string path;  // the real path of the file that goes
    // Device and inode identify the file itself, so openUploadFile can tell when the path has come
    // to name another one.
    dev_t device = 0;
    ino_t inode = 0;
};

std::string realPath(const char* path) {
    // Called with null, realpath allocates the result, which has to go back through free. A
    // failure gives an empty string.
    const std::unique_ptr<char, decltype(&std::free)> real(realpath(path, nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

UploadName checkUploadName(const std::string& name, UploadFile& out) {
    if (name.empty() || name.front() == '.' || name.find_first_of("/\\:") != std::string::npos)
        return UploadName::Refused;
    struct stat st {};
    // lstat looks at the name itself, so a link with no target is not reported missing; it fails
    // at realPath below and is refused.
    if (lstat(name.c_str(), &st) != 0) {
        return errno == ENOENT ? UploadName::Missing : UploadName::Refused;
    }
    const std::string directory = realPath(".");
    const std::string file = realPath(name.c_str());
    if (directory.empty() || file.empty()) return UploadName::Refused;
    // The closing slash matters: for /srv/up it keeps /srv/up2/a from matching as a prefix. The
    // root already ends in one.
    const std::string inside = directory == "/" ? directory : directory + "/";
    if (file.compare(0, inside.size(), inside) != 0) return UploadName::Refused;
    const std::string_view below = std::string_view(file).substr(inside.size());
    // A link may lead into a subdirectory, so each part of the remaining path is looked at: sub/a
    // passes, sub/.b/a does not.
    if (below.empty() || below.front() == '.' || below.find("/.") != std::string_view::npos)
        return UploadName::Refused;
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return UploadName::Refused;
    out.path = file;
    out.device = st.st_dev;
    out.inode = st.st_ino;
    return UploadName::Allowed;
}

// The user's yes to sending the file; the setting may give it for every file that passed.
bool userAllowsUpload(const std::string& path) {
    if (bUploadsWithoutAsking()) return true;
    constexpr std::string_view kBefore = "Send ";
    constexpr std::string_view kAfter = " to the host? (Y/N)";
    constexpr size_t kRoom = kMessageBoxMaxText - kBefore.size() - kAfter.size();
    std::string shown = shownName(path);
    // Keeps the end of a long path, where the file name stands. The three dots and the tail
    // together fill the room exactly.
    if (shown.size() > kRoom) shown = "..." + shown.substr(shown.size() - (kRoom - 3));
    const std::string question = std::string(kBefore) + shown + std::string(kAfter);
    return askYesNo(question, g_questionMs.load(std::memory_order_relaxed), mainLoopReadsKeys()) ==
           1;
}

// The file the check allowed, opened for reading; kNoFileHandle when it is no longer that file.
FileHandle openUploadFile(const UploadFile& allowed) {
    FileHandle file = kNoFileHandle;
    // Read access is all a send needs; others may still read the file meanwhile.
    if (fileOpenPlain(allowed.path, kOpenExisting, kAccessRead | kShareDenyWrite | kOpenNoInherit,
                      file) != kNoError)
        return kNoFileHandle;
    struct stat st {};
    // fstat asks about the opened handle, not the path, so what is compared is the very file that
    // would be read.
    if (fstat(file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != allowed.device ||
        st.st_ino != allowed.inode) {
        fileClose(file);
        return kNoFileHandle;
    }
    return file;
}

bool refuseUpload(std::string_view text) {
    showText(text);
    sendFailure('E');
    transferStore(transferState.bSessionActive, 0);
    return false;
}

// Checks, asks, opens and sends in that order. The first data packet, or the end packet of an
// empty file, is itself the answer to the host's request. On success the host has acknowledged
// everything, the end packet included.
bool upload(const std::string& name) {
    showName(shownName(name));
    UploadFile allowed;
    switch (g_directoryEntered ? checkUploadName(name, allowed) : UploadName::Refused) {
        case UploadName::Missing:
            return refuseUpload("    File not found    ");
        case UploadName::Refused:
            return refuseUpload("    Upload refused    ");
        case UploadName::Allowed:
            break;
    }
    if (!userAllowsUpload(allowed.path)) return refuseUpload("    Upload refused    ");
    showText("       Uploading      ");
    // Opened only after the answer, which can take half a minute; hence the second look at the
    // file's identity.
    FileHandle file = openUploadFile(allowed);
    if (file == kNoFileHandle) return refuseUpload("    File not found    ");
    uint8_t packet[kBPacketMax];
    long block = 1;
    long position = 0;
    bool readError = false;
    for (;;) {
        packet[0] = 'N';
        uint32_t got = 0;
        // The type byte sits in front, so the block size must stay at least one below the packet
        // limit.
        if (fileRead(file, packet + 1, bState.blockSize, got) != kNoError) {
            readError = true;
            break;
        }
        // Reached for an empty file or one that fills its last block: 1022 bytes in blocks of 511
        // give two packets, then a read of nothing.
        if (got == 0) break;
        showNumberField(kStatusBlockRow, block);
        if (!sendPacket(packet, static_cast<uint16_t>(got + 1))) {
            closeFile(file);
            return false;
        }
        ++block;
        // Counts what was handed to the line; with a window of two it can run ahead of what the
        // host has acknowledged.
        position += got;
        showNumberField(kStatusBytesRow, position);
        if (got < bState.blockSize) break;
    }
    closeFile(file);
    if (readError) {
        sendFailure('E');
        transferStore(transferState.bSessionActive, 0);
        showText("  Disk read failure   ");
        return false;
    }
    const uint8_t done[2] = {'T', 'C'};
    if (!sendPacket(done, 2)) return false;
    showText("   Waiting for host   ");
    // sendPacket returns before its own packet is acknowledged, so success is known only once the
    // ring is empty.
    return flushPackets();
}

// A new file for the host's name, as every download makes one: never over a file that is there
// (the "$" name instead, or refused when that is taken too) and never through a link.
bool download(const std::string& requested) {
    showText("      Downloading     ");
    ReceivedFile received;
    const ReceiveResult result = g_directoryEntered
                                     ? createReceivedFile(requested, RenameRule::Dollar, received)
                                     : ReceiveResult::Failed;
    showName(received.name.empty() ? shownName(requested) : received.name);
    if (result != ReceiveResult::Created && result != ReceiveResult::Renamed) {
        showText("   Can't open file    ");
        sendFailure('E');
        transferStore(transferState.bSessionActive, 0);
        return false;
    }
    FileHandle file = received.handle;
    // The request is acknowledged only now that the file exists, so the host sends no data that
    // would have nowhere to go.
    sendAck();
    long block = 1;
    long position = 0;
    for (;;) {
        showNumberField(kStatusBlockRow, block);
        if (!receivePacket(false, false)) {
            showText("       Aborting       ");
            closeFile(file);
            return false;
        }
        const uint8_t type = bState.received[0];
        if (type == 'N') {
            // The type byte is not data. receivePacket never delivers an empty packet, so this
            // cannot wrap below zero.
            const uint32_t length = bState.receivedCount - 1u;
            uint32_t written = 0;
            if (fileWrite(file, bState.received + 1, length, written) != kNoError ||
                written != length) {
                showText("   Disk write error   ");
                closeFile(file);
                sendFailure('E');
                return false;
            }
            // Only after the write succeeded: an acknowledged block is one the host will not send
            // again.
            sendAck();
            ++block;
            position += length;
            showNumberField(kStatusBytesRow, position);
        } else if (type == 'T') {
            if (bState.receivedCount >= 2 && bState.received[1] == 'C') {
                // The file is closed before the host hears that the transfer is complete.
                closeFile(file);
                sendAck();
                return true;
            }
            showText("Bad termination packet");
            closeFile(file);
            sendFailure('N');
            return false;
        } else if (type == 'F') {
            sendAck();
            showText("  Failure..Aborting   ");
            closeFile(file);
            return false;
        }
        // Any other packet is left unanswered: the host asks again.
    }
}

// Agrees on block size, check and window with the host's "+" packet. Fields the packet is too
// short to hold read as 0 and take the defaults.
void transportParameters() {
    auto param = [](int i) -> uint8_t { return i < bState.receivedCount ? bState.received[i] : 0; };
    // The fields are read before replying, since waiting for the acknowledgement may put another
    // packet into the same buffer.
    const uint8_t receiveWindow = std::min<uint8_t>(param(2), 1);
    // Units of 128 bytes: 0 stands for 4 and gives 512, 5 gives 640, and 20 is held to 8, which
    // gives 1024.
    const uint8_t size = param(3) == 0 ? 4 : std::min<uint8_t>(param(3), 8);
    const uint8_t method = std::min<uint8_t>(param(4), 1);
    const uint8_t reply[6] = {'+', 1, 1, 8, 1, 1};
    // The reply and its acknowledgement still run under the old rules; the new ones apply only
    // after it is settled, and stay off if it is not.
    if (!sendPacket(reply, sizeof reply) || !flushPackets()) return;
    bState.blockSize = static_cast<uint16_t>(128 * size);
    bState.quickB = 1;
    bState.crc = method == 1 ? 1 : 0;
    if (receiveWindow == 1) {
        bState.sendAhead = 1;
        // Lets sendPacket leave two packets unacknowledged instead of one.
        bState.window = 2;
    }
}

bool sessionEscape() {
    // Between packets only ESC ends the session, while keyboardAbort takes any key from the menu.
    if (transferLoad(transferState.bFromMenu) == 1) return pollKey() == kKeyEsc;
    return takeEscKeyEvent();
}

}  // namespace

// Rotates the sum left by one bit, then adds the byte and folds the carry back in. From 0x81 and
// 0xFF: the rotation gives 0x03, the total is 0x102, the result 0x03. The largest total, 0x1FE,
// folds to 0xFF, so one fold is enough.
uint8_t bChecksumAdd(uint8_t sum, uint8_t byte) {
    const unsigned rotated = static_cast<uint8_t>((sum << 1) | (sum >> 7));
    const unsigned total = rotated + byte;
    return static_cast<uint8_t>((total & 0xFF) + (total >> 8));
}

uint16_t bCrcAdd(uint16_t crc, uint8_t byte) {
    // The register's high byte and the data byte together choose the table entry. From 0xFFFF,
    // byte 0xFF selects entry 0 and leaves 0xFF00.
    return static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ byte) & 0xFF]);
}

void answerEnq() {
    // With number 0 acknowledged below, the host's first packet is expected to be number 1.
    bState.sequence = 0;
    bState.blockSize = 511;
    bState.window = 1;
    bState.quickB = 0;
    bState.crc = 0;
    bState.sendAhead = 0;
    emptyRing();
    const uint8_t answer[4] = {kBDle, '+', kBDle, '0'};
    writeBytes(answer, 4);
}

// Delivers the next packet in sequence into bState.received, or a failure packet of whatever
// number. States: 1 looks for DLE, 2 for the B, 3 takes the digit, 4 the data, 5 the check, 6
// answers with the last acknowledgement. With failFast the first error returns false without a
// NAK.
bool receivePacket(bool afterB, bool failFast) {
    int errors = 0;
    const uint16_t expected = static_cast<uint16_t>((bState.sequence + 1) % 10);
    int state = afterB ? 3 : 1;
    int sequence = 0;
    uint16_t count = 0;
    Check check(bState.crc != 0);
    for (;;) {
        bool error = false;
        switch (state) {
            case 1: {
                if (keyboardAbort()) {
                    abortByKey();
                    return false;
                }
                const int b = readByte();
                if (b == kTimeout) {
                    // The search ignores the top bit, so 0x90 counts as a DLE too.
                    error = true;
                } else if ((b & 0x7F) == kBDle) {
                    state = 2;
                } else if ((b & 0x7F) == kBEnq) {
                    state = 6;
                }
                break;
            }
            case 2: {
                const int b = readByte();
                if (b == kTimeout) {
                    error = true;
                } else if ((b & 0x7F) == 'B') {
                    state = 3;
                } else if ((b & 0x7F) == kBEnq) {
                    state = 6;
                } else {
                    state = 1;
                }
                break;
            }
            case 3: {
                const int b = readByte();
                if (b == kTimeout) {
                    error = true;
                } else if (b == kBEnq) {
                    state = 6;
                } else {
                    // Started afresh for each try, or the remains of a damaged packet would spoil
                    // the check of its repeat.
                    check = Check(bState.crc != 0);
                    // A character that is no digit gives a number outside 0 to 9, which matches
                    // neither the current nor the expected one in state 5.
                    sequence = b - '0';
                    check.add(static_cast<uint8_t>(b));
                    count = 0;
                    state = 4;
                }
                break;
            }
            case 4: {
                bool wasQuoted = false;
                const int b = readUnquoted(wasQuoted);
                if (b == kTimeout) {
                    error = true;
                } else if (b == kBEtx && !wasQuoted) {
                    // The terminator belongs to the check on the sending side as well; the data is
                    // added as it stands after unquoting.
                    check.add(kBEtx);
                    state = 5;
                } else if (count >= kBPacketMax) {
                    // Longer than any packet may be: an error, never past the buffer.
                    error = true;
                } else {
                    bState.received[count++] = static_cast<uint8_t>(b);
                    check.add(static_cast<uint8_t>(b));
                }
                break;
            }
            case 5: {
                bool wasQuoted = false;
                const int c1 = readUnquoted(wasQuoted);
                int c2 = 0;
                // The plain sum has one check byte; waiting for a second would time out or swallow
                // the next byte.
                if (c1 != kTimeout && bState.crc) c2 = readUnquoted(wasQuoted);
                if (c1 == kTimeout || c2 == kTimeout) {
                    error = true;
                    break;
                }
                bool good;
                if (bState.crc) {
                    check.add(static_cast<uint8_t>(c1));
                    check.add(static_cast<uint8_t>(c2));
                    // Running the received CRC through the same register brings it to zero when
                    // everything matches.
                    good = check.value == 0;
                } else {
                    good = static_cast<uint8_t>(check.value) == c1;
                }
                // A packet without even a type byte is refused, so callers may read the first byte
                // unasked.
                if (!good || count == 0) {
                    error = true;
                } else if (bState.received[0] == 'F') {
                    // A failure is taken out of turn. Its number is adopted so that the caller's
                    // acknowledgement names this packet.
                    bState.sequence = static_cast<uint16_t>(
                        sequence >= 0 && sequence <= 9 ? sequence : bState.sequence);
                    bState.receivedCount = count;
                    return true;
                } else if (sequence == bState.sequence) {
                    // A repeat means our acknowledgement was lost: it is sent again and the data
                    // dropped, so no block is written twice. With 4 current, 4 is acknowledged
                    // again, 5 is delivered and 6 is an error.
                    state = 6;
                } else if (sequence == expected) {
                    bState.sequence = static_cast<uint16_t>(sequence);
                    bState.receivedCount = count;
                    return true;
                } else {
                    error = true;
                }
                break;
            }
            case 6:
                // Each ENQ gets one answer, so ENQ ENQ yields the same digit twice, the pair that
                // enqExchange also waits for.
                sendAck();
                state = 1;
                break;
        }
        if (error) {
            if (++errors > kMaxErrors) return false;
            if (failFast) return false;
            writeByte(kBNak);
            state = 1;
        }
    }
}

// Returns once the packet is written to the line and kept in the ring, not when it is
// acknowledged; use flushPackets for that. The data is copied, so the caller may reuse its buffer.
bool sendPacket(const uint8_t* data, uint16_t length) {
    // Length 0 would wrap around when stored less one, and a longer packet would overrun the slot.
    if (length == 0 || length > kBPacketMax) return false;
    if (bState.unacknowledged >= bState.window && !waitAcknowledgement()) return false;
    // Numbered only after the wait above, because a host packet received there may have moved the
    // shared number on. After 9 comes 0.
    bState.sequence = static_cast<uint16_t>((bState.sequence + 1) % 10);
    BSendBuffer& buf = bState.ring[bState.nextFree];
    buf.sequence = bState.sequence;
    buf.lengthMinus1 = static_cast<uint16_t>(length - 1);
    std::memcpy(buf.data, data, length);
    transmit(buf);
    bState.nextFree = static_cast<uint16_t>((bState.nextFree + 1) % kBSendBuffers);
    ++bState.unacknowledged;
    return true;
}

bool flushPackets() {
    while (bState.unacknowledged > 0) {
        if (!waitAcknowledgement()) return false;
    }
    return true;
}

bool sendFailure(uint8_t reason) {
    // Emptied first, so that the failure goes out at once instead of waiting for room in the
    // window.
    emptyRing();
    // Set before sending: it turns off the keyboard and makes the wait give up sooner. It lasts
    // until the next packet is dispatched.
    bState.failureMode = 1;
    bState.bFailed = 1;
    const uint8_t packet[2] = {'F', reason};
    return sendPacket(packet, 2) && flushPackets();
}

void dispatchPacket() {
    // The DLE has been read by bSessionLoop; anything but a B after it, or silence, ends the
    // session.
    if (readByte(kDispatchRounds) != 'B') {
        transferStore(transferState.bSessionActive, 0);
        return;
    }
    emptyRing();
    bState.failureMode = 0;
    if (bState.quickB) showWindow();
    // The session flag is left alone here, so after a packet that never came right the loop goes
    // on listening.
    if (!receivePacket(true, false)) return;
    // Taken out now, as the answers sent below may overwrite the receive buffer.
    const uint8_t type = bState.received[0];
    const uint16_t count = bState.receivedCount;
    if (type == '+') {
        transportParameters();
        return;
    }
    if (type == '?') {
        const uint8_t answer[2] = {'?', 0x01};
        if (sendPacket(answer, 2)) flushPackets();
        return;
    }
    if (type == 'T' && count >= 3 && (bState.received[1] == 'D' || bState.received[1] == 'U') &&
        (bState.received[2] == 'A' || bState.received[2] == 'B')) {
        const char* name = reinterpret_cast<const char*>(bState.received + 3);
        // The name ends at a zero byte or at the end of the packet, whichever is first, as the
        // buffer need not hold a zero. It is copied because the transfer receives into the same
        // buffer.
        const std::string requested(name, strnlen(name, count - 3u));
        // A plain B transfer gets the window too, rather than texts over the terminal screen.
        showWindow();
        const bool ok = bState.received[1] == 'U' ? upload(requested) : download(requested);
        if (ok) {
            showText("  Transfer Complete   ");
        } else {
            bState.bFailed = 1;
        }
    } else {
        sendFailure('N');
    }
    // One transfer, or one unknown request, to a session. Parameter and "?" packets return earlier
    // and keep it open.
    transferStore(transferState.bSessionActive, 0);
}

void bSessionLoop() {
    g_strayByte = false;
    while (transferLoad(transferState.bSessionActive) == 1) {
        if (sessionEscape()) return;
        uint8_t b = 0;
        uint16_t got = 0;
        // Silence is normal between packets: each empty read just leads to another look at the
        // flag and the ESC key.
        if (portRead(portHandle, &b, 1, got) != kSerialOk || got == 0) continue;
        if (b == kBDle) {
            dispatchPacket();
            continue;
        }
        g_strayByte = true;
        return;
    }
}

bool bSessionEndedOnStrayByte() {
    return g_strayByte;
}

void runBSession() {
    transferStore(transferState.bSessionActive, 1);
    bState.bWindowShown = 0;
    bState.bFailed = 0;
    raisePriority();
    g_directoryEntered = enterDownloadDirectoryForReceiving();
    hideCursor();
    // This timeout is the length of one round in readByte, so changing it stretches or shortens
    // every wait of the protocol.
    dcbSettings.readTimeout = kSessionReadTimeout;
    dcbSettings.timeoutMode = kReadModeNormal;
    applyDcb();
    portSetLineControl(portHandle, kSessionLineControl);

    // Must come before the loop: it sets the window, block size and numbering that the packet code
    // relies on.
    answerEnq();
    bSessionLoop();

    bool notice = false;
    if (!bSessionEndedOnStrayByte()) {
        if (bState.bWindowShown) {
            stopElapsedClock();
            closeStatusWindow();
        }
        setLineControl();
        transferStore(transferState.transferFailed, bState.bFailed);
        notice = bState.bWindowShown != 0;
    }
    setLineControl();
    dcbSettings.readTimeout = 0;
    dcbSettings.timeoutMode = kReadModeWait;
    applyDcb();
    RestoreDirectory();
    normalPriority();
    showCursor();
    // Comes last, when port, directory, priority and cursor are back as they were for the
    // terminal.
    if (notice) {
        // The transfer is over: a key typed while its notice sounds goes to the host at once.
        releaseHostTransferWriteLock();
        eventPopup();
    }
}

void setBReadRoundsForTests(int rounds) {
    // Zero or a negative count restores the default instead of making every read time out at once.
    g_readRounds.store(rounds > 0 ? rounds : kDefaultReadRounds, std::memory_order_relaxed);
}

void setBQuestionTimeForTests(int ms) {
    g_questionMs.store(ms > 0 ? ms : kDefaultQuestionMs, std::memory_order_relaxed);
}

void resetBState() {
    // Clears the ring, the numbering and the agreed parameters together, as they are only
    // meaningful as a set.
    bState = BState{};
    g_strayByte = false;
    g_directoryEntered = true;
    g_readRounds.store(kDefaultReadRounds, std::memory_order_relaxed);
    g_questionMs.store(kDefaultQuestionMs, std::memory_order_relaxed);
}

}  // namespace korvante
