#pragma once

// The item-list protocol that ground stations use for the mission, the fence and the rally
// points: downloads, uploads (MISSION_COUNT, then one item per request) and partial updates
// (MISSION_WRITE_PARTIAL_LIST). One upload per list runs at a time, on one channel, from
// one ground station; downloads of that list are refused meanwhile. Each store binds the
// protocol to its items in a subclass.

#include <stdint.h>

#include "gcs/nv_message.h"
#include "platform/mavlink/mavlink.h"

class GCS_MAVLINK;

// MAV_MISSION_RESULT.
enum MissionResult : uint8_t {
    MISSION_ACCEPTED = 0,
    MISSION_ERROR = 1,
    MISSION_UNSUPPORTED_FRAME = 2,
    MISSION_UNSUPPORTED = 3,
    MISSION_NO_SPACE = 4,
    MISSION_INVALID_PARAM5_X = 10,
    MISSION_INVALID_PARAM6_Y = 11,
    MISSION_INVALID_PARAM7 = 12,
    MISSION_INVALID_SEQUENCE = 13,
    MISSION_DENIED = 14,
    MISSION_OPERATION_CANCELLED = 15,
};

// MAV_MISSION_TYPE.
enum MissionType : uint8_t {
    MISSION_TYPE_MISSION = 0,
    MISSION_TYPE_FENCE = 1,
    MISSION_TYPE_RALLY = 2,
};

class MissionItemProtocol {
public:
    static constexpr uint32_t ITEM_TIMEOUT_MS = 8000;
    static constexpr uint32_t RE_REQUEST_MS = 1000;

    virtual ~MissionItemProtocol() = default;

    // Requests of a ground station on `link`.
    void handle_mission_request_list(GCS_MAVLINK &link, const mavlink_message_t &msg);
    void handle_mission_request_int(GCS_MAVLINK &link, const mavlink_mission_request_int_t &packet,
                                    const mavlink_message_t &msg);
    // The old form: the item goes out as MISSION_ITEM.
    void handle_mission_request(GCS_MAVLINK &link, const mavlink_mission_request_t &packet,
                                const mavlink_message_t &msg);
    void handle_mission_count(GCS_MAVLINK &link, const mavlink_mission_count_t &packet, const mavlink_message_t &msg);
    void handle_mission_write_partial_list(GCS_MAVLINK &link, const mavlink_mission_write_partial_list_t &packet,
                                           const mavlink_message_t &msg);
    // An uploaded item; `was_float_item` when it came as MISSION_ITEM.
    void handle_mission_item(GCS_MAVLINK &link, const mavlink_message_t &msg, const mavlink_mission_item_int_t &item,
                             bool was_float_item);
    void handle_mission_clear_all(GCS_MAVLINK &link, const mavlink_message_t &msg);

    // The request for the next item, when its message comes up on the uploading link.
    void queued_request_send();
    // Every send pass: time-out of a silent upload and re-request of a lost item.
    void update();

    bool receiving() const { return _receiving; }
    bool receiving_on(const GCS_MAVLINK &link) const { return _receiving && _link == &link; }

    // MISSION_ACK to the sender of `msg`, when it fits.
    static void send_mission_ack(GCS_MAVLINK &link, const mavlink_message_t &msg, MissionType type,
                                 MissionResult result);

    virtual MissionType mission_type() const = 0;
    // The number of items in the list (while receiving for the fence: the upload's).
    virtual uint16_t item_count() const = 0;
    virtual uint16_t max_items() const = 0;

protected:
    virtual nv_message next_item_nv_message_id() const = 0;
    virtual bool clear_all_items() = 0;
    virtual void truncate(uint16_t count) = 0;
    virtual MissionResult get_item(GCS_MAVLINK &link, const mavlink_message_t &msg, uint16_t seq,
                                   mavlink_mission_item_int_t &item) = 0;
    virtual MissionResult allocate_receive_resources(uint16_t count)
    {
        (void)count;
        return MISSION_ACCEPTED;
    }
    virtual MissionResult allocate_update_resources() { return MISSION_ACCEPTED; }
    virtual void free_upload_resources() {}
    virtual MissionResult replace_item(const mavlink_mission_item_int_t &item) = 0;
    virtual MissionResult append_item(const mavlink_mission_item_int_t &item) = 0;
    virtual MissionResult complete(const GCS_MAVLINK &link) = 0;
    // A warning on the uploading link.
    virtual void timeout() = 0;

    // The upload's last item; a mission DO_JUMP may point that far.
    uint16_t request_last() const { return _request_last; }
    GCS_MAVLINK *link() const { return _link; }

    // MISSION_COUNT to the requester, when it fits.
    void send_count(GCS_MAVLINK &link, const mavlink_message_t &msg);

private:
    bool mavlink2_requirement_met(GCS_MAVLINK &link, const mavlink_message_t &msg) const;
    bool download_allowed(GCS_MAVLINK &link, const mavlink_message_t &msg);
    bool upload_allowed(GCS_MAVLINK &link, const mavlink_message_t &msg);
    MissionResult get_item_for(GCS_MAVLINK &link, const mavlink_message_t &msg, uint16_t seq,
                               mavlink_mission_item_int_t &item);
    void init_send_requests(GCS_MAVLINK &link, const mavlink_message_t &msg, uint16_t first, uint16_t last);
    void send_request(GCS_MAVLINK &link);
    void transfer_is_complete(GCS_MAVLINK &link, const mavlink_message_t &msg);
    void end_transfer();

    bool _receiving = false;
    GCS_MAVLINK *_link = nullptr;
    uint16_t _request_i = 0;
    uint16_t _request_last = 0;
    uint8_t _dest_sysid = 0;
    uint8_t _dest_compid = 0;
    uint32_t _timelast_receive_ms = 0;
    uint32_t _timelast_request_ms = 0;
    bool _warned_mission_request = false;
    bool _warned_mission_item = false;
};
