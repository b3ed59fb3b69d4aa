// The status texts a ground station heard from the vehicle, a text longer than one
// message put together from its chunks.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "platform/mavlink/mavlink.h"
#include "tests/gcs/mavlink_peer.h"

namespace vehicle_test {

inline std::vector<std::string> status_texts(const gcs_test::MavlinkPeer &peer, uint8_t from = 1)
{
    std::vector<std::string> out;
    uint16_t last_id = 0;
    for (const mavlink_statustext_t &t : peer.all<mavlink_statustext_t>(MAVLINK_MSG_ID_STATUSTEXT, from)) {
        const std::string text(t.text, strnlen(t.text, sizeof(t.text)));
        if (t.id != 0 && t.id == last_id && t.chunk_seq > 0 && !out.empty()) {
            out.back() += text;
        } else {
            out.push_back(text);
        }
        last_id = t.id;
    }
    return out;
}

}  // namespace vehicle_test
