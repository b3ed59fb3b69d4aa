// The terrain messages of the ground station: the vehicle reports its terrain state,
// asks for the sub-grids it lacks, takes them in and answers terrain queries.
#include <string.h>

#include "board/hal/system.h"
#include "control/terrain/terrain.h"
#include "gcs/gcs.h"
#include "gcs/gcs_mavlink.h"

using namespace terrain;

namespace {

// Room for a payload of `len` bytes on the channel; otherwise the channel counts an
// out-of-space event.
bool have_payload_space(mavlink_channel_t chan, uint16_t len)
{
    GCS *front = GCS::get_singleton();
    GCS_MAVLINK *link = front != nullptr ? front->chan(chan) : nullptr;
    return link != nullptr && link->check_payload_size(len);
}

}  // namespace

void NV_Terrain::send_request(mavlink_channel_t chan)
{
    if (!allocate()) {
        return;
    }
    // Moves the disk hand-over on first, so that a block just read from the card counts as present
    // before its sub-grids are requested.
    schedule_disk_io();
    Location loc;
    const bool have_location = _links->get_location(loc);
    // The report goes out ahead of the interval check, so its rate follows the calls and not the 2
    // s limit. Without a position it carries a default Location.
    send_terrain_report(chan, have_location ? loc : Location(), true);
    // Requests on one channel at most every 2 s, with or without a position, so that the
    // ground station is not flooded with the cache's requests before a fix.
    if (NV_HAL::millis() - _last_request_time_ms[chan] < REQUEST_INTERVAL_MS) {
        return;
    }
    if (!have_location) {
        send_cache_request(chan);
        return;
    }
    grid_info info;
    calculate_grid_info(loc, info);
    // The block under the vehicle comes first, then the other cached blocks. The chain ends at the
    // first request sent, which keeps it to one per call here.
    if (request_missing(chan, info) || send_cache_request(chan)) {
        return;
    }
    request_missing(chan, info);
}

bool NV_Terrain::request_missing(mavlink_channel_t chan, const grid_info &info)
{
    return request_missing(chan, find_grid_cache(info));
}

bool NV_Terrain::request_missing(mavlink_channel_t chan, grid_cache &entry)
{
    const grid_block &g = entry.grid;
    // An entry still waiting for the disk is skipped because the card may yet supply its heights.
    // An entry at another spacing is skipped too, since the request names the current one.
    if ((_options.get() & OPTION_DISABLE_DOWNLOAD) != 0 || g.spacing != grid_spacing() ||
        entry.state.load(std::memory_order_acquire) == GRID_CACHE_DISKWAIT || (g.bitmap & ALL_SUBGRIDS) == ALL_SUBGRIDS) {
        return false;
    }
    if (!have_payload_space(chan, MAVLINK_MSG_ID_TERRAIN_REQUEST_LEN)) {
        return false;
    }
    // Each set bit asks for one lacking sub-grid. With only sub-grids 0 and 1 present, the
    // inversion clears bits 0 and 1, and the mask drops bits 56 to 63, which stand for no
    // sub-grid.
    mavlink_msg_terrain_request_send(chan, ~g.bitmap & ALL_SUBGRIDS, g.lat, g.lon, grid_spacing());
    // Only a request that was sent restarts the interval, so a channel without room is tried again
    // at the next call.
    _last_request_time_ms[chan] = NV_HAL::millis();
    return true;
}

bool NV_Terrain::send_cache_request(mavlink_channel_t chan)
{
    for (uint8_t i = 0; i < CACHE_SIZE; i++) {
        const uint8_t state = _cache[i].state.load(std::memory_order_acquire);
        if ((state == GRID_CACHE_VALID || state == GRID_CACHE_DIRTY) && request_missing(chan, _cache[i])) {
            return true;
        }
    }
    return false;
}

