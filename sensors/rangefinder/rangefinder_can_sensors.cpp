/*
 * Decodes the raw CAN frames of several radars and lidars into metres. The handlers run with the
 * base's semaphore held: they match the id, apply any status or signal filter and add the distance
 * to the sum the base averages. The NRA24 also notes when its status frames arrive, so that its
 * own `update()` can tell a sensor without targets from a silent one.
 */
#include "sensors/rangefinder/rangefinder_can_sensors.h"

#include "board/hal/system.h"

namespace {

// High byte first: 01 2C gives 300. `le16()` reads the same number from 2C 01.
uint16_t be16(const uint8_t *b)
{
    return uint16_t(b[0] << 8 | b[1]);
}

uint16_t le16(const uint8_t *b)
{
    return uint16_t(b[0] | b[1] << 8);
}

constexpr uint32_t TOFSENSEP_FIRST_ID = 0x200;
constexpr uint8_t NRA24_SENSOR_STATUS = 0x0A;
constexpr uint8_t NRA24_TARGET_INFO = 0x0C;

}  // namespace

bool NV_RangeFinder_USD1_CAN::handle_frame(NV_HAL::CANFrame &frame)
{
    if (!is_correct_id(frame.id & NV_HAL::CANFrame::MaskStdID)) {
        return false;
    }
    accumulate_distance_m(be16(frame.data) / 100.0f);
    return true;
}

bool NV_RangeFinder_Benewake_CAN::handle_frame(NV_HAL::CANFrame &frame)
{
    if (frame.isExtended()) {
        const uint16_t cm = be16(frame.data);
        // A distance of 0 is refused like a foreign id, which leaves the frame to later drivers.
        if (!is_correct_id(frame.id & NV_HAL::CANFrame::MaskExtID) || cm == 0) {
            return false;
        }
        accumulate_distance_m(cm / 100.0f);
        return true;
    }
    if (!is_correct_id(frame.id & NV_HAL::CANFrame::MaskStdID)) {
        return false;
    }
    // A weak signal is this sensor's frame, dropped.
    if (snr_min == 0 || le16(&frame.data[2]) >= snr_min) {
        accumulate_distance_m(le16(frame.data) / 100.0f);
    }
    return true;
}

bool NV_RangeFinder_TOFSenseP_CAN::handle_frame(NV_HAL::CANFrame &frame)
{
    const uint32_t id = frame.id & NV_HAL::CANFrame::MaskExtID;
    // Sensors count from 0x200, so a RECV_ID of 5 matches frame id 0x205.
    if (!is_correct_id(id - TOFSENSEP_FIRST_ID)) {
        return false;
    }
    const uint8_t status = frame.data[3];
    // Here a bad status or weak signal returns false, so the frame is passed on, whereas the
    // Benewake handler keeps its weak standard frames.
    if (status != 0 || (snr_min != 0 && le16(&frame.data[4]) < snr_min)) {
        return false;
    }
    // Signed 24 bits, little-endian.
    const int32_t mm =
        int32_t(uint32_t(frame.data[0]) << 8 | uint32_t(frame.data[1]) << 16 | uint32_t(frame.data[2]) << 24) >> 8;
    // The three bytes sit in the top of the word so that shifting down by 8 extends the sign: E8
    // 03 00 gives 1000 mm, or 1 m, and FF FF FF gives -1 mm.
    accumulate_distance_m(mm / 1000.0f);
    return true;
}

bool NV_RangeFinder_NRA24_CAN::handle_frame(NV_HAL::CANFrame &frame)
{
    const uint32_t id = frame.id & NV_HAL::CANFrame::MaskStdID;
    // Frame id 0x21C, for example, is sensor 1 with message 0xC.
    if (!is_correct_id((id >> 4) & 0xF)) {
        return false;
    }
    switch (id & 0xF) {
    case NRA24_SENSOR_STATUS:
        last_status_ms = NV_HAL::millis();
        return true;
    case NRA24_TARGET_INFO:
        // The signed byte is moved from -128..127 to 0..255 before the comparison: -28 becomes 100
        // and just meets an SNR_MIN of 100.
        if (snr_min != 0 && int32_t(int8_t(frame.data[7])) + 128 < snr_min) {
            return false;
        }
        accumulate_distance_m((frame.data[2] * 256 + frame.data[3]) / 100.0f);
        return true;
    default:
        return true;
    }
}

void NV_RangeFinder_NRA24_CAN::update()
{
    float reading_m;
    if (get_reading(reading_m)) {
        state.distance_m = reading_m;
        state.last_reading_ms = NV_HAL::millis();
        update_status();
        return;
    }
    const uint32_t now_ms = NV_HAL::millis();
    if (now_ms - state.last_reading_ms <= read_timeout_ms()) {
        return;
    }
    uint32_t status_ms;
    {
        // The CAN thread writes this time under the same semaphore.
        WITH_SEMAPHORE(_sem);
        status_ms = last_status_ms;
    }
    // With the 200 ms timeout and no recent target, a status frame 50 ms ago gives NO_DATA, one
    // 201 ms ago NOT_CONNECTED.
    set_status(now_ms - status_ms > read_timeout_ms() ? RangeFinder::Status::NOT_CONNECTED
                                                      : RangeFinder::Status::NO_DATA);
}
