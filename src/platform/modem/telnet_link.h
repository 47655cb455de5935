// The telnet side of a modem connection: option negotiation (through libtelnet), IAC doubling
// both ways, and the network virtual terminal's end-of-line rules until binary is agreed.
//
// The link asks for binary both ways and suppress-go-ahead, lets the host echo, tells the
// terminal type and an 80 x 25 window when asked, and refuses every other option. Once the host
// has agreed to send binary, received bytes pass untouched (but for IAC IAC, which is one 0xFF);
// before that a received CR NUL is a bare CR. Once the host has agreed that we send binary, our
// bytes go out untouched (but for 0xFF, which is doubled); before that a CR not followed by LF
// goes out as CR NUL. So every transfer protocol stays 8-bit clean over telnet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct telnet_t;
union telnet_event_t;

namespace korvante::platform {

class TelnetLink {
  public:
    // The terminal type is asked for at each request of the host, so a host that asks again after
    // the emulation changed learns the new one.
    explicit TelnetLink(std::function<std::string()> terminalType);
    explicit TelnetLink(std::string terminalType)
        : TelnetLink([type = std::move(terminalType)] { return type; }) {}
    ~TelnetLink();
    TelnetLink(const TelnetLink&) = delete;
    TelnetLink& operator=(const TelnetLink&) = delete;

    // The offers made when the connection is up, appended to toNetwork.
    void start(std::string& toNetwork);
    // Bytes from the network: data for the terminal goes to data, answers to the host go to
    // toNetwork.
    void fromNetwork(const uint8_t* bytes, size_t n, std::string& data, std::string& toNetwork);
    // Bytes from the terminal, encoded for the network and appended to toNetwork.
    void fromTerminal(const uint8_t* bytes, size_t n, std::string& toNetwork);
    // How many of the first bytes fromTerminal can encode within `room` bytes, whatever follows
    // them (an IAC or a CR may take two).
    size_t fitting(const uint8_t* bytes, size_t n, size_t room) const;

    // Whether the host sends binary / has agreed that we do.
    bool binaryIn() const { return binaryIn_; }
    bool binaryOut() const { return binaryOut_; }
    // Whether the host echoes what we send.
    bool remoteEcho() const { return remoteEcho_; }

  private:
    static void onEvent(telnet_t* t, telnet_event_t* ev, void* self);
    void event(telnet_event_t& ev);
    void sendWindowSize();

    telnet_t* telnet_;
    const std::function<std::string()> terminalType_;
    // Where libtelnet's output goes during the current call.
    std::string* data_ = nullptr;
    std::string* out_ = nullptr;
    bool binaryIn_ = false;
    bool binaryOut_ = false;
    bool remoteEcho_ = false;
    // The last data byte received was a CR (for CR NUL across reads).
    bool lastInWasCr_ = false;
};

}  // namespace korvante::platform
