/*
 * Tests the path services on a scratch directory tree: searches along colon-separated lists,
 * changes of the current directory, and the choice between the program's, the user's and the data
 * directories. The program path, the home option and the current directory belong to the whole
 * process, so the fixture puts them back around each test. Tests of the directory choice first
 * name an executable with setProgramPath, then set the environment or the home option, and last
 * ask programDirectory or dataDirectory, whose answer follows the settings in force at that
 * moment.
 */
#include "platform/system/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/system/system_test_support.h"
#include "support/concat.h"

namespace korvante::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Sets an environment variable for one test and puts the old value back.
class SystemPaths : public ::testing::Test {
  protected:
    void SetUp() override {
        resetPathsState();
        saved = std::filesystem::current_path().string();
        dir.makeDir("d1");
        dir.makeDir("d2");
        // Only d2 holds the file at first, so a hit there proves that the search went on past d1.
        dir.write("d2/KORVANTE.DIR", "two");
    }
    void TearDown() override {
        // Must leave the scratch tree here: dir is destroyed after TearDown, and a process left in
        // a removed directory would make current_path() throw in the next SetUp.
        std::filesystem::current_path(saved);
        resetPathsState();
    }
    TempDir dir;
    std::string saved;
};

TEST_F(SystemPaths, SearchAlongAList) {
    std::string found;
    std::string d1 = dir.file("d1"), d2 = dir.file("d2");
    EXPECT_EQ(searchPath(d1 + ":" + d2, "KORVANTE.DIR", found), kNoError);
    EXPECT_EQ(found, d2 + "/KORVANTE.DIR");

    // With the file in both directories, the earlier list element wins.
    dir.write("d1/KORVANTE.DIR", "one");
    EXPECT_EQ(searchPath(d1 + ":" + d2, "KORVANTE.DIR", found), kNoError);
    EXPECT_EQ(found, d1 + "/KORVANTE.DIR");

    // Empty elements are skipped, a trailing "/" does not double.
    EXPECT_EQ(searchPath(test::concat("::", d2, "/:"), "KORVANTE.DIR", found), kNoError);
    EXPECT_EQ(found, d2 + "/KORVANTE.DIR");

    EXPECT_EQ(searchPath(d1 + ":" + d2, "KORVANTE.MAC", found), kErrorFileNotFound);
    EXPECT_EQ(searchPath("", "KORVANTE.DIR", found), kErrorFileNotFound);
}

TEST_F(SystemPaths, SearchSkipsDirectoriesAndMakesRelativeHitsAbsolute) {
    // A directory that has the wanted name does not count as a hit.
    dir.makeDir("d1/KORVANTE.DIR");
    std::string found;
    EXPECT_EQ(searchPath(dir.file("d1"), "KORVANTE.DIR", found), kErrorFileNotFound);

    ASSERT_EQ(changeDirectory(dir.path()), kNoError);
    EXPECT_EQ(searchPath("d1:d2", "KORVANTE.DIR", found), kNoError);
    // Compared with currentDirectory() and not dir.path(), because the two differ in text when the
    // temporary directory is reached through a symbolic link.
    EXPECT_EQ(found, currentDirectory() + "/d2/KORVANTE.DIR");
    // An absolute name is looked up as it stands; joined to d1 it would not exist.
    EXPECT_EQ(searchPath("d1", dir.file("d2/KORVANTE.DIR"), found), kNoError);
    EXPECT_EQ(found, dir.file("d2/KORVANTE.DIR"));
}

TEST_F(SystemPaths, SearchAlongDpath) {
    std::string found;
    {
        // The joined string lives only to the end of this statement, which is enough because
        // setenv copies the value.
        ScopedEnv env("DPATH", (dir.file("d1") + ":" + dir.file("d2")).c_str());
        EXPECT_EQ(searchEnvPath("DPATH", "KORVANTE.DIR", found), kNoError);
        EXPECT_EQ(found, dir.file("d2/KORVANTE.DIR"));
        EXPECT_EQ(searchEnvPath("DPATH", "KORVANTE.LOG", found), kErrorFileNotFound);
    }
    ScopedEnv unset("DPATH", nullptr);
    // A missing variable has its own error code, apart from a list without a match.
    EXPECT_EQ(searchEnvPath("DPATH", "KORVANTE.DIR", found), kErrorEnvVarNotFound);
    EXPECT_FALSE(getEnv("DPATH").has_value());
}

TEST_F(SystemPaths, CurrentDirectoryAndDrives) {
    ASSERT_EQ(changeDirectory(dir.file("d1")), kNoError);
    EXPECT_EQ(currentDirectory(), std::filesystem::canonical(dir.file("d1")).string());
    EXPECT_EQ(changeDirectory(dir.file("nothing")), kErrorPathNotFound);
    // A regular file is refused like a missing directory, and neither failure moves the process
    // out of d1.
    EXPECT_EQ(changeDirectory(dir.file("d2/KORVANTE.DIR")), kErrorPathNotFound);
    EXPECT_EQ(currentDirectory(), std::filesystem::canonical(dir.file("d1")).string());
    ASSERT_EQ(changeDirectory("/"), kNoError);
    EXPECT_EQ(currentDirectory(), "/");

    EXPECT_EQ(currentDisk(), 3);
    // Even 3, the number currentDisk has just reported, is refused.
    for (int drive : {1, 3, 4, 26}) EXPECT_EQ(selectDisk(drive), kErrorInvalidDrive);
    EXPECT_EQ(dosToLinuxPath("DOWNLOAD\\FILES\\A.ZIP"), "DOWNLOAD/FILES/A.ZIP");
}

