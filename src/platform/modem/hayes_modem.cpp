#include "platform/modem/hayes_modem.h"

#include <algorithm>
#include <cctype>

namespace korvante::platform {

namespace {

// Time between two RING results while a caller waits; the first one comes at once.
constexpr auto kRingInterval = std::chrono::seconds(6);
// Counts the characters after the AT prefix. One more than this marks the line as too long, and it
// is answered with ERROR at its end.
constexpr size_t kMaxCommandLine = 255;
// Applies to IP addresses in brackets as well as to names.
constexpr size_t kMaxHostName = 253;

constexpr uint8_t kLf = 0x0A;

// The cast matters: toupper has undefined behaviour for a negative char, which bytes of 80 and
// above are where char is signed.
char upper(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (upper(s[i]) != upper(prefix[i])) return false;
    return true;
}

}  // namespace

// Accepts 1 to 65535 in plain digits, with no sign or blanks. The limit of five characters keeps
// the sum at 99999 or less, so it cannot overflow; "00080" still gives 80. On failure `port` is
// left as it was.
bool parseTcpPort(std::string_view s, uint16_t& port) {
    if (s.empty() || s.size() > 5) return false;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v == 0 || v > 65535) return false;
    port = static_cast<uint16_t>(v);
    return true;
}

namespace {

bool hostNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

bool ipv6Char(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

// The numeric code of CONNECT at a line speed; speeds without a code of their own give 1.
uint8_t connectCode(uint32_t speed) {
    struct Code {
        uint32_t speed;
        uint8_t code;
    };
    static constexpr Code kCodes[] = {{300, 1},    {1200, 5},   {2400, 10},
                                      {4800, 11},  {9600, 12},  {19200, 14},
                                      {38400, 28}, {57600, 18}, {115200, 19}};
    for (const Code& c : kCodes)
        if (c.speed == speed) return c.code;
    return 1;
}

// Text of a result in verbose mode. The return after the switch covers a value outside the
// enumeration.
const char* resultWord(ModemResult r) {
    switch (r) {
        case ModemResult::Ok:
            return "OK";
        case ModemResult::Connect:
            return "CONNECT";
        case ModemResult::Ring:
            return "RING";
        case ModemResult::NoCarrier:
            return "NO CARRIER";
        case ModemResult::Error:
            return "ERROR";
        case ModemResult::NoDialtone:
            return "NO DIALTONE";
        case ModemResult::Busy:
            return "BUSY";
        case ModemResult::NoAnswer:
            return "NO ANSWER";
    }
    return "ERROR";
}

// The form used in the last-call report. A host with a colon gets brackets so that the port stays
// distinct: host "::1" with port 23 over telnet gives "[::1]:23". parseDialTarget can read the
// result back.
std::string targetText(const DialTarget& t) {
    std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    return (t.telnet ? "" : "raw:") + host + ":" + std::to_string(t.port);
}

}  // namespace

// Takes [raw:|telnet:]host[:port], with IPv6 addresses bare or in brackets. `target` is written
// only on success, so a bad line leaves the caller's value alone. Without a port, the one a new
// DialTarget starts with stays.
bool parseDialTarget(std::string_view text, DialTarget& target) {
    // Blanks and NULs are dropped wherever they stand, so "raw: host : 2323" reads as
    // "raw:host:2323". The views below point into this copy, which must outlive them.
    std::string s;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\0') s.push_back(c);
    DialTarget t;
    std::string_view rest = s;
    if (startsWithNoCase(rest, "raw:")) {
        t.telnet = false;
        rest.remove_prefix(4);
    } else if (startsWithNoCase(rest, "telnet:")) {
        rest.remove_prefix(7);
    }
    std::string_view host = rest;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) return false;
        // The length leaves out both brackets: in "[::1]" the closing one is at index 4, so three
        // characters from index 1 give "::1".
        host = rest.substr(1, close - 1);
        std::string_view after = rest.substr(close + 1);
        // After the bracket there may be nothing or a colon and a valid port; "[::1]x" is refused.
        if (!after.empty()) {
            if (after.front() != ':' || !parseTcpPort(after.substr(1), t.port)) return false;
        }
        if (host.empty() || !std::all_of(host.begin(), host.end(), ipv6Char)) return false;
    } else {
        const size_t colon = rest.find(':');
        // Exactly one colon separates host and port, as in "bbs:2323". Two or more, as in
        // "fe80::1", can only be an IPv6 address.
        if (colon != std::string_view::npos &&
            rest.find(':', colon + 1) == std::string_view::npos) {
            host = rest.substr(0, colon);
            if (!parseTcpPort(rest.substr(colon + 1), t.port)) return false;
            if (!std::all_of(host.begin(), host.end(), hostNameChar)) return false;
        } else if (colon != std::string_view::npos) {
            // A bare IPv6 address: no room for a port.
            if (!std::all_of(host.begin(), host.end(), ipv6Char)) return false;
        } else if (!std::all_of(host.begin(), host.end(), hostNameChar)) {
            return false;
        }
    }
    // all_of is true for an empty range, so inputs such as "raw:" or ":23" get past the character
    // checks and are refused here.
    if (host.empty() || host.size() > kMaxHostName) return false;
    t.host = std::string(host);
    target = std::move(t);
    return true;
}

