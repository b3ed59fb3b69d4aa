#pragma once

// Fence items as MAVLink mission items (commands 5000-5004), and the fence store's part
// of the "@MISSION/" files.

#include <stdint.h>

#include "control/fence/polyfence_loader.h"
#include "control/mission/mission.h"
#include "control/mission/mission_file_stores.h"

namespace SK_FenceMissionItems {

constexpr uint16_t CMD_NAV_FENCE_RETURN_POINT = 5000;
constexpr uint16_t CMD_NAV_FENCE_POLYGON_VERTEX_INCLUSION = 5001;
constexpr uint16_t CMD_NAV_FENCE_POLYGON_VERTEX_EXCLUSION = 5002;
constexpr uint16_t CMD_NAV_FENCE_CIRCLE_INCLUSION = 5003;
constexpr uint16_t CMD_NAV_FENCE_CIRCLE_EXCLUSION = 5004;

// Mission result codes of NV_Mission::Result.
NV_Mission::Result to_fence_item(const mavlink_mission_item_int_t &item, SK_PolyFenceItem &out);
bool to_mission_item(const SK_PolyFenceItem &item, mavlink_mission_item_int_t &out);

}  // namespace SK_FenceMissionItems

// "fence.dat": the stored items, and a whole list replacing the fence.
class SK_FenceFilePart final : public NV_MissionStores::FencePart {
public:
    explicit SK_FenceFilePart(SK_PolyFence_loader &fence) : _fence(fence) {}

    uint32_t num_items() override { return _fence.num_stored_items(); }
    bool get_item(uint32_t index, mavlink_mission_item_int_t &item) override;
    bool write(const mavlink_mission_item_int_t *items, uint16_t count) override;

private:
    SK_PolyFence_loader &_fence;
};
