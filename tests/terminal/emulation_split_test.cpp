// A pause of the receive thread, or a slow line, can fall between any two bytes of a sequence:
// every sequence split at every byte position must leave the same screen, cursor, answer and
// emulation state as the sequence sent whole.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "support/concat.h"
#include "terminal/emulation_fixture.h"

namespace korvante::test {
namespace {

struct SplitCase {
    const char* name;
    uint8_t emulation;
    std::string before;  // sent whole first: the state the sequence meets
    std::string sequence;
};

class SplitTest : public EmulationTest, public ::testing::WithParamInterface<SplitCase> {
  protected:
    // A lettered screen, the cursor in the middle, then `before`, then the pieces of the sequence
    // with a wait for the receive thread between them.
    TerminalPicture run(const SplitCase& c, std::initializer_list<std::string_view> pieces) {
        restart(c.emulation);
        fillRows();
        host(concat("\x1b[12;40H", c.before));
        for (std::string_view piece : pieces) host(piece);
        return picture();
    }
};

TEST_P(SplitTest, EverySplitGivesTheSameResultAsTheWholeSequence) {
    const SplitCase& c = GetParam();
    const TerminalPicture whole = run(c, {c.sequence});
    for (size_t k = 1; k < c.sequence.size(); ++k) {
        const std::string_view seq = c.sequence;
        const TerminalPicture split = run(c, {seq.substr(0, k), seq.substr(k)});
        ASSERT_TRUE(split == whole)
            << "split after byte " << k << ": cursor " << split.row << "," << split.col
            << " instead of " << whole.row << "," << whole.col << ", line \"" << split.line << "\"";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Vt100, SplitTest,
    ::testing::Values(SplitCase{"Region", 1, "", "\x1b[5;20r"},
                      SplitCase{"RegionLineFeed", 1, "\x1b[5;20r\x1b[20;3H", "\n\x1b[1;24r\n"},
                      SplitCase{"RegionThreeDigits", 1, "", "\x1b[005;120r"},
                      SplitCase{"DeviceAttributes", 1, "", "\x1b[c"},
                      SplitCase{"Underline", 1, "", "\x1b[4mX\x1b[0;4mY"},
                      SplitCase{"LineDrawing", 1, "", "\x1b(0lqqk\x1b(Bq"},
                      SplitCase{"ShiftOut", 1, "", "\x1b)0\x0eq\x0fq"},
                      SplitCase{"Tabs", 1, "", "\x1bH\t\x1b[g\x1b[3g\t"},
                      SplitCase{"EmptyFirstParameter", 1, "", "\x1b[;5H"},
                      SplitCase{"EraseAboveAndLineLeft", 1, "", "\x1b[1J\x1b[1K"},
                      SplitCase{"EraseBelowAndWholeLine", 1, "\x1b[3;3H", "\x1b[J\x1b[2K"},
                      SplitCase{"InsertAndDeleteLine", 1, "", "\x1b[L\x1b[2M"},
                      SplitCase{"ReverseIndex", 1, "\x1b[12;1r\x1b[5;20r\x1b[5;1H", "\x1bM\x1bM"},
                      SplitCase{"CursorDownAtTheMargin", 1, "\x1b[5;20r\x1b[19;1H", "\x1b[5B"},
                      SplitCase{"KeyModes", 1, "", "\x1b[?1h\x1b=\x1b>\x1b[?1l\x1b[?1h"},
                      SplitCase{"SaveRestore", 1, "",
                                "\x1b"
                                "7\x1b[1;1H\x1b"
                                "8"},
                      SplitCase{"NextLineAndIndex", 1, "",
                                "\x1b"
                                "E\x1b"
                                "D"},
                      SplitCase{"UnknownPair", 1, "", "\x1bZx"},
                      SplitCase{"WrapOff", 1, "\x1b[12;79H", "\x1b[?7lXYZ"},
                      SplitCase{"TooLong", 1, "", concat("\x1b[", std::string(258, '1'), "HX")}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Ansi, SplitTest,
    ::testing::Values(SplitCase{"ModeToQ", 0, "", "\x1b[=3h\x1b[?7lX"},
                      SplitCase{"EmptyFirstParameter", 0, "", "\x1b[;5H"},
                      SplitCase{"EraseBelow", 0, "", "\x1b[J"},
                      SplitCase{"EraseAll", 0, "", "\x1b[2J"},
                      SplitCase{"Colours", 0, "", "\x1b[1;33;44mX\x1b[0m"},
                      SplitCase{"DroppedMode", 0, "", "\x1b[hX"},
                      SplitCase{"SaveMoveRestore", 0, "", "\x1b[s\x1b[3;3H\x1b[u"},
                      SplitCase{"NotBracket", 0, "", "\x1b(JX"}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

// Real BBS art, as the host sends it in whatever pieces the line makes: the same screen.
class ArtTest : public EmulationTest {
  protected:
    static std::filesystem::path fixtures() {
        // The shared fixtures sit beside the checkout: <checkout>/../shared/fixtures.
        const std::filesystem::path checkout =
            std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
        return checkout.parent_path() / "shared" / "fixtures" / "ansi";
    }
};

TEST_F(ArtTest, ArtInRandomPiecesGivesTheSameScreen) {
    if (!std::filesystem::is_directory(fixtures())) GTEST_SKIP() << "no fixtures at " << fixtures();
    // Art holds 11 and 13 hex as glyphs: a line without XON/XOFF lets them through.
    dcbSettings.flowReplace = platform::kRtsModeOn;
    applyDcb();
    std::mt19937 random(5);
    for (const auto& entry : std::filesystem::directory_iterator(fixtures())) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string art{std::istreambuf_iterator<char>(in), {}};
        for (const uint8_t e : {kAnsi, kVt100}) {
            restart(e);
            host(art);
            const TerminalPicture whole = picture();
            restart(e);
            for (size_t at = 0; at < art.size();) {
                const size_t n = std::uniform_int_distribution<size_t>(1, 120)(random);
                host(std::string_view(art).substr(at, n));
                at += n;
            }
            EXPECT_TRUE(picture() == whole) << entry.path().filename() << " emulation " << int(e);
        }
    }
}

}  // namespace
}  // namespace korvante::test
