#pragma once

#include <stdint.h>

#include "core/logger/log_structure.h"

// The vehicle's message table, which the logger describes in FMT records when a log
// starts: every library's messages and the vehicle's own.
extern const LogStructure vehicle_log_structure[];
extern const uint8_t vehicle_log_structure_count;
