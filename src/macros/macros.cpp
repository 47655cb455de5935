#include "macros/macros.h"

#include <atomic>

#include "ui/sounds.h"

namespace korvante {

namespace {

// Written on the main thread, read by tests on theirs.
std::atomic<int> g_lastKeyMacroSlot{-1};
std::atomic<int> g_lastScriptMacroScan{-1};

}  // namespace

void LoadDefaultMacros() {}

void SendKeyMacro(int slot) {
    g_lastKeyMacroSlot.store(slot);
    errorBeep();
}

void RunScriptMacro(uint8_t scan) {
    g_lastScriptMacroScan.store(scan);
    errorBeep();
}

int lastKeyMacroSlotForTests() {
    return g_lastKeyMacroSlot.load();
}

int lastScriptMacroScanForTests() {
    return g_lastScriptMacroScan.load();
}

void resetMacrosState() {
    g_lastKeyMacroSlot.store(-1);
    g_lastScriptMacroScan.store(-1);
}

}  // namespace korvante
