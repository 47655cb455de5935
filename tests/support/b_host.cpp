/*
 * Builds and takes apart protocol packets for a scripted host and runs its exchanges over a
 * loopback port. The free functions in bproto do the quoting, checks and framing without any
 * state; BHost adds the input buffer in_, the sequence number seq_ and the agreed check crc_.
 * Incoming bytes pass through fill and need into next, which turns them into one BEvent for
 * takePacket, confirm or linger to act on. Outgoing bytes all leave through sendRaw, which also
 * logs them. Both directions share seq_, and crc_ decides how many check bytes are read, so either
 * may change only between packets.
 */
#include "support/b_host.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "support/concat.h"

namespace korvante::test {

namespace bproto {

bool mustQuote(uint8_t byte) {
    switch (byte) {
        case kEtx:
        case kEnq:
        case kDle:
        case kXon:
        case kXoff:
        case kNak:
            return true;
        default:
            return false;
    }
}

// All six quoted bytes lie below 20 hex, so adding 40 hex gives a harmless letter-range byte that
// AND 1F turns back: DLE itself goes out as 10 50, and 50 AND 1F is 10 again.
std::string quote(std::string_view data) {
    std::string out;
    out.reserve(data.size() + data.size() / 8);
    for (char c : data) {
        const auto b = static_cast<uint8_t>(c);
        if (mustQuote(b)) {
            out += static_cast<char>(kDle);
            out += static_cast<char>(b + 0x40);
        } else {
            out += c;
        }
    }
    return out;
}

std::string unquote(std::string_view wire) {
    std::string out;
    for (size_t i = 0; i < wire.size(); ++i) {
        const auto b = static_cast<uint8_t>(wire[i]);
        if (b != kDle) {
            out += wire[i];
        } else if (i + 1 < wire.size()) {
            // The mask takes any byte after DLE, not just the six proper ones, so DLE 35 gives 15
            // just as DLE 55 does. Judging whether the quoting was right is left to readPacket.
            out += static_cast<char>(static_cast<uint8_t>(wire[++i]) & 0x1F);
        }
    }
    return out;
}

uint8_t checksum(std::string_view bytes, uint8_t start) {
    unsigned sum = start;
    for (char c : bytes) {
        // An eight-bit rotation: the top bit comes back in at the bottom, so the result depends on
        // the order of the bytes.
        sum = ((sum << 1) | (sum >> 7)) & 0xFF;
        sum += static_cast<uint8_t>(c);
        // The carry out of bit 7 is added back in. With a sum of 30 hex and a next byte of F0, the
        // rotation gives 60, the addition 150, and the fold 51. The largest case, FF plus FF,
        // folds to FF, so one fold is enough.
        if (sum > 0xFF) sum = (sum & 0xFF) + 1;
    }
    return static_cast<uint8_t>(sum);
}

uint16_t crc16(std::string_view bytes, uint16_t start) {
    unsigned crc = start;
    for (char c : bytes) {
        crc ^= static_cast<unsigned>(static_cast<uint8_t>(c)) << 8;
        // Only bit 15 is tested, so bits shifted above it do no harm during the eight steps; the
        // mask after the loop removes them before the next byte.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
        crc &= 0xFFFF;
    }
    return static_cast<uint16_t>(crc);
}

// The digit is made by adding seq to '0', so seq must be 0 to 9. The leading DLE "B" is not
// covered, while ETX is: packet 3 with data "N" is checked over the three bytes '3', 'N', ETX.
std::string checkOf(int seq, std::string_view data, bool crc) {
    std::string covered(1, static_cast<char>('0' + seq));
    covered += data;
    covered += static_cast<char>(kEtx);
    if (!crc) return std::string(1, static_cast<char>(checksum(covered)));
    const uint16_t c = crc16(covered);
    // The braces matter: they list two characters, where parentheses would mean a count and a fill
    // character. A CRC of 1234 hex gives the bytes 12 and 34.
    return std::string{static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)};
}

namespace {

// Takes the data already in wire form but the check unquoted. The check is quoted here because its
// bytes can take any value, control bytes included; the closing ETX stays raw, since that is what
// marks the end of the data.
std::string frame(int seq, std::string_view wireData, std::string_view check) {
    std::string out{static_cast<char>(kDle), 'B', static_cast<char>('0' + seq)};
    out += wireData;
    out += static_cast<char>(kEtx);
    out += quote(check);
    return out;
}

}  // namespace

std::string packet(int seq, std::string_view data, bool crc) {
    // The check is computed over the data before quoting, as the receiver compares it after
    // unquoting.
    return frame(seq, quote(data), checkOf(seq, data, crc));
}

std::string packetFromWire(int seq, std::string_view wireData, bool crc) {
    // Unquoting first makes the check agree with the data however it was quoted, so unusual
    // quoting is not also reported as a failed check.
    return frame(seq, wireData, checkOf(seq, unquote(wireData), crc));
}

// Keeps the check of the good data and sends it with altered data, so the frame itself stays
// readable and the receiver gets as far as comparing the check.
std::string spoiltPacket(int seq, std::string_view data, bool crc) {
    const std::string good = checkOf(seq, data, crc);
    if (!data.empty()) {
        // The checksum folds its carry, so some flips leave it unchanged: take one that does not.
        const size_t at = data.size() / 2;
        for (int bit = 0; bit < 8; ++bit) {
            std::string bad(data);
            bad[at] = static_cast<char>(bad[at] ^ (1 << bit));
            // The altered data is quoted afresh because the flip can create a control byte: 02
            // with its lowest bit flipped becomes 03, which sent raw would end the packet early.
            if (checkOf(seq, bad, crc) != good) return frame(seq, quote(bad), good);
        }
    }
    // With no data to alter, the last check byte gets the flip instead.
    std::string check = good;
    check.back() = static_cast<char>(check.back() ^ 1);
    return frame(seq, quote(data), check);
}

std::string printable(std::string_view bytes) {
    constexpr size_t kShown = 40;
    std::string out;
    for (size_t i = 0; i < bytes.size() && i < kShown; ++i) {
        const auto b = static_cast<uint8_t>(bytes[i]);
        // A real '<' is shown as <3C>, so that it cannot be mistaken for the start of a hex code.
        if (b >= 0x20 && b < 0x7F && b != '<') {
            out += static_cast<char>(b);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "<%02X>", b);
            out += hex;
        }
    }
    // The count is of the whole input, not of what was left out: 45 bytes show as the first 40 and
    // then "(45 bytes)".
    if (bytes.size() > kShown) out += concat("... (", std::to_string(bytes.size()), " bytes)");
    return out;
}

}  // namespace bproto

