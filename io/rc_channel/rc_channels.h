#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/logger/logger_links.h"
#include "core/param/param.h"
#include "io/rc_channel/rc_aux_targets.h"
#include "io/rc_channel/rc_channel.h"

// The vehicle's 16 RC input channels: each radio read copies the receiver's frame or the
// ground station's overrides into them, the 10 Hz task runs the functions of their
// switches. The vehicle derives its own class, which owns the channel objects and their
// RCn_ parameters and answers the hooks below.
class RC_Channels {
public:
    static constexpr uint8_t NUM_RC_CHANNELS = 16;

    // RC_OPTIONS bits read by the RC libraries.
    enum class Option : uint32_t {
        IGNORE_RECEIVER = 1U << 0,         // channels take only overrides
        IGNORE_OVERRIDES = 1U << 1,
        IGNORE_FAILSAFE = 1U << 2,         // failsafe frames still count as new input
        FPORT_PAD = 1U << 3,               // FPort replies start with a 0xFF pad byte
        LOG_RAW_DATA = 1U << 4,
        ARMING_CHECK_THROTTLE = 1U << 5,
        ALLOW_SWITCH_REV = 1U << 7,        // reversed channels reverse their 3-position switches
        SUPPRESS_LINK_MESSAGES = 1U << 9,  // no link-rate texts from the receiver protocol
        MULTI_RECEIVER_SUPPORT = 1U << 10,
        USE_CRSF_LQ_AS_RSSI = 1U << 11,
        CRSF_HANDSHAKE_420K = 1U << 13,
    };

    RC_Channels();
    RC_Channels(const RC_Channels &) = delete;
    RC_Channels &operator=(const RC_Channels &) = delete;

    static RC_Channels *get_singleton() { return _singleton; }

    // --- Vehicle hooks ---------------------------------------------------------------

    // Channel `chan` (0-based); null past the last.
    virtual RC_Channel *channel(uint8_t chan) = 0;
    virtual void read_mode_switch();
    virtual bool in_rc_failsafe() const { return true; }
    virtual bool has_valid_input() const { return false; }
    virtual RC_Channel *get_arming_channel() const { return nullptr; }
    virtual bool arming_check_throttle() const { return option_is_enabled(Option::ARMING_CHECK_THROTTLE); }
    // FLTMODE_CH, 1-based.
    virtual int8_t flight_mode_channel_number() const = 0;

    // --- Start-up and the main loop --------------------------------------------------

    // Numbers the channels and runs their functions' start-up.
    void init();
    void init_aux_all();
    // The radio read, every pass: true when a channel took a new value.
    bool read_input();
    // 10 Hz: every channel's function switch; logs the input when a function ran.
    void read_aux_all();
    uint32_t last_input_ms() const { return _last_input_ms; }

    // --- The receiver ----------------------------------------------------------------

    // Zero-fills `num_channels` entries and copies up to 16 pulses; returns how many.
    static uint8_t get_radio_in(uint16_t *chans, uint8_t num_channels);
    static uint8_t get_valid_channel_count();
    static int16_t get_receiver_rssi();
    static int16_t get_receiver_link_quality();
    static void receiver_bind(int dsm_mode);
    bool has_had_rc_receiver() const { return _has_had_rc_receiver; }

    // --- Overrides -------------------------------------------------------------------

    static void set_override(uint8_t chan, uint16_t value, uint32_t timestamp_ms = 0);
    static void clear_overrides();
    static uint16_t get_override_mask();
    bool has_had_rc_override() const { return _has_had_override; }
    bool gcs_overrides_enabled() const { return _gcs_overrides_enabled; }
    void set_gcs_overrides_enabled(bool enabled) { _gcs_overrides_enabled = enabled; }
    // RC_OVERRIDE_TIME in seconds: 0 disables overrides, below 0 they never expire.
    float override_timeout_s() const { return _override_timeout.get(); }
    // A channel took an override: the next radio read applies it.
    void new_override_received();

    // --- The flight-mode switch ------------------------------------------------------

    RC_Channel *flight_mode_channel();
    void reset_mode_switch();
    bool flight_mode_channel_conflicts_with_rc_option();

    // --- Functions and settings ------------------------------------------------------