HayesModem::HayesModem(ModemActions& actions) : actions_(actions) {
    factoryReset();
}

// Restores registers and modes only. The call state, a waiting ring and the stored last line are
// untouched, so AT&F does not drop a call.
void HayesModem::factoryReset() {
    regs_.fill(0);
    regs_[kRegEscapeChar] = '+';
    regs_[kRegCrChar] = 0x0D;
    regs_[kRegLfChar] = 0x0A;
    regs_[kRegBsChar] = 0x08;
    regs_[6] = 2;
    // Seconds a dial may take before it ends as NO ANSWER.
    regs_[kRegCarrierWait] = 50;
    regs_[8] = 2;
    regs_[9] = 6;
    regs_[10] = 14;
    regs_[11] = 95;
    // In units of 20 ms: 50 gives a guard time of one second.
    regs_[kRegGuardTime] = 50;
    echo_ = true;
    verbose_ = true;
    quiet_ = false;
    resultLevel_ = 4;
    carrierMode_ = 1;
    dtrMode_ = 2;
}

// The state is looked at again as the buffer is worked through, because one buffer can hold a
// command line that changes it and the bytes that follow.
void HayesModem::fromTerminal(std::string_view bytes, ModemClock::time_point now) {
    size_t i = 0;
    while (i < bytes.size()) {
        if (state_ == State::Online) {
            // Data goes on in runs; the escape watch looks at every byte.
            const size_t from = i;
            while (i < bytes.size() && state_ == State::Online) {
                dataByte(static_cast<uint8_t>(bytes[i]), now);
                ++i;
            }
            // The whole run goes out in one piece, escape characters included: the remote sees
            // them even when they turn out to be an escape to command mode.
            actions_.toRemote(bytes.substr(from, i - from));
            continue;
        }
        const auto c = static_cast<uint8_t>(bytes[i++]);
        if (state_ == State::Dialing) {
            // Any key aborts a dial, as on a real modem; a line feed after the CR is no key.
            if (c == kLf || c == 0) continue;
            // The aborting byte is used up here; it is neither echoed nor taken as the start of a
            // command.
            actions_.endCall();
            state_ = State::Command;
            lastCall_ = targetText(dialed_) + " ABORTED";
            result(ModemResult::NoCarrier);
            continue;
        }
        commandByte(c, now);
    }
}

// Watches for three escape characters with silence before and after. With a one-second guard,
// "+++" counts if the first comes a second or more after the last data byte, each next one follows
// within a second, and a further second passes without data. This only sets the deadline; tick
// makes the switch.
void HayesModem::dataByte(uint8_t c, ModemClock::time_point now) {
    const auto guard = std::chrono::milliseconds(regs_[kRegGuardTime] * 20);
    const uint8_t escape = regs_[kRegEscapeChar];
    // A guard time of 0 or an escape character above 127 turns the escape off.
    if (regs_[kRegGuardTime] != 0 && escape <= 127 && c == escape) {
        if (escapeCount_ == 0) {
            // goOnline sets lastDataByte_, so the silence before the first character is measured
            // from the connect at the earliest.
            if (now - lastDataByte_ >= guard) escapeCount_ = 1;
        } else if (escapeCount_ < 3 && now - lastEscapeChar_ < guard) {
            ++escapeCount_;
        } else {
            // A fourth escape character, or one that comes too late, spoils the sequence and does
            // not count as a new first one.
            escapeCount_ = 0;
        }
        lastEscapeChar_ = now;
        if (escapeCount_ == 3) {
            escapeDue_ = now + guard;
        } else {
            escapeDue_.reset();
        }
    } else {
        escapeCount_ = 0;
        escapeDue_.reset();
    }
    // Escape characters count as data too, so after a spoiled sequence a full guard time of
    // silence is needed again.
    lastDataByte_ = now;
}

