// The B engine's own pieces: the two checks on known values, and one short session against a
// scripted host, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "support/concat.h"
#include "transfer/cis_b.h"
#include "transfer/engine_fixture.h"

namespace korvante::test {
namespace {

TEST(BEngineChecks, KnownValues) {
    uint16_t crc = 0xFFFF;
    for (char c : std::string("123456789")) crc = bCrcAdd(crc, static_cast<uint8_t>(c));
    EXPECT_EQ(crc, 0x29B1);
    // The rotate-and-add sum: 1 -> rotate 0 + 1 = 1; rotate 1 = 2, + 0xFF = 0x101 -> 0x01 + 1 = 2.
    EXPECT_EQ(bChecksumAdd(0, 1), 1);
    EXPECT_EQ(bChecksumAdd(1, 0xFF), 2);
    EXPECT_EQ(bChecksumAdd(0x80, 0), 1);
}

class BEngineSession : public EngineTest {
  protected:
    BEngineSession() {
        setBReadRoundsForTests(5);
        transferStore(transferState.bFromMenu, 1);
    }
    // A packet as a host sends it, with the checksum.
    static std::string packet(char seq, const std::string& data) {
        std::string out =
            "\x10"
            "B";
        out += seq;
        uint8_t sum = bChecksumAdd(0, static_cast<uint8_t>(seq));
        for (char ch : data) {
            const auto c = static_cast<uint8_t>(ch);
            if (c == 0x03 || c == 0x05 || c == 0x10 || c == 0x11 || c == 0x13 || c == 0x15) {
                out += '\x10';
                out += static_cast<char>(c + 0x40);
            } else {
                out += ch;
            }
            sum = bChecksumAdd(sum, c);
        }
        out += '\x03';
        sum = bChecksumAdd(sum, 0x03);
        out += static_cast<char>(sum);
        return out;
    }
};

TEST_F(BEngineSession, PlainDownloadWritesTheFileAndAcknowledgesEachPacket) {
    auto run = runEngine([] { runBSession(); });
    EXPECT_EQ(far.read(4), std::string("\x10+\x10"
                                       "0"));
    far.send(packet('1', std::string("TDB") + "../x/GOT.BIN"));
    EXPECT_EQ(far.read(2),
              "\x10"
              "1");
    const std::string data = std::string(
        "ab\x03\x10\x13"
        "cd",
        7);
    far.send(packet('2', concat("N", data)));
    EXPECT_EQ(far.read(2),
              "\x10"
              "2");
    // The same packet again: acknowledged, not written twice.
    far.send(packet('2', concat("N", data)));
    EXPECT_EQ(far.read(2),
              "\x10"
              "2");
    far.send(packet('3', "TC"));
    EXPECT_EQ(far.read(2),
              "\x10"
              "3");
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(failed(), 0);
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "GOT.BIN"), data);
}

}  // namespace
}  // namespace korvante::test
