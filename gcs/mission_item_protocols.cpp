/*
 * Carries out the store-specific steps of a list transfer: reading an item for a download, taking
 * an uploaded one, finishing an upload and warning when it times out. Mission and rally items are
 * converted first and then written straight to their store, so items taken before a failure stay
 * there. Fence items gather in a heap buffer that reaches the store in one write in complete().
 * The holder builds the protocols once, on the first update() or protocol() call, and finds them
 * by mission type.
 */
#include "gcs/mission_item_protocols.h"

#include <new>
#include <string.h>

#include "control/fence/fence.h"
#include "control/fence/fence_mission_items.h"
#include "control/mission/mission_file_stores.h"
#include "core/internal_error/internal_error.h"
#include "core/logger/logger.h"
#include "gcs/gcs.h"

namespace {

constexpr uint16_t CMD_DO_JUMP = 177;

// Callers pass __LINE__, which tells the call sites apart in the report, and still return
// MISSION_ERROR themselves.
void internal_flow_error(int line)
{
    NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, uint16_t(line));
}

}  // namespace

// --- Mission ---------------------------------------------------------------------------

MissionResult MissionItemProtocol_Waypoints::get_item(GCS_MAVLINK &link, const mavlink_message_t &msg,
                                                      uint16_t seq, mavlink_mission_item_int_t &item)
{
    // Item 0 goes to the store even when the list is empty. With 5 commands, 0 to 4 pass and 5 is
    // answered with the count.
    if (seq != 0 && seq >= _mission.num_commands()) {
        // The ground station's count is out of date: tell it the real one.
        send_count(link, msg);
        return MISSION_ERROR;
    }
    return _mission.get_item(seq, item) ? MISSION_ACCEPTED : MISSION_ERROR;
}

// A jump must land on an item of the list being uploaded: not on home, not past it.
MissionResult MissionItemProtocol_Waypoints::convert(const mavlink_mission_item_int_t &item,
                                                     NV_Mission::Mission_Command &cmd) const
{
    // The cast takes the converter's return value as a MissionResult, so both must use the same
    // numbers.
    const MissionResult result = MissionResult(NV_Mission::mavlink_int_to_mission_cmd(item, cmd));
    if (result != MISSION_ACCEPTED) {
        return result;
    }
    if (cmd.id == CMD_DO_JUMP) {
        // The jump's target index leads its stored content.
        uint16_t target = 0;
        memcpy(&target, cmd.content, sizeof(target));
        // Either bound is enough. With 3 commands stored and request_last() at 9, a jump to 7
        // passes although that item is yet to come, and 12 is refused.
        if (target == 0 || (target >= _mission.num_commands() && target > request_last())) {
            return MISSION_ERROR;
        }
    }
    return MISSION_ACCEPTED;
}

// Converts into a local command first, so an item refused by convert() leaves the stored one as it
// was.
MissionResult MissionItemProtocol_Waypoints::replace_item(const mavlink_mission_item_int_t &item)
{
    NV_Mission::Mission_Command cmd;
    const MissionResult result = convert(item, cmd);
    if (result != MISSION_ACCEPTED) {
        return result;
    }
    return _mission.replace_cmd(item.seq, cmd) ? MISSION_ACCEPTED : MISSION_ERROR;
}

// Unlike replace_item(), hands the store no separate sequence number, so items must come in list
// order.
MissionResult MissionItemProtocol_Waypoints::append_item(const mavlink_mission_item_int_t &item)
{
    NV_Mission::Mission_Command cmd;
    const MissionResult result = convert(item, cmd);
    if (result != MISSION_ACCEPTED) {
        return result;
    }
    return _mission.add_cmd(cmd) ? MISSION_ACCEPTED : MISSION_ERROR;
}

// The items are already in the store by now, so nothing is left to write and the upload cannot
// fail here.
MissionResult MissionItemProtocol_Waypoints::complete(const GCS_MAVLINK &link)
{
    link.send_text(MAV_SEVERITY_INFO, "Flight plan received");
    if (NV_Logger *logger = NV::logger()) {
        logger->Write_EntireMission();
    }
    return MISSION_ACCEPTED;
}

// Uses link() unchecked, so it must run while the upload's link is still set.
void MissionItemProtocol_Waypoints::timeout()
{
    link()->send_text(MAV_SEVERITY_WARNING, "Mission upload timeout");
}

// --- Fence -----------------------------------------------------------------------------

