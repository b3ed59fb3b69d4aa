#pragma once

// The files compiled into the image, each stored gzip-compressed with the CRC-32 of its
// decompressed bytes: the board definition ("hwdef.dat") and the boot image
// ("bootloader.bin").

#include <stdint.h>

class NV_ROMFS {
public:
    struct embedded_file {
        const char *filename;
        uint32_t compressed_size;
        uint32_t crc;  // crc32_small(0, ...) of the decompressed bytes
        const uint8_t *contents;
    };

    // The compressed file of that exact name, or null.
    static const uint8_t *find_file(const char *name, uint32_t &size, uint32_t &crc);

    // The decompressed file in a new buffer one byte longer than the file, the extra byte
    // 0; null when the file is missing, damaged or memory is short. Free it with free().
    static const uint8_t *find_decompress(const char *name, uint32_t &size);
    static const uint8_t *decompress(const embedded_file &file, uint32_t &size);
    static void free(const uint8_t *data);

    // From `index` on, the next file in `directory` (its full name); null at the end.
    static const char *dir_list(const char *directory, uint16_t &index);

private:
    static const embedded_file *find(const char *name);
};
