/*
 * Sets up and tears down the surroundings a test runs the program in, and passes the test's input
 * and checks directly to the platform layer. Keys and host bytes go into the keyboard queue and
 * the loopback ports; cells and line bytes are read back at once or polled until a deadline. The
 * platform services and the working directory belong to the whole process, so two rigs must not be
 * alive together.
 */
#include "support/rig.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/console/console.h"
#include "platform/host_terminal/beep.h"
#include "platform/keyboard/keyboard.h"
#include "platform/keyboard/pc_key_codes.h"
#include "platform/serial/serial_devices.h"
#include "platform/serial/serial_driver.h"
#include "platform/system/paths.h"
#include "platform/system/system_state.h"
#include "support/concat.h"

namespace korvante::test {

namespace fs = std::filesystem;
using namespace platform;

namespace {

// Run on both construction and destruction, so a rig neither inherits settings from an earlier
// test nor leaves its own behind.
void resetPlatform() {
    resetConsoleState();
    resetKeyboardState();
    resetSerialState();
    resetSystemState();
    resetBeepState();
}

}  // namespace

Rig::Rig() {
    resetPlatform();
    // Tests hear no sound and wait for no tone; they read the recorded tones instead.
    setBeepSleeps(false);
    startToneRecording();
    setSerialLockDirectory("");

    // mkdtemp overwrites the six X's in place, so it needs this writable string; afterwards tmpl
    // holds the real path.
    std::string tmpl = (fs::temp_directory_path() / "korvante-rig-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    programDir_ = root_ / "home";
    currentDir_ = root_ / "cwd";
    fs::create_directories(programDir_);
    fs::create_directories(currentDir_);
    setProgramHome(programDir_.string());
    // Saved before entering the new directory, because the destructor has to go back there.
    savedCwd_ = fs::current_path();
    fs::current_path(currentDir_);

    // No serial adapter of the machine's own is listed: a test makes its own by-id links.
    setSerialDeviceDirectory((root_ / "no-serial-by-id").string());
    // COM numbers count from 1 and the array from 0: n = 2 registers "rig2", keeps it in ports_[1]
    // and points COM2 at "loopback:rig2".
    for (int n = 1; n <= 3; ++n) {
        std::string name = concat("rig", std::to_string(n));
        ports_[n - 1] = registerLoopback(name);
        setComDevice(n, concat("loopback:", name));
    }
}

Rig::~Rig() {
    resetPlatform();
    std::error_code ec;
    // Left before it is removed, as the process should not stay in a deleted directory. The
    // error_code overloads report failures without throwing out of the destructor.
    fs::current_path(savedCwd_, ec);
    fs::remove_all(root_, ec);
}

LoopbackPort& Rig::port(int n) {
    return *ports_[n - 1];
}

void Rig::hostSends(std::string_view bytes, int n) {
    port(n).hostSend(bytes);
}

std::string Rig::lineReceived(int n) {
    return port(n).lineReceived();
}

std::string Rig::takeLine(int n) {
    return port(n).takeLineReceived();
}

bool Rig::waitForLine(std::string_view text, std::chrono::milliseconds wait, int n) {
    return port(n).waitForLine(
        [text](std::string_view line) { return line.find(text) != std::string_view::npos; },
        SerialClock::now() + wait);
}

void Rig::typeKeys(std::string_view text) {
    // The cast keeps bytes from 80 hex up positive where char is signed.
    for (char ch : text) kbdPushKey(keyForChar(static_cast<uint8_t>(ch)));
}

void Rig::pressAlt(char letter) {
    kbdPushKey(keyForAlt(letter));
}

void Rig::pressKey(uint8_t scan, uint8_t charCode) {
    kbdPushKey(keyForScan(scan, charCode));
}

void Rig::pressKey(const KeyEvent& key) {
    kbdPushKey(key);
}

bool Rig::waitForKeysRead(std::chrono::milliseconds wait) {
    // An empty queue means the keys were taken, not that the program has acted on them; wait for
    // the screen or the line to see their effect.
    return waitUntil([] { return kbdQueuedKeys() == 0; }, wait);
}

std::string Rig::screenRow(int r) {
    std::string row(kConsoleCols, ' ');
    for (int c = 0; c < kConsoleCols; ++c) row[c] = static_cast<char>(consoleCellAt(r, c).ch);
    return row;
}

std::string Rig::screenText() {
    std::string text;
    for (int r = 0; r < consoleRowCount(); ++r) {
        std::string row = screenRow(r);
        // For a blank row the search gives npos, and npos + 1 wraps to 0, so the whole row is
        // erased.
        row.erase(row.find_last_not_of(' ') + 1);
        if (r) text += '\n';
        text += row;
    }
    return text;
}

uint8_t Rig::cellChar(int r, int c) {
    return consoleCellAt(r, c).ch;
}

uint8_t Rig::cellAttr(int r, int c) {
    return consoleCellAt(r, c).attr;
}

void Rig::cursor(int& row, int& col) {
    consoleGetCursorPos(row, col);
}

bool Rig::waitForScreen(std::string_view text, std::chrono::milliseconds wait) {
    return waitUntil(
        [&] {
            // Rows are searched one at a time, so text that wraps onto the next row is not found.
            for (int r = 0; r < consoleRowCount(); ++r)
                if (screenRow(r).find(text) != std::string::npos) return true;
            return false;
        },
        wait);
}

std::string Rig::readFile(const fs::path& p) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void Rig::writeFile(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!cond()) {
        // A last check, for a condition that came true during the final sleep. A condition that
        // already holds succeeds even with a wait of zero.
        if (std::chrono::steady_clock::now() >= deadline) return cond();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace korvante::test
