// FrSky S.Port passthrough: the system answers polls of a few sensor ids with a stream of
// packed 32-bit words chosen by the RC telemetry scheduler (state, GPS, battery, home,
// attitude, parameters, RPM, terrain, wind, waypoint and the operator's texts in chunks).
// Without a port of its own it produces the words for a receiver protocol that carries
// S.Port (external data).
#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "board/hal/object_buffer.h"
#include "gcs/frsky_mavlite.h"
#include "gcs/frsky_mavlite_handler.h"
#include "gcs/frsky_mavlite_to_sport.h"
#include "gcs/frsky_sport.h"
#include "gcs/frsky_sport_parser.h"
#include "gcs/rc_telemetry.h"

class NV_Frsky_SPort_Passthrough : public NV_Frsky_SPort,
                                   public NV_RCTelemetry,
                                   private NV_Frsky_MAVliteMsgHandler::Sender {
public:
    static constexpr uint16_t MAVLITE_RX_QUEUE = 210;
    static constexpr uint16_t MAVLITE_TX_QUEUE = 100;
    // Uplink packets taken per run of the input/output thread.
    static constexpr uint8_t MAVLITE_RX_PER_CALL = 7;

    // The words' value ids.
    enum : uint16_t {
        TEXT_ID = 0x5000,
        ATTIANDRNG_ID = 0x5006,
        GPS_LONG_LATI_FIRST_ID = 0x0800,
        VEL_YAW_ID = 0x5005,
        AP_STATUS_ID = 0x5001,
        GPS_STATUS_ID = 0x5002,
        HOME_ID = 0x5004,
        BATT_2_ID = 0x5008,
        BATT_1_ID = 0x5003,
        PARAM_ID = 0x5007,
        RPM_ID = 0x500A,
        TERRAIN_ID = 0x500B,
        WIND_ID = 0x500C,
        WAYPOINT_ID = 0x500D,
    };
    // The scheduler's entries.
    enum Entry : uint8_t {
        TEXT = 0,
        ATTITUDE = 1,
        GPS_LAT = 2,
        GPS_LON = 3,
        VEL_YAW = 4,
        AP_STATUS = 5,
        GPS_STATUS = 6,
        HOME = 7,
        BATT_2 = 8,
        BATT_1 = 9,
        PARAM = 10,
        RPM = 11,
        UDATA = 12,
        MAV = 13,
        TERRAIN = 14,
        WIND = 15,
        WAYPOINT = 16,
        WFQ_LAST_ITEM
    };
    // Parameter ids of the 0x5007 word.
    enum : uint8_t { FRAME_TYPE = 1, BATT_CAPACITY_1 = 4, BATT_CAPACITY_2 = 5, TELEMETRY_FEATURES = 6 };

    NV_Frsky_SPort_Passthrough(NV_HAL::UARTDriver *port, bool use_external_data);

    // The telemetry base's start (start-up text, entries), then the port's thread.
    bool init() override;
    void send() override;
    bool get_telem_data(sport_packet_t *packets, uint8_t &count, uint8_t max_size) override;
    bool set_telem_data(uint8_t frame, uint16_t appid, uint32_t data) override;
    void queue_text_message(uint8_t severity, const char *text) override { queue_message(severity, text); }

    // The words, as sent.
    uint32_t calc_ap_status();
    uint32_t calc_gps_status();
    uint32_t calc_batt(uint8_t instance);
    uint32_t calc_home();
    uint32_t calc_velandyaw();
    uint32_t calc_attiandrng();
    uint32_t calc_param();
    uint32_t calc_rpm();
    uint32_t calc_terrain();
    uint32_t calc_wind();
    uint32_t calc_waypoint();

    // The physical ids of the passthrough's sensors.
    uint8_t downlink_sensor_id() const { return _downlink_id; }

protected:
    void setup_wfq_scheduler() override;
    bool get_next_msg_chunk() override;
    bool is_packet_ready(uint8_t index, bool queue_empty) override;
    void process_packet(uint8_t index) override;
    void adjust_packet_weight(bool queue_empty) override;

private:
    // One packet out: on the port, or into the pending slot with external data.
    void send_packet(uint16_t appid, uint32_t data, uint8_t frame = SPORT_DATA_FRAME);
    bool is_physical_id(uint8_t id) const;
    // The uplink's packets put together into messages, on the input/output thread.
    void process_rx_queue();
    bool send_message(const NV_Frsky_MAVlite_Message &msg) override;
    void send_mavlite_packet();

    bool _use_external_data;
    uint8_t _downlink_id = 0;
    uint8_t _uplink_id = 0;
    uint8_t _downlink1_id = 0;
    uint8_t _downlink2_id = 0;
    uint8_t _polled_id = 0;
    // The pending slot of external data.
    struct {
        sport_packet_t packet;
        bool pending;
    } _external{};
    // The text chunking.
    struct {
        uint32_t chunk;
        uint8_t char_index;
        uint8_t repeats;
        bool last_chunk;
    } _msg_chunk{};
    uint8_t _paramID = 0;
    bool _send_latitude = false;
    uint32_t _latlng = 0;
    bool _send_airspeed = false;
    uint8_t _last_packet_index = 0;

    NV_Frsky_SPortParser _parser;
    ObjectBuffer_TS<sport_packet_t> _rx_packets{MAVLITE_RX_QUEUE};
    ObjectBuffer_TS<sport_packet_t> _tx_packets{MAVLITE_TX_QUEUE};
    NV_Frsky_MAVlite_SPortToMAVlite _decoder;
    NV_Frsky_MAVlite_MAVliteToSPort _encoder;
    NV_Frsky_MAVliteMsgHandler _handler{*this};
    HAL_Semaphore _encoder_sem;
    bool _tx_packet_sent_once = false;
    bool _io_registered = false;
};
