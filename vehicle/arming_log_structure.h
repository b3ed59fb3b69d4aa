#pragma once

// The arming record: every arm and disarm, how it was asked for and whether the checks
// were skipped.

#include <stdint.h>

#include "core/logger/log_structure.h"

constexpr uint8_t LOG_ARM_DISARM_MSG = 186;

#pragma pack(push, 1)
struct log_Arm_Disarm {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t arm_state;
    uint32_t arm_checks;
    uint8_t forced;
    uint8_t method;
};
#pragma pack(pop)

static_assert(sizeof(log_Arm_Disarm) == 18, "ARM");

// The row of the vehicle's message table for the record above.
#define LOG_STRUCTURE_ARM                                                                                   \
    LOG_ROW(LOG_ARM_DISARM_MSG, log_Arm_Disarm, "ARM", "QBIBB", "TimeUS,ArmState,ArmChecks,Forced,Method", \
            "s----", "F----", false)
