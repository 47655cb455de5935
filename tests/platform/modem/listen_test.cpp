// Where the modem's listening sockets take calls from: a port alone is the loopback addresses, an
// address given is that address. Shown inside a network namespace of the test's own, whose one
// non-loopback interface (a veth pair holding documentation addresses) stands for the machine's
// network: nothing leaves the namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/modem/network.h"

namespace korvante::platform {
namespace {

constexpr const char* kOtherV4 = "192.0.2.1";
constexpr const char* kOtherV6 = "2001:db8::1";

// Whether a connection to address:port is taken.
bool reachable(const std::string& address, uint16_t port) {
    sockaddr_storage a{};
    socklen_t len;
    if (address.find(':') != std::string::npos) {
        auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(port);
        if (::inet_pton(AF_INET6, address.c_str(), &a6.sin6_addr) != 1) return false;
        len = sizeof a6;
    } else {
        auto& a4 = reinterpret_cast<sockaddr_in&>(a);
        a4.sin_family = AF_INET;
        a4.sin_port = htons(port);
        if (::inet_pton(AF_INET, address.c_str(), &a4.sin_addr) != 1) return false;
        len = sizeof a4;
    }
    const int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
    ::close(fd);
    return ok;
}

struct ListenCase {
    const char* listen;  // with "P" for the port
    bool loopV4, loopV6, otherV4, otherV6;
};

struct Outcome {
    std::string listen;
    int error = 0;
    std::vector<std::string> bound;
    bool loopV4 = false, loopV6 = false, otherV4 = false, otherV6 = false;
};

TEST(ListenTest, APortAloneIsReachableOnLoopbackOnlyAndAnAddressGivenIsThatAddress) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
    const std::vector<ListenCase> cases = {
        {"P", true, true, false, false},        {"0.0.0.0:P", true, false, true, false},
        {"[::]:P", true, true, true, true},     {"192.0.2.1:P", false, false, true, false},
        {"[::1]:P", false, true, false, false},
    };
    std::string skip;
    std::vector<Outcome> outcomes;
    // Network namespaces belong to a thread: this one moves into a new namespace, and the
    // commands it starts and the sockets it makes are there.
    std::thread inside([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            skip = "no network namespace can be made here";
            return;
        }
        const std::string setup =
            "ip link set lo up && ip link add kv0 type veth peer name kv1 && "
            "ip addr add 192.0.2.1/24 dev kv0 && ip -6 addr add 2001:db8::1/64 dev kv0 nodad && "
            "ip link set kv0 up && ip link set kv1 up";
        if (std::system(("(" + setup + ") >/dev/null 2>&1").c_str()) != 0) {
            skip = "the namespace's interfaces cannot be made (ip, veth)";
            return;
        }
        uint16_t port = 23230;
        for (const ListenCase& c : cases) {
            Outcome o;
            std::string text = c.listen;
            text.replace(text.find('P'), 1, std::to_string(++port));
            o.listen = text;
            std::vector<int> fds;
            o.error = openListeners(text, fds);
            for (int fd : fds) o.bound.push_back(boundAddressText(fd));
            o.loopV4 = reachable("127.0.0.1", port);
            o.loopV6 = reachable("::1", port);
            o.otherV4 = reachable(kOtherV4, port);
            o.otherV6 = reachable(kOtherV6, port);
            for (int fd : fds) ::close(fd);
            outcomes.push_back(o);
        }
    });
    inside.join();
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_EQ(outcomes.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const ListenCase& c = cases[i];
        const Outcome& o = outcomes[i];
        SCOPED_TRACE(o.listen);
        ASSERT_EQ(o.error, 0);
        EXPECT_EQ(o.loopV4, c.loopV4);
        EXPECT_EQ(o.loopV6, c.loopV6);
        EXPECT_EQ(o.otherV4, c.otherV4);
        EXPECT_EQ(o.otherV6, c.otherV6);
    }
    const std::string port = std::to_string(23231);
    EXPECT_EQ(outcomes[0].bound, (std::vector<std::string>{"127.0.0.1:" + port, "[::1]:" + port}));
}

TEST(ListenTest, APortAloneBindsTheLoopbackAddresses) {
    // The same promise where no namespace can be made: what the sockets are bound to.
    std::vector<int> fds;
    uint16_t port = 0;
    {
        // A free port: bound once to learn a number.
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), len), 0);
        ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port = ntohs(a.sin_port);
        ::close(probe);
    }
    ASSERT_EQ(openListeners(std::to_string(port), fds), 0);
    ASSERT_FALSE(fds.empty());
    EXPECT_EQ(boundAddressText(fds[0]), "127.0.0.1:" + std::to_string(port));
    if (fds.size() > 1) {
        EXPECT_EQ(boundAddressText(fds[1]), "[::1]:" + std::to_string(port));
    }
    EXPECT_LE(fds.size(), 2u);
    // The port is taken now: a second listener is refused, and leaves nothing open.
    std::vector<int> again;
    EXPECT_EQ(openListeners(std::to_string(port), again), EADDRINUSE);
    EXPECT_TRUE(again.empty());
    for (int fd : fds) ::close(fd);
}

TEST(ListenTest, ListenAddressesAreParsed) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    };
    const Case cases[] = {
        {"2323", true, "", 2323},        {"0.0.0.0:2323", true, "0.0.0.0", 2323},
        {"[::]:2323", true, "::", 2323}, {"192.0.2.1:23", true, "192.0.2.1", 23},
        {":2323", false, "", 0},  // an empty host is no address
        {"[]:2323", false, "", 0},       {"host:0", false, "", 0},
        {"::1:2323", false, "", 0},      {"", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string host;
        uint16_t port = 0;
        EXPECT_EQ(parseListenAddress(c.text, host, port), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

}  // namespace
}  // namespace korvante::platform