// Collects a line after "AT" and runs it at the CR character held in the registers; input before
// the prefix is ignored apart from its echo.
void HayesModem::commandByte(uint8_t c, ModemClock::time_point now) {
    // The echo sends the byte unmasked and before it is acted on, so the CR that ends ATE0 is
    // still echoed.
    if (echo_) actions_.toTerminal(std::string_view(reinterpret_cast<const char*>(&c), 1));
    // Seven significant bits, so a terminal set for parity still talks to the modem.
    const char ch = static_cast<char>(c & 0x7F);
    if (inLine_) {
        if (ch == static_cast<char>(regs_[kRegCrChar])) {
            inLine_ = false;
            // The line is copied and the buffer cleared before anything runs, so the next command
            // starts empty whichever way this one ends.
            const std::string line = line_;
            const bool tooLong = lineTooLong_;
            line_.clear();
            lineTooLong_ = false;
            if (tooLong) {
                result(ModemResult::Error);
                return;
            }
            // Stored even if the line then fails. Lines that were too long return above, so A/
            // repeats the one before them.
            lastLine_ = line;
            execute(line, now);
        } else if (ch == static_cast<char>(regs_[kRegBsChar])) {
            // Erases back to the AT prefix at most; the prefix itself is not in the buffer.
            if (!line_.empty()) line_.pop_back();
        } else if (static_cast<uint8_t>(ch) >= 0x20 && ch != 0x7F) {
            if (line_.size() < kMaxCommandLine) {
                line_.push_back(ch);
            } else {
                // The surplus is dropped but input is still swallowed up to the CR. The flag stays
                // set even if the user then backspaces.
                lineTooLong_ = true;
            }
        }
        return;
    }
    if (sawA_ && (ch == 'T' || ch == 't')) {
        sawA_ = false;
        inLine_ = true;
        line_.clear();
        return;
    }
    // A/ runs the last line at once, without waiting for CR. The echo below adds the CR the user
    // did not type. With no earlier line it runs an empty one, which gives OK.
    if (sawA_ && ch == '/') {
        sawA_ = false;
        if (echo_) {
            const char cr = static_cast<char>(regs_[kRegCrChar]);
            actions_.toTerminal(std::string_view(&cr, 1));
        }
        execute(lastLine_, now);
        return;
    }
    // A second A keeps the prefix alive, so "AAT" still opens a line; another character drops it.
    sawA_ = ch == 'A' || ch == 'a';
}

