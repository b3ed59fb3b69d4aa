/*
 * Decodes single hex digits and fills fixed-width text fields.
 */
#include "core/common/string_util.h"

bool hex_to_uint8(uint8_t character, uint8_t &value)
{
    if (character >= '0' && character <= '9') {
        value = uint8_t(character - '0');
    } else if (character >= 'A' && character <= 'F') {
        value = uint8_t(character - 'A' + 10);
    } else if (character >= 'a' && character <= 'f') {
        value = uint8_t(character - 'a' + 10);
    } else {
        // value keeps its old contents here, so callers must check the result first.
        return false;
    }
    return true;
}

void strncpy_noterm(char *destination, const char *source, size_t n)
{
    size_t i = 0;
    for (; i < n && source[i] != '\0'; i++) {
        destination[i] = source[i];
    }
    // Only one NUL is written; bytes after it keep their old contents.
    if (i < n) {
        destination[i] = '\0';
    }
}
