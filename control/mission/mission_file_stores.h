#pragma once

#include <stdint.h>

#include "control/mission/mission.h"
#include "control/mission/rally.h"
#include "core/filesystem/filesystem_mission.h"

// The "@MISSION/" files' view of the mission and rally stores. The fence keeps its own
// part, installed with set_fence; until then the fence file does not exist.
class NV_MissionStores final : public NV_MissionFileStores {
public:
    // The fence store as the files see it.
    class FencePart {
    public:
        virtual uint32_t num_items() = 0;
        virtual bool get_item(uint32_t index, mavlink_mission_item_int_t &item) = 0;
        virtual bool write(const mavlink_mission_item_int_t *items, uint16_t count) = 0;

    protected:
        ~FencePart() = default;
    };

    static constexpr uint16_t CMD_NAV_RALLY_POINT = 5100;

    NV_MissionStores(NV_Mission &mission, NV_Rally &rally) : _mission(mission), _rally(rally) {}

    void set_fence(FencePart *fence) { _fence = fence; }

    bool exists(Type type) override;
    uint32_t num_items(Type type) override;
    bool get_item(Type type, uint32_t index, mavlink_mission_item_int_t &item) override;
    NV_HAL::Semaphore *mission_semaphore() override { return &NV_Mission::get_semaphore(); }
    bool mission_clear() override { return _mission.clear(); }
    bool mission_store(uint32_t index, const mavlink_mission_item_int_t &item) override;
    bool fence_write(const mavlink_mission_item_int_t *items, uint16_t count) override;
    bool rally_truncate(uint32_t count) override;
    bool rally_append(const mavlink_mission_item_int_t &item) override;

    // Rally points as mission items (command 5100); results are mission result numbers.
    static NV_Mission::Result item_to_rally(const mavlink_mission_item_int_t &item, RallyLocation &point);
    static bool rally_to_item(const RallyLocation &point, mavlink_mission_item_int_t &item);

private:
    NV_Mission &_mission;
    NV_Rally &_rally;
    FencePart *_fence = nullptr;
};
