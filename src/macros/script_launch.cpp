#include "macros/script_launch.h"

#include <atomic>

namespace korvante {

std::string startupScriptName;

namespace {

std::atomic<int> g_startupScriptRuns{0};
std::atomic<int> g_entryScriptRuns{0};

}  // namespace

void RunStartupScript() {
    g_startupScriptRuns.fetch_add(1);
}

void RunEntryScript() {
    g_entryScriptRuns.fetch_add(1);
}

int startupScriptRunsForTests() {
    return g_startupScriptRuns.load();
}

int entryScriptRunsForTests() {
    return g_entryScriptRuns.load();
}

void resetScriptLaunchState() {
    startupScriptName.clear();
    g_startupScriptRuns.store(0);
    g_entryScriptRuns.store(0);
}

}  // namespace korvante
