// A ground station's terrain side for tests: it answers each TERRAIN_REQUEST the board
// sent with one TERRAIN_DATA per requested sub-grid, its heights taken from a terrain
// given as a function of position; and a vehicle's link that hands the terrain
// messages to the database, as the vehicle's own link does.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <vector>

#include "control/terrain/terrain.h"
#include "core/location/location.h"
#include "tests/gcs/gcs_test_port.h"

namespace gcs_test {

// Terrain height (m above mean sea level) at a position.
using TerrainFunction = std::function<float(const Location &point)>;

// The TERRAIN_DATA of sub-grid `gridbit` of the block with south-west corner lat, lon,
// each height rounded to the metre.
mavlink_terrain_data_t terrain_data(const TerrainFunction &terrain, int32_t lat, int32_t lon, uint16_t spacing,
                                    uint8_t gridbit);

// Gives the database every sub-grid of the block that holds `inside`, as a ground
// station would (the block's entry is created first).
void fill_block(NV_Terrain &database, const TerrainFunction &terrain, const Location &inside);

class TerrainGroundStation {
public:
    TerrainGroundStation(Peer &peer, TerrainFunction terrain) : peer(peer), terrain(std::move(terrain)) {}

    // Answers the requests received since the last call; returns how many.
    size_t answer();

    // The requests answered so far.
    std::vector<mavlink_terrain_request_t> requests;
    // Left unanswered while it returns true (a partial or late answer).
    std::function<bool(const mavlink_terrain_request_t &request, uint8_t gridbit)> skip;
    // Replaces the answer's fields before it is sent (a faulty ground station).
    std::function<void(mavlink_terrain_data_t &data)> alter;
    bool answering = true;

private:
    Peer &peer;
    TerrainFunction terrain;
    size_t seen = 0;
};

// A channel that hands TERRAIN_DATA and TERRAIN_CHECK to the terrain database and, when
// the terrain message is due and its 18 bytes fit, sends the database's request.
class TerrainLink : public StandbyChannel {
public:
    using StandbyChannel::StandbyChannel;

protected:
    bool try_send_message(nv_message id) override;
    void handle_message(const mavlink_message_t &msg) override;
};

// The front of a vehicle whose channels are terrain links.
class TerrainFront : public StandbyFront {
protected:
    GCS_MAVLINK *new_gcs_mavlink_backend(GCS_MAVLINK_Parameters &p, NV_HAL::UARTDriver &uart) override
    {
        return new TerrainLink(p, uart);
    }
};

}  // namespace gcs_test
