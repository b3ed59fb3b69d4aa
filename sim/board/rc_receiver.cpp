/*
 * Turns the transmitter's channels into SBUS frames: the pulse generator calls back for its next
 * train, and a lost radio gives an idle train of the same length.
 */
#include "sim/board/rc_receiver.h"

#include <array>

namespace sim::board {

RcReceiver::RcReceiver(world::World &world, mcu::Line line) : world_(world), generator_(line)
{
    generator_.play([this] { return next_frame(); });
}

uint16_t RcReceiver::sbus_value(uint16_t width_us)
{
    if (width_us <= 875) {
        return 0;
    }
    // Times 1.6, rounded to nearest: 1500 us gives 10005 / 10 = 1000, and from 2155 us up the cap
    // holds 2047.
    const uint32_t value = (uint32_t(width_us - 875) * 16 + 5) / 10;
    return uint16_t(value > 2047 ? 2047 : value);
}

pins::Train RcReceiver::next_frame()
{
    if (world_.faults().radio_lost) {
        return pins::Train{{0, FRAME_US}};  // the inverted line's idle level
    }
    std::array<uint16_t, pins::kSbusChannels> raw{};
    for (size_t i = 0; i < raw.size(); i++) {
        raw[i] = sbus_value(world_.transmitter().channel(int(i) + 1));
    }
    frames_sent_++;
    return pins::sbus_frame(raw, 0, FRAME_US);
}

}  // namespace sim::board
