// The macro tests' world: the rig with COM1 open, the macro sets, the script launch, the
// directory and the toolkit at their start-up values, no DPATH, known colours, and helpers to
// fill slots and build macro files byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dialer/dialer.h"
#include "dialer/directory_file.h"
#include "macros/macros.h"
#include "macros/script_launch.h"
#include "platform/host_terminal/beep.h"
#include "platform/system/files.h"
#include "serial/port_fixture.h"
#include "setup/setup_record.h"

namespace korvante::test {

namespace fs = std::filesystem;

constexpr uint8_t kMacroNormal = 0x1E;
constexpr uint8_t kMacroBar = 0xE1;  // the normal attribute with its halves exchanged
constexpr uint8_t kPopupNormal = 0x2F;
constexpr uint8_t kPopupHighlight = 0x3E;

// Writes text into a 50-byte slot, the rest of it 0 (a text of 50 leaves no terminator).
inline void putSlot(char (&slot)[kMacroSlotBytes], std::string_view text) {
    std::memset(slot, 0, sizeof slot);
    std::memcpy(slot, text.data(), std::min(text.size(), sizeof slot));
}

// A macro file: the header text and its 0 byte, then the slots given (the others empty).
inline std::string macroFile(std::string_view header, const std::vector<std::string>& texts,
                             std::size_t headerBytes) {
    std::string bytes(header);
    bytes.resize(headerBytes, '\0');
    for (int k = 0; k < kMacroSlots; ++k) {
        std::string slot = k < static_cast<int>(texts.size()) ? texts[k] : std::string();
        slot.resize(kMacroSlotBytes, '\0');
        bytes += slot;
    }
    return bytes;
}
inline std::string keyMacroFile(const std::vector<std::string>& texts) {
    return macroFile(kKeyMacroHeader, texts, sizeof keyMacros.header);
}
inline std::string scriptMacroFile(const std::vector<std::string>& texts) {
    return macroFile(kScriptMacroHeader, texts, sizeof scriptMacros.header);
}

// A screen row: text, then blanks to the 80th column.
inline std::string padded(std::string_view text) {
    std::string row(text);
    row.resize(80, ' ');
    return row;
}

inline std::string slotString(const char (&slot)[kMacroSlotBytes]) {
    return std::string(slot, strnlen(slot, sizeof slot));
}

// How many error beeps (400 Hz then 200 Hz) were recorded.
inline int errorBeeps() {
    int n = 0;
    for (const auto& t : platform::recordedTones())
        if (t == platform::BeepTone{400, 50}) ++n;
    return n;
}

// What the script stand-in saw at each hand-over.
struct HandOver {
    std::string name;
    std::string contents;  // what could be read from the open file
    bool running = false;  // scriptRunning was 1
    bool paused = false;   // the receive thread stood still
    int writeResult = 0;   // what writing through the handle got
    bool shared = false;   // an exclusive open by someone else was refused meanwhile
};

class MacroTest : public PortFixture {
  protected:
    MacroTest() {
        resetWorld();
        setupRecord.macroColors = {kMacroNormal, 0x70};
        setupRecord.popupColors = {kPopupNormal, kPopupHighlight};
    }
    ~MacroTest() override { resetWorld(); }

    static void resetWorld() {
        resetMacrosState();
        resetScriptLaunchState();
        resetDirectoryState();
        resetDialerState();
        platform::resetBeepState();
        unsetenv("DPATH");
    }

    // Every hand-over is recorded here instead of being run.
    void recordHandOvers() {
        {
            std::lock_guard lock(mutex_);
            handOvers_.clear();
        }
        setScriptInterpreterForTests([this](platform::FileHandle file, const std::string& name) {
            HandOver seen;
            seen.name = name;
            char buffer[256];
            uint32_t got = 0;
            while (platform::fileRead(file, buffer, sizeof buffer, got) == platform::kNoError &&
                   got > 0) {
                seen.contents.append(buffer, got);
            }
            seen.running = loadSharedByte(scriptRunning) == 1;
            seen.paused = pauseFlag.isSet();
            uint32_t written = 0;
            seen.writeResult = platform::fileWrite(file, "x", 1, written);
            seen.shared = !fileReleased(name);
            if (onHandOver) onHandOver(seen);
            std::lock_guard lock(mutex_);
            handOvers_.push_back(seen);
        });
    }
    std::vector<HandOver> handOvers() {
        std::lock_guard lock(mutex_);
        return handOvers_;
    }

    // True when nobody holds the file any more: an exclusive open gets it.
    static bool fileReleased(const std::string& path) {
        platform::FileHandle h = platform::kNoFileHandle;
        const auto mode = platform::kAccessReadWrite | platform::kShareDenyReadWrite;
        if (platform::fileOpen(path, platform::kOpenExisting, mode, h) != platform::kNoError)
            return false;
        platform::fileClose(h);
        return true;
    }

    // Called with what each hand-over saw, inside it.
    std::function<void(const HandOver&)> onHandOver;

  private:
    std::mutex mutex_;
    std::vector<HandOver> handOvers_;
};

}  // namespace korvante::test
