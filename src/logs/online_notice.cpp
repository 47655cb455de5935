#include "logs/online_notice.h"

#include <atomic>
#include <cstring>
#include <string>

#include "core/background_threads.h"
#include "dialer/dialer.h"
#include "dialer/directory_file.h"
#include "platform/console/console.h"

namespace korvante {

namespace {
// Counted on the main thread, read by tests on theirs.
std::atomic<int> g_onlineLines{0};
std::atomic<int> g_callStarts{0};

// The name of the entry dialed last as stored; blanks when nothing was dialed.
void dialedName(char (&name)[kCallNameLength]) {
    std::memset(name, ' ', sizeof name);
    if (dialedEntry != nullptr) std::memcpy(name, dialedEntry->name, sizeof name);
}
}  // namespace

void ShowOnlineLine() {
    if (loadDialResult() >= 5) return;
    g_onlineLines.fetch_add(1);
    char name[kCallNameLength];
    dialedName(name);
    std::string line = "\r\nOnline to ";
    line.append(name, sizeof name);
    line += "\r\n";
    platform::consoleWriteTTY(line);
    StartCall();
}

void StartCall() {
    g_callStarts.fetch_add(1);
    char name[kCallNameLength];
    dialedName(name);
    recordCallStart(name);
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
