/*
 * Holds the single transferState object and resets its fields one at a time through transferStore,
 * so a reader on another thread may see some fields already reset and others not yet.
 */
#include "transfer/transfer_state.h"

namespace korvante {

TransferState transferState;

void resetTransferState() {
    transferStore(transferState.transferActive, 0);
    transferStore(transferState.transferFailed, 0);
    transferStore(transferState.uploading, 0);
    transferStore(transferState.streaming, 0);
    transferStore(transferState.bSessionActive, 0);
    transferStore(transferState.oneKBlocks, 0);
    transferStore(transferState.startChar, 'C');
    transferStore(transferState.batchSending, 0);
    transferStore(transferState.bFromMenu, 0);
    transferStore(transferState.blockCount, 0);
    transferStore(transferState.byteCount, 0);
}

}  // namespace korvante
