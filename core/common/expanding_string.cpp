#include "core/common/expanding_string.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "board/hal/buffer_printer.h"

ExpandingString::~ExpandingString()
{
    if (!external_buffer) {
        free(buf);
    }
}

// Grows to max(size * 5/4 + 512, used + min_extra), plus one byte for the NUL.
bool ExpandingString::expand(uint32_t min_extra)
{
    if (external_buffer) {
        return false;
    }
    uint32_t newsize = buflen * 5 / 4 + 512;
    if (newsize < used + min_extra) {
        newsize = used + min_extra;
    }
    char *grown = static_cast<char *>(realloc(buf, newsize + 1));
    if (grown == nullptr) {
        allocation_failed = true;
        return false;
    }
    const uint32_t old_allocated = (buf == nullptr) ? 0 : buflen + 1;
    memset(&grown[old_allocated], 0, newsize + 1 - old_allocated);
    buf = grown;
    buflen = newsize;
    return true;
}

void ExpandingString::printf(const char *format, ...)
{
    if (allocation_failed) {
        return;
    }
    if ((buf == nullptr || used == buflen) && !expand(0)) {
        return;
    }
    for (int attempt = 0; attempt < 2; attempt++) {
        va_list ap;
        va_start(ap, format);
        const int n = NV_HAL::vsnprintf(&buf[used], buflen - used, format, ap);
        va_end(ap);
        if (n < 0) {
            buf[used] = '\0';
            return;
        }
        if (uint32_t(n) < buflen - used) {
            used += uint32_t(n);
            return;
        }
        // did not fit: grow to hold the text and its NUL, then format again
        if (attempt == 1 || !expand(uint32_t(n) + 1)) {
            // drop the cut text rather than leave it visible past the end
            buf[used] = '\0';
            return;
        }
    }
}

bool ExpandingString::append(const char *data, uint32_t length)
{
    if (allocation_failed) {
        return false;
    }
    if (length == 0) {
        // nothing to copy; an empty string has no buffer to copy into
        return true;
    }
    if (used + length > buflen && !expand(length)) {
        return false;
    }
    if (data != nullptr) {
        memcpy(&buf[used], data, length);
    }
    used += length;
    return true;
}

void ExpandingString::set_buffer(char *buffer, uint32_t size, uint32_t used_length)
{
    if (!external_buffer) {
        free(buf);
    }
    buf = buffer;
    buflen = size;
    used = used_length;
    allocation_failed = false;
    external_buffer = true;
}
