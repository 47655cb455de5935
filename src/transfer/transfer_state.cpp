#include "transfer/transfer_state.h"

#include <atomic>

namespace korvante {

TransferState transferState;

void resetTransferState() {
    std::atomic_ref<uint8_t>(transferState.transferActive).store(0, std::memory_order_relaxed);
    std::atomic_ref<uint8_t>(transferState.transferFailed).store(0, std::memory_order_relaxed);
}

}  // namespace korvante