using namespace bproto;
using namespace std::chrono_literals;
using Clock = platform::SerialClock;

std::string BEvent::describe() const {
    switch (kind) {
        case Ack:
            return concat("ACK ", std::to_string(digit));
        case Nak:
            return "NAK";
        case Enq:
            return concat("ENQ x", std::to_string(count));
        case EnqAnswer:
            return "DLE +";
        case Packet: {
            std::string s = concat("packet ", std::to_string(digit), " ", printable(data));
            if (!checkOk) s += " BAD CHECK";
            if (!quotingFault.empty()) s += concat(" QUOTING: ", quotingFault);
            return s;
        }
        case CutShort:
            return concat("cut short: ", printable(wire));
        case Stray:
            return concat("stray ", printable(wire));
    }
    return "?";
}

// --- the line ---

bool BHost::fill(Clock::time_point deadline) {
    // Waits for at least one byte and appends what the port hands over to in_. On a timeout in_
    // stays as it was.
    if (!port_.waitForLine(1, deadline)) return false;
    in_ += port_.takeLineReceived();
    return true;
}

// Makes sure in_ holds n bytes without consuming them. It loops because one fill may bring fewer
// than asked for; bytes that came before a timeout stay in the buffer for the caller to deal with.
bool BHost::need(size_t n, Clock::time_point deadline) {
    while (in_.size() < n) {
        if (!fill(deadline)) return false;
    }
    return true;
}

void BHost::log(std::string_view mark, std::string_view line) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%6lld ", static_cast<long long>(ms));
    // The marks passed in are three characters wide, which keeps sent, received and noted lines
    // aligned after the time.
    log_.push_back(stamp + std::string(mark) + std::string(line));
}

