#pragma once

#include <stddef.h>
#include <stdint.h>

// The fixed division of the board's storage image into typed areas. An area may be
// made of several chunks of the image; its users see one contiguous range from 0.
// The layout is the persistent format of the image: changing it makes stored data
// unreadable.
class StorageManager {
public:
    enum StorageType : uint8_t {
        AREA_PARAMS = 0,
        AREA_FENCE = 1,
        AREA_RALLY = 2,
        AREA_MISSION = 3,
        AREA_KEYS = 4,
        AREA_BIND_INFO = 5,
        AREA_CAN_DNA = 6,
    };

    struct StorageArea {
        uint8_t type;
        uint16_t offset;
        uint16_t length;
    };

    static constexpr uint8_t LAYOUT_NUM_AREAS = 12;
    static const StorageArea layout[LAYOUT_NUM_AREAS];

    // Erases the whole image (every area of every type).
    static void erase();

    // The secret in the keys area (the message-signing key, after a 16-byte header): it
    // never leaves the board, so copies of the image show zeros there.
    static constexpr uint16_t KEYS_SECRET_OFFSET = 16;
    static constexpr uint16_t KEYS_SECRET_SIZE = 32;
    // Where the secret lies in the image (it sits inside the area's first chunk).
    static uint16_t keys_secret_image_offset();
};

// The view of one storage area type.
class StorageAccess {
public:
    explicit StorageAccess(StorageManager::StorageType type);

    uint16_t size() const { return total_size; }

    // Transfer n bytes at a logical offset of the area; true only when all n bytes were
    // transferred (a request running past the end transfers what fits).
    bool read_block(void *data, uint16_t offset, size_t n) const;
    bool write_block(uint16_t offset, const void *data, size_t n) const;

    // Little-endian values at any offset; a failed read gives an undefined value.
    uint8_t read_byte(uint16_t offset) const { return read_value<uint8_t>(offset); }
    uint16_t read_uint16(uint16_t offset) const { return read_value<uint16_t>(offset); }
    uint32_t read_uint32(uint16_t offset) const { return read_value<uint32_t>(offset); }
    float read_float(uint16_t offset) const { return read_value<float>(offset); }

    bool write_byte(uint16_t offset, uint8_t value) const { return write_block(offset, &value, sizeof(value)); }
    bool write_uint16(uint16_t offset, uint16_t value) const { return write_block(offset, &value, sizeof(value)); }
    bool write_uint32(uint16_t offset, uint32_t value) const { return write_block(offset, &value, sizeof(value)); }
    bool write_float(uint16_t offset, float value) const { return write_block(offset, &value, sizeof(value)); }

private:
    // The processor and the host are little-endian, as the stored format is.
    template <typename T>
    T read_value(uint16_t offset) const
    {
        T value = 0;
        read_block(&value, offset, sizeof(value));
        return value;
    }

    template <typename Transfer>
    bool transfer(uint16_t offset, size_t n, Transfer &&chunk) const;

    const uint8_t type;
    uint16_t total_size;
};
