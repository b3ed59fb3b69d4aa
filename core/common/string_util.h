#pragma once

#include <stddef.h>
#include <stdint.h>

// "0".."9", "A".."F" and "a".."f" give 0..15; false for anything else.
bool hex_to_uint8(uint8_t character, uint8_t &value);

// Copies at most n characters, adding the NUL only when the source is shorter
// than n (for fixed-width text fields).
void strncpy_noterm(char *destination, const char *source, size_t n);
