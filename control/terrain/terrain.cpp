/*
 * Answers how high the ground is at a position, from a small in-memory cache of terrain blocks,
 * and keeps that cache filled. Height queries work out which block and cell a location falls in,
 * look the block up and interpolate; a miss claims a cache entry and leaves it waiting for the
 * disk, so the same query can succeed on a later pass. The periodic update starts disk work, then
 * asks for home, the vehicle, mission and rally points and the surroundings, using failed queries
 * as the way to request data. A reference offset, taken from the vehicle's altitude at a known
 * spot, is added to heights when the caller wants them corrected.
 */
#include "control/terrain/terrain.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "control/mission/mission.h"
#include "control/mission/rally.h"
#include "control/terrain/terrain_links.h"
#include "control/terrain/terrain_log_structure.h"
#include "core/logger/logger.h"
#include "core/math/math_util.h"
#include "estimation/ahrs/ahrs.h"

using namespace terrain;

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_Terrain::var_info[] = {
    // 1 keeps the terrain database; 0 switches it off and hides the rest of the group.
    PARAM_ROW_FLAGS("ENABLE", 0, NV_Terrain, _enable, 1, NV_Param::FLAG_ENABLE),
    // Distance between grid points, m.
    PARAM_ROW("SPACING", 1, NV_Terrain, _grid_spacing, 100),
    // Bit 0: ask the ground station for no terrain data.
    PARAM_ROW("OPTIONS", 2, NV_Terrain, _options, 0),
    // Position tolerance of the grid: positions within MARGIN x 100 (1e-7 degrees) match.
    PARAM_ROW("MARGIN", 3, NV_Terrain, _margin, 0.05f),
    // Largest reference offset between the terrain data and the altitude at arming, m;
    // 0 switches the offset off.
    PARAM_ROW("OFS_MAX", 4, NV_Terrain, _offset_max, 30.0f),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_Terrain *NV_Terrain::_singleton = nullptr;

namespace NV {
NV_Terrain *terrain()
{
    return NV_Terrain::get_singleton();
}
}  // namespace NV

namespace {

// Degrees of a position rounded towards minus infinity.
int32_t whole_degrees(int32_t value_1e7)
{
    constexpr int32_t SCALE = 10000000;
    const int32_t q = value_1e7 / SCALE;
    return (value_1e7 % SCALE != 0 && value_1e7 < 0) ? q - 1 : q;
}

// The surrounding points lie 0.7 of a block apart, less than one block size, so the step to a
// neighbouring point cannot jump over a whole block.
constexpr uint32_t SURROUND_FACTOR_X = BLOCK_SIZE_X;
constexpr uint32_t SURROUND_FACTOR_Y = BLOCK_SIZE_Y;
constexpr float SURROUND_SCALE = 0.7f;
// In m/s; a faster vehicle does not set the reference location.
constexpr float MAX_REFERENCE_SPEED = 3.0f;
// Slack beyond OFS_MAX before the clamping is reported, so an offset just over the limit is
// clamped without a message.
constexpr float OFFSET_CLAMP_NOTICE_M = 0.5f;
constexpr float PRELOAD_CORNER_SPACINGS = 10.0f;

}  // namespace

NV_Terrain::NV_Terrain() : _links(&NV_TerrainVehicleLinks::instance())
{
    NV_Param::setup_object_defaults(this, var_info);
    _singleton = this;
    // The callback captures nothing and looks the singleton up on each call, so it returns false
    // rather than using a destroyed object.
    NV_AHRS::set_terrain_source([](const Location &loc, float &height_m) {
        NV_Terrain *terrain = NV::terrain();
        return terrain != nullptr && terrain->height_amsl(loc, height_m, true);
    });
}

NV_Terrain::~NV_Terrain()
{
    delete[] _cache;
    delete[] _file_path;
    // Only the registered instance withdraws itself; destroying an older one must not disconnect
    // its successor.
    if (_singleton == this) {
        _singleton = nullptr;
        NV_AHRS::set_terrain_source(nullptr);
    }
}

// Null goes back to the vehicle's own links, so _links can be used without a null check. The
// object passed in is not owned and has to outlive its use here.
void NV_Terrain::set_links(NV_TerrainLinks *links)
{
    _links = links != nullptr ? links : &NV_TerrainVehicleLinks::instance();
}

// Creates the cache on first use and is the gate for height queries. A failed allocation is
// remembered, so it is neither retried nor reported again on later calls. Switching the database
// off makes this return false but keeps a cache that already exists.
bool NV_Terrain::allocate()
{
    if (!enabled() || _memory_alloc_failed) {
        return false;
    }
    if (_cache != nullptr) {
        return true;
    }
    // The trailing parentheses value-initialise the entries, because find_grid_cache compares
    // their position, spacing and access time before they have been filled.
    _cache = new (std::nothrow) grid_cache[CACHE_SIZE]();
    if (_cache == nullptr) {
        _memory_alloc_failed = true;
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_CRITICAL, "Terrain: Allocation failed");
        return false;
    }
    return true;
}

