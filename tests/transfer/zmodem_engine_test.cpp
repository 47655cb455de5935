// The ZMODEM receiver driven frame by frame on a loopback, for what a well-behaved sz never does:
// damaged data, an abort in the middle of a file, names that must not be used.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "terminal/receive_thread.h"
#include "transfer/engine_fixture.h"
#include "transfer/transfer_menu.h"
#include "transfer/zmodem.h"

namespace korvante::test {
namespace {

namespace fs = std::filesystem;

TEST(ZmodemCrc32, MatchesTheStandardCheckValueWholeAndInPieces) {
    const std::string text = "123456789";
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    EXPECT_EQ(blockCrc32(bytes, 9), 0xCBF43926u);
    EXPECT_EQ(blockCrc32(bytes + 4, 5, blockCrc32(bytes, 4)), 0xCBF43926u);
}

// Bit by bit, as the checks are defined: what the table-driven ones must agree with.
uint32_t bitwiseCrc32(std::string_view bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

uint16_t bitwiseCrc16(std::string_view bytes) {
    uint16_t crc = 0;
    for (unsigned char c : bytes) {
        crc = static_cast<uint16_t>(crc ^ c << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Every length up to a few steps of eight, from every alignment, whole and cut in two anywhere.
TEST(ZmodemCrc32, AgreesWithTheBitwiseDefinitionAtEveryLengthAlignmentAndCut) {
    std::string bytes = patternBytes(80, 3);
    bytes[5] = '\xFF';
    bytes[17] = '\0';
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    for (size_t from = 0; from < 8; ++from) {
        for (size_t n = 0; from + n <= 72; ++n) {
            const uint32_t want = bitwiseCrc32(std::string_view(bytes).substr(from, n));
            ASSERT_EQ(blockCrc32(p + from, n), want) << from << " " << n;
            for (size_t cut = 0; cut <= n; ++cut)
                ASSERT_EQ(blockCrc32(p + from + cut, n - cut, blockCrc32(p + from, cut)), want)
                    << from << " " << n << " " << cut;
            ASSERT_EQ(blockCrc16(p + from + n / 2, n - n / 2, blockCrc16(p + from, n / 2)),
                      bitwiseCrc16(std::string_view(bytes).substr(from, n)));
        }
    }
}

struct SeenHeader {
    int type = -1;
    uint32_t position = 0;
};

class ZmodemReceiverTest : public EngineTest {
  protected:
    // Long enough that the receiver never asks again while the test composes its next frame.
    ZmodemReceiverTest() { lineMode(500); }

    // The next hex header the receiver sends (it sends nothing else); type -1 when none came.
    SeenHeader nextHeader() {
        SeenHeader h;
        for (int c = far.readByte(); c >= 0; c = far.readByte()) {
            if (c != kZdle || far.readByte() != kZhex) continue;
            const std::string hex = far.read(14);
            if (hex.size() < 14) break;
            uint8_t b[7];
            for (int i = 0; i < 7; ++i)
                b[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
            h.type = b[0];
            h.position = zPosition(b + 1);
            return h;
        }
        return h;
    }
    void expectHeader(int type, uint32_t position) {
        const SeenHeader h = nextHeader();
        EXPECT_EQ(h.type, type);
        EXPECT_EQ(h.position, position);
    }

    static std::string data(const std::string& bytes, uint8_t end) {
        return zDataSubpacket(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), end,
                              true, false);
    }
    static std::string header(uint8_t type, uint32_t position) {
        return zBinaryHeader(type, position, true, false);
    }
    // ZFILE with the name and the length; the receiver's ZRPOS or ZSKIP is left to the caller.
    void offerFile(const std::string& name, size_t length) {
        std::string info = name;
        info += '\0';
        info += std::to_string(length);
        info += '\0';
        far.send(header(kZfile, 0) + data(info, kZcrcw));
    }
    void endSession() {
        far.send(zHexHeader(kZfin, 0));
        expectHeader(kZfin, 0);
        far.send("OO");
    }
};

TEST_F(ZmodemReceiverTest, DamagedSubpacketIsAskedForAgainFromWhereItStarted) {
    const std::string content = patternBytes(3000, 1);
    const std::string a = content.substr(0, 1000), b = content.substr(1000, 1000),
                      c = content.substr(2000);
    auto run = runEngine([] { zmodemReceive(); });
    expectHeader(kZrinit, static_cast<uint32_t>(kCanFdx | kCanOvio | kCanFc32) << 24);
    offerFile("fixed.bin", content.size());
    expectHeader(kZrpos, 0);
    std::string damaged = data(b, kZcrcg);
    damaged[10] = static_cast<char>(damaged[10] ^ 0x01);
    far.send(header(kZdata, 0) + data(a, kZcrcg) + damaged + data(c, kZcrce));
    expectHeader(kZrpos, 1000);
    far.send(header(kZdata, 1000) + data(b, kZcrcg) + data(c, kZcrce) + header(kZeof, 3000));
    expectHeader(kZrinit, static_cast<uint32_t>(kCanFdx | kCanOvio | kCanFc32) << 24);
    endSession();
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(failed(), 0);
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "fixed.bin"), content);
    EXPECT_EQ(zmodemRecoveriesForTests(), 1);
}

// The host's text right after the session (its shell's prompt) arrives with the sender's "OO":
// the terminal shows it once the transfer is over; the "OO" never shows.
TEST_F(ZmodemReceiverTest, TextReadWithTheSessionsLastBytesIsShownAfterIt) {
    // With the sender's "OO", and without it: a host's tty may throw it away as sz exits, and
    // then the first byte after the ZFIN is already the host's own.
    for (const std::string last : {"OO", ""}) {
        SCOPED_TRACE(last.empty() ? "no OO" : "OO");
        platform::consoleWriteTTY("\x1b[2J\x1b[H");
        auto run = runEngine([] { zmodemReceive(); });
        expectHeader(kZrinit, static_cast<uint32_t>(kCanFdx | kCanOvio | kCanFc32) << 24);
        far.send(zHexHeader(kZfin, 0) + last + "rc=0 prompt");
        expectHeader(kZfin, 0);
        ASSERT_TRUE(finished(run));
        EXPECT_EQ(failed(), 0);
        dcbSettings.readTimeout = 0;
        dcbSettings.timeoutMode = platform::kReadModeWait;
        applyDcb();
        startReceiveThread();
        EXPECT_TRUE(rig.waitForScreen("rc=0 prompt")) << rig.screenText();
        EXPECT_TRUE(stopReceiveThreadForTests());
        for (int r = 0; r < 25; ++r) EXPECT_EQ(rig.screenRow(r).find("OO"), std::string::npos) << r;
        lineMode(10);
    }
}

TEST_F(ZmodemReceiverTest, StaleEofIsAnsweredWithThePositionStillWanted) {
    const std::string content = patternBytes(2000, 2);
    auto run = runEngine([] { zmodemReceive(); });
    nextHeader();
    offerFile("eof.bin", content.size());
    expectHeader(kZrpos, 0);
    // The first half arrives; the sender believes it sent everything.
    far.send(header(kZdata, 0) + data(content.substr(0, 1000), kZcrce) + header(kZeof, 2000));
    expectHeader(kZrpos, 1000);
    far.send(header(kZdata, 1000) + data(content.substr(1000), kZcrce) + header(kZeof, 2000));
    nextHeader();
    endSession();
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(failed(), 0);
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "eof.bin"), content);
}

// Five CANs end the transfer wherever they come, and what arrived before them stays.
TEST_F(ZmodemReceiverTest, CancelFromTheHostLeavesThePartialFile) {
    for (const bool insideData : {true, false}) {
        SCOPED_TRACE(insideData ? "inside a subpacket" : "between frames");
        const std::string name = insideData ? "cut1.bin" : "cut2.bin";
        const std::string content = patternBytes(1500, 3);
        auto run = runEngine([] { zmodemReceive(); });
        nextHeader();
        offerFile(name, 100000);
        expectHeader(kZrpos, 0);
        far.send(header(kZdata, 0) + data(content, insideData ? kZcrcg : kZcrcw));
        if (!insideData) expectHeader(kZack, 1500);
        far.send(std::string(5, static_cast<char>(kCan)));
        ASSERT_TRUE(finished(run));
        EXPECT_EQ(failed(), 1);
        EXPECT_EQ(Rig::readFile(rig.currentDir() / name), content);
        far.rest();
    }
}

TEST_F(ZmodemReceiverTest, EscapeAbortsWithCansAndLeavesThePartialFile) {
    // Short timeouts: the key is looked at whenever a wait for the line runs out.
    lineMode(50);
    const std::string content = patternBytes(1200, 5);
    auto run = runEngine([] { zmodemReceive(); });
    nextHeader();
    offerFile("esc.bin", 100000);
    expectHeader(kZrpos, 0);
    far.send(header(kZdata, 0) + data(content, kZcrcw));
    expectHeader(kZack, 1200);
    rig.typeKeys("\x1b");
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(failed(), 1);
    const std::string rest = far.rest();
    const size_t cans = rest.find(std::string(5, static_cast<char>(kCan)));
    ASSERT_NE(cans, std::string::npos);
    // Ended by the key, not by giving up after ten silent waits (nine more headers).
    int repeats = 0;
    const std::string headerStart = std::string(1, '\x18') + 'B';  // ZDLE and the hex header's B
    for (size_t at = rest.find(headerStart); at < cans; at = rest.find(headerStart, at + 1))
        ++repeats;
    EXPECT_LT(repeats, 9);
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "esc.bin"), content);
    EXPECT_EQ(zmodemPartialFile(), "esc.bin");
}

