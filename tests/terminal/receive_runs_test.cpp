// The receive thread hands runs of bytes, and whole sequences that only write to the console, on
// in one piece. Whatever it gathers, the result must be what the byte rules give one byte at a
// time: the same cells, cursor, answers and emulation state, and the same bytes captured,
// printed and kept for redisplay.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "setup/extra_settings.h"
#include "support/concat.h"
#include "terminal/emulation_fixture.h"

namespace korvante::test {
namespace {

struct Outcome {
    TerminalPicture picture;
    std::string captured, printed, redisplayed;
    bool operator==(const Outcome&) const = default;
};

// The reference: processByte for each byte on this thread, sequences fetched from the stream.
std::string_view g_stream;
size_t g_at = 0;
struct StreamEnd {};

uint8_t fetchFromStream() {
    if (g_at == g_stream.size()) throw StreamEnd{};
    return static_cast<uint8_t>(g_stream[g_at++]);
}

class ReceiveRunsTest : public EmulationTest {
  protected:
    void SetUp() override {
        EmulationTest::SetUp();
        // Art holds 11 and 13 hex as glyphs: a line without XON/XOFF lets them through.
        dcbSettings.flowReplace = platform::kRtsModeOn;
        applyDcb();
    }

    void prepare(uint8_t emulation, bool lfAfterCr) {
        restart(emulation);
        resetCaptureLogState();
        resetPrinterEchoState();
        resetRedisplayState();
        storeSharedByte(printerEcho, 1);
        storeSharedByte(setupRecord.cisAutoTransfers, 0);
        // The offer's bytes are among the pieces: the byte rules alone decide here.
        setZmodemAutoDownload(false);
        storeSharedByte(setupRecord.lfAfterCr, lfAfterCr ? 1 : 0);
    }

    Outcome collect() {
        return {picture(), capturedForTests(), printedForTests(), redisplayedForTests()};
    }

    // The receive thread, each segment sent in one piece (it reads 100 bytes at a time): what
    // there is after each.
    std::vector<Outcome> byRuns(const std::vector<std::string>& segments, uint8_t emulation,
                                bool lfAfterCr) {
        prepare(emulation, lfAfterCr);
        std::vector<Outcome> out;
        for (const std::string& s : segments) {
            host(s);
            out.push_back(collect());
        }
        return out;
    }

    // The byte rules one byte at a time, with the receive thread stopped.
    std::vector<Outcome> byBytes(const std::vector<std::string>& segments, uint8_t emulation,
                                 bool lfAfterCr) {
        EXPECT_TRUE(stopReceiveThreadForTests());
        prepare(emulation, lfAfterCr);
        std::vector<Outcome> out;
        for (const std::string& s : segments) {
            g_stream = s;
            g_at = 0;
            try {
                while (g_at < g_stream.size()) processByte(fetchFromStream());
            } catch (const StreamEnd&) {
                // A sequence cut off by the end: the thread would wait there for the rest.
            }
            out.push_back(collect());
        }
        startReceiveThread();
        return out;
    }

    void expectSame(const std::vector<std::string>& segments, const std::string& what) {
        for (const uint8_t e : {kAnsi, kVt100}) {
            for (const bool lfAfterCr : {false, true}) {
                const std::vector<Outcome> runs = byRuns(segments, e, lfAfterCr);
                const std::vector<Outcome> bytes = byBytes(segments, e, lfAfterCr);
                const std::string name =
                    what + " emulation " + std::to_string(e) + (lfAfterCr ? " LF after CR" : "");
                for (size_t k = 0; k < segments.size(); ++k) {
                    const Outcome& a = runs[k];
                    const Outcome& b = bytes[k];
                    if (a == b) continue;
                    ADD_FAILURE() << name << ", after segment " << k << ": cursor " << a.picture.row
                                  << "," << a.picture.col << " instead of " << b.picture.row << ","
                                  << b.picture.col
                                  << (a.picture.cells == b.picture.cells ? "" : ", cells differ")
                                  << (a.captured == b.captured ? "" : ", capture differs")
                                  << (a.printed == b.printed ? "" : ", printer differs")
                                  << (a.redisplayed == b.redisplayed ? "" : ", redisplay differs");
                    break;
                }
            }
        }
    }
};

TEST_F(ReceiveRunsTest, ArtFixturesGiveWhatTheByteRulesGive) {
    const std::filesystem::path dir =
        std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path() /
        "shared" / "fixtures" / "ansi";
    if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no fixtures at " << dir;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        expectSame({std::string{std::istreambuf_iterator<char>(in), {}}},
                   entry.path().filename().string());
    }
}