void BHost::note(std::string line) {
    log("   ", line);
}

std::string BHost::transcript(size_t lines) const {
    std::string out;
    // The index of the first line shown, and so also the number skipped: 100 logged lines with a
    // limit of 60 start at 40. The comparison keeps the unsigned subtraction from wrapping when
    // the log is short.
    const size_t first = log_.size() > lines ? log_.size() - lines : 0;
    if (first > 0) out += concat("   (", std::to_string(first), " earlier lines)\n");
    for (size_t i = first; i < log_.size(); ++i) out += log_[i] + "\n";
    return out;
}

void BHost::sendRaw(std::string_view bytes, std::string_view note) {
    port_.hostSend(bytes);
    log("-> ", note.empty() ? printable(bytes) : std::string(note));
}

void BHost::sendEnq() {
    sendRaw(std::string(1, static_cast<char>(kEnq)), "ENQ");
}

void BHost::sendAck(int digit) {
    sendRaw(std::string{static_cast<char>(kDle), static_cast<char>('0' + digit)},
            concat("ACK ", std::to_string(digit)));
}

void BHost::sendNak() {
    ++naksSent;
    sendRaw(std::string(1, static_cast<char>(kNak)), "NAK");
}

// Leaves seq_, sentCount_ and spoiltSent alone, so a test that calls it directly does not shift
// which later packet corruptEvery picks.
void BHost::sendPacketAs(int seq, std::string_view data, bool spoil) {
    const std::string what = concat("packet ", std::to_string(seq), " ", printable(data));
    if (spoil) {
        sendRaw(spoiltPacket(seq, data, crc_), what + " (spoilt)");
    } else {
        sendRaw(packet(seq, data, crc_), what);
    }
}

void BHost::transmit(int seq, std::string_view data) {
    // Counts every transmission, repeats included. With corruptEvery at 3 the third packet goes
    // out spoilt and its repeat is the fourth, which goes out good.
    ++sentCount_;
    const bool spoil = faults.corruptEvery > 0 && sentCount_ % faults.corruptEvery == 0;
    if (spoil) ++spoiltSent;
    sendPacketAs(seq, data, spoil);
}

int BHost::sendPacket(std::string_view data) {
    // Numbers run from 0 to 9 and wrap, so 9 is followed by 0.
    seq_ = (seq_ + 1) % 10;
    transmit(seq_, data);
    return seq_;
}

void BHost::answerEnqs() {
    std::string reply;
    // The reply is built from the current seq_, the number of the last packet sent or accepted. At
    // 4 the default is DLE 4 DLE 4.
    if (enqReply) {
        reply = enqReply(seq_);
    } else {
        const char d = static_cast<char>('0' + seq_);
        reply = {static_cast<char>(kDle), d, static_cast<char>(kDle), d};
    }
    sendRaw(reply, concat("answer to ENQ: ", printable(reply)));
}

// --- reading what the terminal sends ---