// From the menu, the notice of the aborted download is followed by the name of what was kept.
TEST_F(ZmodemReceiverTest, AnAbortedMenuDownloadNamesThePartialFileUnderItsNotice) {
    auto run = runEngine([] { zmodemDownload(); });
    nextHeader();
    offerFile("cut.bin", 100000);
    expectHeader(kZrpos, 0);
    far.send(header(kZdata, 0) + data(patternBytes(700, 6), kZcrcw));
    expectHeader(kZack, 700);
    far.send(std::string(8, static_cast<char>(kCan)));
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(failed(), 1);
    EXPECT_TRUE(rig.waitForScreen("Transfer aborted"));
    EXPECT_TRUE(rig.waitForScreen("Partial file kept: cut.bin"));
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "cut.bin"), patternBytes(700, 6));
}

TEST_F(ZmodemReceiverTest, NamesThatNameNoFileHereAreSkipped) {
    auto run = runEngine([] { zmodemReceive(); });
    nextHeader();
    for (const char* name : {"", ".", "..", "dir/..", "c:\\"}) {
        SCOPED_TRACE(name);
        offerFile(name, 10);
        expectHeader(kZskip, 0);
    }
    endSession();
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(failed(), 0);
    EXPECT_TRUE(fs::is_empty(rig.currentDir()));
}

