// The receive thread: the only reader of the port while the terminal is in use. It fetches bytes
// from a 100-byte buffer filled by port reads and shows them, handing escape sequences to the
// emulation and each shown character to the capture log, printer and redisplay buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/system/semaphores.h"

namespace korvante {

constexpr int kReadBufferSize = 100;

// Data read from the port and not yet processed. Owned by the receive thread.
struct ReadBuffer {
    uint8_t data[kReadBufferSize];
    uint16_t count = 0;  // bytes left
    uint16_t index = 0;  // next byte
};

// The semaphores around the port and the screen.
extern platform::PauseEvent pauseFlag;
extern platform::RamSemaphore portReadLock;
extern platform::RamSemaphore portWriteLock;

// Makes the receive thread stand still (its pending read returns at once) and takes the port-read
// lock; the caller may then draw anywhere and read the port itself. Once it returns, no received
// byte is shown, captured or stored until resumeReceiver; bytes already in ReadBuffer wait there.
// Waits without limit while a host-started transfer holds the lock. Never fails.
void pauseReceiver();
// Ends the pause begun by pauseReceiver on the same thread. Never fails.
void resumeReceiver();

// For a transfer the host started, run on this thread with both port locks: gives up the
// port-write lock before the transfer's closing notice, so that a key typed meanwhile goes to
// the host at once. The read lock stays to the end, so nothing is shown once a pause has been
// granted. Does nothing on a thread that does not hold the lock so (a transfer from a menu or a
// script).
void releaseHostTransferWriteLock();

// Bytes a transfer read from the port past its own end, handed back to come before anything
// still on the port, as received bytes. The caller holds the port-read lock (a pause, or the
// receive thread running a host-started transfer).
void giveBackReceivedBytes(const uint8_t* data, size_t size);

// The next received byte, waiting as long as it takes (also across a pause). Only the receive
// thread calls it: the escape handling fetches the rest of a sequence with it.
uint8_t fetchByte();
// Handles one received byte by the terminal's byte rules (it may fetch more for a sequence).
void processByte(uint8_t x);
// The thread body: fetch and process forever (until stopReceiveThreadForTests). Runs of bytes
// without a rule of their own are shown, captured and stored in one piece each, exactly as
// processByte would handle them one by one. It watches the bytes for a host's ZMODEM offer
// (while automatic ZMODEM downloads are on) and runs the download there, holding the port-write
// and port-read locks; nothing of the offer is shown.
void receiveThreadBody();
// Starts the receive thread (8192-byte stack asked for); does nothing if it is running. If the
// thread cannot be created the program goes on without it.
void startReceiveThread();

// True while the receive thread waits for the port with nothing left in its buffer: the test rig
// uses it to know everything sent so far has been processed. False while the thread is not
// running. Takes about a millisecond (it looks twice, to be sure a read has not just taken bytes).
bool receiveIdle();
// Bytes the receive thread has read from the port since the last reset.
uint64_t receivedByteCount();

// Whether the host may start a transfer by itself now (a ZMODEM offer, a B ENQ) as far as the
// call is concerned: a dialled host may; a caller who reached the built-in modem's listening
// port only when the setup allows it.
bool hostMayStartTransfers();

// Tests only: makes the thread body return at its next fetch (also from inside a sequence or a
// wait at the pause flag) and waits up to 10 s for it to end; false if it did not end.
bool stopReceiveThreadForTests();
// Tests only: called in place of the download when an offer is seen (set only while the thread
// is not running; an empty function puts the download back).
void setZmodemOfferObserverForTests(std::function<void()> observer);
// The scan code of the key this thread queues when a host's ZMODEM receiver asks for files (its
// ZRINIT seen on the terminal): no keyboard sends it, and the command table opens the upload
// prompt for it.
constexpr uint8_t kScanHostAsksUpload = 0xF1;
// The scan code of the key this thread queues when the device of a lost port is back under its
// name (a pulled adapter plugged in again): the command table opens the port's name again for it.
constexpr uint8_t kScanPortBack = 0xF2;
// The main thread has taken the request: a later ZRINIT asks again.
void zmodemUploadRequestTaken();
// Tests only: called in place of queueing the key (set only while the thread is not running).
void setZmodemUploadRequestObserverForTests(std::function<void()> observer);
// Tests only: how often the receive thread has woken from its wait on a lost port's name, and
// how often it has read a port whose device was gone (each must stay small while it is gone).
uint64_t deviceWatchWakeupsForTests();
uint64_t lostPortReadsForTests();
// Stops the thread, empties ReadBuffer and clears the pause flag and both locks.
void resetReceiveState();

}  // namespace korvante
