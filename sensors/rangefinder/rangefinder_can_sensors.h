#pragma once

// The sensors that send raw CAN frames, each matching its frames by id (RECV_ID, 0 takes
// any) and reading its distance from the frame's data.

#include <stdint.h>

#include "sensors/rangefinder/rangefinder_backend_can.h"

// The USD1 radar (type 33): big-endian cm in data bytes 0-1.
class NV_RangeFinder_USD1_CAN : public NV_RangeFinder_Backend_CAN {
public:
    static constexpr uint8_t CAN_PROTOCOL = 7;
    NV_RangeFinder_USD1_CAN(RangeFinder::RangeFinder_State &state, NV_RangeFinder_Params &params)
        : NV_RangeFinder_Backend_CAN(state, params, CAN_PROTOCOL, "usd1")
    {
    }
    bool handle_frame(NV_HAL::CANFrame &frame) override;
};

// The Benewake CAN lidars (type 34): extended frames with big-endian cm, or standard
// frames with little-endian cm and the signal strength.
class NV_RangeFinder_Benewake_CAN : public NV_RangeFinder_Backend_CAN {
public:
    static constexpr uint8_t CAN_PROTOCOL = 11;
    NV_RangeFinder_Benewake_CAN(RangeFinder::RangeFinder_State &state, NV_RangeFinder_Params &params)
        : NV_RangeFinder_Backend_CAN(state, params, CAN_PROTOCOL, "benewake")
    {
    }
    bool handle_frame(NV_HAL::CANFrame &frame) override;
};

// The TOFSense-P (type 38): ids from 0x200 up by sensor, signed 24-bit mm, a status byte
// and the signal strength.
class NV_RangeFinder_TOFSenseP_CAN : public NV_RangeFinder_Backend_CAN {
public:
    static constexpr uint8_t CAN_PROTOCOL = 13;
    NV_RangeFinder_TOFSenseP_CAN(RangeFinder::RangeFinder_State &state, NV_RangeFinder_Params &params)
        : NV_RangeFinder_Backend_CAN(state, params, CAN_PROTOCOL, "tofsensep")
    {
    }
    bool handle_frame(NV_HAL::CANFrame &frame) override;
};

// The NRA24 radar (type 39): the sensor id in bits 4-7 of the frame id, the message in
// the low 4 bits (0xA sensor status, 0xC target). Without targets it reports no data
// while its status frames come, and not connected once they stop too.
class NV_RangeFinder_NRA24_CAN : public NV_RangeFinder_Backend_CAN {
public:
    static constexpr uint8_t CAN_PROTOCOL = 14;
    NV_RangeFinder_NRA24_CAN(RangeFinder::RangeFinder_State &state, NV_RangeFinder_Params &params)
        : NV_RangeFinder_Backend_CAN(state, params, CAN_PROTOCOL, "nra24")
    {
    }
    bool handle_frame(NV_HAL::CANFrame &frame) override;
    void update() override;

private:
    uint32_t last_status_ms = 0;
};
