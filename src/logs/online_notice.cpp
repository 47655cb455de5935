#include "logs/online_notice.h"

#include <atomic>

#include "core/background_threads.h"

namespace korvante {

namespace {
// Counted on the main thread, read by tests on theirs.
std::atomic<int> g_onlineLines{0};
std::atomic<int> g_callStarts{0};
}  // namespace

void ShowOnlineLine() {
    if (loadDialResult() >= 5) return;
    g_onlineLines.fetch_add(1);
    StartCall();
}

void StartCall() {
    g_callStarts.fetch_add(1);
}

int onlineLinesForTests() {
    return g_onlineLines.load();
}

int callStartsForTests() {
    return g_callStarts.load();
}

void resetOnlineNoticeState() {
    g_onlineLines.store(0);
    g_callStarts.store(0);
}

}  // namespace korvante
