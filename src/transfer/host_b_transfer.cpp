#include "transfer/host_b_transfer.h"

#include <atomic>

#include "transfer/cis_b.h"
#include "transfer/transfer_state.h"
#include "ui/key_reader.h"

namespace korvante {

namespace {
std::atomic<int> runs{0};
std::function<void()> observer;  // set only while the receive thread is not running
}  // namespace

void hostStartedBTransfer() {
    runs.fetch_add(1);
    // A test that only watches the entry (the locks held around it) plays no B host.
    if (observer) {
        observer();
        return;
    }
    transferStore(transferState.transferActive, 1);
    transferStore(transferState.bFromMenu, 0);
    // An ESC the main loop read before the session began was typed to the host, not to end it.
    takeEscKeyEvent();
    runBSession();
    transferStore(transferState.transferActive, 0);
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
