#pragma once

#include <stdint.h>

// Where the u-blox recogniser is in the bytes of one receiver during detection.
struct UBLOX_detect_state {
    uint16_t payload_length;
    uint16_t payload_counter;
    uint8_t step;
    uint8_t ck_a;
    uint8_t ck_b;
};
