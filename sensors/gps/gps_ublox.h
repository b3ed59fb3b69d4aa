#pragma once

// The u-blox receiver driver: UBX framing, a configuration walk that polls the
// receiver's settings and corrects them for ever, the navigation messages turned into
// the instance's fix record, the receiver's monitor and raw-measurement logs, and, as the
// base of a moving-baseline pair, the RTCM3 frames that the receiver interleaves with UBX.

#include <stdint.h>

#include "sensors/gps/gps.h"
#include "sensors/gps/gps_backend.h"
#include "sensors/gps/rtcm3_parser.h"
#include "sensors/gps/ublox_messages.h"
#include "sensors/gps/ublox_parser.h"

class NV_GPS_UBLOX : public NV_GPS_Backend {
public:
    // Configuration keys of the receivers configured through their key database.
    enum ConfigKey : uint32_t {
        CFG_UART1OUTPROT_RTCM3X = 0x10740004,
        CFG_UART2OUTPROT_RTCM3X = 0x10760004,
        CFG_UART1INPROT_RTCM3X = 0x10730004,
        CFG_UART2INPROT_RTCM3X = 0x10750004,
        CFG_UART2_ENABLED = 0x10530005,
        CFG_UART2_BAUDRATE = 0x40530001,
        MSGOUT_UBX_NAV_RELPOSNED_UART1 = 0x2091008E,
        MSGOUT_UBX_NAV_RELPOSNED_UART2 = 0x2091008F,
        MSGOUT_RTCM_3X_TYPE4072_0_UART1 = 0x209102FF,
        MSGOUT_RTCM_3X_TYPE4072_0_UART2 = 0x20910300,
        MSGOUT_RTCM_3X_TYPE4072_1_UART1 = 0x20910382,
        MSGOUT_RTCM_3X_TYPE4072_1_UART2 = 0x20910383,
        MSGOUT_RTCM_3X_TYPE1077_UART1 = 0x209102CD,
        MSGOUT_RTCM_3X_TYPE1077_UART2 = 0x209102CE,
        MSGOUT_RTCM_3X_TYPE1087_UART1 = 0x209102D2,
        MSGOUT_RTCM_3X_TYPE1087_UART2 = 0x209102D3,
        MSGOUT_RTCM_3X_TYPE1097_UART1 = 0x20910319,
        MSGOUT_RTCM_3X_TYPE1097_UART2 = 0x2091031A,
        MSGOUT_RTCM_3X_TYPE1127_UART1 = 0x209102D7,
        MSGOUT_RTCM_3X_TYPE1127_UART2 = 0x209102D8,
        MSGOUT_RTCM_3X_TYPE1230_UART1 = 0x20910304,
        MSGOUT_RTCM_3X_TYPE1230_UART2 = 0x20910305,
        CFG_SIGNAL_GPS_L5_ENA = 0x10310004,
        CFG_SIGNAL_BDS_ENA = 0x10310022,
        CFG_SIGNAL_BDS_B1_ENA = 0x1031000D,
        CFG_SIGNAL_BDS_B1C_ENA = 0x1031000F,
        CFG_SIGNAL_GLO_ENA = 0x10310025,
        CFG_SIGNAL_QZSS_ENA = 0x10310024,
        CFG_SIGNAL_QZSS_L1CA_ENA = 0x10310012,
        CFG_SIGNAL_QZSS_L1S_ENA = 0x10310014,
        CFG_SIGNAL_L5_HEALTH_OVERRIDE = 0x10320001,
        CFG_NAVSPG_DYNMODEL = 0x20110021,
        CFG_TMODE_MODE = 0x20030001,
    };

    struct config_list {
        ConfigKey key;
        uint32_t value;
    };

