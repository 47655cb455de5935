// BBS art in the ANSI emulation: each art fixture, sent whole, leaves the screen (every cell's
// character and attribute, and the cursor) exactly as recorded in art_screens/, which holds
// what the program showed before its parser was rewritten. KORVANTE_WRITE_ART_SCREENS=DIR
// writes the screens into DIR instead, to record them.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "terminal/emulation_fixture.h"

namespace korvante::test {
namespace {

std::filesystem::path artFixtures() {
    const std::filesystem::path checkout =
        std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    return checkout.parent_path() / "shared" / "fixtures" / "ansi";
}

std::filesystem::path recordedScreens() {
    return std::filesystem::path(__FILE__).parent_path() / "art_screens";
}

class ArtScreenTest : public EmulationTest {
  protected:
    // A row a line: the 80 characters in hex, a blank, the 80 attributes in hex; then the
    // cursor.
    std::string screenText() {
        std::string s;
        char hex[3];
        for (int r = 0; r < platform::kConsoleRows; ++r) {
            for (int c = 0; c < platform::kConsoleCols; ++c) {
                std::snprintf(hex, sizeof hex, "%02x", platform::consoleCellAt(r, c).ch);
                s += hex;
            }
            s += ' ';
            for (int c = 0; c < platform::kConsoleCols; ++c) {
                std::snprintf(hex, sizeof hex, "%02x", platform::consoleCellAt(r, c).attr);
                s += hex;
            }
            s += '\n';
        }
        const auto [row, col] = cursor();
        s += "cursor " + std::to_string(row) + " " + std::to_string(col) + "\n";
        return s;
    }
};

TEST_F(ArtScreenTest, EveryArtFixtureShowsTheRecordedScreen) {
    if (!std::filesystem::is_directory(artFixtures())) {
        GTEST_SKIP() << "no fixtures at " << artFixtures();
    }
    // Art holds 11 and 13 hex as glyphs: a line without XON/XOFF lets them through.
    dcbSettings.flowReplace = platform::kRtsModeOn;
    applyDcb();
    const char* writeTo = std::getenv("KORVANTE_WRITE_ART_SCREENS");
    int compared = 0;
    for (const auto& entry : std::filesystem::directory_iterator(artFixtures())) {
        if (entry.path().extension() != ".ans") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string art{std::istreambuf_iterator<char>(in), {}};
        restart(kAnsi);
        host(art);
        const std::string shown = screenText();
        const std::string name = entry.path().stem().string() + ".screen";
        if (writeTo != nullptr) {
            std::ofstream(std::filesystem::path(writeTo) / name, std::ios::binary) << shown;
            continue;
        }
        std::ifstream recorded(recordedScreens() / name, std::ios::binary);
        ASSERT_TRUE(recorded.good()) << "no recorded screen for " << entry.path().filename();
        std::stringstream expected;
        expected << recorded.rdbuf();
        EXPECT_EQ(shown, expected.str()) << entry.path().filename();
        ++compared;
    }
    if (writeTo == nullptr) {
        EXPECT_GT(compared, 0);
    }
}

}  // namespace
}  // namespace korvante::test