uint16_t MissionItemProtocol_Fence::item_count() const
{
    // With 4 items stored and an upload of 10 running, this gives 10, then the stored count again
    // once receiving ends.
    return receiving() ? _new_items_count : _fence.num_stored_items();
}

MissionResult MissionItemProtocol_Fence::get_item(GCS_MAVLINK &, const mavlink_message_t &, uint16_t seq,
                                                  mavlink_mission_item_int_t &item)
{
    if (seq > _fence.num_stored_items()) {
        return MISSION_INVALID_SEQUENCE;
    }
    SK_PolyFenceItem stored;
    if (!_fence.get_item(seq, stored) || !SK_FenceMissionItems::to_mission_item(stored, item)) {
        return MISSION_ERROR;
    }
    // Overrides whatever the conversion left in z, so a downloaded fence item reports 0 there.
    item.z = 0;
    return MISSION_ACCEPTED;
}

MissionResult MissionItemProtocol_Fence::allocate_receive_resources(uint16_t count)
{
    // A buffer still held belongs to an upload that was not freed; replacing the pointer would
    // leak it.
    if (_new_items != nullptr) {
        internal_flow_error(__LINE__);
        return MISSION_ERROR;
    }
    _new_items_count = count;
    // An empty upload needs no buffer: complete() then makes the same write_fence(nullptr, 0) call
    // as clear_all_items().
    if (count == 0) {
        return MISSION_ACCEPTED;
    }
    _new_items = new (std::nothrow) SK_PolyFenceItem[count];
    if (_new_items == nullptr) {
        _new_items_count = 0;
        gcs().send_text(MAV_SEVERITY_WARNING, "Out of memory for upload");
        return MISSION_ERROR;
    }
    return MISSION_ACCEPTED;
}

// Sizes the buffer for the whole stored fence, not just the updated range, because complete()
// writes the list as a whole.
MissionResult MissionItemProtocol_Fence::allocate_update_resources()
{
    const uint16_t count = _fence.num_stored_items();
    // One bit per item, rounded up: 10 items take 2 bytes. The trailing () zeroes them, so no item
    // starts out as replaced.
    const size_t mask_bytes = (size_t(count) + 7) / 8;
    _updated_mask = new (std::nothrow) uint8_t[mask_bytes > 0 ? mask_bytes : 1]();
    _new_items = count > 0 ? new (std::nothrow) SK_PolyFenceItem[count] : nullptr;
    // A null item buffer is a failure only when there are items to hold. Whichever allocation
    // succeeded is released again.
    if (_updated_mask == nullptr || (count > 0 && _new_items == nullptr)) {
        free_upload_resources();
        return MISSION_ERROR;
    }
    _new_items_count = count;
    return MISSION_ACCEPTED;
}

// Can be called in any state, since delete[] accepts null. The pointers must be reset: a leftover
// buffer blocks the next upload, and a leftover mask makes complete() treat it as a partial
// update.
void MissionItemProtocol_Fence::free_upload_resources()
{
    delete[] _new_items;
    _new_items = nullptr;
    delete[] _updated_mask;
    _updated_mask = nullptr;
    _new_items_count = 0;
}

MissionResult MissionItemProtocol_Fence::replace_item(const mavlink_mission_item_int_t &item)
{
    if (_new_items == nullptr) {
        internal_flow_error(__LINE__);
        return MISSION_ERROR;
    }
    if (item.seq >= _new_items_count) {
        return MISSION_INVALID_SEQUENCE;
    }
    // Converts straight into the buffer slot. On failure the slot's bit stays unset, and the
    // stored fence is untouched either way.
    const MissionResult result = MissionResult(SK_FenceMissionItems::to_fence_item(item, _new_items[item.seq]));
    if (result != MISSION_ACCEPTED) {
        return result;
    }
    if (_updated_mask != nullptr) {
        // Item 11 sets bit 3 of byte 1.
        _updated_mask[item.seq / 8] = uint8_t(_updated_mask[item.seq / 8] | (1U << (item.seq % 8)));
    }
    return MISSION_ACCEPTED;
}