bool NV_Terrain::send_terrain_report(mavlink_channel_t chan, const Location &loc, bool extrapolate)
{
    float terrain_height = 0.0f;
    uint16_t spacing = 0;
    if (height_amsl(loc, terrain_height, true)) {
        // Spacing stays 0 when no height was found at the location, even if an extrapolated height
        // is reported, so the receiver can tell the two apart.
        spacing = grid_spacing();
    } else {
        terrain_height = (extrapolate && _have_current_loc_height) ? _last_current_loc_height : 0.0f;
    }
    float current_height = 0.0f;
    // This height belongs to the vehicle and not to `loc`, so the answer to a terrain check also
    // carries the vehicle's own height above the terrain.
    if (!height_above_terrain(current_height, extrapolate)) {
        current_height = 0.0f;
    }
    uint16_t pending;
    uint16_t loaded;
    get_statistics(pending, loaded);
    if (!have_payload_space(chan, MAVLINK_MSG_ID_TERRAIN_REPORT_LEN)) {
        return false;
    }
    mavlink_terrain_report_t report{};
    report.lat = loc.lat;
    report.lon = loc.lng;
    report.spacing = spacing;
    report.terrain_height = terrain_height;
    report.current_height = current_height;
    report.pending = pending;
    report.loaded = loaded;
    mavlink_msg_terrain_report_send_struct(chan, &report);
    return true;
}

void NV_Terrain::handle_data(mavlink_channel_t chan, const mavlink_message_t &msg)
{
    if (msg.msgid == MAVLINK_MSG_ID_TERRAIN_DATA) {
        handle_terrain_data(msg);
    } else if (msg.msgid == MAVLINK_MSG_ID_TERRAIN_CHECK) {
        handle_terrain_check(chan, msg);
    }
}

// The answer creates a cache entry for the position's block, so that the following
// requests fetch it.
void NV_Terrain::handle_terrain_check(mavlink_channel_t chan, const mavlink_message_t &msg)
{
    if (!allocate()) {
        return;
    }
    mavlink_terrain_check_t packet;
    mavlink_msg_terrain_check_decode(&msg, &packet);
    const Location loc(packet.lat, packet.lon, 0, Location::AltFrame::ABSOLUTE);
    send_terrain_report(chan, loc, false);
}

void NV_Terrain::handle_terrain_data(const mavlink_message_t &msg)
{
    if (!allocate()) {
        return;
    }
    mavlink_terrain_data_t packet;
    mavlink_msg_terrain_data_decode(&msg, &packet);
    // The bound on gridbit keeps both the bitmap shift and the height indices below in range. The
    // highest accepted value, 55, ends at row 27 and column 31.
    if (packet.gridbit >= SUBGRIDS || packet.grid_spacing != grid_spacing()) {
        return;
    }
    const int32_t m = margin();
    grid_cache *entry = nullptr;
    for (uint8_t i = 0; i < CACHE_SIZE && entry == nullptr; i++) {
        const grid_block &g = _cache[i].grid;
        if (same_position(g.lat, packet.lat, m) && same_position(g.lon, packet.lon, m) &&
            g.spacing == packet.grid_spacing) {
            entry = &_cache[i];
        }
    }
    // Data for a block that is not cached is dropped; entries are created by position lookups, not
    // by incoming data.
    if (entry == nullptr) {
        return;
    }
    // Sub-grids are numbered eastwards first, 8 to a row. For gridbit 19, 19 / 8 = 2 gives row 8
    // and 19 % 8 = 3 gives column 12, so rows 8 to 11 and columns 12 to 15 are filled.
    const uint8_t row0 = uint8_t(SUBGRID_SIZE * (packet.gridbit / BLOCK_MUL_Y));
    const uint8_t col0 = uint8_t(SUBGRID_SIZE * (packet.gridbit % BLOCK_MUL_Y));
    for (uint8_t i = 0; i < SUBGRID_SIZE; i++) {
        for (uint8_t j = 0; j < SUBGRID_SIZE; j++) {
            entry->grid.height[row0 + i][col0 + j] = packet.data[i * SUBGRID_SIZE + j];
        }
    }
    entry->grid.bitmap |= uint64_t(1) << packet.gridbit;
    // Dirty entries are what schedule_disk_io picks for writing. A new sub-grid arriving during a
    // write makes the bitmaps differ, so the entry stays dirty and is written again.
    entry->state.store(GRID_CACHE_DIRTY, std::memory_order_release);
    update();
}
