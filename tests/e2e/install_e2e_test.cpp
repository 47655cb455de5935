// The real binary laid out as installed: PREFIX/bin/korvante with its sample dialing directory in
// PREFIX/share/korvante. The user's files go to $XDG_CONFIG_HOME/korvante, not beside the
// executable (whose directory the test can write, as root can write /usr/bin), and the first
// dialing directory is the sample.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "e2e/tmux_program.h"
#include "support/concat.h"

namespace korvante::test {
namespace {

namespace fs = std::filesystem;

class InstalledEndToEnd : public TmuxProgram {};

std::string fileBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(InstalledEndToEnd, TheUsersFilesGoToTheConfigDirectoryAndTheSampleIsTheFirstDirectory) {
    const fs::path prefix = dir_ / "usr";
    const fs::path config = dir_ / "config";
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "share/korvante");
    fs::copy_file(KORVANTE_BINARY, prefix / "bin/korvante");
    fs::copy_file(KORVANTE_SAMPLE_DIRECTORY, prefix / "share/korvante/KORVANTE.DIR");
    const std::string sample = fileBytes(KORVANTE_SAMPLE_DIRECTORY);

    startCommand({"env", concat("XDG_CONFIG_HOME=", config.string()),
                  (prefix / "bin/korvante").string(), "--com1", slave_});
    ASSERT_TRUE(waitForLine(kDefaultInitLine)) << line_;
    farEndSends("\r\nOK\r\n");
    sendKeys("M-d");
    ASSERT_TRUE(waitForScreen("Second KORVANTE (--listen)")) << screen();
    EXPECT_TRUE(waitForScreen("bbs.example.org")) << screen();
    sendKeys("Escape");
    ASSERT_EQ(sendKeys("M-x"), 0);
    ASSERT_TRUE(waitForScreen("Quit KorvANTE (Y/N)?")) << screen();
    sendKeys("y");
    ASSERT_TRUE(waitFor([&] { return ended(); })) << screen();
    expectTerminalGivenBack();

    EXPECT_TRUE(fs::is_regular_file(config / "korvante/KORVANTE.INI"));
    EXPECT_EQ(fileBytes(config / "korvante/KORVANTE.DIR"), sample);
    // Nothing was written beside the executable or into the data directory.
    for (const fs::path& d : {prefix / "bin", prefix / "share/korvante"}) {
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(d)) ++files;
        EXPECT_EQ(files, 1u) << d;
    }
    EXPECT_EQ(fileBytes(prefix / "share/korvante/KORVANTE.DIR"), sample);
}

}  // namespace
}  // namespace korvante::test