BEvent BHost::readPacket(Clock::time_point deadline) {
    // Reads by index and leaves in_ untouched until the packet is complete, so that wire can be
    // copied out whole and bytes behind the packet stay for the next event. The caller must have
    // seen DLE "B" at the front of in_. One deadline covers the whole packet.
    BEvent ev;
    size_t i = 2;  // after DLE "B"
    // Waits for byte k if it has not come yet and gives its value, or -1 when the deadline passes
    // first.
    auto at = [&](size_t k) -> int {
        return need(k + 1, deadline) ? static_cast<uint8_t>(in_[k]) : -1;
    };
    // Hands over everything buffered as the broken packet and empties in_, so the next event
    // starts with whatever arrives afterwards.
    auto cut = [&] {
        ev.kind = BEvent::CutShort;
        ev.wire = std::exchange(in_, {});
        return ev;
    };
    // One byte of data or check, unquoted; -1 when the line ran dry first.
    auto unquoted = [&](const char* where) -> int {
        const int c = at(i++);
        if (c < 0) return -1;
        if (c != kDle) {
            // A control byte that should have been quoted is noted but still taken at face value,
            // so wrong quoting and a wrong check are reported separately. In the data a raw ETX
            // does not get here, as the loop below treats it as the end.
            if (mustQuote(static_cast<uint8_t>(c)))
                ev.quotingFault += std::string("raw ") + printable(std::string(1, char(c))) +
                                   concat(" in ", where, "; ");
            return c;
        }
        const int x = at(i++);
        if (x < 0) return -1;
        const int value = x & 0x1F;
        // Two ways to quote wrongly: the second byte is not the value plus 40 hex, as in DLE 35
        // for 15, or the value needed no quoting, as in DLE 41 for 01.
        if (x != value + 0x40 || !mustQuote(static_cast<uint8_t>(value)))
            ev.quotingFault +=
                concat("DLE ", printable(std::string(1, char(x))), " in ", where, "; ");
        return value;
    };

    const int digit = at(i++);
    if (digit < 0) return cut();
    // Anything but a digit becomes -1, which makes checkOk false below before checkOf is asked to
    // work with it.
    ev.digit = digit >= '0' && digit <= '9' ? digit - '0' : -1;
    for (;;) {
        // Looks at the byte without moving i, since unquoted reads it again and moves on itself.
        // An ETX that belongs to the data comes as DLE 43 and so does not match here.
        const int raw = at(i);
        if (raw < 0) return cut();
        if (raw == kEtx) {
            ++i;
            break;
        }
        const int c = unquoted("data");
        if (c < 0) return cut();
        ev.data += static_cast<char>(c);
        // Far more than any packet may hold: the terminal lost its way.
        if (ev.data.size() > 1100) {
            ev.kind = BEvent::CutShort;
            // Only the part read so far is removed; what follows stays in in_ and is read as
            // separate events.
            ev.wire = in_.substr(0, i);
            in_.erase(0, i);
            return ev;
        }
    }
    std::string check;
    // The number of check bytes comes from crc_ at this moment, so it must already match what the
    // terminal uses for this packet.
    for (int k = 0; k < (crc_ ? 2 : 1); ++k) {
        const int c = unquoted("check");
        if (c < 0) return cut();
        check += static_cast<char>(c);
    }
    ev.kind = BEvent::Packet;
    ev.checkOk = ev.digit >= 0 && check == checkOf(ev.digit, ev.data, crc_);
    ev.wire = in_.substr(0, i);
    in_.erase(0, i);
    return ev;
}

// The first byte decides the kind of event, and exactly one event is taken from in_. The wait
// covers the whole event and not each byte of it.
std::optional<BEvent> BHost::next(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    if (!need(1, deadline)) return std::nullopt;
    BEvent ev;
    const auto b = static_cast<uint8_t>(in_[0]);
    if (b == kEnq) {
        // The terminal asks with ENQ twice: one question, one answer.
        ev.kind = BEvent::Enq;
        ev.count = 0;
        for (;;) {
            while (!in_.empty() && static_cast<uint8_t>(in_[0]) == kEnq) {
                in_.erase(0, 1);
                ++ev.count;
            }
            // An empty buffer gets up to 20 ms more for a further ENQ, within the overall
            // deadline. Any other byte ends the run at once and stays for the next call.
            if (!in_.empty() || !fill(std::min(deadline, Clock::now() + 20ms))) break;
        }
        ev.wire = std::string(static_cast<size_t>(ev.count), static_cast<char>(kEnq));
        ++enqs;
    } else if (b == kNak) {
        ev.kind = BEvent::Nak;
        ev.wire = in_.substr(0, 1);
        in_.erase(0, 1);
        ++naks;
    } else if (b == kDle) {
        if (!need(2, deadline)) {
            ev.kind = BEvent::CutShort;
            ev.wire = std::exchange(in_, {});
        } else if (in_[1] == 'B') {
            // The assignment replaces the whole event, including the kind, with what readPacket
            // found.
            ev = readPacket(deadline);
        } else {
            const char c = in_[1];
            ev.wire = in_.substr(0, 2);
            in_.erase(0, 2);
            if (c >= '0' && c <= '9') {
                ev.kind = BEvent::Ack;
                ev.digit = c - '0';
            } else if (c == '+') {
                ev.kind = BEvent::EnqAnswer;
            } else {
                ev.kind = BEvent::Stray;
            }
        }
    } else {
        ev.kind = BEvent::Stray;
        ev.wire = in_.substr(0, 1);
        in_.erase(0, 1);
    }
    // Covers both a lone unknown byte and a DLE with an unknown second byte, which adds two bytes.
    if (ev.kind == BEvent::Stray) stray += ev.wire;
    log("<- ", ev.describe());
    return ev;
}