TEST_F(ZmodemReceiverTest, NameAndItsDollarNameBothTakenIsSkippedNotOverwritten) {
    Rig::writeFile(rig.currentDir() / "same.bin", "first");
    Rig::writeFile(rig.currentDir() / "$ame.bin", "second");
    auto run = runEngine([] { zmodemReceive(); });
    nextHeader();
    offerFile("same.bin", 10);
    expectHeader(kZskip, 0);
    endSession();
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "same.bin"), "first");
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "$ame.bin"), "second");
}

TEST_F(ZmodemReceiverTest, HostCommandIsRefused) {
    auto run = runEngine([] { zmodemReceive(); });
    nextHeader();
    far.send(header(kZcommand, 0) + data(std::string("touch ran\0", 10), kZcrcw));
    const SeenHeader h = nextHeader();
    EXPECT_EQ(h.type, kZcompl);
    EXPECT_NE(h.position, 0u);
    endSession();
    ASSERT_TRUE(finished(run));
    EXPECT_TRUE(fs::is_empty(rig.currentDir()));
}

// The far end as a receiver: reads the sender's binary frames off the loopback.
class ZmodemSenderTest : public EngineTest {
  protected:
    ZmodemSenderTest() { lineMode(500); }

    // One byte with its escape undone; 0x100 | end for a subpacket's end; -1 when none came.
    int unescaped() {
        int c = far.readByte();
        if (c != kZdle) return c;
        c = far.readByte();
        if (c < 0) return c;
        if (c >= kZcrce && c <= kZcrcw) return 0x100 | c;
        if (c == 'l') return 0x7F;
        if (c == 'm') return 0xFF;
        return c ^ 0x40;
    }
    // The next header, any form; type -1 when none came.
    SeenHeader nextHeader() {
        SeenHeader h;
        for (int c = far.readByte(); c >= 0; c = far.readByte()) {
            if (c != kZpad) continue;
            do c = far.readByte();
            while (c == kZpad);
            if (c != kZdle) continue;
            const int form = far.readByte();
            uint8_t b[5];
            if (form == kZhex) {
                const std::string hex = far.read(14);
                if (hex.size() < 14) break;
                for (int i = 0; i < 5; ++i)
                    b[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
            } else if (form == kZbin || form == kZbin32) {
                for (uint8_t& x : b) x = static_cast<uint8_t>(unescaped());
                for (int i = 0; i < (form == kZbin32 ? 4 : 2); ++i) unescaped();
            } else {
                continue;
            }
            h.type = b[0];
            h.position = zPosition(b + 1);
            return h;
        }
        return h;
    }
    // A subpacket's data; end gets its end byte (0 when it was cut short). CRC-32 frames.
    std::string subpacket(int& end) {
        std::string out;
        end = 0;
        for (int c = unescaped(); c >= 0; c = unescaped()) {
            if (c & 0x100) {
                end = c & 0xFF;
                for (int i = 0; i < 4; ++i) unescaped();
                break;
            }
            out += static_cast<char>(c);
        }
        return out;
    }
};

// A receiver that can hold only 2048 bytes at a time: the stream stops with ZCRCW at most that
// far from the last acknowledged point and goes on only after the ZACK.
TEST_F(ZmodemSenderTest, ReceiverBufferIsNeverOverrun) {
    const std::string content = patternBytes(7000, 4);
    Rig::writeFile(rig.currentDir() / "w.bin", content);
    const std::string path = (rig.currentDir() / "w.bin").string();
    auto run = runEngine([path] { zmodemSend({path}); });
    EXPECT_EQ(nextHeader().type, kZrqinit);
    far.send(zHexHeader(kZrinit, static_cast<uint32_t>(kCanFdx | kCanFc32) << 24 | 2048));
    EXPECT_EQ(nextHeader().type, kZfile);
    int end = 0;
    const std::string info = subpacket(end);
    EXPECT_EQ(info.substr(0, info.find('\0')), "w.bin");
    EXPECT_EQ(end, kZcrcw);
    far.send(zHexHeader(kZrpos, 0));
    std::string got;
    uint32_t acked = 0;
    for (bool more = true; more;) {
        const SeenHeader h = nextHeader();
        ASSERT_EQ(h.type, kZdata);
        ASSERT_EQ(h.position, got.size());
        for (;;) {
            got += subpacket(end);
            ASSERT_LE(got.size() - acked, 2048u);
            if (end == kZcrce) {
                more = false;
                break;
            }
            if (end == kZcrcw) {
                acked = static_cast<uint32_t>(got.size());
                far.send(zHexHeader(kZack, acked));
                break;
            }
            ASSERT_EQ(end, kZcrcg);
        }
    }
    EXPECT_EQ(got, content);
    const SeenHeader eof = nextHeader();
    EXPECT_EQ(eof.type, kZeof);
    EXPECT_EQ(eof.position, content.size());
    far.send(zHexHeader(kZrinit, static_cast<uint32_t>(kCanFdx | kCanFc32) << 24 | 2048));
    EXPECT_EQ(nextHeader().type, kZfin);
    far.send(zHexHeader(kZfin, 0));
    // After the header's CR LF, the sender's last word.
    EXPECT_EQ(far.read(4), "\r\x8aOO");
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(failed(), 0);
}

// A receiver slow to answer the ZFIN gets it twice. It answers the first, and the second
// (arriving while it waits for "OO") makes it drop its input and answer again, as lrzsz's rz
// does: every answer needs its own "OO", or rz waits half a minute before it leaves.
TEST_F(ZmodemSenderTest, EveryAnswerToARepeatedZfinGetsItsOO) {
    lineMode(30);
    Rig::writeFile(rig.currentDir() / "e.bin", "");
    const std::string path = (rig.currentDir() / "e.bin").string();
    auto run = runEngine([path] { zmodemSend({path}); });
    const std::string zrinit = zHexHeader(kZrinit, static_cast<uint32_t>(kCanFdx) << 24);
    EXPECT_EQ(nextHeader().type, kZrqinit);
    far.send(zrinit);
    EXPECT_EQ(nextHeader().type, kZfile);
    far.send(zHexHeader(kZrpos, 0));
    EXPECT_EQ(nextHeader().type, kZdata);
    EXPECT_EQ(nextHeader().type, kZeof);
    far.send(zrinit);
    EXPECT_EQ(nextHeader().type, kZfin);
    EXPECT_EQ(nextHeader().type, kZfin);  // the first went unanswered for a read timeout
    EXPECT_EQ(far.read(2), "\r\x8a");
    for (int answer = 0; answer < 2; ++answer) {
        far.send(zHexHeader(kZfin, 0));
        EXPECT_EQ(far.read(2), "OO") << "answer " << answer;
    }
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(failed(), 0);
}

// A receiver busy when the session ends (a loaded machine) answers our ZFIN only after the
// sender has asked several times. It throws away what waited on its line first, so an "OO" sent
// before its answer is lost: the sender waits for the answer and only then says "OO", however
// late that is within its patience.
TEST_F(ZmodemSenderTest, ALateAnswerToTheZfinStillGetsItsOO) {
    lineMode(50);
    Rig::writeFile(rig.currentDir() / "e.bin", "");
    const std::string path = (rig.currentDir() / "e.bin").string();
    auto run = runEngine([path] { zmodemSend({path}); });
    const std::string zrinit = zHexHeader(kZrinit, static_cast<uint32_t>(kCanFdx) << 24);
    EXPECT_EQ(nextHeader().type, kZrqinit);
    far.send(zrinit);
    EXPECT_EQ(nextHeader().type, kZfile);
    far.send(zHexHeader(kZrpos, 0));
    EXPECT_EQ(nextHeader().type, kZdata);
    EXPECT_EQ(nextHeader().type, kZeof);
    far.send(zrinit);
    for (int asked = 0; asked < 3; ++asked) ASSERT_EQ(nextHeader().type, kZfin) << asked;
    EXPECT_EQ(far.read(2), "\r\x8a");
    // Still waiting for us, not gone with an "OO" into the void.
    EXPECT_EQ(far.readByte(1000ms), -1);
    far.rest();
    far.send(zHexHeader(kZfin, 0));
    EXPECT_EQ(far.read(2), "OO");
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(failed(), 0);
}

// On a slow line with a deep buffer the receiver is still reading data when the sender's wait
// for its word on the ZEOF runs out, so the ZEOF goes twice and gets two ZRINITs. The second is
// no sign that the ZFIN was lost: one ZFIN, one "OO", and the sender is done, with no ZFIN
// more to answer and no read timeout spent waiting for that answer.
TEST_F(ZmodemSenderTest, TheAnswerToARepeatedZeofGetsNoSecondZfin) {
    lineMode(50);
    const std::string content = patternBytes(3000, 2);
    Rig::writeFile(rig.currentDir() / "d.bin", content);
    const std::string path = (rig.currentDir() / "d.bin").string();
    auto run = runEngine([path] { zmodemSend({path}); });
    const std::string zrinit = zHexHeader(kZrinit, static_cast<uint32_t>(kCanFdx | kCanFc32) << 24);
    EXPECT_EQ(nextHeader().type, kZrqinit);
    far.send(zrinit);
    EXPECT_EQ(nextHeader().type, kZfile);
    int end = 0;
    subpacket(end);
    far.send(zHexHeader(kZrpos, 0));
    EXPECT_EQ(nextHeader().type, kZdata);
    std::string got;
    while (end != kZcrce) {
        got += subpacket(end);
        if (end == 0) break;
    }
    EXPECT_EQ(got, content);
    EXPECT_EQ(nextHeader().type, kZeof);
    EXPECT_EQ(nextHeader().type, kZeof);
    far.send(zrinit + zrinit);
    EXPECT_EQ(nextHeader().type, kZfin);
    far.send(zHexHeader(kZfin, 0));
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(far.rest(), "\r\x8aOO");
    EXPECT_EQ(failed(), 0);
}

// The receiver repeats its ZRINIT (it was asked twice at the start) after our offer went out:
// one offer, one stream, not an offer and a restart for every repeat.
TEST_F(ZmodemSenderTest, ARepeatedZrinitGetsNoSecondOffer) {
    const std::string content = patternBytes(3000, 7);
    Rig::writeFile(rig.currentDir() / "r.bin", content);
    const std::string path = (rig.currentDir() / "r.bin").string();
    auto run = runEngine([path] { zmodemSend({path}); });
    const std::string zrinit = zHexHeader(kZrinit, static_cast<uint32_t>(kCanFdx | kCanFc32) << 24);
    EXPECT_EQ(nextHeader().type, kZrqinit);
    far.send(zrinit);
    EXPECT_EQ(nextHeader().type, kZfile);
    int end = 0;
    subpacket(end);
    far.send(zrinit);
    far.send(zHexHeader(kZrpos, 0));
    const SeenHeader data = nextHeader();
    EXPECT_EQ(data.type, kZdata);
    EXPECT_EQ(data.position, 0u);
    std::string got;
    while (end != kZcrce) {
        got += subpacket(end);
        if (end == 0) break;
    }
    EXPECT_EQ(got, content);
    EXPECT_EQ(nextHeader().type, kZeof);
    far.send(zrinit);
    EXPECT_EQ(nextHeader().type, kZfin);
    far.send(zHexHeader(kZfin, 0));
    EXPECT_EQ(far.read(4), "\r\x8aOO");
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(failed(), 0);
}

// The sender's frames checked on the wire against the definitions, for each way a receiver can
// ask: CRC-16 or CRC-32, control characters escaped or not, streaming or a small buffer. The
// file holds every byte value and is longer than what the sender reads at a time, so runs of
// escapes, the batches and the joins between file reads are all on the wire.
struct SenderWireCase {
    const char* name;
    bool crc32;
    bool escapeControls;
    uint16_t window;
};

class ZmodemSenderWire : public EngineTest, public ::testing::WithParamInterface<SenderWireCase> {
  protected:
    ZmodemSenderWire() { lineMode(500); }