    RC_Channel *find_channel_for_option(RC_Channel::AUX_FUNC option);
    // Some function number 1-255 is set on more than one channel.
    bool duplicate_options_exist();
    // Every channel with `old_option` gets `new_option`, saved.
    void convert_options(RC_Channel::AUX_FUNC old_option, RC_Channel::AUX_FUNC new_option);

    bool option_is_enabled(Option option) const { return (uint32_t(_options.get()) & uint32_t(option)) != 0; }
    // RC_PROTOCOLS; 1 when there are no RC channels.
    static uint32_t enabled_protocols();
    // RC_FS_TIMEOUT in ms.
    uint32_t fs_timeout_ms() const;
    // Set by the ground station's radio calibration, read by the arming checks.
    bool calibrating() const { return _calibrating; }
    void set_calibrating(bool calibrating) { _calibrating = calibrating; }

    static RC_Channel *rc_channel(uint8_t chan);

    // The channels as the RCIN and RCI2 log records carry them.
    void get_log_state(NV_LoggerLinks::RCInputState &state);

    // The targets of the auxiliary functions; none until the vehicle installs them.
    static void set_aux_targets(RC_AuxTargets *targets) { _aux_targets = targets; }
    static RC_AuxTargets &aux_targets();

    static const NV_Param::GroupInfo var_info[];

protected:
    ~RC_Channels() = default;

private:
    static RC_Channels *_singleton;
    static RC_AuxTargets *_aux_targets;

    uint32_t _last_input_ms = 0;
    bool _has_new_overrides = false;
    bool _has_had_rc_receiver = false;
    bool _has_had_override = false;
    NV_Float _override_timeout;
    NV_Int32 _options;
    NV_Int32 _protocols;
    NV_Float _fs_timeout;
    bool _gcs_overrides_enabled = true;
    bool _calibrating = false;
};

// The one set of RC channels.
RC_Channels &rc();

// The rows of the vehicle's channel group, for its class `clazz` (derived from
// RC_Channels) with the array `member` of its 16 channel objects of class `chclazz`:
// RCn_ at index n, then the library's settings (RC_OVERRIDE_TIME and the others) at 20.
// The indexes are the stored identity of the values; they never change.
#define RC_CHANNELS_GROUP_ROW(clazz, member, chclazz, n)                                                \
    {#n "_", int32_t(offsetof(clazz, member) + (n - 1) * sizeof(chclazz)), NV_Param::group(RC_Channel::var_info), \
     NV_Param::FLAG_NESTED_OFFSET, n, nv_var_type::GROUP}
#define RC_CHANNELS_VAR_INFO_ROWS(clazz, member, chclazz)                                                   \
    RC_CHANNELS_GROUP_ROW(clazz, member, chclazz, 1), RC_CHANNELS_GROUP_ROW(clazz, member, chclazz, 2),     \
        RC_CHANNELS_GROUP_ROW(clazz, member, chclazz, 3), RC_CHANNELS_GROUP_ROW(clazz, member, chclazz, 4), \
        RC_CHANNELS_GROUP_ROW(clazz, member, chclazz, 5), RC_CHANNELS_GROUP_ROW(clazz, member, chclazz, 6), \
        RC_CHANNELS_GROUP_ROW(clazz, member, chclazz, 7), RC_CHANNELS_GROUP_ROW(clazz, member, chclazz, 8), \
        RC_CHANNELS_GROUP_ROW(clazz, member, chclazz, 9), RC_CHANNELS_GROUP_ROW(clazz, member, chclazz, 10), \
        RC_CHANNELS_GROUP_ROW(clazz, member, chclazz, 11), RC_CHANNELS_GROUP_ROW(clazz, member, chclazz, 12), \
        RC_CHANNELS_GROUP_ROW(clazz, member, chclazz, 13), RC_CHANNELS_GROUP_ROW(clazz, member, chclazz, 14), \
        RC_CHANNELS_GROUP_ROW(clazz, member, chclazz, 15), RC_CHANNELS_GROUP_ROW(clazz, member, chclazz, 16), \
        {"_", 0, NV_Param::group(RC_Channels::var_info), NV_Param::FLAG_NESTED_OFFSET, 20, nv_var_type::GROUP}
