#include "logs/call_log.h"

#include <atomic>

namespace korvante {

namespace {
std::atomic<int> endCalls{0};
}  // namespace

void OpenCallLog() {}

void CloseCallLog() {}

void EndCall() {
    endCalls.fetch_add(1);
}

int endCallCountForTests() {
    return endCalls.load();
}

void resetCallLogState() {
    endCalls.store(0);
}

}  // namespace korvante