    // The next byte on the wire as sent; -1 when none came.
    int raw() {
        if (at_ == wire_.size()) {
            wire_ = far.read(1);
            wire_ += far.rest();
            at_ = 0;
            if (wire_.empty()) return -1;
        }
        return static_cast<uint8_t>(wire_[at_++]);
    }
    // One byte with its escape undone, 0x100 | end for a subpacket's end, -1 when none came.
    // A byte that should have been escaped and was not is counted.
    int unescaped() {
        const int c = raw();
        if (c < 0) return c;
        if (c != kZdle) {
            const bool always = c == 0x10 || c == 0x11 || c == 0x13 || c == 0x90 || c == 0x91 ||
                                c == 0x93 || c == 0x98;
            if (always || (GetParam().escapeControls && (c & 0x60) == 0)) ++unescapedControls_;
            return c;
        }
        const int e = raw();
        if (e < 0) return e;
        if (e >= kZcrce && e <= kZcrcw) return 0x100 | e;
        if (e == 'l') return 0x7F;
        if (e == 'm') return 0xFF;
        return e ^ 0x40;
    }
    // The next binary header (the sender sends no other kind); type -1 when none came.
    SeenHeader header() {
        SeenHeader h;
        for (int c = raw(); c >= 0; c = raw()) {
            if (c != kZpad || raw() != kZdle) continue;
            const int form = raw();
            if (form != kZbin && form != kZbin32) continue;
            std::string bytes;
            for (int i = 0; i < 5; ++i) bytes += static_cast<char>(unescaped());
            std::string check;
            for (int i = 0; i < (form == kZbin32 ? 4 : 2); ++i)
                check += static_cast<char>(unescaped());
            EXPECT_EQ(form == kZbin32, GetParam().crc32);
            EXPECT_EQ(check, checkOf(bytes, form == kZbin32));
            h.type = static_cast<uint8_t>(bytes[0]);
            h.position = zPosition(reinterpret_cast<const uint8_t*>(bytes.data()) + 1);
            return h;
        }
        return h;
    }
    // A subpacket's data, its check compared with the definition; end 0 when it was cut short.
    std::string subpacket(int& end) {
        std::string data;
        end = 0;
        for (int c = unescaped(); c >= 0; c = unescaped()) {
            if (c & 0x100) {
                std::string check;
                for (int i = 0; i < (GetParam().crc32 ? 4 : 2); ++i)
                    check += static_cast<char>(unescaped());
                EXPECT_EQ(check, checkOf(data + static_cast<char>(c & 0xFF), GetParam().crc32));
                end = c & 0xFF;
                break;
            }
            data += static_cast<char>(c);
        }
        return data;
    }
    static std::string checkOf(const std::string& bytes, bool crc32) {
        std::string out;
        if (crc32) {
            const uint32_t crc = bitwiseCrc32(bytes);
            for (int i = 0; i < 4; ++i) out += static_cast<char>(crc >> (8 * i));
        } else {
            const uint16_t crc = bitwiseCrc16(bytes);
            out += static_cast<char>(crc >> 8);
            out += static_cast<char>(crc & 0xFF);
        }
        return out;
    }

