// The program's own data files in the whole program: new ones are made in the program's
// directory, never in the directory it was started in, and a data file that is a FIFO, a device
// or a link to one is refused with a message while the program starts and works.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/program_fixture.h"
#include "dialer/directory_file.h"
#include "platform/keyboard/keyboard.h"

namespace korvante::test {
namespace {

namespace fs = std::filesystem;

// The KORVANTE files in dir, by name.
std::vector<std::string> dataFilesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("KORVANTE.", 0) == 0) names.push_back(name);
    }
    return names;
}

bool isFifo(const fs::path& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

TEST_F(ProgramTest, NewDataFilesAreMadeInTheProgramDirectoryNeverTheCurrentOne) {
    ASSERT_NE(rig.currentDir(), rig.programDir());
    startToMainLoop();
    EXPECT_EQ(Rig::readFile(rig.programDir() / "KORVANTE.LOG").substr(0, 18), "KorvANTE  Log file");
    // The first Alt-D makes the dialing directory and, by its first save, the backup.
    rig.pressAlt('d');
    // The screen, not the program's state: that is the main thread's while it runs.
    ASSERT_TRUE(rig.waitForScreen("F1 - HELP")) << rig.screenText();
    rig.typeKeys("\x1b");
    ASSERT_TRUE(keysHandled());
    EXPECT_EQ(directoryFileName, (rig.programDir() / "KORVANTE.DIR").string());
    EXPECT_EQ(fs::file_size(rig.programDir() / "KORVANTE.DIR"), kDirectoryFileLength);
    EXPECT_TRUE(fs::exists(rig.programDir() / "KORVANTE.BAK"));
    EXPECT_EQ(dataFilesIn(rig.currentDir()), std::vector<std::string>{});
    EXPECT_EQ(program.stop(), 0);
}

// What a refused data file is made of, and where it is put.
enum class Planted { Fifo, LinkToFifo, LinkToZero };
enum class Place { Current, Program };

struct RefusedCase {
    const char* name;
    Planted kind;
    Place place;
};

class RefusedDataFiles : public ProgramTest, public ::testing::WithParamInterface<RefusedCase> {
  protected:
    fs::path dir() const {
        return GetParam().place == Place::Current ? rig.currentDir() : rig.programDir();
    }
    // `name` in dir() as the case's kind of file; the FIFOs themselves live in a directory of
    // their own, so a link's target is never one of the names looked for.
    void plant(const std::string& name) {
        const fs::path at = dir() / name;
        const fs::path fifos = rig.currentDir() / "fifos";
        fs::create_directories(fifos);
        switch (GetParam().kind) {
            case Planted::Fifo:
                ASSERT_EQ(mkfifo(at.c_str(), 0600), 0) << at;
                break;
            case Planted::LinkToFifo:
                ASSERT_EQ(mkfifo((fifos / name).c_str(), 0600), 0);
                fs::create_symlink(fifos / name, at);
                break;
            case Planted::LinkToZero:
                fs::create_symlink("/dev/zero", at);
                break;
        }
    }
    bool unchanged(const std::string& name) const {
        const fs::path at = dir() / name;
        return GetParam().kind == Planted::Fifo ? isFifo(at) : fs::is_symlink(at);
    }
    // The message start-up or a command shows for a refused file.
    std::string refusal(const std::string& name) const {
        return (dir() / name).string() + " is not a plain file: not used";
    }
};

TEST_P(RefusedDataFiles, AreToldAndLeftAloneWhileTheProgramStartsAndWorks) {
    std::vector<std::string> names = {"KORVANTE.LOG", "KORVANTE.MAC", "KORVANTE.SMC",
                                      "KORVANTE.DIR"};
    // The options file is only ever looked for beside the setup file.
    if (GetParam().place == Place::Program) names.push_back("KORVANTE.OPT");
    for (const std::string& name : names) plant(name);

    program.start();
    // Start-up's order: the call log, the setup (and its options), the macros.
    std::vector<std::string> told = {"KORVANTE.LOG", "KORVANTE.MAC", "KORVANTE.SMC"};
    if (GetParam().place == Place::Program) told.insert(told.begin() + 1, "KORVANTE.OPT");
    for (const std::string& name : told) {
        ASSERT_TRUE(rig.waitForScreen(refusal(name))) << name << "\n" << rig.screenText();
    }
    ASSERT_TRUE(program.waitForMainLoop()) << rig.screenText();
    ASSERT_TRUE(rig.waitForLine(kInitLine)) << rig.lineReceived();

    // The terminal works both ways.
    rig.typeKeys("ATI\r");
    EXPECT_TRUE(rig.waitForLine("ATI\r"));
    rig.hostSends("still answering");
    EXPECT_TRUE(rig.waitForScreen("still answering"));

    // The dialing directory is refused in its turn, and nothing is made in its place.
    rig.pressAlt('d');
    EXPECT_TRUE(rig.waitForScreen(refusal("KORVANTE.DIR"))) << rig.screenText();
    EXPECT_TRUE(rig.waitForScreen("Unable to access directory: Invalid KORVANTE.DIR"));
    ASSERT_TRUE(keysHandled());
    EXPECT_EQ(directoryState, -1);
    rig.hostSends("after the directory");
    EXPECT_TRUE(rig.waitForScreen("after the directory"));
    EXPECT_EQ(program.stop(), 0);

    for (const std::string& name : names) EXPECT_TRUE(unchanged(name)) << name;
    const fs::path other = GetParam().place == Place::Current ? rig.programDir() : rig.currentDir();
    for (const char* name : {"KORVANTE.LOG", "KORVANTE.DIR", "KORVANTE.BAK"}) {
        EXPECT_FALSE(fs::exists(other / name)) << name << " was made in place of the refused one";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RefusedDataFiles,
    ::testing::Values(
        RefusedCase{"FifoInTheCurrentDirectory", Planted::Fifo, Place::Current},
        RefusedCase{"FifoInTheProgramDirectory", Planted::Fifo, Place::Program},
        RefusedCase{"LinkToAFifoInTheCurrentDirectory", Planted::LinkToFifo, Place::Current},
        RefusedCase{"LinkToDevZeroInTheCurrentDirectory", Planted::LinkToZero, Place::Current},
        RefusedCase{"LinkToDevZeroInTheProgramDirectory", Planted::LinkToZero, Place::Program}),
    [](const auto& info) { return std::string(info.param.name); });

// The setup file is refused as any bad setup file is: the box, a key, and the program ends.
class RefusedSetupFile : public ProgramTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RefusedSetupFile, EndsTheProgramAfterItsBoxAndAKey) {
    const fs::path ini = rig.programDir() / "KORVANTE.INI";
    if (GetParam()) {
        ASSERT_EQ(mkfifo(ini.c_str(), 0600), 0);
    } else {
        fs::create_symlink("/dev/zero", ini);
    }
    program.start();
    ASSERT_TRUE(rig.waitForScreen("a plain file (a pipe or a")) << rig.screenText();
    rig.typeKeys(" ");
    EXPECT_EQ(program.waitForExit(), 0);
    EXPECT_FALSE(program.waitForMainLoop(std::chrono::milliseconds(0)));
    for (int n = 1; n <= 3; ++n) EXPECT_TRUE(rig.port(n).changes().empty()) << "COM" << n;
    EXPECT_TRUE(GetParam() ? isFifo(ini) : fs::is_symlink(ini));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RefusedSetupFile, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Fifo" : "LinkToDevZero"; });

}  // namespace
}  // namespace korvante::test
