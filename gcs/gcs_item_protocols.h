#pragma once

// What the item-list protocols do for the link: the mission, fence and rally protocols
// exist once the vehicle has its stores. The vehicle installs them, so that the link
// links without the stores.

#include <stdint.h>

class GCS_MAVLINK;
class MissionItemProtocol;

class GCS_ItemProtocols {
public:
    // Every send pass: time-outs and re-requests of running uploads.
    virtual void update() = 0;
    // The protocol of a MAV_MISSION_TYPE; null when that list has no store.
    virtual MissionItemProtocol *protocol(uint8_t mission_type) = 0;
    // True while an upload asks the ground station on `link` for items.
    virtual bool receiving_on(const GCS_MAVLINK &link) const = 0;

protected:
    ~GCS_ItemProtocols() = default;
};