    // Bits of the unconfigured-messages mask: what the receiver has not yet confirmed.
    enum ConfigBits : uint32_t {
        CONFIG_RATE_NAV = 1U << 0,
        CONFIG_RATE_POSLLH = 1U << 1,
        CONFIG_RATE_STATUS = 1U << 2,
        CONFIG_RATE_SOL = 1U << 3,
        CONFIG_RATE_VELNED = 1U << 4,
        CONFIG_RATE_DOP = 1U << 5,
        CONFIG_RATE_MON_HW = 1U << 6,
        CONFIG_RATE_MON_HW2 = 1U << 7,
        CONFIG_RATE_RAW = 1U << 8,
        CONFIG_VERSION = 1U << 9,
        CONFIG_NAV_SETTINGS = 1U << 10,
        CONFIG_GNSS = 1U << 11,
        CONFIG_SBAS = 1U << 12,
        CONFIG_RATE_PVT = 1U << 13,
        CONFIG_TP5 = 1U << 14,
        CONFIG_RATE_TIMEGPS = 1U << 15,
        CONFIG_TMODE_MODE = 1U << 16,
        CONFIG_RTK_MOVBASE = 1U << 17,
        CONFIG_TIM_TM2 = 1U << 18,
        CONFIG_M10 = 1U << 19,
        CONFIG_L5 = 1U << 20,
        // What a new receiver starts with: everything up to the SBAS settings.
        CONFIG_ALL = 0x1FFF,
    };

    // Chip generations: NAV-SVINFO's 0..4, then the receivers told apart by MON-VER.
    enum HardwareGeneration : uint8_t {
        UBLOX_5 = 1,
        UBLOX_6 = 2,
        UBLOX_7 = 3,
        UBLOX_M8 = 4,
        UBLOX_F9 = 0x80,
        UBLOX_M9 = 0x81,
        UBLOX_M10 = 0x82,
        UBLOX_UNKNOWN_HARDWARE_GENERATION = 0xFF,
    };

    NV_GPS_UBLOX(NV_GPS &gps, NV_GPS::GPS_State &state, NV_HAL::UARTDriver *port, NV_GPS::GPS_Role role);
    ~NV_GPS_UBLOX() override;

    // True when the byte completes a valid UBX frame of the detection state's receiver.
    static bool _detect(NV_GPS::UBLOX_detect_state &state, uint8_t data)
    {
        return UBX_Parser::detect(state, data);
    }
    // What detection uses to find u-blox receivers and create their drivers.
    static const NV_GPS_Recogniser &recogniser();

    bool read() override;
    NV_GPS::GPS_Status highest_supported_status() override { return NV_GPS::FIX_3D_RTK_FIXED; }
    bool is_configured() override;
    bool is_healthy() const override;
    bool get_lag(float &lag_sec) const override;
    bool get_error_codes(uint32_t &codes) const override
    {
        codes = _unconfigured_messages;
        return true;
    }
    void broadcast_configuration_failure_reason() const override;
    bool get_RTCMV3(const uint8_t *&bytes, uint16_t &len) override;
    void clear_RTCMV3() override;
    const char *name() const override { return "u-blox"; }
    void Write_NV_Logger_Log_Startup_messages() const override;

    uint8_t hardware_generation() const { return _hardware_generation; }

private:
    // The highest port id a receiver reports; above it the port is not known yet.
    static constexpr uint8_t MAX_PORT_ID = 5;

    // The configuration walk's steps, one per call.
    enum ConfigStep : uint8_t {
        STEP_PVT,
        STEP_NAV_RATE,
        STEP_SOL,
        STEP_PORT,
        STEP_STATUS,
        STEP_POSLLH,
        STEP_VELNED,
        STEP_TIMEGPS,
        STEP_POLL_SVINFO,
        STEP_POLL_SBAS,
        STEP_POLL_NAV,
        STEP_POLL_GNSS,
        STEP_UNUSED,
        STEP_TMODE,
        STEP_DOP,
        STEP_MON_HW,
        STEP_MON_HW2,
        STEP_RAW,
        STEP_RAWX,
        STEP_VERSION,
        STEP_RTK_MOVBASE,
        STEP_TIM_TM2,
        STEP_M10,
        STEP_L5,
        STEP_LAST,
    };

    // The configuration list being checked key by key.
    struct ActiveConfig {
        const config_list *list;
        uint8_t count;
        int8_t fetch_index;  // -1: all keys were asked for at once
        uint32_t done_mask;  // bit i: key i is as wanted
        uint32_t unconfig_bit;
        uint8_t layers;
    };

