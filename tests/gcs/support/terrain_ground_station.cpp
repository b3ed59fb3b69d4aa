/*
 * Plays both ends of the terrain exchange. TerrainLink sends the database's requests and hands the
 * replies back to it; TerrainGroundStation reads those requests from its peer and answers them.
 * Both the station and fill_block, which loads a block without any request, build their heights
 * with terrain_data.
 */
#include "tests/gcs/support/terrain_ground_station.h"

#include <math.h>

#include "control/terrain/terrain_block.h"

namespace gcs_test {

namespace {

int32_t whole_degrees_1e7(int32_t v)
{
    // Floor, not integer division, which rounds toward zero: -353632621 must give -360000000, the
    // southern edge, and not -350000000.
    return int32_t(floor(double(v) * 1e-7)) * 10000000;
}

}  // namespace

// Grid points lie at whole multiples of the spacing north and east of the degree
// square's south-west corner, as the vehicle measures them; the block's corner is one of
// them, 24 rows and 28 columns per block.
mavlink_terrain_data_t terrain_data(const TerrainFunction &terrain, int32_t lat, int32_t lon, uint16_t spacing,
                                    uint8_t gridbit)
{
    mavlink_terrain_data_t d{};
    d.lat = lat;
    d.lon = lon;
    d.grid_spacing = spacing;
    d.gridbit = gridbit;
    const Location square(whole_degrees_1e7(lat), whole_degrees_1e7(lon), 0, Location::AltFrame::ABSOLUTE);
    const Vector2f to_corner = square.get_distance_NE(Location(lat, lon, 0, Location::AltFrame::ABSOLUTE));
    // The distance is inexact, so it is rounded to a whole grid index; heights are then placed
    // from the degree square, not from the block's corner.
    const long corner_x = lroundf(to_corner.x / float(spacing));
    const long corner_y = lroundf(to_corner.y / float(spacing));
    // Sub-grids are numbered eastward first: at 4 by 4 points and seven across the 28 columns,
    // gridbit 9 starts at row 4, column 8.
    const int row0 = terrain::SUBGRID_SIZE * (gridbit / terrain::BLOCK_MUL_Y);
    const int col0 = terrain::SUBGRID_SIZE * (gridbit % terrain::BLOCK_MUL_Y);
    for (int i = 0; i < terrain::SUBGRID_SIZE; i++) {
        for (int j = 0; j < terrain::SUBGRID_SIZE; j++) {
            Location p = square;
            p.offset(float((corner_x + row0 + i) * spacing), float((corner_y + col0 + j) * spacing));
            d.data[i * terrain::SUBGRID_SIZE + j] = int16_t(lroundf(terrain(p)));
        }
    }
    return d;
}

void fill_block(NV_Terrain &database, const TerrainFunction &terrain, const Location &inside)
{
    float unused;
    // Called only to create the block's entry; the height is discarded.
    database.height_amsl(inside, unused, false);
    NV_Terrain::grid_info info;
    database.calculate_grid_info(inside, info);
    MavlinkPeer station(255, 190);
    for (uint8_t bit = 0; bit < terrain::SUBGRIDS; bit++) {
        const mavlink_terrain_data_t d = terrain_data(terrain, info.grid_lat, info.grid_lon, database.grid_spacing(), bit);
        const std::vector<uint8_t> bytes = station.frame(MAVLINK_MSG_ID_TERRAIN_DATA, &d);
        // The station parses its own frame to obtain the received message that handle_data takes.
        station.parse(bytes.data(), bytes.size(), 0);
        database.handle_data(MAVLINK_COMM_0, station.received.back());
    }
}

size_t TerrainGroundStation::answer()
{
    peer.poll();
    if (seen > peer.received.size()) {
        seen = 0;  // the test cleared the peer
    }
    size_t answered = 0;
    // While answering is off, seen stays put, so waiting requests are answered once it is on
    // again.
    for (; answering && seen < peer.received.size(); seen++) {
        const mavlink_message_t &msg = peer.received[seen];
        if (msg.msgid != MAVLINK_MSG_ID_TERRAIN_REQUEST) {
            continue;
        }
        mavlink_terrain_request_t r;
        mavlink_msg_terrain_request_decode(&msg, &r);
        requests.push_back(r);
        // Counts requests, even one whose sub-grids are all skipped.
        answered++;
        for (uint8_t bit = 0; bit < terrain::SUBGRIDS; bit++) {
            // The mask has 64 bits, so the one is widened before the shift.
            if ((r.mask & (uint64_t(1) << bit)) == 0 || (skip && skip(r, bit))) {
                continue;
            }
            mavlink_terrain_data_t d = terrain_data(terrain, r.lat, r.lon, r.grid_spacing, bit);
            if (alter) {
                alter(d);
            }
            peer.send(MAVLINK_MSG_ID_TERRAIN_DATA, d);
        }
    }
    return answered;
}

bool TerrainLink::try_send_message(nv_message id)
{
    if (id != MSG_TERRAIN_REQUEST) {
        return GCS_MAVLINK::try_send_message(id);
    }
    if (!check_payload_size(MAVLINK_MSG_ID_TERRAIN_REQUEST_LEN)) {
        return false;
    }
    if (NV_Terrain *terrain = NV::terrain()) {
        terrain->send_request(chan);
    }
    // Also true without a database, when nothing is sent.
    return true;
}

void TerrainLink::handle_message(const mavlink_message_t &msg)
{
    NV_Terrain *terrain = NV::terrain();
    // Without a database these messages go to the base class like the others.
    if (terrain != nullptr &&
        (msg.msgid == MAVLINK_MSG_ID_TERRAIN_DATA || msg.msgid == MAVLINK_MSG_ID_TERRAIN_CHECK)) {
        terrain->handle_data(chan, msg);
        return;
    }
    GCS_MAVLINK::handle_message(msg);
}

}  // namespace gcs_test
