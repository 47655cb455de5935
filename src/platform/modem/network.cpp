/*
 * Turns host names into addresses on a background thread, starts and checks non-blocking TCP
 * connects, and opens the sockets that wait for callers. A dial runs from NameLookup::start
 * through its callback to addresses(), then to startConnect, connectResult and, on an error,
 * connectFailure. For incoming calls, openListeners takes the text apart with parseListenAddress.
 * Socket functions report errno values, 0 meaning success, and leave open descriptors for the
 * caller to close. The lookup's results pass between threads under m_.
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
    // Stored before the thread exists, so this write needs no lock.
    lookup->ready_ = std::move(ready);
    // The thread keeps the lookup alive; the owner may abandon it at any time.
    std::thread([lookup, host, port] { lookup->run(host, port); }).detach();
    return lookup;
}

// Runs on the lookup's own thread. The blocking getaddrinfo call is made without m_, so done() and
// abandon() never wait for a slow name server.
void NameLookup::run(std::string host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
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
    // The results and the callback share one locked section: once abandon() returns on another
    // thread, the callback is neither running nor still to come. The callback must therefore not
    // wait for a thread that is calling into this lookup.
    std::lock_guard lock(m_);
    addresses_ = std::move(addresses);
    // Set on success too, so it means something only when the address list is empty.
    failure_ = CallFailure::NotFound;
    done_ = true;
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

// Does not stop the lookup: the thread still finishes and stores its results, then drops its
// reference.
void NameLookup::abandon() {
    std::lock_guard lock(m_);
    abandoned_ = true;
    ready_ = nullptr;
}

// Returns 0 when connected at once, or EINPROGRESS with fd open; the caller then waits until fd is
// writable and asks connectResult. After any other value fd is -1 and there is nothing to close.
int startConnect(const NetAddress& address, int& fd) {
    fd = ::socket(address.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) == 0)
        return 0;
    // Saved first because close may overwrite errno.
    const int err = errno;
    if (err == EINPROGRESS) return EINPROGRESS;
    ::close(fd);
    fd = -1;
    return err;
}

// Reading SO_ERROR also clears it, so keep the answer. An attempt still under way reads as 0 too,
// hence the wait for writability first.
int connectResult(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

// EHOSTUNREACH and ETIMEDOUT take the default: one host is out of reach, which does not mean there
// is no network.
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

// TCP_NODELAY sends single typed characters without holding them back to fill a packet.
// SO_OOBINLINE keeps urgent data, which telnet uses, in its place in the stream.
void setupCallSocket(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
}

// "2323" gives an empty host and port 2323; "[::1]:23" gives "::1" and 23. "::1:23" fails, since
// an IPv6 address needs brackets to tell its colons from the port's. On false, host may already
// have been changed.
bool parseListenAddress(const std::string& text, std::string& host, uint16_t& port) {
    std::string portText = text;
    host.clear();
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        if (host.empty()) return false;
        portText = text.substr(close + 2);
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (host.empty() || host.find(':') != std::string::npos) return false;
    }
    return parseTcpPort(portText, port);
}

namespace {

// Binds and listens on one address: 0 and the socket, or the errno.
int listenOn(const sockaddr* address, socklen_t length, int& fd) {
    fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // An IPv6 address is that address alone, never the IPv4 ones behind it, except "::", which
    // a user gives to mean every address.
    if (address->sa_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(address);
        // Has to be set before bind to take effect.
        int v6only = IN6_IS_ADDR_UNSPECIFIED(&a6->sin6_addr) ? 0 : 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (::bind(fd, address, length) == 0 && ::listen(fd, 4) == 0) return 0;
    const int err = errno;
    ::close(fd);
    fd = -1;
    return err;
}

}  // namespace

// Clears fds without closing what it held, so earlier sockets must be closed first. On failure fds
// comes back empty.
int openListeners(const std::string& text, std::vector<int>& fds) {
    fds.clear();
    std::string host;
    uint16_t port = 0;
    if (!parseListenAddress(text, host, port)) return EINVAL;
    auto closeAll = [&fds] {
        for (int fd : fds) ::close(fd);
        fds.clear();
    };
    if (host.empty()) {
        // The loopback addresses only: a caller from another machine needs an address given.
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int fd = -1;
        if (const int err = listenOn(reinterpret_cast<sockaddr*>(&v4), sizeof v4, fd); err != 0)
            return err;
        fds.push_back(fd);
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        v6.sin6_addr = in6addr_loopback;
        const int err = listenOn(reinterpret_cast<sockaddr*>(&v6), sizeof v6, fd);
        if (err == 0) {
            fds.push_back(fd);
        } else if (err != EADDRNOTAVAIL && err != EAFNOSUPPORT) {
            // No IPv6 on this machine is no reason to refuse; a taken port is.
            closeAll();
            return err;
        }
        return 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 ||
        found == nullptr)
        return EADDRNOTAVAIL;
    int err = EADDRNOTAVAIL;
    // A name can resolve to the same address twice, and binding it again would fail with
    // EADDRINUSE and undo the whole set. The keys are zero-filled so that memcmp finds equal
    // addresses equal beyond their length.
    std::vector<sockaddr_storage> bound;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        sockaddr_storage key{};
        std::memcpy(&key, a->ai_addr, a->ai_addrlen);
        bool seen = false;
        for (const sockaddr_storage& b : bound)
            seen = seen || std::memcmp(&b, &key, sizeof key) == 0;
        if (seen) continue;
        bound.push_back(key);
        int fd = -1;
        const int rc = listenOn(a->ai_addr, a->ai_addrlen, fd);
        if (rc == 0) {
            fds.push_back(fd);
            continue;
        }
        err = rc;
        // These two end the attempt and close everything. Other errors move on to the next
        // address, and one successful bind is then enough.
        if (rc == EADDRINUSE || rc == EACCES) break;
    }
    ::freeaddrinfo(found);
    // Every address the name stands for, or none: half a listener is a surprise.
    if (fds.empty() || err == EADDRINUSE || err == EACCES) {
        closeAll();
        return err;
    }
    return 0;
}

std::string boundAddressText(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "?";
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(a);
        ::inet_ntop(AF_INET6, &a6.sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(a6.sin6_port));
    }
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &a4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a4.sin_port));
}

}  // namespace korvante::platform
