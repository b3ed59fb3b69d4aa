#pragma once

// File names: path components in UTF-8, long names in UTF-16 (up to 255 units),
// and the 8.3 short names every entry carries beside its long name.

#include <stddef.h>
#include <stdint.h>

namespace fat {

constexpr uint32_t kMaxNameLength = 255;  // UTF-16 units of a long name
constexpr uint32_t kShortNameLength = 11;

// Decodes the UTF-8 path component [begin, end) into UTF-16. Trailing dots and spaces
// are dropped, as every FAT implementation does. False for malformed UTF-8, a character
// not allowed in a name, or a name that is empty (also "." and "..") or too long.
bool decode_name(const char* begin, const char* end, uint16_t* out, uint32_t& length);

// Encodes a UTF-16 name as NUL-terminated UTF-8; false when it does not fit.
bool encode_name(const uint16_t* name, uint32_t length, char* out, size_t out_size);

// Names compare without regard to the case of ASCII letters.
bool same_name(const uint16_t* a, const uint16_t* b, uint32_t length);
uint16_t fold_case(uint16_t c);

// Case bits of a short entry: the base or the extension is shown in lower case.
constexpr uint8_t kLowerBase = 0x08;
constexpr uint8_t kLowerExtension = 0x10;

struct ShortName {
    uint8_t bytes[kShortNameLength];  // base padded to 8, extension padded to 3
    uint8_t base_length;              // characters of the base before padding
    uint8_t case_flags;               // kLowerBase / kLowerExtension when no long name is needed
    bool lossy;                       // the short name lost characters: a ~N tail is needed
    bool needs_long_name;             // the name cannot be told by the short entry alone
};

// The short name of a long name, before any numeric tail.
ShortName make_short_name(const uint16_t* name, uint32_t length);

// Replaces the end of the base with "~N" (1 <= n <= 999999).
void apply_tail(ShortName& name, uint32_t n);

// N when the short name `existing` is `name` with the tail "~N" applied, else 0.
uint32_t tail_of(const uint8_t* existing, const ShortName& name);

uint8_t short_name_checksum(const uint8_t* bytes);

// The name a short entry shows ("README.TXT", lower-cased by its case bits); returns the length.
uint32_t short_name_text(const uint8_t* bytes, uint8_t case_flags, uint16_t* out);

}  // namespace fat
