#pragma once

#include <stdint.h>

// The flight-mode numbers (also the MAVLink custom mode and the values of FLTMODE1..6 and
// INITIAL_MODE), why a mode changed, and the ground-station blocking list.
enum class ModeNumber : uint8_t {
    STABILIZE = 0,
    ACRO = 1,
    ALT_HOLD = 2,
    AUTO = 3,
    GUIDED = 4,
    LOITER = 5,
    RTL = 6,
    CIRCLE = 7,
    LAND = 9,
    DRIFT = 11,
    FLIP = 14,
    AUTOTUNE = 15,
    POSHOLD = 16,
    BRAKE = 17,
    THROW = 18,
    GUIDED_NOGPS = 20,
    SMARTRTL = 21,
    FLOWHOLD = 22,
    FOLLOW = 23,
    AUTO_RTL = 27,
};

// Logged in the MODE record and kept as the vehicle's current mode reason.
enum class ModeReason : uint8_t {
    UNSET = 0,
    RC_SWITCH = 1,
    GCS_REQUEST = 2,
    RADIO_LOSS = 3,
    BATTERY_LOW = 4,
    GCS_LOSS = 5,
    EKF_BAD = 6,
    MISSION_DONE = 8,
    PILOT_LAND_OVERRIDE = 9,
    FENCE_BREACH = 10,
    TERRAIN_LOSS = 11,
    BRAKE_EXPIRED = 12,
    FLIP_DONE = 13,
    THROW_DONE = 16,
    BOOT = 26,
    BOOT_FALLBACK = 33,
    LANDING_SEQUENCE_LEFT = 45,
    DEAD_RECKONING_LIMIT = 50,
};

// The numbers a ground station can be kept from selecting: bit i of FLTMODE_GCSBLOCK
// blocks the i-th entry. The list is fixed so that stored masks keep their meaning.
constexpr uint8_t GCS_BLOCKABLE_MODES[] = {0, 1, 2, 3, 4, 5, 7, 11, 13, 14, 15, 16,
                                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28};
constexpr uint8_t GCS_BLOCKABLE_MODE_COUNT = sizeof(GCS_BLOCKABLE_MODES);

// The error-record subsystem of flight-mode refusals; the code is the refused number.
constexpr uint8_t LOG_ERROR_SUBSYSTEM_FLIGHT_MODE = 10;
