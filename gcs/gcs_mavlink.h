#pragma once

#include <stdint.h>

#include "board/hal/bound_function.h"
#include "board/hal/object_buffer.h"
#include "board/hal/printf_format.h"
#include "board/hal/uart_driver.h"
#include "core/common/bitmask.h"
#include "core/param/param.h"
#include "gcs/gcs_mavlink_parameters.h"
#include "gcs/mavlink_routing.h"
#include "gcs/nv_message.h"
#include "platform/mavlink/mavlink.h"

namespace NV_HAL {
class Semaphore;
}

// MAV_SEVERITY values.
enum MAV_SEVERITY : uint8_t {
    MAV_SEVERITY_EMERGENCY = 0,
    MAV_SEVERITY_ALERT = 1,
    MAV_SEVERITY_CRITICAL = 2,
    MAV_SEVERITY_ERROR = 3,
    MAV_SEVERITY_WARNING = 4,
    MAV_SEVERITY_NOTICE = 5,
    MAV_SEVERITY_INFO = 6,
    MAV_SEVERITY_DEBUG = 7,
};

// What the link needs to know of a serial port that carries MAVLink: its driver, the
// protocol and option bits of its SERIALn_ parameters, and its configured baud rate.
struct GCS_PortState {
    NV_HAL::UARTDriver *uart;
    int8_t protocol;
    uint16_t options;
    uint32_t baud;
};

// Finds the n-th serial port assigned to MAVLink (protocol 1, 2 or 43), in port order.
class GCS_PortFinder {
public:
    virtual bool find_mavlink_port(uint8_t instance, GCS_PortState &state) = 0;

protected:
    ~GCS_PortFinder() = default;
};

// One MAVLink channel on one serial port: its receive path, routing and dispatch, its
// message scheduler with streams, and its share of the parameter protocol.
class GCS_MAVLINK {
public:
    // Serial port protocols that carry MAVLink.
    static constexpr int8_t PROTOCOL_MAVLINK1 = 1;
    static constexpr int8_t PROTOCOL_MAVLINK2 = 2;
    static constexpr int8_t PROTOCOL_MAVLINK2_ALT = 43;
    // Serial port option bits read by the link.
    static constexpr uint16_t OPTION_PRIVATE = 1U << 10;
    static constexpr uint16_t OPTION_NOSTREAMOVERRIDE = 1U << 12;

    // A handler of another protocol sharing the port: true when it consumed the byte.
    using protocol_handler_fn_t = BoundFunction<bool(uint8_t byte, NV_HAL::UARTDriver *port)>;

    GCS_MAVLINK(GCS_MAVLINK_Parameters &parameters, NV_HAL::UARTDriver &uart);
    virtual ~GCS_MAVLINK() = default;
    GCS_MAVLINK(const GCS_MAVLINK &) = delete;
    GCS_MAVLINK &operator=(const GCS_MAVLINK &) = delete;

    // Binds the channel to its port; false when the number is out of range or no port
    // of that MAVLink instance exists.
    bool init(uint8_t instance);

    void update_receive(uint32_t max_time_us = 1000);
    void update_send();

    // Queues one message kind to be sent as soon as possible.
    void send_message(nv_message id);
    // A status text for this channel only.
    void send_text(MAV_SEVERITY severity, const char *fmt, ...) const NV_PRINTF_FORMAT(3, 4);
    // The command that carries a vehicle position of the accelerometer calibration.
    static constexpr uint16_t MAV_CMD_ACCELCAL_VEHICLE_POS = 42429;
    // The accelerometer calibration's request for a vehicle position (1-6), or how its
    // last run ended (16777215 success, 16777216 failure), when the port has room.
    void send_accelcal_vehicle_position(uint32_t position);
    void service_statustext();

    mavlink_channel_t get_chan() const { return chan; }
    NV_HAL::UARTDriver *get_uart() { return _port; }
    mavlink_status_t &get_status() { return status; }
    uint32_t get_last_heartbeat_time() const { return last_heartbeat_time; }
    bool locked() const { return _locked; }
    // A locked channel neither reads nor sends MAVLink: its port is lent to another user.
    void lock(bool locked) { _locked = locked; }
    uint16_t out_of_space_count() const { return out_of_space_to_send_count; }
    uint16_t frames_sent() const { return send_packet_count; }
    uint16_t get_stream_slowdown_ms() const { return stream_slowdown_ms; }
    // True while an upload asks this channel's ground station for items.
    bool requesting_mission_items() const;
    bool is_private() const { return is_private(chan); }
    bool is_active() const { return (mavlink_active & (1U << chan)) != 0; }
    bool is_streaming() const { return sending_bucket_id != -1; }

