// The receive thread on the built-in modem: a caller who reached its listening port starts no
// transfer by itself unless the setup allows it, where a dialled host does; and a host that
// hangs up in the middle of an escape sequence leaves the modem's NO CARRIER whole.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/serial/modem_backend.h"
#include "platform/serial/serial_driver.h"
#include "serial/port_access.h"
#include "setup/extra_settings.h"
#include "setup/setup_record.h"
#include "support/program_runner.h"
#include "support/rig.h"
#include "terminal/receive_thread.h"

namespace korvante::test {
namespace {

using namespace platform;

// A socket on 127.0.0.1: listening (port 0 picks one), or connected to a port.
int loopbackSocket(uint16_t& port, bool listening) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    if (listening) {
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 2) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(fd);
            return -1;
        }
        port = ntohs(a.sin_port);
        return fd;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class ModemTerminalTest : public RigTest {
  protected:
    void SetUp() override { resetProgramState(); }
    void TearDown() override {
        EXPECT_TRUE(stopReceiveThreadForTests());
        if (portHandle != 0) portClose(portHandle);
        portHandle = 0;
        for (int fd : {far_, listener_})
            if (fd >= 0) ::close(fd);
        resetProgramState();
        resetModemSettings();
        resetExtraSettings();
    }

    // The modem as the terminal's port, read by the receive thread.
    void openModem(const std::string& listen) {
        setModemListenAddress(listen);
        ASSERT_EQ(portOpen("modem", portHandle), 0);
        dcbSettings.readTimeout = kReadTimeoutForever;
        applyDcb();
        setZmodemOfferObserverForTests([this] { offers_.fetch_add(1); });
        startReceiveThread();
    }
    void type(const std::string& text) {
        uint16_t written = 0;
        ASSERT_EQ(portWrite(portHandle, text.data(), static_cast<uint16_t>(text.size()), written),
                  0);
    }
    std::string screen() {
        std::string all;
        for (int r = 0; r < 25; ++r) all += rig.screenRow(r) + "\n";
        return all;
    }
    bool screenShows(const std::string& text) {
        return waitUntil([&] { return screen().find(text) != std::string::npos; });
    }
    void farSends(const std::string& bytes) {
        ASSERT_EQ(::send(far_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // A call answered here: a caller on the listening port, RING, ATA, CONNECT.
    void answeredCall() {
        uint16_t port = 0;
        const int probe = loopbackSocket(port, true);
        ::close(probe);
        openModem("127.0.0.1:" + std::to_string(port));
        far_ = loopbackSocket(port, false);
        ASSERT_GE(far_, 0);
        ASSERT_TRUE(screenShows("RING")) << screen();
        type("ATA\r");
        ASSERT_TRUE(screenShows("CONNECT")) << screen();
    }
    // A call dialled from here to a raw TCP host.
    void dialledCall() {
        uint16_t port = 0;
        listener_ = loopbackSocket(port, true);
        ASSERT_GE(listener_, 0);
        openModem("");
        type("ATDT raw:127.0.0.1:" + std::to_string(port) + "\r");
        pollfd p{listener_, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        far_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(far_, 0);
        ASSERT_TRUE(screenShows("CONNECT")) << screen();
    }

    int far_ = -1;
    int listener_ = -1;
    std::atomic<int> offers_{0};
};

// A host's ZMODEM offer (a hex ZRQINIT header), then a line of text.
const std::string kOffer =
    "**\x18"
    "B0000000000000000\r\nafter the offer\r\n";

struct OfferCase {
    const char* name;
    bool answered;  // the call came in on the listening port
    bool allowed;   // the setting for incoming calls
    bool downloads;
};

class HostStartedTransferTest : public ModemTerminalTest,
                                public ::testing::WithParamInterface<OfferCase> {};

TEST_P(HostStartedTransferTest, ZmodemOfferStartsADownloadOnlyWhereTheCallAllowsIt) {
    const OfferCase& c = GetParam();
    setIncomingAutoDownloads(c.allowed);
    c.answered ? answeredCall() : dialledCall();
    if (HasFatalFailure()) return;
    farSends(kOffer);
    if (c.downloads) {
        EXPECT_TRUE(waitUntil([&] { return offers_.load() == 1; })) << screen();
    } else {
        // The offer is plain text on the screen, after which nothing can start it any more.
        ASSERT_TRUE(screenShows("after the offer")) << screen();
        EXPECT_NE(screen().find("B0000000000000000"), std::string::npos) << screen();
        EXPECT_EQ(offers_.load(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, HostStartedTransferTest,
                         ::testing::Values(OfferCase{"Dialled", false, false, true},
                                           OfferCase{"AnsweredNotAllowed", true, false, false},
                                           OfferCase{"AnsweredAllowed", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModemTerminalTest, CallerOnTheListeningPortCannotStartABTransfer) {
    storeSharedByte(setupRecord.cisAutoTransfers, 1);
    answeredCall();
    if (HasFatalFailure()) return;
    // A B session started by the ENQ would take the text after it for its own.
    farSends(
        "\x05"
        "text after the ENQ\r\n");
    ASSERT_TRUE(screenShows("text after the ENQ")) << screen();
}

TEST_F(ModemTerminalTest, HostHangingUpInsideAnEscapeSequenceLeavesNoCarrierWhole) {
    dialledCall();
    if (HasFatalFailure()) return;
    farSends("before\x1b[");
    ::close(far_);
    far_ = -1;
    ASSERT_TRUE(waitUntil([&] { return screen().find("CARRIER") != std::string::npos; }))
        << screen();
    EXPECT_NE(screen().find("NO CARRIER"), std::string::npos) << screen();
    // And the emulation is ready for the next sequence.
    type("ATI0\r");
    ASSERT_TRUE(screenShows("KORVANTE BUILT-IN MODEM")) << screen();
}

}  // namespace
}  // namespace korvante::test
