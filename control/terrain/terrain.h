#pragma once

#include <stdint.h>

#include <atomic>

#include "control/terrain/terrain_block.h"
#include "core/location/location.h"
#include "core/math/vector3.h"
#include "core/param/param.h"
#include "platform/mavlink/mavlink.h"

// What the terrain database reads of the vehicle: its position, home, whether the
// estimate is good enough to take a reference, its velocity and the GPS fix. The default
// reads the attitude reference and the GPS; tests install their own.
class NV_TerrainLinks {
public:
    virtual bool get_location(Location &loc) = 0;
    // The attitude reference's home; false while it is not set.
    virtual bool get_home(Location &home) = 0;
    // Attitude, absolute horizontal position and vertical position are all valid.
    virtual bool position_valid_for_reference() = 0;
    virtual bool get_velocity_NED(Vector3f &vel) = 0;
    virtual bool gps_3d_fix() = 0;

protected:
    ~NV_TerrainLinks() = default;
};

// The terrain database: the height of the terrain anywhere, from a grid of heights kept
// in a RAM cache of 12 blocks, filled from per-degree files on the SD card and from the
// ground station, which also gets newly received blocks written back to the card. It
// tracks the height above the terrain, preloads the terrain under the mission's
// waypoints and the rally points, and keeps a reference offset between the terrain data
// and the vehicle's altitude at arming.
//
// Disk access runs on the io thread; everything else on the main thread. The two meet
// only at the single slot buffer, handed over through the disk state: the io thread
// touches the buffer only while a read or write waits and then publishes the done state
// (release); the main thread reads the state (acquire) and copies between cache and
// buffer only while idle or done.
class NV_Terrain {
public:
    static constexpr uint8_t CACHE_SIZE = 12;
    static constexpr uint32_t REQUEST_INTERVAL_MS = 2000;
    static constexpr uint32_t DISK_RETRY_MS = 5000;
    static constexpr uint8_t PRELOAD_STEPS = 20;
    static constexpr int16_t OPTION_DISABLE_DOWNLOAD = 1 << 0;

    enum GridCacheState : uint8_t {
        GRID_CACHE_INVALID = 0,
        GRID_CACHE_DISKWAIT = 1,
        GRID_CACHE_VALID = 2,
        GRID_CACHE_DIRTY = 3,
    };
    enum DiskIoState : uint8_t {
        DiskIoIdle = 0,
        DiskIoWaitWrite = 1,
        DiskIoWaitRead = 2,
        DiskIoDoneRead = 3,
        DiskIoDoneWrite = 4,
    };
    enum TerrainStatus : uint8_t {
        TerrainStatusDisabled = 0,
        TerrainStatusUnhealthy = 1,
        TerrainStatusOK = 2,
    };

    struct grid_cache {
        terrain::grid_block grid;
        std::atomic<uint8_t> state;
        uint32_t last_access_ms;
    };

    // Where a position lies in the grid.
    struct grid_info {
        int8_t lat_degrees;
        int16_t lon_degrees;
        int32_t grid_lat;  // the block's corner
        int32_t grid_lon;
        uint16_t grid_idx_x;
        uint16_t grid_idx_y;
        uint8_t idx_x;  // 0..23
        uint8_t idx_y;  // 0..27
        float frac_x;   // 0..1 between grid points
        float frac_y;
    };

    NV_Terrain();
    ~NV_Terrain();
    NV_Terrain(const NV_Terrain &) = delete;
    NV_Terrain &operator=(const NV_Terrain &) = delete;

    static NV_Terrain *get_singleton() { return _singleton; }
    // Null restores the attitude reference and the GPS.
    void set_links(NV_TerrainLinks *links);

    bool enabled() const { return _enable.get() != 0; }
    uint16_t grid_spacing() const { return uint16_t(_grid_spacing.get()); }
    TerrainStatus status() const { return _status; }
    bool allocation_failed() const { return _memory_alloc_failed; }