    // Free transmit space: 0 while the port is locked, at most 8192.
    uint16_t txspace() const;
    // True when a payload of this size fits with the channel's overhead; otherwise
    // counts an out-of-space event.
    bool check_payload_size(uint16_t max_payload_len);
    void out_of_space_to_send() { out_of_space_to_send_count++; }
    uint8_t packet_overhead() const { return packet_overhead_chan(chan); }
    static uint8_t packet_overhead_chan(uint8_t chan);
    // The framing bytes alone: 12, or 25 when the channel signs.
    uint8_t framing_overhead() const;
    bool signing_enabled() const;

    // Message signing. The key record lives at offset 0 of the keys storage area.
    struct __attribute__((packed)) SigningKey {
        uint32_t magic;
        uint32_t reserved;
        uint64_t timestamp;  // 10 us units since 2015-01-01 00:00:00 UTC
        uint8_t secret_key[MAVLINK_SECRET_KEY_LEN];
    };
    static constexpr uint32_t SIGNING_KEY_MAGIC = 0x3852FCD1;
    static bool signing_key_save(const SigningKey &key);
    static bool signing_key_load(SigningKey &key);
    // Arms (or, for an all-zero key and time stamp, disarms) this channel's signing from
    // the stored record.
    void load_signing_key();
    // Saves the largest signing time stamp of all channels when it moved forward; at
    // most every 30 s unless forced.
    static void save_signing_timestamp(bool force);
    // An absolute time became known: no channel signs with an older time stamp.
    static void update_signing_timestamp(uint64_t unix_time_us);
    bool have_flow_control();

    // Scheduler.
    bool set_nv_message_interval(nv_message id, uint16_t interval_ms);
    bool set_mavlink_message_id_interval(uint32_t mavlink_id, uint16_t interval_ms);
    bool get_nv_message_interval(nv_message id, uint16_t &interval_ms) const;
    MAV_RESULT set_message_interval(uint32_t msg_id, int32_t interval_us);
    uint16_t get_interval_for_stream(GCS_MAVLINK_Parameters::streams stream) const;
    void set_stream_rate(GCS_MAVLINK_Parameters::streams stream, int16_t rate);
    void handle_radio_status(const mavlink_message_t &msg, bool log_radio);
    static float telemetry_radio_rssi();

    // Parameter protocol.
    void send_parameter_value(const char *param_name, nv_var_type param_type, float param_value);

    static const MAVLink_routing &routing_table() { return routing; }
    // Sends a message produced here to every other component of this system.
    static void send_to_components(uint32_t msgid, const uint8_t *pkt, uint8_t pkt_len)
    {
        routing.send_to_components(msgid, pkt, pkt_len);
    }
    static void set_channel_private(mavlink_channel_t chan);
    static bool is_private(uint8_t chan) { return (mavlink_private & (1U << chan)) != 0; }
    static uint8_t active_channel_mask() { return mavlink_active; }
    static uint8_t streaming_channel_mask() { return chan_is_streaming; }
    static uint8_t private_channel_mask() { return mavlink_private; }
    static uint8_t mav_param_type(nv_var_type t);
    // BRD_OPTIONS bit 2: parameters for internal use only may be written.
    static bool internal_params_writable();

