// The directory tests' world: the rig with the toolkit, setup, directory and screen state at
// their start-up values, no DPATH, entries and directory files built byte for byte, and the
// directory screen or the editor run aside so the test can look at the screen while it waits
// for a key.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <string_view>

#include "dialer/access_codes.h"
#include "dialer/dialer.h"
#include "dialer/directory_file.h"
#include "dialer/directory_screen.h"
#include "dialer/entry_editor.h"
#include "platform/host_terminal/beep.h"
#include "platform/keyboard/keyboard.h"
#include "setup/setup_record.h"
#include "support/concat.h"
#include "support/rig.h"
#include "ui/key_reader.h"
#include "ui/toolkit_fixture.h"
#include "ui/toolkit_state.h"

namespace korvante::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An entry in use: name blank-padded, number right-justified.
inline DirectoryEntry usedEntry(std::string_view name, std::string_view number = "555-1234") {
    DirectoryEntry e = EmptyEntry;
    std::memcpy(e.name, name.data(), std::min(name.size(), sizeof e.name));
    const std::size_t len = std::min(number.size(), sizeof e.number);
    std::memcpy(e.number + sizeof e.number - len, number.data(), len);
    e.inUse = 1;
    return e;
}

inline std::string entryBytes(const DirectoryEntry& e) {
    return std::string(reinterpret_cast<const char*>(&e), sizeof e);
}

// The 30 name cells of an entry as text.
inline std::string nameOf(const DirectoryEntry& e) {
    return std::string(e.name, sizeof e.name);
}

inline std::string padded(std::string_view s, std::size_t width) {
    std::string out(s);
    out.resize(width, ' ');
    return out;
}

// A directory file as the program writes it: header (26th character `c26`), entries 1 to 200
// (those not given are empty), then a 62-byte tail of `tail`.
inline std::string directoryFile(const std::function<DirectoryEntry(int)>& entry = nullptr,
                                 char c26 = 'y', char tail = '\0') {
    std::string bytes = "KorvANTE Dialing Director";
    bytes += c26;
    bytes += '\0';
    for (int n = 1; n <= kDirectoryEntries; ++n) bytes += entryBytes(entry ? entry(n) : EmptyEntry);
    bytes += std::string(62, tail);
    return bytes;
}

// Entry n of a file's bytes.
inline std::string fileEntry(const std::string& file, int n) {
    return file.substr(27 + static_cast<std::size_t>(n - 1) * 62, 62);
}

// How many error beeps (400 Hz, 50 ms then 200 Hz) were heard, whatever else sounded.
inline int errorBeepCount() {
    int n = 0;
    for (const auto& t : platform::recordedTones())
        if (t == platform::BeepTone{400, 50}) ++n;
    return n;
}

class DirectoryTest : public ToolkitTest {
  protected:
    DirectoryTest() {
        resetDirectoryWorld();
        unsetenv("DPATH");
    }
    ~DirectoryTest() override {
        resetDirectoryWorld();
        unsetenv("DPATH");
    }
    static void resetDirectoryWorld() {
        resetDirectoryState();
        resetDirectoryScreenState();
        resetDialerState();
        resetAccessCodesState();
    }

    // Every slot 1 to 200 in use, named "ENTRY n".
    static void fillDirectory(int upTo = kDirectoryEntries) {
        for (int n = 1; n <= upTo; ++n)
            directoryEntry(n) = usedEntry(concat("ENTRY ", std::to_string(n)));
    }

    // A loaded directory file in the current directory, held by the table.
    void loadFreshDirectory() { ASSERT_EQ(EnsureDirectoryLoaded(), 1); }

    // Queues two keys the directory screen does not know and waits until both have been read:
    // the screen reads the second only once it has handled the first and every key before, so
    // all of those are then done. Each marker beeps: settle() adds 2 to the error beeps.
    bool settle() {
        pushKeys({'~', '~'});
        return waitUntil([] { return platform::kbdQueuedKeys() == 0; });
    }
    // Waits until exactly `n` error beeps have been heard (the last marker's may still come).
    static bool errorBeepsReach(int n) {
        return waitUntil([n] { return errorBeepCount() >= n; }) && errorBeepCount() == n;
    }
};

// Runs a UI call on a thread of its own, so the test can watch the screen while it waits for
// keys. Should it still run at the end, ESC is pressed until it returns and the test fails.
class RunAside {
  public:
    explicit RunAside(std::function<int()> call) : done_(std::async(std::launch::async, call)) {}
    ~RunAside() {
        if (done_.valid()) result();
    }
    int result(std::chrono::milliseconds wait = 20s) {
        if (done_.wait_for(wait) != std::future_status::ready) {
            ADD_FAILURE() << "the call did not return; ESC pressed until it did";
            while (done_.wait_for(50ms) != std::future_status::ready) pushKeys({kKeyEsc});
        }
        return done_.get();
    }
    bool finished() { return done_.wait_for(0s) == std::future_status::ready; }
    // ESC, then its result.
    int leave() {
        pushKeys({kKeyEsc});
        return result();
    }

  private:
    std::future<int> done_;
};

}  // namespace korvante::test
