#pragma once

// The TERR record of the terrain database (once a second): its status, the vehicle's
// position, the terrain height there and the height above it, the cache's pending and
// loaded sub-grids, and the reference offset.

#include <stdint.h>

#include "core/logger/log_structure.h"

#pragma pack(push, 1)
struct log_TERRAIN {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t status;
    int32_t lat;
    int32_t lng;
    uint16_t spacing;
    float terrain_height;
    float current_height;
    uint16_t pending;
    uint16_t loaded;
    float reference_offset;
};
#pragma pack(pop)
static_assert(sizeof(log_TERRAIN) == 38, "TERR record");

constexpr uint8_t LOG_TERRAIN_MSG = 83;

#define LOG_STRUCTURE_TERRAIN                                                                              \
    LOG_ROW(LOG_TERRAIN_MSG, log_TERRAIN, "TERR", "QBLLHffHHf",                                           \
            "TimeUS,Status,Lat,Lng,Spacing,TerrH,CHeight,Pending,Loaded,ROfs", "s-DU-mm--m", "F-GG-00--0", false)