    // Another protocol on the same port (see GCS::install_alternative_protocol).
    void set_alternative_protocol(protocol_handler_fn_t handler) { alternative.handler = handler; }
    bool has_alternative_protocol() const { return !alternative.handler.empty(); }

protected:
    // Vehicle hooks.
    virtual void packetReceived(const mavlink_status_t &status, const mavlink_message_t &msg);
    virtual uint8_t sysid_my_gcs() const = 0;
    virtual bool sysid_enforce() const { return false; }
    virtual uint8_t base_mode() const = 0;
    virtual uint8_t vehicle_system_status() const = 0;
    virtual bool persist_streamrates() const { return false; }
    virtual MAV_RESULT handle_command_int_packet(const mavlink_command_int_t &packet, const mavlink_message_t &msg);
    virtual bool params_ready() const { return true; }
    virtual void handle_message(const mavlink_message_t &msg);
    virtual void send_banner();
    virtual uint32_t telem_delay() const = 0;
    virtual bool try_send_message(nv_message id);
    // Every send pass: the long-running commands tell their requesters how they go.
    virtual void service_long_running_commands() {}
    // The frame of a COMMAND_LONG's location, for the commands that carry one; false
    // when the command has no known frame.
    virtual bool mav_frame_for_command_long(uint8_t &frame, uint16_t command) const;

    uint8_t system_status() const;
    void send_heartbeat();
    bool accept_packet(const mavlink_status_t &status, const mavlink_message_t &msg) const;

