#include "platform/modem/telnet_link.h"

#include <libtelnet.h>

namespace korvante::platform {

namespace {

constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kLf = 0x0A;
constexpr uint8_t kWindowColumns = 80;
constexpr uint8_t kWindowRows = 25;

// What we do ourselves (WILL) and what we let the host do (DO); anything else is refused.
const telnet_telopt_t kOptions[] = {
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO}, {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_ECHO, TELNET_WONT, TELNET_DO},   {TELNET_TELOPT_TTYPE, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_NAWS, TELNET_WILL, TELNET_DONT}, {-1, 0, 0},
};

}  // namespace

TelnetLink::TelnetLink(std::function<std::string()> terminalType)
    : telnet_(telnet_init(kOptions, &TelnetLink::onEvent, 0, this)),
      terminalType_(std::move(terminalType)) {}

TelnetLink::~TelnetLink() {
    if (telnet_ != nullptr) telnet_free(telnet_);
}

void TelnetLink::onEvent(telnet_t*, telnet_event_t* ev, void* self) {
    static_cast<TelnetLink*>(self)->event(*ev);
}

void TelnetLink::event(telnet_event_t& ev) {
    switch (ev.type) {
        case TELNET_EV_DATA: {
            if (data_ == nullptr) return;
            const auto* p = reinterpret_cast<const uint8_t*>(ev.data.buffer);
            for (size_t i = 0; i < ev.data.size; ++i) {
                const uint8_t c = p[i];
                // A bare CR travels as CR NUL on a network virtual terminal.
                if (!binaryIn_ && lastInWasCr_ && c == 0) {
                    lastInWasCr_ = false;
                    continue;
                }
                lastInWasCr_ = c == kCr;
                data_->push_back(static_cast<char>(c));
            }
            break;
        }
        case TELNET_EV_SEND:
            if (out_ != nullptr) out_->append(ev.data.buffer, ev.data.size);
            break;
        case TELNET_EV_WILL:
            if (ev.neg.telopt == TELNET_TELOPT_BINARY) binaryIn_ = true;
            if (ev.neg.telopt == TELNET_TELOPT_ECHO) remoteEcho_ = true;
            break;
        case TELNET_EV_WONT:
            if (ev.neg.telopt == TELNET_TELOPT_BINARY) binaryIn_ = false;
            if (ev.neg.telopt == TELNET_TELOPT_ECHO) remoteEcho_ = false;
            break;
        case TELNET_EV_DO:
            if (ev.neg.telopt == TELNET_TELOPT_BINARY) binaryOut_ = true;
            if (ev.neg.telopt == TELNET_TELOPT_NAWS) sendWindowSize();
            break;
        case TELNET_EV_DONT:
            if (ev.neg.telopt == TELNET_TELOPT_BINARY) binaryOut_ = false;
            break;
        case TELNET_EV_TTYPE:
            if (ev.ttype.cmd == TELNET_TTYPE_SEND)
                telnet_ttype_is(telnet_, terminalType_ ? terminalType_().c_str() : "UNKNOWN");
            break;
        default:
            // Warnings and errors are a host's protocol faults; its data keeps flowing.
            break;
    }
}

void TelnetLink::sendWindowSize() {
    // Width and height are 16-bit numbers, high byte first.
    const char size[4] = {0, static_cast<char>(kWindowColumns), 0, static_cast<char>(kWindowRows)};
    telnet_subnegotiation(telnet_, TELNET_TELOPT_NAWS, size, sizeof size);
}

void TelnetLink::start(std::string& toNetwork) {
    if (telnet_ == nullptr) return;
    out_ = &toNetwork;
    // These are only offers: the binary flags stay false, and the CR rules in force, until the
    // host's answers come in through fromNetwork.
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_TTYPE);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_NAWS);
    out_ = nullptr;
}

// One read can fill both strings or just one. The caller has to send toNetwork even when data
// stays empty, or the host's requests go unanswered.
void TelnetLink::fromNetwork(const uint8_t* bytes, size_t n, std::string& data,
                             std::string& toNetwork) {
    if (telnet_ == nullptr) {
        data.append(reinterpret_cast<const char*>(bytes), n);
        return;
    }
    data_ = &data;
    out_ = &toNetwork;
    telnet_recv(telnet_, reinterpret_cast<const char*>(bytes), n);
    data_ = nullptr;
    out_ = nullptr;
}

void TelnetLink::fromTerminal(const uint8_t* bytes, size_t n, std::string& toNetwork) {
    if (telnet_ == nullptr) {
        toNetwork.append(reinterpret_cast<const char*>(bytes), n);
        return;
    }
    out_ = &toNetwork;
    if (binaryOut_) {
        telnet_send(telnet_, reinterpret_cast<const char*>(bytes), n);
    } else {
        size_t from = 0;
        for (size_t i = 0; i < n; ++i) {
            // Skips everything but a bare CR. A CR in the last byte counts as bare, as nothing
            // after it is known yet. `from` is the first byte not yet sent: with 41 0D 42, i = 1
            // sends 41 0D and then a NUL, `from` becomes 2, and 42 goes out after the loop.
            if (bytes[i] != kCr || (i + 1 < n && bytes[i + 1] == kLf)) continue;
            telnet_send(telnet_, reinterpret_cast<const char*>(bytes + from), i + 1 - from);
            static const char kNul = 0;
            telnet_send(telnet_, &kNul, 1);
            from = i + 1;
        }
        if (from < n) telnet_send(telnet_, reinterpret_cast<const char*>(bytes + from), n - from);
    }
    out_ = nullptr;
}

size_t TelnetLink::fitting(const uint8_t* bytes, size_t n, size_t room) const {
    if (telnet_ == nullptr) return n < room ? n : room;
    // Most often every byte of the room's worth fits: counted in one pass without a branch.
    const size_t most = n < room ? n : room;
    const bool crIsWide = !binaryOut_;
    size_t wide = 0;
    for (size_t i = 0; i < most; ++i)
        wide += static_cast<size_t>((bytes[i] == 0xFF) | (crIsWide & (bytes[i] == kCr)));
    if (most + wide <= room) return most;
    size_t used = 0;
    size_t i = 0;
    for (; i < n; ++i) {
        const size_t width = bytes[i] == 0xFF || (!binaryOut_ && bytes[i] == kCr) ? 2 : 1;
        if (used + width > room) break;
        used += width;
    }
    return i;
}

}  // namespace korvante::platform
