// The flags and counters the transfer engines share with the transfer frame, the status window
// and the event notice.
#pragma once

#include <atomic>
#include <cstdint>

namespace korvante {

// A host-started B transfer runs on the receive thread, so every field may be read on one thread
// while another writes it: access them through std::atomic_ref (relaxed), never plainly;
// transferLoad and transferStore below do that.
struct TransferState {
    uint8_t transferActive = 0;   // 1 while a transfer runs and until its notice is given
    uint8_t transferFailed = 0;   // 1 when the transfer ended without its file complete
    uint8_t uploading = 0;        // 1 after PgUp (send), 0 after PgDn (receive)
    uint8_t streaming = 0;        // 1 for YMODEM-G; cleared before every opening of the menu
    uint16_t bSessionActive = 0;  // the B session runs while 1; cleared before the menu
    uint8_t oneKBlocks = 0;       // 1: 1024-byte blocks may be sent and are accepted
    uint8_t startChar = 'C';      // what a receiver asks with: "C", or "G" for a YMODEM-G download
    uint8_t batchSending = 0;     // 1 while a YMODEM batch is sent: no purge before each file
    uint8_t bFromMenu = 0;        // 1: the B session runs on the main thread, started from the menu
    uint16_t blockCount = 0;      // blocks transferred, for the Block field
    uint32_t byteCount = 0;       // bytes transferred, for the Bytes field
};

// The state of the one transfer the program runs at a time.
extern TransferState transferState;

// Reads a field of transferState (relaxed). Never fails.
template <typename T>
inline T transferLoad(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

// Writes a field of transferState (relaxed). Never fails.
template <typename T, typename V>
inline void transferStore(T& field, V value) {
    std::atomic_ref<T>(field).store(static_cast<T>(value), std::memory_order_relaxed);
}

// Back to "no transfer": every flag and counter 0, startChar "C". Never fails.
void resetTransferState();

}  // namespace korvante
