#pragma once

#include <stdint.h>

// The firmware version record: a constant in the image that ground tools find
// by its marker.
struct NV_FWVersion {
    // Marks the record in the image.
    static constexpr uint64_t MARKER = 0x5EB1C7A94D3F6208ULL;
    // The board id of this board's firmware images.
    static constexpr uint16_t BOARD_ID = 90;

    uint64_t marker;
    uint16_t format_version;
    uint8_t pointer_size;
    uint8_t reserved;
    uint8_t vehicle_type;
    uint8_t board_type;
    uint16_t board_subtype;
    uint8_t major;
    uint8_t minor;
    uint8_t patch;
    uint8_t fw_type;
    uint32_t os_sw_version;
    const char *fw_string;
    const char *fw_hash_str;
    const char *fw_short_string;
    const char *middleware_name;
    const char *middleware_hash_str;
    const char *os_name;
    const char *os_hash_str;
};

namespace NV {
const NV_FWVersion &fwversion();
}