// In units of 1e-7 degrees: the default 0.05 gives 5.
int32_t NV_Terrain::margin() const
{
    return int32_t(_margin.get() * 100.0f);
}

// --- The grid --------------------------------------------------------------------------

void NV_Terrain::calculate_grid_info(const Location &loc, grid_info &info) const
{
    info.lat_degrees = int8_t(whole_degrees(loc.lat));
    info.lon_degrees = int16_t(whole_degrees(loc.lng));
    const Location ref(int32_t(info.lat_degrees) * 10000000, int32_t(info.lon_degrees) * 10000000, 0,
                       Location::AltFrame::ABSOLUTE);
    const Vector2f offset = ref.get_distance_NE(loc);
    const float spacing = float(grid_spacing());
    const uint32_t ix = uint32_t(offset.x / spacing);
    const uint32_t iy = uint32_t(offset.y / spacing);
    info.grid_idx_x = uint16_t(ix / BLOCK_SPACING_X);
    info.grid_idx_y = uint16_t(iy / BLOCK_SPACING_Y);
    info.idx_x = uint8_t(ix % BLOCK_SPACING_X);
    info.idx_y = uint8_t(iy % BLOCK_SPACING_Y);
    info.frac_x = (offset.x - float(ix) * spacing) / spacing;
    info.frac_y = (offset.y - float(iy) * spacing) / spacing;
    // The block's own corner, rebuilt from its indices, is the key by which find_grid_cache
    // recognises it; every location in the same block yields the same corner.
    Location corner = ref;
    corner.offset(float(info.grid_idx_x) * BLOCK_SPACING_X * spacing, float(info.grid_idx_y) * BLOCK_SPACING_Y * spacing);
    info.grid_lat = corner.lat;
    info.grid_lon = corner.lng;
}

// One file per whole-degree square, named after its south-west corner: -36 and 149 give
// S36E149.DAT. The modulo operations bound the digits, so the name needs 12 bytes with its
// terminator.
void NV_Terrain::file_name(char *out, uint8_t len, int8_t lat_degrees, int16_t lon_degrees)
{
    snprintf(out, len, "%c%02u%c%03u.DAT", lat_degrees < 0 ? 'S' : 'N', unsigned(abs(lat_degrees)) % 100U,
             lon_degrees < 0 ? 'W' : 'E', unsigned(abs(lon_degrees)) % 1000U);
}

// Blocks are stored row by row, with grid_idx_x as the row. The row length is the width of the
// degree square plus two block sizes, counted in block steps, so it depends on both latitude and
// grid spacing; changing either calculation moves every slot in existing files.
uint32_t NV_Terrain::file_offset(const grid_block &block) const
{
    const Location west(int32_t(block.lat_degrees) * 10000000, int32_t(block.lon_degrees) * 10000000, 0,
                        Location::AltFrame::ABSOLUTE);
    Location east(int32_t(block.lat_degrees) * 10000000, (int32_t(block.lon_degrees) + 1) * 10000000, 0,
                  Location::AltFrame::ABSOLUTE);
    const float spacing = float(grid_spacing());
    east.offset(0.0f, 2.0f * BLOCK_SIZE_Y * spacing);
    const uint32_t east_blocks = uint32_t(west.get_distance_NE(east).y / (BLOCK_SPACING_Y * spacing));
    return (east_blocks * block.grid_idx_x + block.grid_idx_y) * SLOT_SIZE;
}