// Runs the commands left to right and stops at the first bad one; those before it keep their
// effect, so "E0X9" turns echo off and then gives ERROR. A, D, O and Z end the line and see to
// their own result, so what follows them is not run.
void HayesModem::execute(const std::string& line, ModemClock::time_point now) {
    size_t i = 0;
    // A number after a command letter; absent digits are 0, as the letter alone means.
    auto number = [&](bool& present) {
        uint32_t v = 0;
        present = false;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
            present = true;
            // The cap keeps long digit strings from wrapping round to a small, valid number;
            // 100000 is above every limit checked below.
            v = std::min<uint32_t>(v * 10 + static_cast<uint32_t>(line[i] - '0'), 100000);
            ++i;
        }
        return v;
    };
    auto num = [&] {
        bool present;
        return number(present);
    };
    while (i < line.size()) {
        const char c = upper(line[i++]);
        switch (c) {
            case ' ':
                break;
            case 'A':
                answer(now);
                return;
            case 'D': {
                if (i < line.size() && (upper(line[i]) == 'T' || upper(line[i]) == 'P')) ++i;
                DialTarget target;
                // All of the line after D is the target, so no command can follow it. Dialing is
                // refused while a call is up.
                if (callUp() || !parseDialTarget(std::string_view(line).substr(i), target)) {
                    result(ModemResult::Error);
                    return;
                }
                dialed_ = target;
                lastCall_ = targetText(target) + " DIALING";
                // State and deadline are set before placeCall, because dialSucceeded and
                // dialFailed ignore a report that arrives outside Dialing.
                state_ = State::Dialing;
                // S7 is at least one second, so a zero never gives up before trying.
                dialDeadline_ =
                    now + std::chrono::seconds(std::max<int>(1, regs_[kRegCarrierWait]));
                actions_.placeCall(target);
                return;
            }
            case 'E':
            case 'V':
            case 'Q': {
                // A missing digit counts as 0, so ATE and ATE0 both turn the echo off.
                const uint32_t n = num();
                if (n > 1) {
                    result(ModemResult::Error);
                    return;
                }
                (c == 'E' ? echo_ : c == 'V' ? verbose_ : quiet_) = n == 1;
                break;
            }
            case 'X': {
                const uint32_t n = num();
                if (n > 4) {
                    result(ModemResult::Error);
                    return;
                }
                resultLevel_ = static_cast<int>(n);
                break;
            }
            case 'H': {
                const uint32_t n = num();
                if (n > 1) {
                    result(ModemResult::Error);
                    return;
                }
                // H1 is accepted without effect. After H0 the rest of the line still runs.
                if (n == 0) hangUp();
                break;
            }
            case 'O': {
                if (num() > 1) {
                    result(ModemResult::Error);
                    return;
                }
                if (!callUp()) {
                    result(ModemResult::NoCarrier);
                    return;
                }
                // Returns to a call that was left by the escape or by DTR. CONNECT is sent in
                // place of OK.
                goOnline(now);
                return;
            }
            case 'Z':
                // The profile number is read and ignored. The reset comes before the result, so OK
                // is written with the default settings even after V0 or Q1.
                num();
                hangUp();
                factoryReset();
                result(ModemResult::Ok);
                return;
            case 'I': {
                const uint32_t n = num();
                if (n == 0) {
                    info("KORVANTE BUILT-IN MODEM");
                } else if (n == 1) {
                    info(actions_.networkInfo());
                } else if (n == 2) {
                    info("LAST CALL: " + lastCall_);
                } else {
                    result(ModemResult::Error);
                    return;
                }
                break;
            }
            case 'B':
            case 'C':
            case 'L':
            case 'M':
            case 'N':
            case 'P':
            case 'T':
            case 'W':
            case 'Y':
                // Speaker, modulation and dial-mode settings mean nothing on a network.
                num();
                break;
            case 'S': {
                bool present;
                // The register number is required and checked before use as an index. A plain S7,
                // with neither "=" nor "?", changes nothing, and "S7=" stores 0.
                const uint32_t n = number(present);
                if (!present || n >= kRegisterCount) {
                    result(ModemResult::Error);
                    return;
                }
                if (i < line.size() && line[i] == '=') {
                    ++i;
                    const uint32_t v = num();
                    if (v > 255) {
                        result(ModemResult::Error);
                        return;
                    }
                    regs_[n] = static_cast<uint8_t>(v);
                } else if (i < line.size() && line[i] == '?') {
                    ++i;
                    char text[4];
                    const unsigned v = regs_[n];
                    // Three digits with leading zeros: 50 gives 0, 5 and 0, shown as "050".
                    text[0] = static_cast<char>('0' + v / 100);
                    text[1] = static_cast<char>('0' + v / 10 % 10);
                    text[2] = static_cast<char>('0' + v % 10);
                    text[3] = 0;
                    info(text);
                }
                break;
            }
            case '&': {
                // An "&" at the end of the line gives a NUL here, which matches no command and
                // ends in ERROR.
                const char k = i < line.size() ? upper(line[i++]) : '\0';
                const uint32_t n = num();
                if (k == 'F') {
                    factoryReset();
                } else if (k == 'C' && n <= 1) {
                    carrierMode_ = static_cast<int>(n);
                } else if (k == 'D' && n <= 3) {
                    dtrMode_ = static_cast<int>(n);
                } else if (k == 'W' || k == 'V' || k == 'Y' || k == 'K' || k == 'Q' || k == 'S' ||
                           k == 'B' || k == 'G' || k == 'J' || k == 'M' || k == 'P' || k == 'R' ||
                           k == 'T' || k == 'X') {
                    // Profiles, flow control and the like: accepted, nothing to do.
                } else {
                    result(ModemResult::Error);
                    return;
                }
                break;
            }
            default:
                result(ModemResult::Error);
                return;
        }
    }
    // New settings already apply to this result: ATV0 is answered as a number and ATQ1 with
    // silence.
    result(ModemResult::Ok);
}

