// The test rig: a clean virtual console without renderer, the keyboard queue, loopback serial
// ports whose far end the test plays (the host or the modem), and a temporary program directory
// and current directory. Tests type keys and send host bytes, then read cells and line bytes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/keyboard/key_event.h"
#include "platform/serial/loopback_port.h"

namespace korvante::test {

using namespace std::chrono_literals;

// Deadline used by the waits unless a test gives its own.
constexpr std::chrono::milliseconds kRigWait = 5000ms;

class Rig {
  public:
    // Resets every platform service, registers the loopbacks "rig1".."rig3" as COM1..COM3, makes a
    // fresh program directory (--home) and a fresh current directory and enters the latter.
    Rig();
    // Puts the platform back to its start-up state, leaves and removes the directories.
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // --- the far end of COMn ---
    platform::LoopbackPort& port(int n = 1);
    void hostSends(std::string_view bytes, int n = 1);
    // What the program wrote to COMn and that the test has not taken yet.
    std::string lineReceived(int n = 1);
    // Takes and returns what the program wrote to COMn.
    std::string takeLine(int n = 1);
    // Waits until the bytes the program wrote to COMn contain `text`.
    bool waitForLine(std::string_view text, std::chrono::milliseconds wait = kRigWait, int n = 1);

    // --- the keyboard ---
    // Queues the keys that type each character of text (CR is Enter, 1B is ESC).
    void typeKeys(std::string_view text);
    void pressAlt(char letter);
    // An extended key by scan code: character 00, or E0 for the grey block.
    void pressKey(uint8_t scan, uint8_t charCode = 0);
    void pressGrey(uint8_t scan) { pressKey(scan, 0xE0); }
    void pressKey(const platform::KeyEvent& key);
    // Waits until the program has read every queued key.
    bool waitForKeysRead(std::chrono::milliseconds wait = kRigWait);

    // --- the screen ---
    // The 80 characters of screen row r, as code page 437 bytes.
    std::string screenRow(int r);
    // All rows joined with "\n", trailing blanks of each row removed.
    std::string screenText();
    uint8_t cellChar(int r, int c);
    uint8_t cellAttr(int r, int c);
    void cursor(int& row, int& col);
    // Waits until `text` appears somewhere on the screen.
    bool waitForScreen(std::string_view text, std::chrono::milliseconds wait = kRigWait);

    // --- files ---
    const std::filesystem::path& programDir() const { return programDir_; }
    const std::filesystem::path& currentDir() const { return currentDir_; }
    static std::string readFile(const std::filesystem::path& p);
    static void writeFile(const std::filesystem::path& p, std::string_view bytes);

  private:
    std::filesystem::path root_;
    std::filesystem::path programDir_;
    std::filesystem::path currentDir_;
    std::filesystem::path savedCwd_;
    std::shared_ptr<platform::LoopbackPort> ports_[3];
};

// Waits until cond() holds or the deadline passes; the condition is checked every millisecond.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds wait = kRigWait);

// A GoogleTest fixture that owns a Rig.
class RigTest : public ::testing::Test {
  protected:
    Rig rig;
};

}  // namespace korvante::test
