// Console output of one escape sequence, gathered so the console's TTY output gets it in one
// write (a long pass-through is written in pieces as the buffer fills).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/console/console.h"

namespace korvante {

class SequenceWriter {
  public:
    SequenceWriter() = default;
    SequenceWriter(const SequenceWriter&) = delete;
    SequenceWriter& operator=(const SequenceWriter&) = delete;

    // Adds one byte, writing out what is gathered first when the buffer is full.
    void put(uint8_t b) {
        if (count_ == sizeof buffer_) flush();
        buffer_[count_++] = static_cast<char>(b);
    }
    void put(std::string_view bytes) {
        for (char c : bytes) put(static_cast<uint8_t>(c));
    }
    // Writes what is gathered to the console. Call it before reading the cursor.
    void flush() {
        if (count_ != 0) platform::consoleWriteTTY(std::string_view(buffer_, count_));
        count_ = 0;
    }

  private:
    char buffer_[512];
    size_t count_ = 0;
};

// Console output gathered into a caller's buffer, for the receive thread's batches: a sequence
// that would not fit sets `overflow`, and the batch then leaves it to escapeSequence.
struct SequenceOutput {
    char* data;
    size_t capacity;
    size_t length = 0;
    bool overflow = false;

    void put(uint8_t b) {
        if (length == capacity) {
            overflow = true;
            return;
        }
        data[length++] = static_cast<char>(b);
    }
    void put(std::string_view bytes) {
        for (char c : bytes) put(static_cast<uint8_t>(c));
    }
};

}  // namespace korvante