bool BHost::quietFor(std::chrono::milliseconds wait) {
    // Bytes left over from earlier reading count as noise, so the answer is then no without
    // waiting. Bytes that arrive during the wait remain in in_ for next to read.
    return in_.empty() && !fill(Clock::now() + wait);
}

bool BHost::expectAck(int digit) {
    // The event is consumed even when it is the wrong one; a later call does not see it again.
    auto ev = next();
    if (ev && ev->kind == BEvent::Ack && ev->digit == digit) return true;
    note(concat("expected ACK ", std::to_string(digit)));
    return false;
}

bool BHost::expectNak() {
    auto ev = next();
    if (ev && ev->kind == BEvent::Nak) return true;
    note("expected NAK");
    return false;
}

// --- exchanges ---

bool BHost::expectEnqAnswer() {
    // The two halves arrive as separate events: DLE "+" first, then DLE "0", which reads as an
    // acknowledgement of 0. The state is reset only after both, so a failed start leaves the
    // sequence, check and block size as they were.
    auto first = next();
    if (!first || first->kind != BEvent::EnqAnswer) {
        note("expected DLE + DLE 0");
        return false;
    }
    if (!expectAck(0)) return false;
    seq_ = 0;
    crc_ = false;
    blockSize_ = 511;
    return true;
}

bool BHost::startSession() {
    sendEnq();
    return expectEnqAnswer();
}

std::optional<BEvent> BHost::takePacket(std::string_view resend) {
    // On entry seq_ is still the number of the host's own last packet, which a repeat after NAK
    // must carry.
    const int resendSeq = seq_;
    const std::string again(resend);
    int silences = 0;
    for (;;) {
        auto ev = next();
        if (!ev) {
            // Silences add up over the whole call and are not reset by events in between. With
            // retries at 10, ten of them are answered with NAK and the eleventh ends the wait.
            if (persistent && !gone() && ++silences <= retries) {
                sendNak();
                continue;
            }
            note("no packet came");
            return std::nullopt;
        }
        switch (ev->kind) {
            case BEvent::Enq:
                answerEnqs();
                break;
            case BEvent::Nak:
                if (!again.empty()) transmit(resendSeq, again);
                break;
            case BEvent::Ack:
                ++staleAcks;
                break;
            case BEvent::CutShort:
                sendNak();
                break;
            case BEvent::EnqAnswer:
            case BEvent::Stray:
                break;
            case BEvent::Packet: {
                ++receivedCount_;
                if (!ev->quotingFault.empty()) quotingFaults.push_back(ev->describe());
                if (!ev->checkOk) {
                    ++badChecks;
                    sendNak();
                    break;
                }
                // Refused before seq_ moves, so the terminal's next copy still has the expected
                // number. Arrivals with a bad check were counted too, which affects which packet
                // is picked.
                if (faults.corruptEvery > 0 && receivedCount_ % faults.corruptEvery == 0) {
                    note("taken as spoilt on the way");
                    ++spoiltReceived;
                    sendNak();
                    break;
                }
                // The next number after 9 is 0. Moving seq_ here means that a later ENQ is
                // answered for this packet even if the caller withholds its acknowledgement.
                if (ev->isPacket("F") || ev->digit == (seq_ + 1) % 10) {
                    seq_ = ev->digit;
                    return ev;
                }
                // The same number again suggests the terminal missed the acknowledgement;
                // repeating it without returning the packet keeps the data from being taken twice.
                if (ev->digit == seq_) {
                    note("a repeat: acknowledged again");
                    ++repeats;
                    sendAck(seq_);
                } else {
                    note("out of sequence: ignored");
                    ++outOfSequence;
                }
                break;
            }
        }
    }
}

