/*
 * Turns a host name into socket addresses, starts TCP connects, sorts their errors into call
 * failures and opens the socket for incoming calls. A lookup runs on a detached thread, stores its
 * result under a mutex and then calls the owner's callback. An address it found can go to
 * startConnect; after EINPROGRESS, connectResult gives the outcome once the socket is writable,
 * and connectFailure translates a nonzero error. The socket functions keep no state, and a
 * descriptor they hand back is the caller's to close.
 */
#include "platform/modem/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace korvante::platform {

std::shared_ptr<NameLookup> NameLookup::start(const std::string& host, uint16_t port,
                                              std::function<void()> ready) {
    auto lookup = std::make_shared<NameLookup>();
    lookup->ready_ = std::move(ready);
    // The thread keeps the lookup alive; the owner may abandon it at any time.
    std::thread([lookup, host, port] { lookup->run(host, port); }).detach();
    return lookup;
}

void NameLookup::run(std::string host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    // Blocks for as long as the resolver takes, so m_ is not held here and done() or abandon() can
    // return meanwhile. The port goes in as decimal text and comes back inside each address, ready
    // for connect.
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    std::vector<NetAddress> addresses;
    if (rc == 0) {
        for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
            if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
            NetAddress n;
            std::memcpy(&n.addr, a->ai_addr, a->ai_addrlen);
            n.length = a->ai_addrlen;
            addresses.push_back(n);
        }
        ::freeaddrinfo(found);
    }
    std::lock_guard lock(m_);
    addresses_ = std::move(addresses);
    failure_ = CallFailure::NotFound;
    done_ = true;
    // Runs with m_ held, so abandon() waits for a callback in progress and none starts after it
    // returns. The callback must therefore not call into this lookup, nor wait for a lock that
    // another thread holds while doing so.
    if (!abandoned_ && ready_) ready_();
}

bool NameLookup::done() {
    std::lock_guard lock(m_);
    return done_;
}

std::vector<NetAddress> NameLookup::addresses() {
    std::lock_guard lock(m_);
    return addresses_;
}

CallFailure NameLookup::failure() {
    std::lock_guard lock(m_);
    return failure_;
}

void NameLookup::abandon() {
    std::lock_guard lock(m_);
    abandoned_ = true;
    ready_ = nullptr;
}

int startConnect(const NetAddress& address, int& fd) {
    fd = ::socket(address.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) == 0)
        return 0;
    // Saved first, because close may change errno.
    const int err = errno;
    if (err == EINPROGRESS) return EINPROGRESS;
    ::close(fd);
    fd = -1;
    return err;
}

// SO_ERROR is also 0 while the connect is still under way, so 0 means connected only once the
// socket has polled writable. Reading it clears the error, so a second call would not see it
// again.
int connectResult(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

CallFailure connectFailure(int error) {
    switch (error) {
        case ECONNREFUSED:
            return CallFailure::Refused;
        case ENETUNREACH:
        case ENETDOWN:
            return CallFailure::NoNetwork;
        default:
            return CallFailure::Unreachable;
    }
}

void setNoDelay(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool parseListenAddress(const std::string& text, std::string& host, uint16_t& port) {
    std::string portText = text;
    host.clear();
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        // For "[::1]:2323" close is 4, which gives the host "::1" and the port text "2323".
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        // "::1:2323" splits at its last colon and leaves "::1", where address and port cannot be
        // told apart for certain, so IPv6 needs the brackets. ":2323" leaves an empty host and
        // passes.
        if (host.find(':') != std::string::npos) return false;
    }
    return parseTcpPort(portText, port);
}

int openListener(const std::string& text, int& fd) {
    fd = -1;
    std::string host;
    uint16_t port = 0;
    if (!parseListenAddress(text, host, port)) return EINVAL;
    addrinfo hints{};
    hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(), &hints,
                      &found) != 0 ||
        found == nullptr) {
        // No IPv6 on this machine: every IPv4 address instead.
        if (!host.empty()) return EADDRNOTAVAIL;
        hints.ai_family = AF_INET;
        if (::getaddrinfo(nullptr, std::to_string(port).c_str(), &hints, &found) != 0 ||
            found == nullptr)
            return EADDRNOTAVAIL;
    }
    int err = EADDRNOTAVAIL;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s < 0) {
            err = errno;
            continue;
        }
        int on = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (a->ai_family == AF_INET6 && host.empty()) {
            // Every address means IPv4 callers too.
            int off = 0;
            ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        }
        // The first address that binds and listens wins. When none does, the caller gets the last
        // one's error.
        if (::bind(s, a->ai_addr, a->ai_addrlen) == 0 && ::listen(s, 4) == 0) {
            fd = s;
            err = 0;
            break;
        }
        err = errno;
        ::close(s);
    }
    ::freeaddrinfo(found);
    return err;
}

}  // namespace korvante::platform
