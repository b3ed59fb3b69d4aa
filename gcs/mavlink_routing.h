#pragma once

#include <stdint.h>

#include "platform/mavlink/mavlink_types.h"

class GCS_MAVLINK;

// Routes between the channels: learns which system and component was heard on which
// channel, forwards frames addressed elsewhere to the channels that lead there, and
// tells the caller whether this system should process a frame itself.
class MAVLink_routing {
public:
    static constexpr uint8_t MAX_ROUTES = 20;

    struct route {
        uint8_t sysid;
        uint8_t compid;
        uint8_t channel;
        uint8_t mavtype;  // MAV_TYPE from the sender's HEARTBEAT, 0 until one is seen
    };

    // Forwards the frame where it belongs; true when this system should process it.
    bool check_and_forward(GCS_MAVLINK &in_link, const mavlink_message_t &msg);

    // Sends a frame produced here to every channel with a route to a component of this
    // system (once per channel, where it fits).
    void send_to_components(uint32_t msgid, const uint8_t *pkt, uint8_t pkt_len);

    uint8_t route_count() const { return num_routes; }
    const route &get_route(uint8_t i) const { return routes[i]; }

private:
    void learn_route(uint8_t in_channel, const mavlink_message_t &msg);
    void handle_heartbeat(uint8_t in_channel, const mavlink_message_t &msg);
    static void get_targets(const mavlink_message_t &msg, int16_t &sysid, int16_t &compid);

    route routes[MAX_ROUTES]{};
    uint8_t num_routes = 0;
};