    // gps_ublox.cpp: the byte stream and the senders.
    bool _send_message(uint8_t msg_class, uint8_t msg_id, const void *payload, uint16_t size);
    bool _request_message_rate(uint8_t msg_class, uint8_t msg_id);
    bool _configure_message_rate(uint8_t msg_class, uint8_t msg_id, uint8_t rate);
    bool _request_port();
    bool _configure_rate();
    bool _request_version();
    void _save_cfg();
    bool _configure_valget(ConfigKey key);
    bool _configure_valset(ConfigKey key, uint32_t value, uint8_t layers);
    bool _configure_config_set(const config_list *list, uint8_t count, uint32_t unconfig_bit, uint8_t layers);
    bool supports_valget() const;
    bool save_due() const;
    bool disarmed() const;

    // gps_ublox_config.cpp: the walk and the replies to it.
    void _request_next_config();
    bool run_config_step(uint8_t step);
    bool request_rate_or_clear(bool wanted, uint8_t msg_class, uint8_t msg_id, uint32_t bit);
    bool configure_moving_baseline();
    void _verify_rate(uint8_t msg_class, uint8_t msg_id, uint8_t rate);
    void handle_ack(const ubx::Fields &f);
    void handle_nak(const ubx::Fields &f);
    void handle_cfg(uint8_t msg_id, const ubx::Fields &f);
    void handle_cfg_msg(const ubx::Fields &f);
    void handle_cfg_rate(const ubx::Fields &f);
    void handle_cfg_nav5(const ubx::Fields &f);
    void handle_cfg_gnss();
    void handle_cfg_sbas(const ubx::Fields &f);
    void handle_valget(const ubx::Fields &f);
    void check_active_key(uint32_t key, uint64_t value);
    void fetch_active_key();
    void mark_active_key_done(uint8_t index);
    void handle_svinfo(const ubx::Fields &f);
    void handle_mon_ver(const ubx::Fields &f);

    // gps_ublox_nav.cpp: navigation decoding, fix completion and the receiver logs.
    bool _parse_gps();
    bool parse_nav(uint8_t msg_id, const ubx::Fields &f);
    void handle_posllh(const ubx::Fields &f);
    void handle_status(const ubx::Fields &f);
    void handle_dop(const ubx::Fields &f);
    void handle_sol(const ubx::Fields &f);
    void handle_pvt(const ubx::Fields &f);
    void handle_velned(const ubx::Fields &f);
    void handle_timegps(const ubx::Fields &f);
    void handle_relposned(const ubx::Fields &f);
    void set_next_fix_from(const ubx::NavFix &fix);
    void set_position(uint32_t itow, int32_t lon, int32_t lat, int32_t height, int32_t hmsl, uint32_t h_acc,
                      uint32_t v_acc);
    bool fix_complete();
    void parse_mon(uint8_t msg_id, const ubx::Fields &f);
    void parse_rxm(uint8_t msg_id, const ubx::Fields &f);
    void unexpected_message();
    void log_mon_hw(const ubx::MonHw &hw);
    void log_mon_hw2(const ubx::MonHw2 &hw2);
    void log_rxm_raw(const ubx::Fields &f);
    void log_rxm_rawx(const ubx::Fields &f);

    NV_GPS::GPS_Role role;
    uint8_t _next_message = STEP_PVT;
    uint8_t _ublox_port = 255;
    uint8_t _hardware_generation = UBLOX_UNKNOWN_HARDWARE_GENERATION;
    uint32_t _unconfigured_messages = CONFIG_ALL;
    NV_GPS::GPS_Status next_fix = NV_GPS::NO_FIX;
    bool _new_position = false;
    bool _new_speed = false;
    uint32_t _last_pos_time = 0;
    uint32_t _last_vel_time = 0;
    uint32_t _last_pvt_itow = 0;
    uint32_t _last_relposned_itow = 0;
    uint32_t _last_relposned_ms = 0;
    bool havePvtMsg = false;
    bool noReceivedHdop = true;
    bool _cfg_needs_save = false;
    bool _cfg_saved = false;
    uint8_t _save_attempts = 0;
    uint32_t _last_cfg_sent_time = 0;
    bool _have_version = false;
    char _hardware_version[11] = {};
    char _software_version[31] = {};
    uint32_t _delay_time = 0;
    uint32_t _last_config_time = 0;
    ActiveConfig active_config = {};
    bool supports_l5 = false;
    RTCM3_Parser *rtcm3_parser = nullptr;
    uint8_t _unexpected_message = 0;
    UBX_Parser parser;
};