// The block's entry, refreshed; a miss takes over the least recently used entry, which
// then waits for the disk.
NV_Terrain::grid_cache &NV_Terrain::find_grid_cache(const grid_info &info)
{
    const uint32_t now = NV_HAL::millis();
    const int32_t m = margin();
    for (uint8_t i = 0; i < CACHE_SIZE; i++) {
        grid_cache &c = _cache[i];
        // Spacing is part of the key, so after a change of SPACING the old blocks stop matching
        // and age out.
        if (same_position(c.grid.lat, info.grid_lat, m) && same_position(c.grid.lon, info.grid_lon, m) &&
            c.grid.spacing == grid_spacing()) {
            c.last_access_ms = now;
            return c;
        }
    }
    uint8_t oldest = 0;
    for (uint8_t i = 1; i < CACHE_SIZE; i++) {
        // Comparing ages instead of timestamps stays correct when the millisecond counter wraps:
        // now 5 and last access 4294967290 give an age of 11.
        if (now - _cache[i].last_access_ms > now - _cache[oldest].last_access_ms) {
            oldest = i;
        }
    }
    grid_cache &c = _cache[oldest];
    // The entry is marked invalid before its contents are replaced and becomes DISKWAIT only once
    // its identity is complete. The release store lets a thread that acquires DISKWAIT see the
    // filled-in fields.
    c.state.store(GRID_CACHE_INVALID, std::memory_order_release);
    memset(&c.grid, 0, sizeof(c.grid));
    c.grid.lat = info.grid_lat;
    c.grid.lon = info.grid_lon;
    c.grid.spacing = grid_spacing();
    c.grid.grid_idx_x = info.grid_idx_x;
    c.grid.grid_idx_y = info.grid_idx_y;
    c.grid.lat_degrees = info.lat_degrees;
    c.grid.lon_degrees = info.lon_degrees;
    c.grid.version = FILE_VERSION;
    c.last_access_ms = now;
    c.state.store(GRID_CACHE_DISKWAIT, std::memory_order_release);
    return c;
}

// --- Heights ---------------------------------------------------------------------------

bool NV_Terrain::height_amsl(const Location &loc, float &height, bool corrected)
{
    if (!allocate()) {
        return false;
    }
    const float offset = (corrected && _have_reference_offset) ? _reference_offset : 0.0f;
    // An exact match with the remembered home skips the cache, so home's height stays available
    // after its block has been evicted.
    if (_have_home_height && loc.lat == _home_loc.lat && loc.lng == _home_loc.lng) {
        height = _home_height + offset;
        return true;
    }
    grid_info info;
    calculate_grid_info(loc, info);
    float result;
    if (!interpolate(find_grid_cache(info).grid, info.idx_x, info.idx_y, info.frac_x, info.frac_y, result)) {
        return false;
    }

    Location home;
    if (_links->get_home(home) && home.lat == loc.lat && home.lng == loc.lng) {
        // Stored without the offset, which is added on each read, so a later change of the offset
        // is not baked in or counted twice.
        _home_height = result;
        _home_loc = loc;
        _have_home_height = true;
    }
    height = result + offset;
    return true;
}

// Vehicle altitude minus corrected terrain height: 58400 cm over terrain at 560 m gives 24 m. With
// extrapolate, missing data is replaced by the last height found under the vehicle, or by 0 if
// there has been none, which makes the result the absolute altitude.
bool NV_Terrain::height_above_terrain(float &height, bool extrapolate)
{
    Location loc;
    if (!allocate() || !_links->get_location(loc)) {
        return false;
    }
    float terrain_height;
    if (!height_amsl(loc, terrain_height, true)) {
        if (!extrapolate) {
            return false;
        }
        terrain_height = _have_current_loc_height ? _last_current_loc_height : 0.0f;
    }
    int32_t alt_cm;
    if (!loc.get_alt_cm(Location::AltFrame::ABSOLUTE, alt_cm)) {
        return false;
    }
    height = float(alt_cm) * 0.01f - terrain_height;
    return true;
}

// --- The terrain task ------------------------------------------------------------------

void NV_Terrain::update()
{
    if (!allocate()) {
        _status = TerrainStatusDisabled;
        return;
    }
    schedule_disk_io();
    float height;
    Location home;
    if (_links->get_home(home)) {
        // Called for its side effects: it requests home's block and, once the data is in,
        // remembers the home height that pre_arm_checks needs.
        height_amsl(home, height, true);
    }
    Location loc;
    const bool pos_valid = _links->get_location(loc);
    const bool terrain_valid = pos_valid && height_amsl(loc, height, true);
    if (terrain_valid) {
        _last_current_loc_height = height;
        _have_current_loc_height = true;
    }
    update_mission_data();
    update_rally_data();
    _surrounds_loaded = pos_valid && surrounds_loaded(loc);
    _status = terrain_valid ? TerrainStatusOK : TerrainStatusUnhealthy;
    update_reference_offset();
}