// Replaces results the X level does not allow with NO CARRIER: BUSY needs level 3 or 4, NO
// DIALTONE 2 or 4, NO ANSWER 1 or more. At X2 a refused call therefore reports NO CARRIER.
void HayesModem::result(ModemResult r) {
    if (r == ModemResult::Busy && resultLevel_ < 3) r = ModemResult::NoCarrier;
    if (r == ModemResult::NoDialtone && resultLevel_ != 2 && resultLevel_ != 4)
        r = ModemResult::NoCarrier;
    if (r == ModemResult::NoAnswer && resultLevel_ == 0) r = ModemResult::NoCarrier;
    if (quiet_) return;
    const char cr = static_cast<char>(regs_[kRegCrChar]);
    const char lf = static_cast<char>(regs_[kRegLfChar]);
    if (verbose_) {
        actions_.toTerminal(std::string{cr, lf} + resultWord(r) + std::string{cr, lf});
    } else {
        // The enumeration's values are the codes sent to the terminal, so renumbering ModemResult
        // changes the protocol. This form ends in CR without a line feed.
        actions_.toTerminal(std::to_string(static_cast<int>(r)) + cr);
    }
}

// The speed is given above level 0 and for speeds other than 300: at 9600 the result is "CONNECT
// 9600", or 12 in numeric form.
void HayesModem::connectResult() {
    if (quiet_) return;
    const char cr = static_cast<char>(regs_[kRegCrChar]);
    const char lf = static_cast<char>(regs_[kRegLfChar]);
    const bool withSpeed = resultLevel_ > 0 && lineSpeed_ != 300;
    if (verbose_) {
        std::string word = "CONNECT";
        if (withSpeed) {
            word += ' ';
            word += std::to_string(lineSpeed_);
        }
        actions_.toTerminal(std::string{cr, lf} + word + std::string{cr, lf});
    } else {
        actions_.toTerminal(std::to_string(withSpeed ? connectCode(lineSpeed_) : 1) + cr);
    }
}

// Information text is sent even in quiet mode; numeric mode leaves out only the leading CR and LF.
void HayesModem::info(std::string_view text) {
    const char cr = static_cast<char>(regs_[kRegCrChar]);
    const char lf = static_cast<char>(regs_[kRegLfChar]);
    std::string out;
    if (verbose_) out = {cr, lf};
    out += text;
    out += {cr, lf};
    actions_.toTerminal(out);
}

// Ends a call or a dial and sends no result; callers report it. A waiting ring is left alone.
void HayesModem::hangUp() {
    if (state_ != State::Command) {
        actions_.endCall();
        if (state_ == State::Dialing) lastCall_ = targetText(dialed_) + " ABORTED";
    }
    state_ = State::Command;
    escapeCount_ = 0;
    escapeDue_.reset();
}

// Needs a waiting caller and no call or dial in progress. The ring is cleared first, so tick stops
// sending RING.
void HayesModem::answer(ModemClock::time_point now) {
    if (!ringing_ || state_ != State::Command) {
        result(ModemResult::NoCarrier);
        return;
    }
    ringing_ = false;
    actions_.answerCall();
    lastCall_ = "INCOMING, ANSWERED";
    goOnline(now);
}

// Shared by dialing, answering and ATO. The escape watch starts afresh, so characters typed before
// a return to the call cannot count towards a new escape.
void HayesModem::goOnline(ModemClock::time_point now) {
    state_ = State::Online;
    lastDataByte_ = now;
    escapeCount_ = 0;
    escapeDue_.reset();
    connectResult();
}

void HayesModem::setDtr(bool on, ModemClock::time_point now) {
    const bool dropped = dtr_ && !on;
    dtr_ = on;
    // Acts on the change from on to off; raising DTR or repeating the same level does nothing
    // more.
    if (!dropped) return;
    switch (dtrMode_) {
        case 1:
            if (state_ == State::Online) {
                // Mode 1 keeps the call and goes to command mode, as the escape does.
                state_ = State::OnlineCommand;
                escapeDue_.reset();
                result(ModemResult::Ok);
            }
            break;
        case 2:
        case 3:
            if (state_ != State::Command) {
                hangUp();
                result(ModemResult::NoCarrier);
            }
            // Comes after the result, so NO CARRIER still uses the user's settings. Mode 3 resets
            // even when there was no call.
            if (dtrMode_ == 3) factoryReset();
            break;
        default:
            break;
    }
    (void)now;
}