    std::string wire_;
    size_t at_ = 0;
    int unescapedControls_ = 0;
};

TEST_P(ZmodemSenderWire, FramesCarryTheFileWithTheAskedChecksAndEscapes) {
    const SenderWireCase& c = GetParam();
    std::string content;
    for (int round = 0; round < 4; ++round)
        for (int b = 0; b < 256; ++b)
            content.append(static_cast<size_t>(round + 1), static_cast<char>(b));
    content += patternBytes(140000 - content.size(), 9);
    Rig::writeFile(rig.currentDir() / "all.bin", content);
    const std::string path = (rig.currentDir() / "all.bin").string();
    auto run = runEngine([path] { zmodemSend({path}); });
    const uint32_t flags =
        kCanFdx | kCanOvio | (c.crc32 ? kCanFc32 : 0) | (c.escapeControls ? kEscCtl : 0);
    const std::string zrinit = zHexHeader(kZrinit, flags << 24 | c.window);
    // The sender's "rz" and ZRQINIT are text and hex: skipped by the hunt for binary headers.
    far.send(zrinit);
    ASSERT_EQ(header().type, kZfile);
    int end = 0;
    const std::string info = subpacket(end);
    EXPECT_EQ(info.substr(0, info.find('\0')), "all.bin");
    EXPECT_EQ(end, kZcrcw);
    far.send(zHexHeader(kZrpos, 0));
    std::string got;
    uint32_t acked = 0;
    for (bool more = true; more;) {
        const SeenHeader h = header();
        ASSERT_EQ(h.type, kZdata);
        ASSERT_EQ(h.position, got.size());
        for (;;) {
            got += subpacket(end);
            if (c.window != 0) {
                ASSERT_LE(got.size() - acked, c.window);
            }
            if (end == kZcrce) {
                more = false;
                break;
            }
            if (end == kZcrcw) {
                acked = static_cast<uint32_t>(got.size());
                far.send(zHexHeader(kZack, acked));
                break;
            }
            ASSERT_EQ(end, kZcrcg);
        }
    }
    EXPECT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content);
    EXPECT_EQ(unescapedControls_, 0);
    const SeenHeader eof = header();
    EXPECT_EQ(eof.type, kZeof);
    EXPECT_EQ(eof.position, content.size());
    far.send(zrinit);
    // The ZFIN is in hex: the sender's last word follows its CR LF.
    far.send(zHexHeader(kZfin, 0));
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(failed(), 0);
}

INSTANTIATE_TEST_SUITE_P(Receivers, ZmodemSenderWire,
                         ::testing::Values(SenderWireCase{"Crc32Streaming", true, false, 0},
                                           SenderWireCase{"Crc16Streaming", false, false, 0},
                                           SenderWireCase{"Crc32ControlsEscaped", true, true, 0},
                                           SenderWireCase{"Crc16ControlsEscapedSmallBuffer", false,
                                                          true, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvante::test
