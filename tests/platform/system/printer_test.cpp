/*
 * Takes the printer through open, write and close for both kinds of target: a path that starts
 * with "|" runs the rest as a command and feeds it the text, and another path is opened as a
 * device or file. The handle carries the state from open to close. The configured path is shared
 * by the process, so the fixture resets it after each test.
 */
#include "platform/system/printer.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/system/system_test_support.h"
#include "support/concat.h"

namespace korvante::platform {
namespace {

using testing::TempDir;
using testing::waitUntil;
using namespace std::chrono_literals;

class SystemPrinter : public ::testing::Test {
  protected:
    void TearDown() override { resetPrinterState(); }

    // Success must mean that the whole text went out, so a short count fails the test. After an
    // error the count is not looked at, and the code goes back to the caller, since some tests
    // expect it.
    ErrorCode print(PrinterHandle& h, const std::string& text) {
        uint32_t done = 0;
        ErrorCode rc = printerWrite(h, text.data(), static_cast<uint32_t>(text.size()), done);
        if (rc == kNoError) {
            EXPECT_EQ(done, text.size());
        }
        return rc;
    }
    TempDir dir;
};

TEST_F(SystemPrinter, CommandGetsTheTextOnItsInput) {
    for (const std::string& command : {test::concat("|dd of=", dir.file("dd.out"), " status=none"),
                                       test::concat("|tee ", dir.file("tee.out"))}) {
        SCOPED_TRACE(command);
        setPrinterPath(command);
        PrinterHandle h;
        ASSERT_EQ(printerOpen(h), kNoError);
        EXPECT_GT(h.pid, 0);
        EXPECT_EQ(print(h, "Online to BBS\r\n"), kNoError);
        EXPECT_EQ(print(h, "x"), kNoError);
        EXPECT_EQ(printerClose(h), kNoError);
        EXPECT_EQ(h.fd, -1);
    }
    // Polls because the command may still be writing after the close; a file that does not exist
    // yet reads as an empty string.
    EXPECT_TRUE(waitUntil([&] { return dir.read("dd.out") == "Online to BBS\r\nx"; }));
    EXPECT_TRUE(waitUntil([&] { return dir.read("tee.out") == "Online to BBS\r\nx"; }));
}

TEST_F(SystemPrinter, CommandThatEndsEarlyGivesErrorsNotADeath) {
    // "true" exits without reading its input. Writing to it must give an error code and not end
    // the process by SIGPIPE.
    setPrinterPath("|true");
    PrinterHandle h;
    ASSERT_EQ(printerOpen(h), kNoError);
    // The first writes may still fit in the pipe before the command is gone.
    ErrorCode rc = kNoError;
    // rc is captured by reference and keeps the code of the last write, the one that ended the
    // polling.
    EXPECT_TRUE(waitUntil([&] { return (rc = print(h, "text")) != kNoError; }));
    EXPECT_EQ(rc, kErrorBrokenPipe);
    EXPECT_EQ(print(h, "more"), kErrorBrokenPipe);
    EXPECT_EQ(printerClose(h), kNoError);
}

TEST_F(SystemPrinter, CommandsThatCannotStart) {
    PrinterHandle h;
    setPrinterPath("|no-such-printer-program-kv -P lp");
    EXPECT_EQ(printerOpen(h), kErrorFileNotFound);
    // Blanks alone name no command, which is a bad parameter and not a missing file.
    setPrinterPath("|   ");
    EXPECT_EQ(printerOpen(h), kErrorInvalidParameter);
    EXPECT_EQ(h.fd, -1);
    uint32_t done;
    // The failed opens left no descriptor in the handle, so write and close both refuse it.
    EXPECT_EQ(printerWrite(h, "x", 1, done), kErrorInvalidHandle);
    EXPECT_EQ(printerClose(h), kErrorInvalidHandle);
}

TEST_F(SystemPrinter, DeviceOrFilePath) {
    EXPECT_EQ(printerPath(), kDefaultPrinterPath);
    // The old content must survive: output to an existing file is appended.
    dir.write("lp", "earlier\n");
    setPrinterPath(dir.file("lp"));
    PrinterHandle h;
    ASSERT_EQ(printerOpen(h), kNoError);
    EXPECT_EQ(print(h, "later\n"), kNoError);
    EXPECT_EQ(printerClose(h), kNoError);
    EXPECT_EQ(dir.read("lp"), "earlier\nlater\n");

    // A missing device is "no printer", and nothing is created in its place.
    setPrinterPath(dir.file("lp0"));
    EXPECT_EQ(printerOpen(h), kErrorFileNotFound);
    EXPECT_FALSE(dir.exists("lp0"));
    setPrinterPath(dir.file("nodir/lp0"));
    EXPECT_EQ(printerOpen(h), kErrorPathNotFound);
    setPrinterPath("");
    EXPECT_EQ(printerPath(), kDefaultPrinterPath);
}

}  // namespace
}  // namespace korvante::platform
