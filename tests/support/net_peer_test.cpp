// The loopback peer itself, driven through plain sockets: the modem's tests trust what it
// sends and what it logs, so its telnet has to be right on its own.
#include "support/net_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/concat.h"

namespace korvante::test {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kWait = 5000ms;

std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

constexpr int IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;

// What the peer sends first on every telnet connection.
const std::string kOffers =
    B({IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 1, IAC, DO, 24, IAC, DO, 31});
const std::string kOffersNoBinary =
    B({IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 1, IAC, DO, 24, IAC, DO, 31});
const std::string kGreeting = "WELCOME\r\n";

std::string everyByteValue(int repeat = 1) {
    std::string s;
    for (int r = 0; r < repeat; ++r)
        for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
    return s;
}

std::string doubleIac(const std::string& s) {
    std::string out;
    for (char c : s) {
        out.push_back(c);
        if (c == '\xff') out.push_back(c);
    }
    return out;
}

// A caller on a plain TCP socket. What arrives is gathered until a test takes it.
class Client {
  public:
    // A small receive buffer makes a peer that writes faster than it is read keep the rest.
    explicit Client(int port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        // Each send its own segment, for the tests that cut sequences apart.
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool closedByPeer() const { return eof_; }

    void send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << "send failed";
            done += static_cast<size_t>(n);
        }
    }
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Reads until what has arrived and not been taken contains `text`.
    bool waitFor(const std::string& text, std::chrono::milliseconds wait = kWait) {
        return readUntil([&] { return got_.find(text) != std::string::npos; }, wait);
    }
    bool waitForBytes(size_t count, std::chrono::milliseconds wait = kWait) {
        return readUntil([&] { return got_.size() >= count; }, wait);
    }
    // Reads until the peer has closed.
    bool waitForClose(std::chrono::milliseconds wait = kWait) {
        return readUntil([&] { return eof_; }, wait);
    }
    std::string take() {
        std::string s;
        s.swap(got_);
        return s;
    }

  private:
    template <typename Done>
    bool readUntil(Done done, std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (!done()) {
            if (eof_ || fd_ < 0) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                eof_ = true;
                return done();
            }

            got_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    int fd_ = -1;
    bool eof_ = false;
    std::string got_;
};

// The child processes of `parent`, from /proc.
// The child processes of `parent` with their states (R, S, Z ...), from /proc.
std::map<pid_t, char> childrenOf(pid_t parent) {
    std::map<pid_t, char> kids;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: the command may hold spaces, so start after its ')'.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            kids[std::stoi(name)] = state;
    }
    return kids;
}

template <typename Cond>
bool waitUntil(Cond cond, std::chrono::milliseconds wait = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class NetPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!NetPeer::available()) GTEST_SKIP() << "python3 is not on PATH";
    }
};

// --- telnet: what it offers, what it decodes, what it echoes ---

TEST_F(NetPeerTest, OffersItsOptionsThenGreets) {
    NetPeer peer({});
    ASSERT_TRUE(peer.started());
    Client c(peer.port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.waitForBytes(kOffers.size() + kGreeting.size()));
    EXPECT_EQ(c.take(), kOffers + kGreeting);
    EXPECT_TRUE(peer.waitForLog("CONNECT\n"));
}

// The end-of-line rule in each direction depends on which way binary was agreed.
struct EndOfLineCase {
    const char* name;
    std::string agree;  // the client's answers to the offers
    std::string sent;
    std::string data;  // what the peer decodes
    std::string echo;  // what it sends back
    const char* logged;
};

void PrintTo(const EndOfLineCase& k, std::ostream* os) {
    *os << k.name;
}

class NetPeerEndOfLine : public NetPeerTest, public ::testing::WithParamInterface<EndOfLineCase> {};

TEST_P(NetPeerEndOfLine, DecodesAndEncodesByTheAgreedModes) {
    const EndOfLineCase& k = GetParam();
    NetPeer peer({});
    ASSERT_TRUE(peer.started());
    Client c(peer.port());
    ASSERT_TRUE(c.waitFor(kGreeting));
    c.take();
    c.send(k.agree + k.sent);
    ASSERT_TRUE(peer.waitForData(k.data)) << "data so far: " << peer.data();
    ASSERT_TRUE(c.waitForBytes(k.echo.size()));
    // An answer to its own offer is never answered: only the echo comes back.
    EXPECT_EQ(c.take(), k.echo);
    EXPECT_EQ(peer.data(), k.data);
    if (*k.logged) {
        EXPECT_TRUE(peer.waitForLog(k.logged)) << peer.log();
    }
}

