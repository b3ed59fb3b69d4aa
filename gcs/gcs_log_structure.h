#pragma once

// The link's fixed log record: the statistics of one channel, once a second.

#include <stdint.h>

#include "core/logger/log_structure.h"

constexpr uint8_t LOG_MAV_STATS_MSG = 183;

#pragma pack(push, 1)
struct log_MAV_Stats {
    LOG_PACKET_HEADER
    uint64_t timestamp;
    uint8_t chan;
    uint16_t packet_tx_count;
    uint16_t packet_rx_success_count;
    uint16_t packet_rx_drop_count;
    uint8_t flags;
    uint16_t stream_slowdown_ms;
    uint16_t times_full;
};
#pragma pack(pop)

static_assert(sizeof(log_MAV_Stats) == 23, "MAV");

// Bits of log_MAV_Stats::flags.
enum class GCS_MAVStatsFlag : uint8_t {
    SIGNING = 1U << 0,
    ACTIVE = 1U << 1,
    STREAMING = 1U << 2,
    PRIVATE = 1U << 3,
    LOCKED = 1U << 4,
};

// The row of the vehicle's message table for the record above.
#define LOG_STRUCTURE_FROM_GCS                                                                              \
    LOG_ROW(LOG_MAV_STATS_MSG, log_MAV_Stats, "MAV", "QBHHHBHH", "TimeUS,chan,txp,rxp,rxdp,flags,ss,tf",   \
            "s-------", "F-------", false)
