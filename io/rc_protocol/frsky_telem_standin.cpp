/*
 * Passes S.Port packets through one shared state object: queue_downlink() fills a queue that
 * get_telem_data() empties in order, while set_telem_data() keeps the last packet sent up and
 * counts its calls. Since every method is static, the state outlives its users until reset()
 * empties it.
 */
#include "io/rc_protocol/frsky_telem_standin.h"

#include "board/hal/object_buffer.h"

namespace {

constexpr uint8_t UPLINK_FRAME_MAVLITE = 0x30;
constexpr uint8_t UPLINK_FRAME_MAVLITE_RC = 0x31;

struct Standin {
    ObjectBuffer<NV_Frsky_Backend::sport_packet_t> downlink{NV_Frsky_Telem::QUEUE_SIZE};
    NV_Frsky_Backend::sport_packet_t last_uplink{};
    uint32_t uplink_count = 0;
};

Standin &standin()
{
    static Standin s;
    return s;
}

}  // namespace

bool NV_Frsky_Telem::get_telem_data(NV_Frsky_Backend::sport_packet_t *packets, uint8_t &count, uint8_t max_size)
{
    count = 0;
    // The size test comes before the pop, so no packet is taken without room for it: with max_size
    // 2 and three waiting, the third stays queued.
    while (count < max_size && standin().downlink.pop(packets[count])) {
        count++;
    }
    return count > 0;
}

bool NV_Frsky_Telem::set_telem_data(uint8_t frame, uint16_t appid, uint32_t data)
{
    standin().last_uplink = NV_Frsky_Backend::sport_packet_t{0, frame, appid, data};
    standin().uplink_count++;
    return frame == UPLINK_FRAME_MAVLITE || frame == UPLINK_FRAME_MAVLITE_RC;
}

bool NV_Frsky_Telem::queue_downlink(const NV_Frsky_Backend::sport_packet_t &packet)
{
    return standin().downlink.push(packet);
}

uint32_t NV_Frsky_Telem::uplink_count()
{
    return standin().uplink_count;
}

NV_Frsky_Backend::sport_packet_t NV_Frsky_Telem::last_uplink()
{
    return standin().last_uplink;
}

void NV_Frsky_Telem::reset()
{
    standin().downlink.clear();
    standin().last_uplink = {};
    standin().uplink_count = 0;
}
