// The status texts a ground station heard from the vehicle, a text longer than one
// message put together from its chunks, with when and at which severity each came.
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/mavlink/mavlink.h"
#include "tests/gcs/mavlink_peer.h"

namespace vehicle_test {

struct HeardText {
    uint64_t at_us;  // when its first chunk arrived
    uint8_t severity;
    std::string text;
};

inline std::vector<HeardText> heard_texts(const gcs_test::MavlinkPeer &peer, uint8_t from = 1)
{
    const std::vector<mavlink_statustext_t> all = peer.all<mavlink_statustext_t>(MAVLINK_MSG_ID_STATUSTEXT, from);
    const std::vector<uint64_t> times = peer.times(MAVLINK_MSG_ID_STATUSTEXT, from);
    std::vector<HeardText> out;
    uint16_t last_id = 0;
    for (size_t i = 0; i < all.size() && i < times.size(); i++) {
        const mavlink_statustext_t &t = all[i];
        const std::string text(t.text, strnlen(t.text, sizeof(t.text)));
        if (t.id != 0 && t.id == last_id && t.chunk_seq > 0 && !out.empty()) {
            out.back().text += text;
        } else {
            out.push_back({times[i], t.severity, text});
        }
        last_id = t.id;
    }
    return out;
}

inline std::vector<std::string> status_texts(const gcs_test::MavlinkPeer &peer, uint8_t from = 1)
{
    std::vector<std::string> out;
    for (const HeardText &h : heard_texts(peer, from)) {
        out.push_back(h.text);
    }
    return out;
}

// Whether the peer has heard exactly `text`.
inline bool heard(const gcs_test::MavlinkPeer &peer, const std::string &text)
{
    const std::vector<std::string> texts = status_texts(peer);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The texts heard that start with `start`.
inline std::vector<HeardText> heard_starting(const gcs_test::MavlinkPeer &peer, const std::string &start)
{
    std::vector<HeardText> out;
    for (const HeardText &h : heard_texts(peer)) {
        if (h.text.compare(0, start.size(), start) == 0) {
            out.push_back(h);
        }
    }
    return out;
}

// Every text heard, one a line with its time (ms) and severity, for a failure's message.
inline std::string all_heard(const gcs_test::MavlinkPeer &peer)
{
    std::string out;
    for (const HeardText &h : heard_texts(peer)) {
        out += "\n  " + std::to_string(h.at_us / 1000) + " ms " + std::to_string(h.severity) + " " + h.text;
    }
    return out;
}

}  // namespace vehicle_test