TEST_F(SystemPaths, ProgramPathIsThisExecutable) {
    std::string exe = programPath();
    // Compares the part after the last "/"; without a slash npos + 1 wraps to 0 and the whole
    // string is compared. The test binary has to keep this name.
    EXPECT_EQ(exe.substr(exe.find_last_of('/') + 1), "platform_system_tests");
}

TEST_F(SystemPaths, ProgramDirectoryIsTheExecutablesWhenWritable) {
    dir.makeDir("bin");
    // The executable itself is never created; a writable directory around it is enough.
    setProgramPath(dir.file("bin/korvante"));
    EXPECT_EQ(programDirectory(), dir.file("bin"));
}

TEST_F(SystemPaths, UnwritableExecutableDirectoryFallsBackToTheConfigDirectory) {
    // The first directory is never created, the second exists but gets mode 0555, which allows
    // entering and listing but no new files.
    std::string unwritable[] = {dir.file("gone/bin/korvante"), dir.file("ro/korvante")};
    dir.makeDir("ro");
    chmod(dir.file("ro").c_str(), 0555);
    for (const std::string& exe : unwritable) {
        SCOPED_TRACE(exe);
        // Permissions do not stop root; the directory that does not exist stands in for it.
        if (geteuid() == 0 && exe.find("/ro/") != std::string::npos) continue;
        setProgramPath(exe);
        {
            // "config" does not exist yet, so programDirectory has to create it as well as the
            // "korvante" below it.
            ScopedEnv xdg("XDG_CONFIG_HOME", dir.file("config").c_str());
            EXPECT_EQ(programDirectory(), dir.file("config/korvante"));
            EXPECT_TRUE(std::filesystem::is_directory(dir.file("config/korvante")));
        }
        // XDG_CONFIG_HOME must be absent here, or it would be used before HOME is looked at.
        ScopedEnv noXdg("XDG_CONFIG_HOME", nullptr);
        ScopedEnv home("HOME", dir.file("home").c_str());
        EXPECT_EQ(programDirectory(), dir.file("home/.config/korvante"));
        EXPECT_TRUE(std::filesystem::is_directory(dir.file("home/.config/korvante")));
    }
}

TEST_F(SystemPaths, AnInstalledProgramKeepsTheUsersFilesApartFromItsDataDirectory) {
    // PREFIX/bin/korvante with PREFIX/share/korvante beside it is installed: its writable bin
    // directory (root's, say) is the system's, not a place for one user's settings.
    std::filesystem::create_directories(dir.file("usr/bin"));
    std::filesystem::create_directories(dir.file("usr/share/korvante"));
    setProgramPath(dir.file("usr/bin/korvante"));
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.file("config").c_str());
    // The data directory comes back with links resolved, while the config directory below keeps
    // the spelling of the variable.
    EXPECT_EQ(dataDirectory(), std::filesystem::canonical(dir.file("usr/share/korvante")).string());
    EXPECT_EQ(programDirectory(), dir.file("config/korvante"));
    // The home option also goes before the rule for installed programs; the empty string below
    // withdraws it so that the next steps see the normal choice.
    setProgramHome(dir.file("myhome"));
    EXPECT_EQ(programDirectory(), dir.file("myhome"));
    setProgramHome("");

    // Beside a build there is no data directory, and the executable's directory is the place.
    std::filesystem::create_directories(dir.file("build"));
    // XDG_CONFIG_HOME is still set, so the answer shows that a writable build directory goes
    // before the config directory.
    setProgramPath(dir.file("build/korvante"));
    EXPECT_EQ(dataDirectory(), "");
    EXPECT_EQ(programDirectory(), dir.file("build"));
    // A file of that name is no data directory.
    std::filesystem::create_directories(dir.file("other/bin"));
    std::filesystem::create_directories(dir.file("other/share"));
    // The layout is otherwise that of an installed program, so only the file type makes the
    // difference.
    dir.write("other/share/korvante", "not a directory");
    setProgramPath(dir.file("other/bin/korvante"));
    EXPECT_EQ(dataDirectory(), "");
    EXPECT_EQ(programDirectory(), dir.file("other/bin"));
}

TEST_F(SystemPaths, HomeOptionOverridesBoth) {
    dir.makeDir("bin");
    setProgramPath(dir.file("bin/korvante"));
    ASSERT_EQ(changeDirectory(dir.path()), kNoError);
    // The name is relative and the directory changes before the answer is asked for, so a path
    // resolved late would come out as "/myhome".
    setProgramHome("myhome/");
    ASSERT_EQ(changeDirectory("/"), kNoError);
    // Made absolute where it was given, without the trailing "/", and created.
    EXPECT_EQ(programDirectory(), std::filesystem::canonical(dir.path()).string() + "/myhome");
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("myhome")));
    setProgramHome("");
    EXPECT_EQ(programDirectory(), dir.file("bin"));
}

}  // namespace
}  // namespace korvante::platform
