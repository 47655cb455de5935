#include "transfer/host_b_transfer.h"

#include <atomic>

namespace korvante {

namespace {
std::atomic<int> runs{0};
std::function<void()> observer;  // set only while the receive thread is not running
}  // namespace

void hostStartedBTransfer() {
    if (observer) observer();
    runs.fetch_add(1);
}

int hostBTransferCountForTests() {
    return runs.load();
}

void setHostBTransferObserverForTests(std::function<void()> fn) {
    observer = std::move(fn);
}

void resetHostBTransferState() {
    runs.store(0);
    observer = nullptr;
}

}  // namespace korvante