std::optional<std::string> BHost::transportParameters(const BParams& p) {
    const std::string plus{'+', static_cast<char>(p.sendWindow), static_cast<char>(p.receiveWindow),
                           static_cast<char>(p.blockSize), static_cast<char>(p.checkMethod)};
    sendPacket(plus);
    // The host does not wait for a separate acknowledgement of its offer; the terminal's own "+"
    // packet serves as the answer, and a NAK before it brings the offer again.
    auto reply = takePacket(plus);
    if (!reply || !reply->isPacket("+")) {
        note("expected the terminal's + packet");
        return std::nullopt;
    }
    sendAck(reply->digit);
    // Each value is the smaller of the two offers; a block size of 0 means 4.
    auto offer = [&](size_t i) { return i < reply->data.size() ? uint8_t(reply->data[i]) : 0; };
    auto blocks = [](int n) { return std::min(n == 0 ? 4 : n, 8); };
    // Sizes above 8 count as 8. Offers of 8 and 0 become 8 and 4, giving 512 bytes; 8 against 16
    // gives 1024.
    blockSize_ = 128 * static_cast<size_t>(std::min(blocks(p.blockSize), blocks(offer(3))));
    // Set after the reply was read, because that packet was still checked by the old method. CRC
    // needs a nonzero value from both sides.
    crc_ = std::min<int>(p.checkMethod, 1) == 1 && offer(4) >= 1;
    note(concat("agreed: ", std::to_string(blockSize_), " bytes, ", (crc_ ? "CRC" : "checksum")));
    return reply->data;
}

bool BHost::sendConfirmed(std::string_view data) {
    // Number 0 keeps the numbered faults out, though corruptEvery still applies.
    return confirm(data, 0);
}

bool BHost::confirm(std::string_view data, int number) {
    // Erasing tests for the fault and clears it in one step, which is what makes it happen once.
    if (number > 0 && faults.enqBefore.erase(number) > 0) {
        sendEnq();
        if (!expectAck(seq_)) return false;
    }
    seq_ = (seq_ + 1) % 10;
    const int seq = seq_;
    const std::string body(data);
    if (number > 0 && faults.drop.erase(number) > 0) {
        // A dropped packet still uses up its sequence number but does not count in sentCount_. The
        // loop below gets it across later, after a NAK or through the ENQ of a persistent host.
        note(concat("packet ", std::to_string(seq), " dropped on the way"));
    } else {
        transmit(seq, body);
        // If both copies are acknowledged, the first acknowledgement ends this call and the second
        // is read by a later one, where it counts as stale.
        if (number > 0 && faults.repeat.erase(number) > 0) transmit(seq, body);
    }
    int again = 0;
    int asks = 0;
    bool asked = false;
    // On a bad line: ENQ, after which the terminal repeats its last acknowledgement.
    auto ask = [&] {
        // The order matters: asks is counted only for a persistent host whose terminal is still
        // there.
        if (!persistent || gone() || ++asks > retries) return false;
        sendEnq();
        asked = true;
        return true;
    };
    for (;;) {
        auto ev = next();
        if (!ev) {
            if (ask()) continue;
            note(concat("no acknowledgement of ", std::to_string(seq)));
            return false;
        }
        switch (ev->kind) {
            case BEvent::Ack:
                if (ev->digit == seq) return true;
                // Adding 9 modulo 10 steps back by one, so for packet 0 the previous number is 9.
                // Without an outstanding ENQ the same digit is just a late duplicate, and sending
                // again because of it would put needless copies on the line.
                if (asked && ev->digit == (seq + 9) % 10) {
                    // The answer to ENQ: the terminal has not got this packet.
                    asked = false;
                    transmit(seq, body);
                    break;
                }
                ++staleAcks;
                break;
            case BEvent::Nak:
                // Twelve NAKs each bring a repeat and the thirteenth gives up, whether or not the
                // host is persistent.
                if (++again > 12) {
                    note(concat("gave up after ", std::to_string(again), " NAKs"));
                    return false;
                }
                transmit(seq, body);
                break;
            case BEvent::Enq:
                answerEnqs();
                break;
            case BEvent::Packet:
                if (ev->checkOk && ev->isPacket("F")) {
                    // The failure packet takes over the sequence number, so that a later ENQ is
                    // answered with its digit. A packet without a reason byte is recorded as '?'.
                    seq_ = ev->digit;
                    sendAck(ev->digit);
                    failures += ev->data.size() > 1 ? ev->data[1] : '?';
                    return false;
                }
                if (!ev->checkOk) {
                    ++badChecks;
                    sendNak();
                    break;
                }
                note("unexpected packet while waiting for an acknowledgement");
                return false;
            case BEvent::CutShort:
            case BEvent::EnqAnswer:
            case BEvent::Stray:
                // Something spoilt where the acknowledgement belongs: ask again.
                if (persistent && !ask()) return false;
                break;
        }
    }
}

