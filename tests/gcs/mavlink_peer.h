// The MAVLink side of a test peer, without a transport: it frames messages for the board,
// parses the bytes the board sent and decodes what it received. Each test puts its own
// transport on top (a port in memory, a scripted endpoint). Header-only, so any test that
// links the codec can use it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "platform/mavlink/mavlink.h"

namespace gcs_test {

class MavlinkPeer {
public:
    // Frames and times from any system.
    static constexpr int ANY_SYSTEM = -1;

    MavlinkPeer(uint8_t sysid, uint8_t compid) : sysid(sysid), compid(compid) {}

    // Parses bytes the board sent; each complete frame is kept with the time it arrived.
    void parse(const uint8_t *bytes, size_t length, uint64_t now_us)
    {
        mavlink_message_t msg;
        for (size_t i = 0; i < length; i++) {
            if (mavlink_parse_char(&rx_status, bytes[i], &msg)) {
                received.push_back(msg);
                received_us.push_back(now_us);
            }
        }
    }

    // Frames of one id (from one system, or from any), decoded into their struct.
    template <typename T>
    std::vector<T> all(uint32_t msgid, int from = ANY_SYSTEM) const
    {
        std::vector<T> out;
        for (const mavlink_message_t &m : received) {
            if (matches(m, msgid, from)) {
                T fields{};
                mavlink_unpack_struct(mavlink_get_msg_entry(msgid), &m, &fields);
                out.push_back(fields);
            }
        }
        return out;
    }
    size_t count(uint32_t msgid) const
    {
        size_t n = 0;
        for (const mavlink_message_t &m : received) {
            n += matches(m, msgid, ANY_SYSTEM) ? 1 : 0;
        }
        return n;
    }
    std::vector<uint64_t> times(uint32_t msgid, int from = ANY_SYSTEM) const
    {
        std::vector<uint64_t> out;
        for (size_t i = 0; i < received.size(); i++) {
            if (matches(received[i], msgid, from)) {
                out.push_back(received_us[i]);
            }
        }
        return out;
    }
    void clear() { received.clear(), received_us.clear(); }

    // One frame of `fields` from this peer, MAVLink 2 unless `mavlink1`.
    std::vector<uint8_t> frame(uint32_t msgid, const void *fields, bool mavlink1 = false)
    {
        const mavlink_msg_entry_t *entry = mavlink_get_msg_entry(msgid);
        mavlink_message_t msg{};
        msg.msgid = msgid;
        mavlink_pack_struct(entry, fields, msg.payload);
        if (mavlink1) {
            tx_status.flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
        } else {
            tx_status.flags &= uint8_t(~MAVLINK_STATUS_FLAG_OUT_MAVLINK1);
        }
        mavlink_finalize_message_status(&msg, sysid, compid, &tx_status, entry->min_length, entry->max_length,
                                        entry->crc_extra);
        std::vector<uint8_t> bytes(MAVLINK_MAX_FRAME_LEN);
        bytes.resize(mavlink_message_to_bytes(&msg, bytes.data()));
        return bytes;
    }

    uint8_t sysid;
    uint8_t compid;
    mavlink_status_t rx_status{};
    mavlink_status_t tx_status{};
    std::vector<mavlink_message_t> received;
    std::vector<uint64_t> received_us;

private:
    static bool matches(const mavlink_message_t &m, uint32_t msgid, int from)
    {
        return m.msgid == msgid && (from == ANY_SYSTEM || m.sysid == from);
    }
};

}  // namespace gcs_test
