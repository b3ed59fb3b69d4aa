#pragma once

#include <stdint.h>

// A growable text buffer for building files and reports. Its own buffer is
// one byte longer than its size and space gained by growing is zeroed, so the
// text always reads as a NUL-terminated string.
class ExpandingString {
public:
    ExpandingString() = default;
    ~ExpandingString();

    ExpandingString(const ExpandingString &) = delete;
    ExpandingString &operator=(const ExpandingString &) = delete;

    const char *get_string() const { return buf; }
    uint32_t get_length() const { return used; }
    uint32_t get_size() const { return buflen; }
    bool has_failed_allocation() const { return allocation_failed; }

    // Appends formatted text; nothing once an allocation has failed.
    void printf(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // Appends bytes; with null data only the length advances, for the caller
    // to fill in. False when the space could not be had.
    bool append(const char *data, uint32_t length);
    // Frees an own buffer and works in the caller's from now on, which holds
    // used_length bytes already; it is never grown nor freed.
    void set_buffer(char *buffer, uint32_t size, uint32_t used_length);
    // Grows an own buffer to max(size * 5/4 + 512, length + min_extra) bytes; false, with
    // the failed flag set, when that cannot be had, and false for a caller's buffer.
    bool expand(uint32_t min_extra);

private:
    char *buf = nullptr;
    uint32_t buflen = 0;
    uint32_t used = 0;
    bool allocation_failed = false;
    bool external_buffer = false;
};
