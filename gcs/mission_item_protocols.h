/*
 * Fits the transfer sequence of MissionItemProtocol to three stores by overriding its virtual
 * steps. Each subclass keeps a reference to its store, which must therefore outlive it. The
 * mission and rally protocols hold no upload state of their own, while the fence protocol owns a
 * buffer from the allocate step until free_upload_resources(). GCS_MissionItemProtocols keeps one
 * protocol per list and is the way in for the rest of the ground station code.
 */
#pragma once

// The item protocol bound to each store: the mission (items converted by the mission
// store, written item by item), the fence (the whole list kept in an upload buffer and
// written at completion, so that a failed upload leaves the stored fence as it was) and
// the rally points (written item by item). The holder creates the protocol of each store
// that exists when it is first used.

#include <stdint.h>

#include "control/fence/polyfence_loader.h"
#include "control/mission/mission.h"
#include "control/mission/rally.h"
#include "gcs/gcs_item_protocols.h"
#include "gcs/mission_item_protocol.h"

class MissionItemProtocol_Waypoints final : public MissionItemProtocol {
public:
    explicit MissionItemProtocol_Waypoints(NV_Mission &mission) : _mission(mission) {}

    MissionType mission_type() const override { return MISSION_TYPE_MISSION; }
    // Read from the store on each call, so it follows the items as an upload appends them.
    uint16_t item_count() const override { return _mission.num_commands(); }
    uint16_t max_items() const override { return _mission.num_commands_max(); }

protected:
    // Each list has its own request message, which keeps the requests of different lists apart.
    nv_message next_item_nv_message_id() const override { return MSG_NEXT_MISSION_ITEM_REQUEST; }
    bool clear_all_items() override { return _mission.clear(); }
    void truncate(uint16_t count) override { _mission.truncate(count); }
    MissionResult get_item(GCS_MAVLINK &link, const mavlink_message_t &msg, uint16_t seq,
                           mavlink_mission_item_int_t &item) override;
    MissionResult replace_item(const mavlink_mission_item_int_t &item) override;
    MissionResult append_item(const mavlink_mission_item_int_t &item) override;
    MissionResult complete(const GCS_MAVLINK &link) override;
    void timeout() override;

private:
    // Used by both replace_item() and append_item(), so the jump check holds for full and partial
    // uploads alike.
    MissionResult convert(const mavlink_mission_item_int_t &item, NV_Mission::Mission_Command &cmd) const;

    NV_Mission &_mission;
};

class MissionItemProtocol_Fence final : public MissionItemProtocol {
public:
    explicit MissionItemProtocol_Fence(SK_PolyFence_loader &fence) : _fence(fence) {}
    // Releases the buffers of an upload that is still unfinished.
    ~MissionItemProtocol_Fence() override { free_upload_resources(); }

    MissionType mission_type() const override { return MISSION_TYPE_FENCE; }
    uint16_t item_count() const override;
    uint16_t max_items() const override { return _fence.max_items(); }

protected:
    nv_message next_item_nv_message_id() const override { return MSG_NEXT_FENCE_ITEM_REQUEST; }
    bool clear_all_items() override { return _fence.write_fence(nullptr, 0); }
    // Nothing to cut here: the new length takes effect when complete() writes the whole list.
    void truncate(uint16_t) override {}
    MissionResult get_item(GCS_MAVLINK &link, const mavlink_message_t &msg, uint16_t seq,
                           mavlink_mission_item_int_t &item) override;
    MissionResult allocate_receive_resources(uint16_t count) override;
    MissionResult allocate_update_resources() override;
    void free_upload_resources() override;
    MissionResult replace_item(const mavlink_mission_item_int_t &item) override;
    // The buffer has its full length from the start and item.seq picks the slot, so appending and
    // replacing are the same step.
    MissionResult append_item(const mavlink_mission_item_int_t &item) override { return replace_item(item); }
    MissionResult complete(const GCS_MAVLINK &link) override;
    void timeout() override;

private:
    SK_PolyFence_loader &_fence;
    // Owned here. Null when no upload holds resources, and also during an upload of zero items.
    SK_PolyFenceItem *_new_items = nullptr;
    // For a partial update, one bit per stored item: replaced by the upload.
    uint8_t *_updated_mask = nullptr;
    // Slots in _new_items: the announced count for a full upload, the stored count for a partial
    // one. It bounds item.seq in replace_item().
    uint16_t _new_items_count = 0;
};

class MissionItemProtocol_Rally final : public MissionItemProtocol {
public:
    explicit MissionItemProtocol_Rally(NV_Rally &rally) : _rally(rally) {}

    MissionType mission_type() const override { return MISSION_TYPE_RALLY; }
    // The rally store works with 8-bit indexes and counts, so the overrides that take 16-bit
    // values must narrow them.
    uint16_t item_count() const override { return _rally.get_rally_total(); }
    uint16_t max_items() const override { return _rally.get_rally_max(); }

protected:
    nv_message next_item_nv_message_id() const override { return MSG_NEXT_RALLY_ITEM_REQUEST; }
    bool clear_all_items() override;
    void truncate(uint16_t count) override;
    MissionResult get_item(GCS_MAVLINK &link, const mavlink_message_t &msg, uint16_t seq,
                           mavlink_mission_item_int_t &item) override;
    MissionResult replace_item(const mavlink_mission_item_int_t &item) override;
    MissionResult append_item(const mavlink_mission_item_int_t &item) override;
    MissionResult complete(const GCS_MAVLINK &link) override;
    void timeout() override;

private:
    NV_Rally &_rally;
};

class GCS_MissionItemProtocols final : public GCS_ItemProtocols {
public:
    void update() override;
    MissionItemProtocol *protocol(uint8_t mission_type) override;
    bool receiving_on(const GCS_MAVLINK &link) const override;

private:
    void create();

    // Indexed by MissionType, so the size must grow with that enum. An entry is null when its
    // store did not exist at creation.
    MissionItemProtocol *_protocols[3] = {};
    // Set by the first create(), even if it made no protocol.
    bool _created = false;
};