// Asks for the nine points around the vehicle, so that every block it may fly into next
// is in the cache; true when all have data.
bool NV_Terrain::surrounds_loaded(const Location &loc)
{
    const float spacing = float(grid_spacing());
    bool all = true;
    for (int8_t x = -1; x <= 1; x++) {
        for (int8_t y = -1; y <= 1; y++) {
            Location p = loc;
            p.offset(float(x) * SURROUND_FACTOR_X * SURROUND_SCALE * spacing,
                     float(y) * SURROUND_FACTOR_Y * SURROUND_SCALE * spacing);
            float height;
            // The query stands before the && so that it runs even after an earlier point failed;
            // the other way round, the remaining blocks would not be requested.
            all = height_amsl(p, height, true) && all;
        }
    }
    return all;
}

// Counts subgrids, not blocks, over entries with the current spacing. A block waiting for the disk
// counts as wholly pending, and a dirty one adds one more: a dirty block lacking three subgrids
// adds 4 to pending.
void NV_Terrain::get_statistics(uint16_t &pending, uint16_t &loaded) const
{
    pending = 0;
    loaded = 0;
    if (_cache == nullptr) {
        return;
    }
    for (uint8_t i = 0; i < CACHE_SIZE; i++) {
        const grid_cache &c = _cache[i];
        const uint8_t state = c.state.load(std::memory_order_acquire);
        if (c.grid.spacing != grid_spacing() || state == GRID_CACHE_INVALID) {
            continue;
        }
        if (state == GRID_CACHE_DISKWAIT) {
            pending = uint16_t(pending + SUBGRIDS);
            continue;
        }
        const uint8_t present = uint8_t(__builtin_popcountll(c.grid.bitmap & ALL_SUBGRIDS));
        loaded = uint16_t(loaded + present);
        pending = uint16_t(pending + SUBGRIDS - present);
        if (state == GRID_CACHE_DIRTY) {
            pending++;
        }
    }
}

bool NV_Terrain::pre_arm_checks(char *fail_msg, uint8_t fail_msg_len) const
{
    uint16_t pending;
    uint16_t loaded;
    get_statistics(pending, loaded);
    // Pending alone is not enough, since it is also 0 before the cache exists; the two height
    // flags show that real data has been read.
    if (pending == 0 && _have_current_loc_height && _have_home_height && _mission_load.finished &&
        _rally_load.finished) {
        return true;
    }
    hal.util->snprintf(fail_msg, fail_msg_len, "waiting for terrain data");
    return false;
}

// --- Preloading --------------------------------------------------------------------------

// Preloading gives way while blocks are pending and the vehicle has a fix (the blocks
// around it come first).
bool NV_Terrain::preload_waits() const
{
    uint16_t pending;
    uint16_t loaded;
    get_statistics(pending, loaded);
    return pending != 0 && _links->gps_3d_fix();
}

// The terrain around and under each waypoint, a few points per pass: the four corners
// 10 grid spacings away and the waypoint itself.
void NV_Terrain::update_mission_data()
{
    NV_Mission *mission = NV_Mission::get_singleton();
    if (mission == nullptr) {
        _mission_load.finished = true;
        return;
    }
    // A changed mission or grid spacing invalidates earlier progress, so loading restarts at
    // command 1, corner 0.
    if (mission->last_change_time_ms() != _mission_load.last_change_time_ms ||
        grid_spacing() != _mission_load.spacing) {
        _mission_load = {mission->last_change_time_ms(), grid_spacing(), 1, 0, false};
    }
    if (_mission_load.finished) {
        return;
    }
    if (preload_waits()) {
        return;
    }
    for (uint8_t step = 0; step < PRELOAD_STEPS; step++) {
        NV_Mission::Mission_Command cmd;
        if (!mission->read_cmd_from_storage(_mission_load.index, cmd)) {
            _mission_load.finished = true;
            return;
        }
        Location loc = cmd.location();
        // Commands with other ids, or with a zero position, are passed over, though each still
        // uses up one of this pass's steps.
        if ((cmd.id != 16 && cmd.id != 82) || (loc.lat == 0 && loc.lng == 0)) {
            _mission_load.index++;
            _mission_load.corner = 0;
            continue;
        }
        // Corners 0 to 3 lie on bearings 45, 135, 225 and 315 degrees, 1000 m out at the default
        // spacing; corner 4 leaves the waypoint itself.
        if (_mission_load.corner < 4) {
            loc.offset_bearing(float(_mission_load.corner) * 90.0f + 45.0f,
                               PRELOAD_CORNER_SPACINGS * float(grid_spacing()));
        }
        float height;
        // Index and corner are kept, so the next pass retries this same point.
        if (!height_amsl(loc, height, false)) {
            return;
        }
        if (++_mission_load.corner > 4) {
            _mission_load.corner = 0;
            _mission_load.index++;
        }
    }
}

