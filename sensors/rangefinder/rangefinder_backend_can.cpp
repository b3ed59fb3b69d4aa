/*
 * Collects distances from raw CAN frames and publishes their mean in the next update. `receive()`
 * takes the semaphore before the driver's `handle_frame()` matches and decodes a frame; accepted
 * distances go into a sum that `update()` drains under the same semaphore. The timeout runs from
 * the last drained reading.
 */
#include "sensors/rangefinder/rangefinder_backend_can.h"

#include <new>

#include "board/hal/system.h"
#include "can/multican/multican.h"

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_RangeFinder_Backend_CAN::var_info[] = {
    PARAM_ROW("RECV_ID", 10, NV_RangeFinder_Backend_CAN, receive_id, 0),
    PARAM_ROW("SNR_MIN", 11, NV_RangeFinder_Backend_CAN, snr_min, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_RangeFinder_Backend_CAN::NV_RangeFinder_Backend_CAN(RangeFinder::RangeFinder_State &state_,
                                                       NV_RangeFinder_Params &params_, uint8_t can_protocol,
                                                       const char *driver_name)
    : NV_RangeFinder_Backend(state_, params_)
{
    NV_Param::setup_object_defaults(this, var_info);
    state.var_info = var_info;
    const auto callback =
        MultiCAN::ForwardCallback::bind<NV_RangeFinder_Backend_CAN, &NV_RangeFinder_Backend_CAN::receive>(this);
    // The nothrow form gives null when memory runs out, which the check below turns into a panic.
    multican = new (std::nothrow) MultiCAN(callback, NV_CAN::Protocol(can_protocol), driver_name);
    if (multican == nullptr) {
        NV_HAL::panic("Failed to create rangefinder multican");
    }
}

NV_RangeFinder_Backend_CAN::~NV_RangeFinder_Backend_CAN()
{
    delete multican;
}

bool NV_RangeFinder_Backend_CAN::receive(NV_HAL::CANFrame &frame)
{
    // Held across the whole of `handle_frame()`, because `accumulate_distance_m()` takes no lock
    // itself.
    WITH_SEMAPHORE(_sem);
    return handle_frame(frame);
}

void NV_RangeFinder_Backend_CAN::accumulate_distance_m(float distance_m)
{
    _readings.add(distance_m);
}

bool NV_RangeFinder_Backend_CAN::is_correct_id(uint32_t id) const
{
    return receive_id == 0 || uint32_t(receive_id.get()) == id;
}

bool NV_RangeFinder_Backend_CAN::get_reading(float &reading_m)
{
    WITH_SEMAPHORE(_sem);
    // The distances are already in metres, hence the divisor 1.
    if (!_readings.result(reading_m, 1.0f)) {
        return false;
    }
    _readings = ReadingSum();
    return true;
}

void NV_RangeFinder_Backend_CAN::update()
{
    // Without a reading `state.distance_m` keeps its old value, and the status stays too until the
    // timeout. At exactly 200 ms, the default, it becomes NO_DATA.
    if (get_reading(state.distance_m)) {
        state.last_reading_ms = NV_HAL::millis();
        update_status();
    } else if (NV_HAL::millis() - state.last_reading_ms >= read_timeout_ms()) {
        set_status(RangeFinder::Status::NO_DATA);
    }
}