    // The vehicle's terrain task (10 Hz).
    void update();
    // The terrain height (m above mean sea level) at `loc`; with `corrected` the reference
    // offset is added while it is valid. False without data there.
    bool height_amsl(const Location &loc, float &height, bool corrected);
    // The vehicle's height above the terrain below it; with `extrapolate` the last terrain
    // height found under the vehicle stands in for missing data.
    bool height_above_terrain(float &height, bool extrapolate);
    // The height above the terrain for those who steer or sense by it: extrapolated from
    // the last terrain height found under the vehicle, but false while none was ever found
    // (sea level would stand in for the terrain then).
    bool height_above_known_terrain(float &height)
    {
        return height_above_terrain(height, _have_current_loc_height);
    }
    bool pre_arm_checks(char *fail_msg, uint8_t fail_msg_len) const;
    // At arming: the current location becomes the reference for the offset.
    void set_reference_location();
    void get_statistics(uint16_t &pending, uint16_t &loaded) const;
    void log_terrain_data();

    // The ground station's side: the vehicle calls send_request when the terrain message
    // is due on a channel, and handle_data for every TERRAIN_DATA and TERRAIN_CHECK.
    void send_request(mavlink_channel_t chan);
    void handle_data(mavlink_channel_t chan, const mavlink_message_t &msg);

    // Where a position lies in the grid at the current spacing.
    void calculate_grid_info(const Location &loc, grid_info &info) const;
    // The file of a degree square, e.g. "N47E008.DAT".
    static void file_name(char *out, uint8_t len, int8_t lat_degrees, int16_t lon_degrees);
    // The byte offset of a block's slot in its file.
    uint32_t file_offset(const terrain::grid_block &block) const;

    // Io thread.
    void io_timer();

    static const NV_Param::GroupInfo var_info[];

private:
    struct MissionLoad {
        uint32_t last_change_time_ms;
        uint16_t spacing;
        uint16_t index;
        uint8_t corner;
        bool finished;
    };
    struct RallyLoad {
        uint32_t last_change_time_ms;
        uint16_t spacing;
        uint8_t index;
        bool finished;
    };

    bool allocate();
    int32_t margin() const;
    grid_cache &find_grid_cache(const grid_info &info);
    grid_cache *find_block_entry(const terrain::grid_block &block, GridCacheState preferred);
    bool surrounds_loaded(const Location &loc);
    bool preload_waits() const;
    void update_mission_data();
    void update_rally_data();
    void update_reference_offset();

    // Disk.
    void schedule_disk_io();
    void start_disk_io(const grid_cache &entry, DiskIoState state);
    bool open_file();
    bool seek_slot();
    void write_block();
    void read_block();
    void fail_disk_io();
    void empty_disk_block();
    void note_disk_error();
    void close_file();

    // Ground station.
    bool send_terrain_report(mavlink_channel_t chan, const Location &loc, bool extrapolate);
    bool request_missing(mavlink_channel_t chan, grid_cache &entry);
    bool request_missing(mavlink_channel_t chan, const grid_info &info);
    bool send_cache_request(mavlink_channel_t chan);
    void handle_terrain_check(mavlink_channel_t chan, const mavlink_message_t &msg);
    void handle_terrain_data(const mavlink_message_t &msg);

    NV_Int8 _enable;
    NV_Int16 _grid_spacing;
    NV_Int16 _options;
    NV_Float _margin;
    NV_Float _offset_max;

    NV_TerrainLinks *_links;
    grid_cache *_cache = nullptr;
    bool _memory_alloc_failed = false;
    TerrainStatus _status = TerrainStatusDisabled;

    float _home_height = 0.0f;
    Location _home_loc;
    bool _have_home_height = false;
    float _last_current_loc_height = 0.0f;
    bool _have_current_loc_height = false;
    bool _surrounds_loaded = false;

    Location _reference_loc;
    bool _have_reference_loc = false;
    float _reference_offset = 0.0f;
    bool _have_reference_offset = false;

    MissionLoad _mission_load{};
    RallyLoad _rally_load{};

    uint32_t _last_request_time_ms[MAVLINK_NUM_CHANNELS] = {};

    // The slot buffer and its state, shared with the io thread.
    terrain::grid_io_block _disk_block{};
    std::atomic<uint8_t> _disk_io_state{DiskIoIdle};
    bool _io_registered = false;

    // Io thread only.
    int _fd = -1;
    int8_t _file_lat_degrees = 0;
    int16_t _file_lon_degrees = 0;
    char *_file_path = nullptr;
    bool _directory_created = false;
    uint32_t _disk_error_ms = 0;
    bool _disk_error = false;

    static NV_Terrain *_singleton;
};

namespace NV {
NV_Terrain *terrain();
}
