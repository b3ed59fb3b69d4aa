#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "board/hal/printf_format.h"

namespace NV_HAL {

// A byte stream with formatted output: a serial port, a caller's buffer or a growing text.
class BetterStream {
public:
    virtual void printf(const char *fmt, ...) NV_PRINTF_FORMAT(2, 3);
    virtual void vprintf(const char *fmt, va_list args) NV_PRINTF_FORMAT(2, 0);

    virtual size_t write(uint8_t byte) = 0;
    virtual size_t write(const uint8_t *data, size_t length) = 0;
    virtual size_t write(const char *text);

    virtual uint32_t available() = 0;
    // The next byte, or -1 when there is none.
    virtual int16_t read();
    virtual bool read(uint8_t &byte) = 0;
    virtual bool discard_input() = 0;
    // Reads up to `count` bytes; the number read, never more than `count`. A negative result
    // is a failure of the stream, never a byte count.
    virtual int32_t read(uint8_t *buffer, uint16_t count);
    virtual uint32_t txspace() = 0;

protected:
    ~BetterStream() = default;
};

}  // namespace NV_HAL
