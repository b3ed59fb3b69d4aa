#pragma once

// Which sensor gives the Kalman filter each kind of navigation measurement: horizontal
// position and velocity, vertical position and velocity, and yaw. Three complete source
// sets are configured; one is active, and the pilot or a ground station may switch sets
// in flight (for instance from GPS to optical flow).

#include <stdint.h>

#include "core/param/param.h"

class NV_NavEKF_Source {
public:
    static constexpr uint8_t SOURCE_SET_MAX = 3;

    // Horizontal position and velocity sources.
    enum class SourceXY : uint8_t {
        NONE = 0,
        GPS = 3,
        BEACON = 4,
        OPTFLOW = 5,
        EXTNAV = 6,
        WHEEL_ENCODER = 7,
    };
    // Vertical position and velocity sources.
    enum class SourceZ : uint8_t {
        NONE = 0,
        BARO = 1,
        RANGEFINDER = 2,
        GPS = 3,
        BEACON = 4,
        EXTNAV = 6,
    };
    enum class SourceYaw : uint8_t {
        NONE = 0,
        COMPASS = 1,
        GPS = 2,
        GPS_COMPASS_FALLBACK = 3,
        EXTNAV = 6,
        GSF = 8,
    };
    // EK3_SRC_OPTIONS bits.
    static constexpr int16_t FUSE_ALL_VELOCITIES = 1 << 0;
    // The log events of the source sets 0, 1 and 2.
    static constexpr uint8_t LOG_EVENT_SOURCE_SET_0 = 85;

    NV_NavEKF_Source();
    NV_NavEKF_Source(const NV_NavEKF_Source &) = delete;
    NV_NavEKF_Source &operator=(const NV_NavEKF_Source &) = delete;

    static const NV_Param::GroupInfo var_info[];

    // Sets 0, 1 and 2 become active, with their log event; other values are ignored.
    void setPosVelYawSourceSet(uint8_t source_set_idx);
    uint8_t getPosVelYawSourceSet() const { return _active_source_set; }

    SourceXY getPosXYSource() const { return SourceXY(active().posxy.get()); }
    SourceXY getVelXYSource() const { return SourceXY(active().velxy.get()); }
    SourceZ getPosZSource() const { return SourceZ(active().posz.get()); }
    SourceZ getVelZSource() const { return SourceZ(active().velz.get()); }
    // Compass reads as none while the data layer has no usable compass.
    SourceYaw getYawSource() const;

    // The active set uses the source for velocity, or, with the option to fuse all
    // velocities, any set does.
    bool useVelXYSource(SourceXY source) const;
    bool useVelZSource(SourceZ source) const;
    bool haveVelZSource() const;
    bool usingGPS() const;
    bool gps_yaw_enabled() const;

    // The sets count as configured once the first source is in storage.
    bool configured();
    void mark_configured();

    // At the end of every filter update: the external navigation's frame follows the
    // filter while another source is in use.
    void align_inactive_sources();

    // False with the reason in `failure_msg` when a set names a source the vehicle
    // cannot use or lacks; `requires_position` checks the position and velocity sources.
    bool pre_arm_check(bool requires_position, char *failure_msg, uint8_t failure_msg_len) const;

private:
    struct SourceSet {
        NV_Int8 posxy;
        NV_Int8 velxy;
        NV_Int8 posz;
        NV_Int8 velz;
        NV_Int8 yaw;
    };

    // Sensors a source set needs, in the order the check reports them.
    enum Required : uint8_t {
        BARO = 1U << 0,
        BEACON = 1U << 1,
        COMPASS = 1U << 2,
        GPS = 1U << 3,
        OPTFLOW = 1U << 4,
        RANGEFINDER = 1U << 5,
        EXTNAV = 1U << 6,
        WHEEL_ENCODER = 1U << 7,
    };

    const SourceSet &active() const { return _source_set[_active_source_set]; }
    bool fuse_all_velocities() const { return (_options.get() & FUSE_ALL_VELOCITIES) != 0; }
    template <typename Pred>
    bool any_set(Pred pred) const
    {
        for (const SourceSet &set : _source_set) {
            if (pred(set)) {
                return true;
            }
        }
        return false;
    }
    static bool check_position_sources(const SourceSet &set, uint8_t &required, const char *&failed_kind);
    static bool sensor_present(Required sensor);

    SourceSet _source_set[SOURCE_SET_MAX];
    NV_Int16 _options;
    uint8_t _active_source_set = 0;
    bool _configured = false;
};