MissionResult MissionItemProtocol_Fence::complete(const GCS_MAVLINK &link)
{
    if (_updated_mask != nullptr) {
        // Fills the slots the upload did not replace from the store, which must happen before
        // write_fence() overwrites it. With 10 items stored and 3 and 4 replaced, 0 to 2 and 5 to
        // 9 are read back. One failed read ends the update with nothing written.
        for (uint16_t i = 0; i < _new_items_count; i++) {
            if ((_updated_mask[i / 8] & (1U << (i % 8))) != 0) {
                continue;
            }
            if (!_fence.get_item(i, _new_items[i])) {
                link.send_text(MAV_SEVERITY_INFO, "Error replacing item (%u)", unsigned(i));
                return MISSION_ERROR;
            }
        }
    }
    return _fence.write_fence(_new_items, _new_items_count) ? MISSION_ACCEPTED : MISSION_ERROR;
}

void MissionItemProtocol_Fence::timeout()
{
    link()->send_text(MAV_SEVERITY_WARNING, "Fence upload timeout");
}

// --- Rally -----------------------------------------------------------------------------

bool MissionItemProtocol_Rally::clear_all_items()
{
    _rally.truncate(0);
    return true;
}

void MissionItemProtocol_Rally::truncate(uint16_t count)
{
    // The store takes an 8-bit count. A count of 300 becomes 255, where a plain cast would make it
    // 44.
    _rally.truncate(count > 0xFF ? 0xFF : uint8_t(count));
}

MissionResult MissionItemProtocol_Rally::get_item(GCS_MAVLINK &, const mavlink_message_t &, uint16_t seq,
                                                  mavlink_mission_item_int_t &item)
{
    RallyLocation point;
    // The range test must come before the cast, or a request for 256 would read point 0.
    if (seq > 0xFF || !_rally.get_rally_point_with_index(uint8_t(seq), point) ||
        !NV_MissionStores::rally_to_item(point, item)) {
        return MISSION_INVALID_SEQUENCE;
    }
    return MISSION_ACCEPTED;
}

MissionResult MissionItemProtocol_Rally::replace_item(const mavlink_mission_item_int_t &item)
{
    RallyLocation point;
    const MissionResult result = MissionResult(NV_MissionStores::item_to_rally(item, point));
    if (result != MISSION_ACCEPTED) {
        return result;
    }
    return _rally.set_rally_point_with_index(uint8_t(item.seq), point) ? MISSION_ACCEPTED : MISSION_ERROR;
}

MissionResult MissionItemProtocol_Rally::append_item(const mavlink_mission_item_int_t &item)
{
    RallyLocation point;
    const MissionResult result = MissionResult(NV_MissionStores::item_to_rally(item, point));
    if (result != MISSION_ACCEPTED) {
        return result;
    }
    return _rally.append(point) ? MISSION_ACCEPTED : MISSION_ERROR;
}

MissionResult MissionItemProtocol_Rally::complete(const GCS_MAVLINK &)
{
    if (NV_Logger *logger = NV::logger()) {
        logger->Write_Rally();
    }
    return MISSION_ACCEPTED;
}

void MissionItemProtocol_Rally::timeout()
{
    link()->send_text(MAV_SEVERITY_WARNING, "Rally upload timeout");
}

// --- Holder ----------------------------------------------------------------------------

void GCS_MissionItemProtocols::create()
{
    _created = true;
    if (NV_Mission *mission = NV::mission()) {
        _protocols[MISSION_TYPE_MISSION] = new (std::nothrow) MissionItemProtocol_Waypoints(*mission);
    }
    if (SK_Fence *fence = SK_Fence::get_singleton()) {
        _protocols[MISSION_TYPE_FENCE] = new (std::nothrow) MissionItemProtocol_Fence(fence->polyfence());
    }
    if (NV_Rally *rally = NV::rally()) {
        _protocols[MISSION_TYPE_RALLY] = new (std::nothrow) MissionItemProtocol_Rally(*rally);
    }
}

void GCS_MissionItemProtocols::update()
{
    if (!_created) {
        create();
    }
    for (MissionItemProtocol *p : _protocols) {
        if (p != nullptr) {
            p->update();
        }
    }
}

MissionItemProtocol *GCS_MissionItemProtocols::protocol(uint8_t mission_type)
{
    if (!_created) {
        create();
    }
    // Null for an unknown type and for a store without a protocol, so callers must check the
    // result.
    return mission_type < 3 ? _protocols[mission_type] : nullptr;
}

// Being const, it does not create the protocols; before creation the entries are null and the
// answer is false.
bool GCS_MissionItemProtocols::receiving_on(const GCS_MAVLINK &link) const
{
    for (const MissionItemProtocol *p : _protocols) {
        if (p != nullptr && p->receiving_on(link)) {
            return true;
        }
    }
    return false;
}