INSTANTIATE_TEST_SUITE_P(
    NetPeer, NetPeerEndOfLine,
    ::testing::Values(EndOfLineCase{"Nvt", "",
                                    B({'A', IAC, IAC, 'B', '\r', 0, 'C', '\r', '\n', 'D', '\r', 0}),
                                    "A\xff"
                                    "B\rC\r\nD\r",
                                    B({'A', IAC, IAC, 'B', '\r', 0, 'C', '\r', '\n', 'D', '\r', 0}),
                                    ""},
                      EndOfLineCase{"BinaryIn", B({IAC, WILL, 0}), B({'B', '\r', 0, 'C', IAC, IAC}),
                                    B({'B', '\r', 0, 'C', 0xff}),
                                    B({'B', '\r', 0, 0, 'C', IAC, IAC}), "WILL 0\nBINARY-IN on\n"},
                      EndOfLineCase{"BinaryOut", B({IAC, DO, 0}), B({'B', '\r', 0, 'C', IAC, IAC}),
                                    B({'B', '\r', 'C', 0xff}), B({'B', '\r', 'C', IAC, IAC}),
                                    "DO 0\nBINARY-OUT on\n"},
                      EndOfLineCase{"BinaryBothWays", B({IAC, DO, 0, IAC, WILL, 0}),
                                    B({'B', '\r', 0, 'C', '\r', '\n', IAC, IAC, '\r'}),
                                    B({'B', '\r', 0, 'C', '\r', '\n', 0xff, '\r'}),
                                    B({'B', '\r', 0, 'C', '\r', '\n', IAC, IAC, '\r'}),
                                    "BINARY-OUT on\nWILL 0\nBINARY-IN on\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetPeerTest, CommandsAndSequencesSplitAcrossSegmentsAreDecoded) {
    NetPeer peer({"--greeting", ""});
    ASSERT_TRUE(peer.started());
    Client c(peer.port());
    ASSERT_TRUE(c.waitForBytes(kOffers.size()));
    c.take();
    // IAC IAC, CR NUL and a negotiation each cut in two, with NOP, AYT and GA in between. Each
    // piece is sent once the peer has decoded the one before, which its data byte shows, so
    // that every cut falls between two reads.
    const std::vector<std::pair<std::string, std::string>> pieces = {
        {B({'x', IAC}), "x"},
        {B({IAC, 'y', '\r'}), "x\xffy\r"},
        {B({0, 'w', IAC}), "x\xffy\rw"},
        {B({241, 'v', IAC, 246, IAC, 249, IAC, WILL}), "x\xffy\rwv"},
        {B({5, 'z'}), "x\xffy\rwvz"}};
    for (const auto& [piece, decoded] : pieces) {
        c.send(piece);
        ASSERT_TRUE(peer.waitForData(decoded)) << peer.data();
    }
    EXPECT_EQ(peer.data(), "x\xffy\rwvz");
    ASSERT_TRUE(c.waitFor("z"));
    EXPECT_EQ(c.take(), B({'x', IAC, IAC, 'y', '\r', 0, 'w', 'v', IAC, DONT, 5, 'z'}));
}

// --- negotiation: what it accepts and refuses, and that answers are not answered ---

struct NegotiationCase {
    const char* name;
    std::vector<std::string> args;
    std::string request;
    std::string answer;
    const char* logged;
};

void PrintTo(const NegotiationCase& k, std::ostream* os) {
    *os << k.name;
}

class NetPeerNegotiation : public NetPeerTest,
                           public ::testing::WithParamInterface<NegotiationCase> {};

TEST_P(NetPeerNegotiation, AnswersAsAgreed) {
    const NegotiationCase& k = GetParam();
    std::vector<std::string> args = k.args;
    args.insert(args.end(), {"--greeting", ""});
    NetPeer peer(args);
    ASSERT_TRUE(peer.started());
    Client c(peer.port());
    ASSERT_TRUE(c.waitFor(B({IAC, DO, 31})));
    c.take();
    // The echo of a marker shows where the answers end.
    c.send(k.request + "#");
    ASSERT_TRUE(c.waitFor("#"));
    EXPECT_EQ(c.take(), k.answer + "#");
    EXPECT_TRUE(peer.waitForLog(k.logged)) << peer.log();
}

INSTANTIATE_TEST_SUITE_P(
    NetPeer, NetPeerNegotiation,
    ::testing::Values(
        NegotiationCase{
            "AgreementsAreNotAnswered",
            {},
            B({IAC, DO, 0, IAC, WILL, 0, IAC, DO, 3, IAC, WILL, 3, IAC, DO, 1, IAC, WILL, 31}),
            "",
            "DO 0\nBINARY-OUT on\nWILL 0\nBINARY-IN on\nDO 3\nWILL 3\nDO 1\nWILL 31\n"},
        NegotiationCase{"RefusalsOfOffersAreNotAnswered",
                        {},
                        B({IAC, DONT, 0, IAC, WONT, 0, IAC, DONT, 1, IAC, WONT, 24}),
                        "",
                        "DONT 0\nWONT 0\nDONT 1\nWONT 24\n"},
        NegotiationCase{"RepeatedAgreementIsIgnored",
                        {},
                        B({IAC, DO, 3, IAC, DO, 3, IAC, WILL, 3, IAC, WILL, 3}),
                        "",
                        "DO 3\nDO 3\nWILL 3\nWILL 3\n"},
        NegotiationCase{"UnknownOptionsAreRefused",
                        {},
                        B({IAC, WILL, 5, IAC, DO, 5, IAC, DO, 24, IAC, WILL, 1}),
                        B({IAC, DONT, 5, IAC, WONT, 5, IAC, WONT, 24, IAC, DONT, 1}),
                        "WILL 5\nDO 5\nDO 24\nWILL 1\n"},
        NegotiationCase{"WithdrawnAgreementIsAcknowledgedOnce",
                        {},
                        B({IAC, WILL, 0, IAC, WONT, 0, IAC, WONT, 0, IAC, DO, 0, IAC, DONT, 0}),
                        B({IAC, DONT, 0, IAC, WONT, 0}),
                        "BINARY-IN on\nWONT 0\nBINARY-IN off\nWONT 0\nDO 0\nBINARY-OUT "
                        "on\nDONT 0\nBINARY-OUT off\n"},
        NegotiationCase{"ReofferedOptionIsAccepted",
                        {},
                        B({IAC, WONT, 3, IAC, WILL, 3}),
                        B({IAC, DO, 3}),
                        "WONT 3\nWILL 3\n"},
        NegotiationCase{"TerminalTypeIsAskedForOnceAgreed",
                        {},
                        B({IAC, WILL, 24}),
                        B({IAC, SB, 24, 1, IAC, SE}),
                        "WILL 24\n"},
        NegotiationCase{"NoBinaryRefusesItBothWays",
                        {"--no-binary"},
                        B({IAC, DO, 0, IAC, WILL, 0, IAC, DO, 3}),
                        B({IAC, WONT, 0, IAC, DONT, 0}),
                        "DO 0\nWILL 0\nDO 3\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetPeerTest, NoBinaryLeavesBinaryOutOfTheOffers) {
    NetPeer peer({"--no-binary"});
    ASSERT_TRUE(peer.started());
    Client c(peer.port());
    ASSERT_TRUE(c.waitFor(kGreeting));
    EXPECT_EQ(c.take(), kOffersNoBinary + kGreeting);
}

TEST_F(NetPeerTest, SubnegotiationsAreLogged) {
    NetPeer peer({});
    ASSERT_TRUE(peer.started());
    Client c(peer.port());
    ASSERT_TRUE(c.waitFor(kGreeting));
    // A width of 511 holds a 0xFF, doubled inside the SB; a NAWS of the wrong length is dropped.
    c.send(
        B({IAC, WILL, 24, IAC, WILL, 31, IAC, SB,  24, 0,   'V', 'T', '1', '0', '0', IAC, SE, IAC,
           SB,  31,   1,  IAC, IAC,  0,  25,  IAC, SE, IAC, SB,  31,  0,   80,  IAC, SE,  'k'}));
    ASSERT_TRUE(peer.waitForLog("NAWS 511 25\n")) << peer.log();
    EXPECT_TRUE(peer.waitForLog("WILL 24\nWILL 31\nTTYPE VT100\nNAWS 511 25\n")) << peer.log();
    ASSERT_TRUE(peer.waitForData("k"));
    EXPECT_EQ(peer.data(), "k");
    const std::string log = peer.log();
    EXPECT_EQ(log.find("NAWS"), log.rfind("NAWS")) << log;
}

TEST_F(NetPeerTest, BrokenInputLeavesTheListenerServing) {
    NetPeer peer({});
    ASSERT_TRUE(peer.started());
    {
        // An SB that never ends, bigger than any subnegotiation.
        Client c(peer.port());
        ASSERT_TRUE(c.waitFor(kGreeting));
        c.send(B({IAC, SB, 24, 0}) + std::string(200000, 'a'));
    }
    {
        Client c(peer.port());
        ASSERT_TRUE(c.waitFor(kGreeting));
        c.take();
        // A command inside an SB cuts it short and is still taken; then a truncated IAC.
        c.send(B({IAC, SB, 31, 0, IAC, WILL, 5, 'q', IAC}));
        ASSERT_TRUE(c.waitFor("q"));
        EXPECT_EQ(c.take(), B({IAC, DONT, 5, 'q'}));
    }
    Client c(peer.port());
    ASSERT_TRUE(c.waitFor(kGreeting));
    c.send("ok");
    EXPECT_TRUE(c.waitFor("ok"));
    EXPECT_EQ(peer.data(), "qok");
}

// --- the service: greeting, hang-ups, BYE, raw bytes ---

TEST_F(NetPeerTest, GreetingEscapesAndTheRawBytesToSend) {
    NetPeer peer({"--send-hex", "ff fb 01 41 0d 00 42", "--greeting", "G\\xffH\\r\\nI\\rJ"});
    ASSERT_TRUE(peer.started());
    Client c(peer.port());
    // The raw bytes go out verbatim after the offers; the greeting is encoded for the wire.
    const std::string want = kOffers + B({IAC, WILL, 1, 'A', '\r', 0, 'B'}) +
                             B({'G', IAC, IAC, 'H', '\r', '\n', 'I', '\r', 0, 'J'});
    ASSERT_TRUE(c.waitForBytes(want.size()));
    EXPECT_EQ(c.take(), want);
}

TEST_F(NetPeerTest, CloseAfterGreetingHangsUp) {
    NetPeer peer({"--close-after-greeting"});
    ASSERT_TRUE(peer.started());
    for (int call = 0; call < 2; ++call) {
        Client c(peer.port());
        ASSERT_TRUE(c.waitForClose());
        EXPECT_EQ(c.take(), kOffers + kGreeting);
    }
    EXPECT_TRUE(peer.waitForLog("CONNECT\nCLOSE\nCONNECT\nCLOSE\n")) << peer.log();
}

TEST_F(NetPeerTest, ByeThenCrHangsUp) {
    NetPeer peer({"--greeting", ""});
    ASSERT_TRUE(peer.started());
    {
        // BYE without a CR after it, or not at the end of what was typed, is only data.
        Client c(peer.port());
        c.send("BYE!\r\nxBYE\n.");
        ASSERT_TRUE(c.waitFor("."));
        EXPECT_FALSE(c.closedByPeer());
        // Cut in the middle, over two segments.
        c.send("saying BY");
        ASSERT_TRUE(peer.waitForData("saying BY"));
        c.send(B({'E', '\r', 0}));
        ASSERT_TRUE(c.waitForClose());
        const std::string got = c.take();
        EXPECT_EQ(got.substr(got.size() - 5), B({'B', 'Y', 'E', '\r', 0}));
    }
    EXPECT_TRUE(peer.waitForLog("CLOSE\n"));
}

TEST_F(NetPeerTest, RawModePassesEveryByteUntouched) {
    NetPeer peer({"--raw", "--greeting", "", "--send-hex", "ff"});
    ASSERT_TRUE(peer.started());
    Client c(peer.port());
    const std::string bytes = everyByteValue(4);
    c.send(bytes);
    ASSERT_TRUE(c.waitForBytes(bytes.size() + 1));
    // No offers: the raw byte and then the echo, as sent.
    EXPECT_EQ(c.take(), concat("\xff", bytes));
    ASSERT_TRUE(peer.waitForData(bytes));
    EXPECT_EQ(peer.data(), bytes);
    EXPECT_EQ(peer.log().find("DO"), std::string::npos);
}

TEST_F(NetPeerTest, OnceEndsAfterTheFirstCall) {
    NetPeer peer({"--once", "--greeting", ""});
    ASSERT_TRUE(peer.started());
    {
        Client c(peer.port());
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.waitForBytes(kOffers.size()));
    }
    ASSERT_TRUE(peer.waitForLog("CLOSE\n"));
    // The listener goes with the process: later calls are refused.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    bool refused = false;
    while (!refused && std::chrono::steady_clock::now() < deadline) {
        Client c(peer.port());
        refused = !c.connected();
        if (!refused) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(refused);
}

// --- a command behind the listener ---

TEST_F(NetPeerTest, ExecRelaysEveryByteValueBothWays) {
    NetPeer peer({"--exec", "/bin/cat"});
    ASSERT_TRUE(peer.started());
    Client c(peer.port());
    ASSERT_TRUE(c.waitForBytes(kOffers.size()));
    EXPECT_EQ(c.take(), kOffers);  // no greeting in front of a command
    // Binary both ways, as a transfer would run; enough to fill the pipes several times over.
    const std::string bytes = everyByteValue(2048);
    c.send(B({IAC, DO, 0, IAC, WILL, 0}));
    ASSERT_TRUE(peer.waitForLog("BINARY-IN on\n"));
    // Sent while the echo is read, or both would wait on full buffers. At the end of input cat
    // ends, and everything it wrote must still arrive before the close.
    std::thread writer([&] {
        c.send(doubleIac(bytes));
        c.shutdownWrite();
    });
    const bool closed = c.waitForClose(30s);
    writer.join();
    ASSERT_TRUE(closed);
    const std::string got = c.take();
    EXPECT_EQ(got.size(), doubleIac(bytes).size());
    EXPECT_TRUE(got == doubleIac(bytes)) << "the relayed bytes differ";
    EXPECT_TRUE(peer.data() == bytes) << "the decoded bytes differ";
    EXPECT_TRUE(peer.waitForLog("CLOSE\n"));
}

TEST_F(NetPeerTest, ExecInputEndsWhenTheCallerCloses) {
    // wc answers only at the end of its input.
    NetPeer peer({"--raw", "--exec", "wc", "-c"});
    ASSERT_TRUE(peer.started());
    Client c(peer.port());
    c.send(everyByteValue(4));
    c.shutdownWrite();
    ASSERT_TRUE(c.waitForClose());
    EXPECT_EQ(c.take(), "1024\n");
}

TEST_F(NetPeerTest, ExecOutputOutlivesTheCommand) {
    NetPeer peer({"--raw", "--exec", "/bin/cat", "big.bin"});
    ASSERT_TRUE(peer.started());
    const std::string bytes = everyByteValue(800);
    std::ofstream(peer.dir() + "/big.bin", std::ios::binary) << bytes;
    Client c(peer.port(), 4096);
    // Nothing is read until cat has written everything and ended; most of it is then still
    // waiting in the peer.
    ASSERT_TRUE(waitUntil([&] {
        const auto kids = childrenOf(peer.pid());
        return !kids.empty() && kids.begin()->second == 'Z';
    }));
    ASSERT_TRUE(c.waitForClose());
    const std::string got = c.take();
    EXPECT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes) << "the bytes differ";
}

TEST_F(NetPeerTest, ExecRunsInItsDirectoryWithStderrInTheLog) {
    NetPeer peer({"--raw", "--exec", "/bin/ls", "marker.txt", "absent-file"});
    ASSERT_TRUE(peer.started());
    std::ofstream(peer.dir() + "/marker.txt") << "x";
    Client c(peer.port());
    ASSERT_TRUE(c.waitForClose());
    EXPECT_EQ(c.take(), "marker.txt\n");
    c.close();
    EXPECT_TRUE(peer.waitForLog("absent-file")) << peer.log();
    EXPECT_TRUE(peer.waitForLog("CLOSE\n"));
}

TEST_F(NetPeerTest, ExecCommandIsKilledWhenTheCallerHangsUp) {
    NetPeer peer({"--exec", "/bin/sleep", "600"});
    ASSERT_TRUE(peer.started());
    {
        Client c(peer.port());
        ASSERT_TRUE(c.waitForBytes(kOffers.size()));
        ASSERT_TRUE(waitUntil([&] { return !childrenOf(peer.pid()).empty(); }));
    }
    ASSERT_TRUE(peer.waitForLog("CLOSE\n", 10s));
    EXPECT_TRUE(childrenOf(peer.pid()).empty());
}

TEST_F(NetPeerTest, StoppingThePeerEndsItsCommand) {
    std::map<pid_t, char> kids;
    {
        NetPeer peer({"--exec", "/bin/sleep", "600"});
        ASSERT_TRUE(peer.started());
        Client c(peer.port());
        ASSERT_TRUE(c.waitForBytes(kOffers.size()));
        ASSERT_TRUE(waitUntil([&] { return !childrenOf(peer.pid()).empty(); }));
        kids = childrenOf(peer.pid());
    }
    ASSERT_FALSE(kids.empty());
    for (const auto& [k, state] : kids) {
        // Gone, or at most a zombie about to be reaped by init.
        std::ifstream stat(concat("/proc/", std::to_string(k), "/stat"));
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        EXPECT_TRUE(line.empty() || (close != std::string::npos && line[close + 2] == 'Z')) << line;
    }
}

}  // namespace
}  // namespace korvante::test