// Streams made of the pieces the rules tell apart: every special byte, sequences that only write
// and sequences that do more, whole and cut, character sets and regions, in random order. The
// two are compared after every few pieces, before a later erase or move can hide a difference;
// "ZZZ" ends each segment, which closes any sequence left open in either emulation.
TEST_F(ReceiveRunsTest, RandomMixesOfEverySpecialByteGiveWhatTheByteRulesGive) {
    const std::vector<std::string> pieces = {"text ",
                                             "\xb0\xdb\xfe",
                                             "_`az{|}~",
                                             "\r",
                                             "\n",
                                             "\r\n",
                                             "\t",
                                             "\x08",
                                             "\x07",
                                             std::string(1, '\0'),
                                             "\x0c",
                                             "*",
                                             "**\x18"
                                             "B00",
                                             "\x18",
                                             "\x05",
                                             "\x0e",
                                             "\x0f",
                                             "\x1b[",
                                             "\x1b[1;33;44m",
                                             "\x1b[4m",
                                             "\x1b[4;1m",
                                             "\x1b[44m",
                                             "\x1b[m",
                                             "\x1b[;5H",
                                             "\x1b[12;40H",
                                             "\x1b[3A",
                                             "\x1b[2B",
                                             "\x1b[5C",
                                             "\x1b[D",
                                             "\x1b[J",
                                             "\x1b[0J",
                                             "\x1b[1J",
                                             "\x1b[2J",
                                             "\x1b[K",
                                             "\x1b[1K",
                                             "\x1b[2K",
                                             "\x1b[s",
                                             "\x1b[u",
                                             "\x1b[h",
                                             "\x1b[=7h",
                                             "\x1b[?7l",
                                             "\x1b[?7h",
                                             "\x1b[?1h",
                                             "\x1b[5;20r",
                                             "\x1b[1;24r",
                                             "\x1b[;r",
                                             "\x1b[c",
                                             "\x1b[3g",
                                             "\x1b[g",
                                             "\x1b[L",
                                             "\x1b[M",
                                             "\x1b[q",
                                             "\x1b[6n",
                                             "\x1b[x",
                                             "\x1b(0",
                                             "\x1b(B",
                                             "\x1b)0",
                                             "\x1b"
                                             "7",
                                             "\x1b"
                                             "8",
                                             "\x1bM",
                                             "\x1b"
                                             "D",
                                             "\x1b"
                                             "E",
                                             "\x1bH",
                                             "\x1b=",
                                             "\x1b>",
                                             "\x1bZ",
                                             "\x1b\x1b",
                                             "\x1b[1;\x1b[2m",
                                             concat("\x1b[", std::string(120, '9')),
                                             std::string(90, 'w'),
                                             "\x1b[20;1H",
                                             "\x1b[25;80H",
                                             "\x1b[24;10H",
                                             "\x1b[19;1H",
                                             "\x1b[B",
                                             "\x1b[9B",
                                             "\x1b[5;20r\x1b[19;1H"};
    std::mt19937 random(16);
    for (int round = 0; round < 6; ++round) {
        std::vector<std::string> segments;
        for (int s = 0; s < 40; ++s) {
            std::string segment;
            for (int k = 0; k < 6; ++k)
                segment +=
                    pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(random)];
            segments.push_back(segment + "ZZZ");
        }
        expectSame(segments, concat("mix ", std::to_string(round)));
    }
}

}  // namespace
}  // namespace korvante::test
