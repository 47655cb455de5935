// The real binary with FIFOs where its data files are looked for, in the directory it was started
// in: it says so, starts, and its keys and screen work (an open FIFO would wait for a writer
// that never comes, with every key dead).
#include <sys/stat.h>

#include <filesystem>

#include "e2e/tmux_program.h"

namespace korvante::test {
namespace {

namespace fs = std::filesystem;

class DataFilesEndToEnd : public TmuxProgram {};

TEST_F(DataFilesEndToEnd, FifosAsTheCallLogAndTheMacrosAreToldAndTheProgramWorks) {
    for (const char* name : {"KORVANTE.LOG", "KORVANTE.MAC"}) {
        ASSERT_EQ(mkfifo((dir_ / name).c_str(), 0600), 0) << name;
    }
    startProgram();
    for (const char* name : {"KORVANTE.LOG", "KORVANTE.MAC"}) {
        ASSERT_TRUE(waitForScreen((dir_ / name).string() + " is not a plain file: not used"))
            << name << "\n"
            << screen();
    }
    ASSERT_TRUE(waitForLine(kDefaultInitLine)) << line_;
    ASSERT_EQ(typeLine("ATI"), 0);
    ASSERT_TRUE(waitForLine("ATI\r")) << line_;
    farEndSends("the far end still shows\r\n");
    ASSERT_TRUE(waitForScreen("the far end still shows")) << screen();

    ASSERT_EQ(sendKeys("M-x"), 0);
    ASSERT_TRUE(waitForScreen("Quit KorvANTE (Y/N)?")) << screen();
    ASSERT_EQ(sendKeys("y"), 0);
    ASSERT_TRUE(waitFor([&] { return ended(); })) << screen();
    expectTerminalGivenBack();
    // Nothing was made beside the FIFOs, and they are as they were.
    for (const auto& e : fs::directory_iterator(dir_)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("KORVANTE.", 0) != 0) continue;
        EXPECT_TRUE(e.is_fifo()) << name;
    }
    EXPECT_FALSE(fs::exists(home() / "KORVANTE.LOG")) << "the refused call log is not replaced";
}

}  // namespace
}  // namespace korvante::test
