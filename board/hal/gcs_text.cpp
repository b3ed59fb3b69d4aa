/*
 * Formats operator messages on the stack and passes them to one installed sender function.
 */
#include "board/hal/gcs_text.h"

#include <cstdarg>

#include "board/hal/buffer_printer.h"

namespace NV_HAL {

namespace {
constexpr size_t STATUS_TEXT_LENGTH = 50;
GcsTextSender sender;
}  // namespace

void set_gcs_text_sender(GcsTextSender s)
{
    sender = s;
}

void gcs_send_text(uint8_t severity, const char *fmt, ...)
{
    if (sender == nullptr) {
        return;
    }
    // One byte more for the terminator; longer text is cut at 50 characters.
    char text[STATUS_TEXT_LENGTH + 1];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    sender(severity, text);
}

}  // namespace NV_HAL
