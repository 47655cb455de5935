// Printer echo: Alt-N's boxes, received text reaching a printer command, a printer that cannot be
// had, and a printer that refuses what is written.
#include "logs/printer_echo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "logs_fixture.h"
#include "platform/console/console.h"
#include "platform/system/printer.h"

namespace korvante::test {
namespace {

namespace fs = std::filesystem;

class PrinterTest : public LogsTest {
  protected:
    // Alt-N as the main loop runs it, aside: the receive thread paused around it.
    static std::future<void> startToggle() {
        return runAside([] {
            pauseReceiver();
            TogglePrinterEcho();
            resumeReceiver();
        });
    }

    // Alt-N to its end, checking the box it showed: `text` in a box `width` wide at row 11,
    // column `col`, in the pop-up colours, and the screen as it was afterwards.
    void toggleShowing(std::string_view text, int col, int width) {
        fillScreen();
        const auto before = screenCells();
        auto screen = startToggle();
        ASSERT_TRUE(rig.waitForScreen(text));
        const std::string inner(width - 2, '\xCD');
        std::string top = "\xC9";
        top += inner;
        top += "\xBB";
        std::string middle = "\xBA ";
        middle += text;
        middle += " \xBA";
        std::string bottom = "\xC8";
        bottom += inner;
        bottom += "\xBC";
        EXPECT_EQ(cellsText(11, col, width), top);
        EXPECT_EQ(cellsText(12, col, width), middle);
        EXPECT_EQ(cellsText(13, col, width), bottom);
        EXPECT_EQ(rig.cellAttr(12, col + 2), kNormal);
        EXPECT_EQ(rig.cellAttr(11, col), kNormal);
        EXPECT_EQ(rig.cellAttr(12, col - 1), 0x10 + 12) << "nothing drawn beside the box";
        EXPECT_TRUE(platform::consoleGetCursorType().hidden);
        ASSERT_TRUE(ended(screen));
        EXPECT_EQ(screenCells(), before);
        EXPECT_FALSE(platform::consoleGetCursorType().hidden);
    }
};

TEST_F(PrinterTest, ReceivedTextReachesAPrinterCommandBetweenOnlineAndOffline) {
    const fs::path out = rig.currentDir() / "printed.txt";
    std::string command = "|tee ";
    command += out.string();
    platform::setPrinterPath(command);
    startReceiveThread();

    toggleShowing("Printer Online", 31, 18);
    EXPECT_EQ(loadSharedByte(printerEcho), 1);
    hostSendsAndSettles("Hello\r\nprinter");
    toggleShowing("Printer Offline", 31, 19);
    EXPECT_EQ(loadSharedByte(printerEcho), 0);
    // The command has its end of input and finishes on its own.
    EXPECT_TRUE(waitUntil([&] {
        std::error_code ec;
        return fs::exists(out, ec) && Rig::readFile(out) == "Hello\r\nprinter";
    })) << Rig::readFile(out);

    hostSendsAndSettles(" later");
    EXPECT_EQ(printedForTests(), "Hello\r\nprinter") << "nothing is echoed once it is off";
}

class NoPrinterTest : public PrinterTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(NoPrinterTest, EveryAltNSaysSoAndEchoStaysOff) {
    platform::setPrinterPath(GetParam());
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        toggleShowing("Unable to access printer", 26, 28);
        EXPECT_EQ(loadSharedByte(printerEcho), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Printers, NoPrinterTest,
                         ::testing::Values("/nonexistent/lp0", "/dev/lp-none",
                                           "|no-such-printer-command", "|"));

TEST_F(PrinterTest, AFailedWriteLeavesEchoOn) {
    platform::setPrinterPath("/dev/full");  // every write fails: the device is full
    startReceiveThread();
    toggleShowing("Printer Online", 31, 18);
    hostSendsAndSettles("abc");
    EXPECT_EQ(loadSharedByte(printerEcho), 1);
    EXPECT_EQ(printedForTests(), "abc");
    EXPECT_NE(rig.screenText().find("abc"), std::string::npos) << "the terminal goes on";
    toggleShowing("Printer Offline", 31, 19);
    EXPECT_EQ(loadSharedByte(printerEcho), 0);
}

}  // namespace
}  // namespace korvante::test
