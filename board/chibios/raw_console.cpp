/*
 * Formats console text and passes it to an installed writer in pieces of up to 64 bytes.
 * console_printf prints through a replaceable hook that starts as raw_console_vprintf, which
 * formats into a stream on the stack. The stream's destructor sends the last partial piece.
 */
#include "board/chibios/raw_console.h"

#include "board/hal/better_stream.h"
#include "board/hal/print_vprintf.h"

namespace {

RawConsoleWriter raw_writer;

// Collects formatted text in small pieces for the writer.
class RawConsoleStream : public NV_HAL::BetterStream {
public:
    ~RawConsoleStream() { flush(); }

    using BetterStream::write;
    size_t write(uint8_t byte) override
    {
        // A full buffer is sent before the new byte is stored, so used stays within the array.
        if (used == sizeof(pending)) {
            flush();
        }
        pending[used++] = byte;
        return 1;
    }
    size_t write(const uint8_t *data, size_t length) override
    {
        for (size_t i = 0; i < length; i++) {
            write(data[i]);
        }
        return length;
    }
    uint32_t available() override { return 0; }
    bool read(uint8_t &) override { return false; }
    bool discard_input() override { return false; }
    uint32_t txspace() override { return 0; }

private:
    uint8_t pending[64];
    size_t used = 0;

    void flush()
    {
        if (used > 0 && raw_writer != nullptr) {
            raw_writer(pending, used);
        }
        // Reset even without a writer: the text is dropped and the buffer has room again.
        used = 0;
    }
};

}  // namespace

void set_raw_console_writer(RawConsoleWriter writer)
{
    raw_writer = writer;
}

void raw_console_vprintf(const char *fmt, va_list args)
{
    RawConsoleStream stream;
    print_vprintf(&stream, fmt, args);
}

void (*vprintf_console_hook)(const char *fmt, va_list args) = raw_console_vprintf;

void console_printf(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprintf_console_hook(fmt, args);
    va_end(args);
}