void HayesModem::dialSucceeded(ModemClock::time_point now) {
    // Drops a late report for a dial that was aborted or has timed out.
    if (state_ != State::Dialing) return;
    lastCall_ = targetText(dialed_) + " CONNECTED";
    goOnline(now);
}

void HayesModem::dialFailed(CallFailure why, ModemClock::time_point) {
    if (state_ != State::Dialing) return;
    // No endCall here, unlike the timeout in tick: the report itself says the attempt is over.
    state_ = State::Command;
    switch (why) {
        case CallFailure::Refused:
            lastCall_ = targetText(dialed_) + " REFUSED";
            result(ModemResult::Busy);
            break;
        case CallFailure::NoNetwork:
            lastCall_ = targetText(dialed_) + " NO NETWORK";
            result(ModemResult::NoDialtone);
            break;
        case CallFailure::NotFound:
            lastCall_ = targetText(dialed_) + " NAME NOT FOUND";
            result(ModemResult::NoCarrier);
            break;
        case CallFailure::Unreachable:
            lastCall_ = targetText(dialed_) + " UNREACHABLE";
            result(ModemResult::NoCarrier);
            break;
    }
}

void HayesModem::remoteClosed(ModemClock::time_point, std::string_view why) {
    if (!callUp()) return;
    actions_.endCall();
    state_ = State::Command;
    escapeCount_ = 0;
    escapeDue_.reset();
    lastCall_ += ", ";
    lastCall_ += why;
    result(ModemResult::NoCarrier);
}

void HayesModem::incomingCall(ModemClock::time_point now) {
    if (!canTakeCall()) return;
    ringing_ = true;
    regs_[kRegRingCount] = 0;
    // Makes the first ring due now, so the tick below sends it at once. With auto-answer set to 1
    // ring, the call is answered before this returns.
    nextRing_ = now;
    tick(now);
}

void HayesModem::incomingGone() {
    ringing_ = false;
}

// Runs whatever is due at `now`. Calling it early or more often than needed does no harm, since
// each step checks its own time.
void HayesModem::tick(ModemClock::time_point now) {
    if (state_ == State::Dialing && now >= dialDeadline_) {
        actions_.endCall();
        state_ = State::Command;
        lastCall_ = targetText(dialed_) + " NO ANSWER";
        result(ModemResult::NoAnswer);
    }
    if (escapeDue_ && now >= *escapeDue_ && state_ == State::Online) {
        escapeDue_.reset();
        escapeCount_ = 0;
        state_ = State::OnlineCommand;
        result(ModemResult::Ok);
    }
    if (ringing_ && now >= nextRing_) {
        // Stops at 255, since wrapping to 0 would start the auto-answer count again.
        if (regs_[kRegRingCount] < 255) ++regs_[kRegRingCount];
        // Counted from this tick rather than from the planned time, so a late tick delays later
        // rings instead of sending several in a burst.
        nextRing_ = now + kRingInterval;
        result(ModemResult::Ring);
        // Auto-answer needs DTR on and a nonzero ring setting. With 2 rings, the call is taken on
        // the second, six seconds after the first.
        if (dtr_ && regs_[kRegAutoAnswerRings] != 0 &&
            regs_[kRegRingCount] >= regs_[kRegAutoAnswerRings])
            answer(now);
    }
}

// The earliest time at which tick has work, or empty when nothing is pending. Input and call
// events can change it, so ask again after them.
std::optional<ModemClock::time_point> HayesModem::nextTimer() const {
    std::optional<ModemClock::time_point> next;
    auto consider = [&next](ModemClock::time_point t) {
        if (!next || t < *next) next = t;
    };
    if (state_ == State::Dialing) consider(dialDeadline_);
    if (escapeDue_) consider(*escapeDue_);
    if (ringing_) consider(nextRing_);
    return next;
}

bool HayesModem::carrier() const {
    // Mode 0 reports a carrier at all times; mode 1 follows the call, including while it is held
    // in command mode.
    return carrierMode_ == 0 || callUp();
}

}  // namespace korvante::platform