void BHost::linger(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!gone() && Clock::now() < end) {
        // Short waits let terminalGone and the limit be looked at again about every 100 ms while
        // the line is quiet.
        auto ev = next(100ms);
        if (!ev) continue;
        if (ev->kind == BEvent::Enq) {
            answerEnqs();
        } else if (ev->kind == BEvent::Packet && ev->checkOk && ev->digit == seq_) {
            // A good packet with the current number is a repeat of one already taken, so its
            // content is dropped and just the acknowledgement goes out again.
            sendAck(seq_);
        } else if (ev->kind == BEvent::Packet || ev->kind == BEvent::CutShort) {
            sendNak();
        }
    }
}

bool BHost::download(std::string_view name, std::string_view content, size_t blockSize, char kind) {
    // The request counts as number 0 and the data packets start at 1. With 1000 bytes in blocks of
    // 511, packets 1 and 2 carry 511 and 489 bytes and "T" "C" is number 3; with empty content "T"
    // "C" is number 1.
    transferPacket_ = 0;
    const size_t size = blockSize > 0 ? blockSize : blockSize_;
    std::string request = "TD";
    request += kind;
    request += name;
    if (!confirm(request, 0)) return false;
    for (size_t at = 0; at < content.size(); at += size) {
        std::string data = "N";
        data += content.substr(at, size);
        if (!confirm(data, ++transferPacket_)) return false;
    }
    return confirm("TC", ++transferPacket_);
}

std::optional<std::string> BHost::upload(std::string_view name, char kind) {
    requestUpload(name, kind);
    return takeUpload();
}

void BHost::requestUpload(std::string_view name, char kind) {
    // Zero tells takeUpload that nothing has been accepted yet, and the stored request is what it
    // sends again on a NAK, so this must run before takeUpload.
    transferPacket_ = 0;
    uploadRequest_ = "TU";
    uploadRequest_ += kind;
    uploadRequest_ += name;
    sendPacket(uploadRequest_);
}

std::optional<std::string> BHost::takeUpload() {
    std::string content;
    for (;;) {
        // Until the terminal's first packet, a NAK means the request went wrong.
        auto p = takePacket(transferPacket_ == 0 ? std::string_view(uploadRequest_) : "");
        if (!p) return std::nullopt;
        if (p->isPacket("F")) {
            sendAck(p->digit);
            failures += p->data.size() > 1 ? p->data[1] : '?';
            return std::nullopt;
        }
        // Counted after the failure check, so an "F" packet has no number and its acknowledgement
        // cannot be lost by loseAck.
        const int number = ++transferPacket_;
        const bool lost = faults.loseAck.erase(number) > 0;
        if (lost) {
            note(concat("acknowledgement of ", std::to_string(p->digit), " lost on the way"));
        } else {
            sendAck(p->digit);
        }
        if (p->isPacket("N")) {
            // isPacket guarantees the type byte, so dropping it is valid even for an "N" packet
            // without data, which records a size of 0.
            content += p->data.substr(1);
            dataSizes.push_back(p->data.size() - 1);
        } else if (p->data == "TC") {
            // The terminal asks for the last acknowledgement; the host is there to answer.
            if (lost) {
                // After "T" "C" no further takePacket runs that could answer the terminal, so one
                // more event is read here. The content is returned whatever that event was.
                auto ev = next();
                if (ev && ev->kind == BEvent::Enq) {
                    answerEnqs();
                } else {
                    note("expected ENQ for the lost acknowledgement");
                }
            }
            return content;
        } else {
            note("unexpected packet in an upload");
            return std::nullopt;
        }
    }
}

}  // namespace korvante::test