    // Commands.
    void handle_command_long(const mavlink_message_t &msg);
    void handle_command_int(const mavlink_message_t &msg);
    void handle_set_mode(const mavlink_message_t &msg);
    MAV_RESULT handle_command_do_set_mode(const mavlink_command_int_t &packet);
    MAV_RESULT set_mode_common(uint8_t base_mode, uint32_t custom_mode);
    MAV_RESULT try_command_long_as_command_int(const mavlink_command_long_t &packet, const mavlink_message_t &msg);
    static bool command_long_stores_location(uint16_t command);
    // False when param5 or param6 holds no value the integer x or y can carry.
    static bool convert_COMMAND_LONG_to_COMMAND_INT(const mavlink_command_long_t &in, mavlink_command_int_t &out,
                                                    uint8_t frame);
    MAV_RESULT handle_command_set_message_interval(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_get_message_interval(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_request_message(const mavlink_command_int_t &packet);

    void handle_heartbeat(const mavlink_message_t &msg) const;
    void handle_setup_signing(const mavlink_message_t &msg);
    void handle_request_data_stream(const mavlink_message_t &msg);
    void handle_timesync(const mavlink_message_t &msg);
    void send_timesync();
    uint64_t timesync_timestamp_ns() const;
    uint64_t timesync_receive_timestamp_ns() const;
    void log_mavlink_stats();
    void log_timesync_round_trip(uint8_t sysid, uint64_t ts1_ns) const;

    // Parameter protocol.
    void handle_common_param_message(const mavlink_message_t &msg);
    void handle_param_request_list(const mavlink_message_t &msg);
    void handle_param_request_read(const mavlink_message_t &msg);
    void handle_param_set(const mavlink_message_t &msg);
    void queued_param_send();
    static uint8_t send_parameter_async_replies();
    void param_io_timer();

    mavlink_channel_t chan = MAVLINK_COMM_0;
    NV_HAL::UARTDriver *_port;
    GCS_MAVLINK_Parameters &streamRates;
    GCS_PortState port_state{};

private:
    struct deferred_message_t {
        nv_message id;
        uint16_t interval_ms;
        uint16_t last_sent_ms;  // 16-bit millisecond clock
    };
    struct deferred_message_bucket_t {
        Bitmask<MSG_LAST> nv_message_ids;
        uint16_t interval_ms;
        uint16_t last_sent_ms;
    };
    struct stream_entries {
        GCS_MAVLINK_Parameters::streams stream_id;
        const nv_message *nv_message_ids;
        uint8_t num_nv_message_ids;
    };
    struct pending_param_request {
        mavlink_channel_t chan;
        int16_t param_index;
        char param_name[NV_Param::MAX_NAME_SIZE + 1];
    };
    struct pending_param_reply {
        mavlink_channel_t chan;
        float value;
        uint8_t p_type;
        int16_t param_index;
        uint16_t count;
        char param_name[NV_Param::MAX_NAME_SIZE + 1];
    };
    struct radio_status_t {
        uint32_t remrssi_ms;
        uint8_t rssi;
        uint32_t received_ms;
        uint8_t txbuf;
    };

    static const stream_entries all_stream_entries[];
    static constexpr uint8_t NUM_DEFERRED_MESSAGES = 3;
    static constexpr uint8_t NUM_BUCKETS = 10;

    bool do_try_send_message(nv_message id);
    bool try_send_camera_message(nv_message id);
    bool telemetry_delayed() const;
    void initialise_message_intervals_from_streamrates();
    void initialise_message_intervals_for_stream(GCS_MAVLINK_Parameters::streams id);
    bool get_default_interval_for_nv_message(nv_message id, uint16_t &interval) const;
    int8_t deferred_message_to_send_index(uint16_t now16_ms);
    void find_next_bucket_to_send(uint16_t now16_ms);
    void remove_message_from_bucket(int8_t bucket, nv_message id);
    bool place_in_bucket(nv_message id, uint16_t interval_ms);
    uint16_t get_reschedule_interval_ms(const deferred_message_bucket_t &bucket) const;
    static uint16_t advance_last_sent(uint16_t last_sent_ms, uint16_t interval_ms, uint16_t now16_ms);
    void send_message_unknown(nv_message id);
    void send_command_ack(const mavlink_message_t &msg, uint16_t command, MAV_RESULT result);
    static void log_command(const mavlink_command_int_t &packet, const mavlink_message_t &msg, MAV_RESULT result,
                            bool was_command_long);

    mavlink_status_t status{};
    mavlink_message_t rx_msg{};
    bool _locked = false;
    uint16_t out_of_space_to_send_count = 0;
    uint16_t send_packet_count = 0;
    uint8_t last_tx_seq = 0;
    uint32_t last_heartbeat_time = 0;

    struct {
        protocol_handler_fn_t handler;
        uint32_t last_mavlink_ms;
        uint32_t last_alternate_ms;
    } alternative{};

    uint32_t _timesync_interval_ms = 10000;
    uint32_t _timesync_last_sent_ms = 0;
    uint64_t _timesync_request_timestamp_ns = 0;
    uint32_t _last_mavlink_stats_logged_ms = 0;

    // Scheduler state.
    deferred_message_t deferred_message[NUM_DEFERRED_MESSAGES];
    int8_t next_deferred_message_to_send_cache = -1;
    deferred_message_bucket_t deferred_message_bucket[NUM_BUCKETS];
    int8_t sending_bucket_id = -1;
    Bitmask<MSG_LAST> bucket_message_ids_to_send;
    Bitmask<MSG_LAST> pushed_nv_messages;
    uint16_t stream_slowdown_ms = 0;
    uint8_t last_txbuf = 100;
    bool deferred_messages_initialised = false;

    // Parameter list download.
    NV_Param *_queued_parameter = nullptr;
    NV_Param::ParamToken _queued_parameter_token{};
    nv_var_type _queued_parameter_type = nv_var_type::NONE;
    uint16_t _queued_parameter_index = 0;
    uint16_t _queued_parameter_count = 0;
    uint32_t _queued_parameter_send_time_ms = 0;

    static ObjectBuffer<pending_param_request> param_requests;
    static ObjectBuffer<pending_param_reply> param_replies;
    static bool param_timer_registered;

    static bool accept_unsigned_callback(const mavlink_status_t *status, uint32_t msgid);
    bool runs_mavlink2() const;

    mavlink_signing_t signing{};
    static mavlink_signing_streams_t signing_streams;
    static uint32_t last_signing_save_ms;

    static radio_status_t last_radio_status;
    static MAVLink_routing routing;

    friend class GCS;
    friend class MAVLink_routing;
    friend class GCS_FTP_Link;

public:
    // Set while a parameter reply did not fit: channels keep 100 extra bytes free for
    // 2 s so that the streams leave room for the replies.
    static uint32_t reserve_param_space_start_ms;
    static uint8_t mavlink_active;
    static uint8_t mavlink_private;
    static uint8_t chan_is_streaming;
};

// The semaphore that every writer of a channel holds for one frame.
NV_HAL::Semaphore &comm_chan_lock(mavlink_channel_t chan);
// Counts an out-of-space event on the channel (when it exists).
void gcs_out_of_space_to_send(mavlink_channel_t chan);
// The port that the codec writes a channel's frames to.
void gcs_register_comm_port(mavlink_channel_t chan, NV_HAL::UARTDriver *port);
// While set, the channel's bytes belong to another protocol and MAVLink output stops.
void gcs_set_alternative_active(mavlink_channel_t chan, bool active);
