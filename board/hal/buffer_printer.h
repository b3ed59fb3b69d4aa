#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "board/hal/better_stream.h"
#include "board/hal/printf_format.h"

// A stream over a caller's fixed buffer: stores what fits and counts everything offered, so
// that the caller learns the length the whole text would have had.
class BufferPrinter : public NV_HAL::BetterStream {
public:
    BufferPrinter(char *buffer, size_t capacity) : buffer(buffer), capacity(capacity) {}

    using BetterStream::write;
    size_t write(uint8_t byte) override;
    size_t write(const uint8_t *data, size_t length) override;

    uint32_t available() override { return 0; }
    bool read(uint8_t &) override { return false; }
    bool discard_input() override { return false; }
    uint32_t txspace() override { return 0; }

    // Characters offered so far, stored or not.
    size_t count() const { return offered; }

private:
    char *buffer;
    size_t capacity;
    size_t offered = 0;
};

namespace NV_HAL {

// Bounded formatting as the standard vsnprintf: writes at most size - 1 characters and a
// terminator (nothing when size is 0) and returns the length of the whole text.
int vsnprintf(char *buffer, size_t size, const char *fmt, va_list args) NV_PRINTF_FORMAT(3, 0);
int snprintf(char *buffer, size_t size, const char *fmt, ...) NV_PRINTF_FORMAT(3, 4);

}  // namespace NV_HAL