void NV_Terrain::update_rally_data()
{
    NV_Rally *rally = NV_Rally::get_singleton();
    if (rally == nullptr) {
        _rally_load.finished = true;
        return;
    }
    if (rally->last_change_time_ms() != _rally_load.last_change_time_ms || grid_spacing() != _rally_load.spacing) {
        _rally_load = {rally->last_change_time_ms(), grid_spacing(), 0, false};
    }
    if (_rally_load.finished) {
        return;
    }
    if (preload_waits()) {
        return;
    }
    // Unlike the mission loader this has no step limit; it runs until a height is missing, to be
    // retried next pass, or the points run out.
    for (;;) {
        RallyLocation point;
        if (!rally->get_rally_point_with_index(_rally_load.index, point)) {
            _rally_load.finished = true;
            return;
        }
        const Location loc(point.lat, point.lng, 0, Location::AltFrame::ABSOLUTE);
        float height;
        if (!height_amsl(loc, height, false)) {
            return;
        }
        _rally_load.index++;
    }
}

// --- Reference offset ------------------------------------------------------------------

void NV_Terrain::set_reference_location()
{
    Vector3f vel;
    Location loc;
    if (!_links->position_valid_for_reference() || !_links->get_velocity_NED(vel) ||
        vel.length() > MAX_REFERENCE_SPEED || !_links->get_location(loc)) {
        return;
    }
    // Must be cleared first, or update_reference_offset would merely clamp the old value instead
    // of computing a new one.
    _have_reference_offset = false;
    _reference_loc = loc;
    _have_reference_loc = true;
    update_reference_offset();
}

// Also run from every update, so a reference whose terrain data was missing gets its offset once
// the data arrives. After that the value is held until the next reference and only clamped to the
// current OFS_MAX.
void NV_Terrain::update_reference_offset()
{
    const float max = _offset_max.get();
    if (!is_positive(max)) {
        _have_reference_offset = false;
        return;
    }
    if (_have_reference_offset) {
        _reference_offset = constrain_value(_reference_offset, -max, max);
        return;
    }
    float height;
    int32_t alt_cm;
    // Uncorrected height, because the offset is the difference between the vehicle's altitude and
    // the raw data.
    if (!_have_reference_loc || !height_amsl(_reference_loc, height, false) ||
        !_reference_loc.get_alt_cm(Location::AltFrame::ABSOLUTE, alt_cm)) {
        return;
    }
    const float offset = float(alt_cm) * 0.01f - height;
    _reference_offset = constrain_value(offset, -max, max);
    _have_reference_offset = true;
    // Tests the unclamped value: with a limit of 30 m, 30.3 is clamped silently, while 42 becomes
    // 30 and is reported.
    if (fabsf(offset) > max + OFFSET_CLAMP_NOTICE_M) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "Terrain: clamping offset %.0f to %.0f", double(offset),
                              double(_reference_offset));
    }
}

// --- Log -----------------------------------------------------------------------------------

void NV_Terrain::log_terrain_data()
{
    NV_Logger *logger = NV::logger();
    Location loc;
    if (logger == nullptr || _cache == nullptr || !_links->get_location(loc)) {
        return;
    }
    float terrain_height = 0.0f;
    float current_height = 0.0f;
    if (!height_amsl(loc, terrain_height, true)) {
        terrain_height = 0.0f;
    }
    if (!height_above_terrain(current_height, true)) {
        current_height = 0.0f;
    }
    uint16_t pending;
    uint16_t loaded;
    get_statistics(pending, loaded);
    // Initialised by position, so the values must stay in the order of the record's fields.
    const log_TERRAIN pkt{
        LOG_PACKET_HEADER_INIT(LOG_TERRAIN_MSG),
        NV_HAL::micros64(),
        uint8_t(_status),
        loc.lat,
        loc.lng,
        grid_spacing(),
        terrain_height,
        current_height,
        pending,
        loaded,
        _have_reference_offset ? _reference_offset : 0.0f,
    };
    logger->WriteBlock(&pkt, sizeof(pkt));
}
