// The network side of the modem's calls: name lookups that never block the caller, non-blocking
// connects, and the listening socket that takes incoming calls.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/modem/hayes_modem.h"

namespace korvante::platform {

struct NetAddress {
    sockaddr_storage addr{};
    socklen_t length = 0;
};

// A name lookup on a thread of its own, so a slow or dead name server never holds the terminal.
// The owner polls done(); abandon() promises that `ready` is not called any more, after which
// the owner may go away while the lookup still runs.
class NameLookup {
  public:
    static std::shared_ptr<NameLookup> start(const std::string& host, uint16_t port,
                                             std::function<void()> ready);
    bool done();
    // The addresses found; empty when the name did not resolve (failure() says why).
    std::vector<NetAddress> addresses();
    CallFailure failure();
    void abandon();

  private:
    void run(std::string host, uint16_t port);

    std::mutex m_;
    std::function<void()> ready_;
    bool done_ = false;
    bool abandoned_ = false;
    std::vector<NetAddress> addresses_;
    CallFailure failure_ = CallFailure::NotFound;
};

// Starts a non-blocking connect: 0 with fd connected, EINPROGRESS with fd connecting, or the
// errno of the failure (fd -1).
int startConnect(const NetAddress& address, int& fd);
// The error a connecting socket ended with (0 when connected).
int connectResult(int fd);
// What a connect error means to the caller.
CallFailure connectFailure(int error);
// A call's socket: no Nagle delay for single keys and protocol acknowledgements, and urgent
// data kept in the stream (telnet marks a flush with IAC DM sent as urgent data; taken out of
// band, its IAC would be lost and the DM byte shown as text).
void setupCallSocket(int fd);

// Parses "PORT" or "HOST:PORT" ("[v6]:PORT"); an empty host means the loopback addresses only.
bool parseListenAddress(const std::string& text, std::string& host, uint16_t& port);
// Opens the non-blocking listening sockets: for "PORT" one on 127.0.0.1 and one on ::1 (where
// the machine has IPv6), so no other machine can call; for "HOST:PORT" one on each address HOST
// stands for ("0.0.0.0", "[::]" for every address). 0 and the sockets, or the errno of the
// failure (none left open).
int openListeners(const std::string& text, std::vector<int>& fds);
// "127.0.0.1:2323", "[::1]:2323": where a listening socket is bound.
std::string boundAddressText(int fd);

}  // namespace korvante::platform
