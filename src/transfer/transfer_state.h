// The flags the transfer engines share with the status window and the event notice. Only the
// two the notice reads live here so far; the transfer engines add the rest.
#pragma once

#include <cstdint>

namespace korvante {

// A host-started B transfer runs on the receive thread, so every field may be read on one thread
// while another writes it: access them through std::atomic_ref (relaxed), never plainly.
struct TransferState {
    uint8_t transferActive = 0;  // 1 while a transfer runs and until its notice is given
    uint8_t transferFailed = 0;  // 1 when the transfer ended without its file complete
};

// The state of the one transfer the program runs at a time.
extern TransferState transferState;

// Back to "no transfer": both flags 0. Never fails.
void resetTransferState();

}  // namespace korvante
