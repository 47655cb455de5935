// The command side of the built-in modem: the AT command interpreter with its S-registers and
// result codes, and the call states (idle, dialling, ringing, on line in data or command mode)
// with their timers: the S7 wait for a connection, the S12 guard time around the +++ escape,
// the six-second rings. It does no I/O of its own: it is told what the terminal sent, what the
// network did and what time it is, and asks its owner to move bytes and to place, answer or end
// calls. Everything here runs under the owner's lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvante::platform {

using ModemClock = std::chrono::steady_clock;

// Where a dial goes: a host name or numeric address, a TCP port, and telnet or raw TCP.
struct DialTarget {
    std::string host;
    uint16_t port = 23;
    bool telnet = true;
    bool operator==(const DialTarget&) const = default;
};

// A TCP port number, 1 to 65535, in decimal digits alone.
bool parseTcpPort(std::string_view text, uint16_t& port);

// Parses the dial string after ATD (T or P already taken): "host", "host:port", "[v6]:port",
// with an optional "raw:" or "telnet:" in front; blanks and NULs are ignored. False for an empty
// target, a bad port or characters no host name holds.
bool parseDialTarget(std::string_view text, DialTarget& target);

// Why a dial did not connect.
enum class CallFailure {
    Refused,      // the host refused the connection: BUSY
    NoNetwork,    // no route to any network: NO DIALTONE
    NotFound,     // the name does not resolve: NO CARRIER
    Unreachable,  // any other failure: NO CARRIER
};

// Numeric result codes.
enum class ModemResult : uint8_t {
    Ok = 0,
    Connect = 1,
    Ring = 2,
    NoCarrier = 3,
    Error = 4,
    NoDialtone = 6,
    Busy = 7,
    NoAnswer = 8,
};

// S-registers with a meaning here.
constexpr int kRegAutoAnswerRings = 0;  // rings before answering; 0 never answers
constexpr int kRegRingCount = 1;
constexpr int kRegEscapeChar = 2;   // the escape character, 43 = '+'; above 127 disables it
constexpr int kRegCrChar = 3;       // ends a command line and result codes
constexpr int kRegLfChar = 4;       // follows CR in word results
constexpr int kRegBsChar = 5;       // deletes the last character typed
constexpr int kRegCarrierWait = 7;  // seconds a dial waits for the connection
constexpr int kRegGuardTime = 12;   // fiftieths of a second of quiet around +++; 0 disables it
// Not in the classic set: 1 paces received data at the port's line speed (10 bits a character),
// as the speed a BBS animation was drawn for.
constexpr int kRegLineRate = 60;
constexpr int kRegisterCount = 256;

// What the modem asks of its owner.
class ModemActions {
  public:
    virtual ~ModemActions() = default;
    // Bytes for the terminal: echo, result codes, information text.
    virtual void toTerminal(std::string_view bytes) = 0;
    // Data from the terminal for the far end of the call.
    virtual void toRemote(std::string_view bytes) = 0;
    // Starts a call; the owner answers with dialSucceeded or dialFailed.
    virtual void placeCall(const DialTarget& target) = 0;
    // Takes the waiting incoming call; it is then on line.
    virtual void answerCall() = 0;
    // Ends the call, the dial in progress or nothing.
    virtual void endCall() = 0;
    // A line of information about the network side for ATI1 (listening or not).
    virtual std::string networkInfo() const = 0;
};

class HayesModem {
  public:
    explicit HayesModem(ModemActions& actions);

    // Bytes from the terminal: commands and their echo while in command mode, data for the far
    // end on line, or an abort of a dial in progress.
    void fromTerminal(std::string_view bytes, ModemClock::time_point now);
    // DTR from the terminal: dropping it hangs up (AT&D2, the default).
    void setDtr(bool on, ModemClock::time_point now);
    // The port's line speed, which CONNECT reports.
    void setLineSpeed(uint32_t bitsPerSecond) { lineSpeed_ = bitsPerSecond; }

    // What the network did.
    void dialSucceeded(ModemClock::time_point now);
    void dialFailed(CallFailure why, ModemClock::time_point now);
    // The call ended from the network's side; `why` is told by ATI2.
    void remoteClosed(ModemClock::time_point now, std::string_view why = "ENDED BY THE REMOTE");
    // A caller is waiting / has given up before the answer.
    void incomingCall(ModemClock::time_point now);
    void incomingGone();
    // Runs the timers that are due.
    void tick(ModemClock::time_point now);
    // When tick next has something to do.
    std::optional<ModemClock::time_point> nextTimer() const;

    // Data carrier detect as the terminal sees it (AT&C1: on while a call is up).
    bool carrier() const;
    // Received data goes to the terminal (on line, not in command mode).
    bool online() const { return state_ == State::Online; }
    // A call is up, in data or command mode.
    bool callUp() const { return state_ == State::Online || state_ == State::OnlineCommand; }
    bool dialing() const { return state_ == State::Dialing; }
    // An incoming call waits and rings.
    bool ringing() const { return ringing_; }
    // Whether a new incoming call can ring now (no call, no dial, none ringing).
    bool canTakeCall() const { return state_ == State::Command && !ringing_; }
    bool lineRatePacing() const { return regs_[kRegLineRate] != 0; }
    uint32_t lineSpeed() const { return lineSpeed_; }
    uint8_t reg(int n) const { return regs_[static_cast<size_t>(n & 0xFF)]; }
    // The last call, for ATI2: what was dialled and how it ended.
    const std::string& lastCall() const { return lastCall_; }

  private:
    enum class State { Command, Dialing, Online, OnlineCommand };

    void commandByte(uint8_t c, ModemClock::time_point now);
    void dataByte(uint8_t c, ModemClock::time_point now);
    void execute(const std::string& line, ModemClock::time_point now);
    void result(ModemResult r);
    void connectResult();
    void info(std::string_view text);
    void factoryReset();
    void hangUp();
    void answer(ModemClock::time_point now);
    void goOnline(ModemClock::time_point now);

    ModemActions& actions_;
    State state_ = State::Command;
    std::array<uint8_t, kRegisterCount> regs_{};
    bool echo_ = true;
    bool verbose_ = true;
    bool quiet_ = false;
    int resultLevel_ = 4;  // ATX
    int carrierMode_ = 1;  // AT&C
    int dtrMode_ = 2;      // AT&D
    bool dtr_ = false;
    uint32_t lineSpeed_ = 9600;

    // The command line being typed: "A" seen, then "AT" seen and the text after it.
    bool sawA_ = false;
    bool inLine_ = false;
    bool lineTooLong_ = false;
    std::string line_;
    std::string lastLine_;

    ModemClock::time_point dialDeadline_{};
    DialTarget dialed_;
    std::string lastCall_ = "NONE";

    // The escape: the last terminal byte's time, the escape characters seen in a row, and when
    // the quiet after them is over.
    ModemClock::time_point lastDataByte_{};
    ModemClock::time_point lastEscapeChar_{};
    int escapeCount_ = 0;
    std::optional<ModemClock::time_point> escapeDue_;

    bool ringing_ = false;
    ModemClock::time_point nextRing_{};
};

}  // namespace korvante::platform
