/*
 * Builds, compares and ranks CAN frames, converts between byte counts and length codes, and gives
 * interfaces default send and receive steps. The default send either loops a forwarded frame into
 * the interface's own receive queue or shows the frame to the registered callback, and receive
 * shows the callback frames that were not forwarded. Log text goes through one replaceable writer.
 */
#include "board/hal/can_iface.h"

#include <cstring>

#include "board/hal/system.h"

namespace NV_HAL {

CANFrame::CANFrame(uint32_t can_id, const uint8_t *can_data, uint8_t data_len, bool canfd_frame) :
    id(can_id), canfd(canfd_frame)
{
    // Rejected data leaves a frame that has its id, but no bytes are copied and dlc is not set
    // here.
    if (can_data == nullptr || data_len == 0 || data_len > MaxDataLen) {
        return;
    }
    memcpy(data, can_data, data_len);
    // dlc takes the byte count here, not the 4-bit code, and operator== relies on that for its
    // compare length.
    dlc = data_len;
}

bool CANFrame::operator==(const CANFrame &other) const
{
    return id == other.id && dlc == other.dlc && canfd == other.canfd && memcmp(data, other.data, dlc) == 0;
}

bool CANFrame::priorityHigherThan(const CANFrame &rhs) const
{
    const uint32_t clean_id = id & MaskExtID;
    const uint32_t rhs_clean_id = rhs.id & MaskExtID;

    if (isExtended() != rhs.isExtended()) {
        // The base identifier is sent first; on a tie the standard frame's IDE bit is
        // dominant.
        const uint32_t base = isExtended() ? clean_id >> 18 : clean_id;
        // The base is the top 11 of the 29 bits: extended 0x10000000 gives 0x400, so it ties with
        // standard 0x400 and loses to it.
        const uint32_t rhs_base = rhs.isExtended() ? rhs_clean_id >> 18 : rhs_clean_id;
        if (base != rhs_base) {
            return base < rhs_base;
        }
        return !isExtended();
    }
    if (clean_id != rhs_clean_id) {
        return clean_id < rhs_clean_id;
    }
    // A data frame's RTR bit is dominant.
    return !isRemoteTransmissionRequest() && rhs.isRemoteTransmissionRequest();
}

uint8_t CANFrame::dataLengthToDlc(uint8_t data_length)
{
    // Lengths between two codes round up: 13 bytes give code 10, which stands for 16.
    if (data_length <= 8) {
        return data_length;
    }
    if (data_length <= 12) {
        return 9;
    }
    if (data_length <= 16) {
        return 10;
    }
    if (data_length <= 20) {
        return 11;
    }
    if (data_length <= 24) {
        return 12;
    }
    if (data_length <= 32) {
        return 13;
    }
    if (data_length <= 48) {
        return 14;
    }
    return 15;
}

uint8_t CANFrame::dlcToDataLength(uint8_t dlc)
{
    static constexpr uint8_t long_lengths[] = {12, 16, 20, 24, 32, 48, 64};
    if (dlc <= 8) {
        return dlc;
    }
    // Code 9 takes entry 0, 12 bytes, and code 14 takes entry 5, 48 bytes; 15 and above give 64.
    return dlc < 15 ? long_lengths[dlc - 9] : 64;
}

int16_t CANIface::send(const CANFrame &frame, uint64_t tx_deadline, CanIOFlags flags)
{
    (void)tx_deadline;
    if ((flags & IsForwardedFrame) != 0) {
        // A frame from the ground station is seen by this board's own receivers too.
        CanRxItem item{};
        item.timestamp_us = micros64();
        item.flags = IsForwardedFrame;
        item.frame = frame;
        add_to_rx_queue(item);
    } else if (!frame_callback.empty()) {
        frame_callback.function(frame_callback.object, uint8_t(get_iface_num()), frame);
    }
    return 1;
}

int16_t CANIface::receive(CANFrame &frame, uint64_t &timestamp_us, CanIOFlags &flags)
{
    (void)timestamp_us;
    // Forwarded frames, such as those send puts in the queue, are not reported to the callback.
    if ((flags & IsForwardedFrame) == 0 && !frame_callback.empty()) {
        frame_callback.function(frame_callback.object, uint8_t(get_iface_num()), frame);
    }
    return 1;
}

namespace {
CanLogWriter log_writer = nullptr;
}

void set_can_log_writer(CanLogWriter writer)
{
    log_writer = writer;
}

void can_log_text(uint8_t level, const char *tag, const char *fmt, ...)
{
    // Text is dropped while no writer is set.
    if (log_writer == nullptr) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    log_writer(level, tag, fmt, args);
    va_end(args);
}

}  // namespace NV_HAL
