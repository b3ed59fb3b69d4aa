#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "board/hal/printf_format.h"
#include "core/param/param.h"
#include "gcs/gcs_camera.h"
#include "gcs/gcs_can.h"
#include "gcs/gcs_filesystem.h"
#include "gcs/gcs_ftp.h"
#include "gcs/gcs_item_protocols.h"
#include "gcs/gcs_mavlink.h"
#include "gcs/gcs_mavlink_parameters.h"
#include "gcs/statustext_queue.h"

// What the logger does for the link: it answers the log download and log streaming
// messages. The logger steps the download in its own 400 Hz task.
class GCS_LoggerLink {
public:
    virtual void handle_mavlink_msg(GCS_MAVLINK &link, const mavlink_message_t &msg) = 0;

protected:
    ~GCS_LoggerLink() = default;
};

// The telemetry over the RC link that has serial ports of its own (FrSky): started with
// the link's ports, and given every text the operator is sent.
class GCS_RCLinkTelemetry {
public:
    virtual void setup_uarts() = 0;
    virtual void queue_text(uint8_t severity, const char *text) = 0;

protected:
    ~GCS_RCLinkTelemetry() = default;
};

// The one front object of the ground-station link: the channels, their stream-rate
// parameter blocks, the status text queue, and the sending of messages to all channels.
// The vehicle derives its own front and supplies the hooks.
class GCS : public NV_ParamAnnouncer {
public:
    static constexpr uint8_t MAX_CHANNELS = MAVLINK_NUM_CHANNELS;

    GCS();
    GCS(const GCS &) = delete;
    GCS &operator=(const GCS &) = delete;

    static GCS *get_singleton() { return _singleton; }

    // Vehicle hooks.
    virtual uint32_t custom_mode() const = 0;
    virtual uint8_t frame_type() const = 0;
    virtual const char *frame_string() const { return nullptr; }
    virtual void send_textv(MAV_SEVERITY severity, const char *fmt, va_list arg_list, uint8_t dest_bitmask);
    virtual GCS_MAVLINK *chan(uint8_t ofs) = 0;
    virtual const GCS_MAVLINK *chan(uint8_t ofs) const = 0;
    virtual uint16_t min_loop_time_remaining_for_message_send_us() const { return 200; }
    virtual bool vehicle_initialised() const { return true; }
    virtual bool simple_input_active() const { return false; }
    virtual bool supersimple_input_active() const { return false; }
    virtual uint8_t sysid_this_mav() const = 0;
    // A mode change that a ground station asked for; false when refused.
    virtual bool set_mode(uint8_t mode, uint8_t reason)
    {
        (void)mode;
        (void)reason;
        return false;
    }

    // The MAV_SYS_STATUS_SENSOR masks of SYS_STATUS, recomputed from the libraries.
    void get_sensor_status_flags(uint32_t &present, uint32_t &enabled, uint32_t &health);
    // The GPS status a healthy primary receiver must reach.
    virtual uint8_t min_status_for_gps_healthy() const { return 1; }

    void init();
    void setup_console();
    void setup_uarts();
    uint8_t num_gcs() const { return _num_gcs; }

    // Where the channels find their serial ports, and the logger's download side.
    void set_port_finder(GCS_PortFinder *finder) { _port_finder = finder; }
    GCS_PortFinder *port_finder() const { return _port_finder; }
    void set_logger_link(GCS_LoggerLink *link) { _logger_link = link; }
    GCS_LoggerLink *logger_link() const { return _logger_link; }
    // The camera library, once the vehicle has one.
    void set_camera(GCS_Camera *camera) { _camera = camera; }
    GCS_Camera *camera() const { return _camera; }
    // The file system's card format, once the vehicle has one.
    void set_filesystem(GCS_Filesystem *filesystem) { _filesystem = filesystem; }
    GCS_Filesystem *filesystem() const { return _filesystem; }
    // The files the file transfer serves, once the vehicle has a file system.
    void set_ftp_files(GCS_FTP::Files *files) { _ftp_files = files; }
    GCS_FTP::Files *ftp_files() const { return _ftp_files; }
    // The mission, fence and rally item protocols, once the vehicle has its stores.
    void set_item_protocols(GCS_ItemProtocols *protocols) { _item_protocols = protocols; }
    GCS_ItemProtocols *item_protocols() const { return _item_protocols; }
    // The CAN manager, which may exist before the front does.
    static void set_can(GCS_CAN *can) { _can = can; }
    static GCS_CAN *can() { return _can; }
    // The RC-link telemetry, installed before the front exists.
    static void set_rc_link_telemetry(GCS_RCLinkTelemetry *telemetry) { _rc_link_telemetry = telemetry; }

    bool install_alternative_protocol(mavlink_channel_t chan, GCS_MAVLINK::protocol_handler_fn_t handler);

    void update_receive();
    void update_send();
    void send_message(nv_message id);
    void send_to_active_channels(uint32_t msgid, const uint8_t *pkt);
    void send_named_float(const char *name, float value);
    void send_parameter_value(const char *param_name, nv_var_type param_type, float param_value) override;
    bool out_of_time() const;

    // The serial passthrough between the ports SERIAL_PASS1 and SERIAL_PASS2 names: started,
    // timed out and stopped here after each receive pass; the bytes move in a 1 kHz timer
    // callback. The key locks both ports against their usual protocols meanwhile.
    static constexpr uint32_t PASSTHRU_LOCK_KEY = 0x7E3A95C1;
    void update_passthru();

    void send_text(MAV_SEVERITY severity, const char *fmt, ...) NV_PRINTF_FORMAT(3, 4);
    void send_textv(MAV_SEVERITY severity, const char *fmt, va_list arg_list) NV_PRINTF_FORMAT(3, 0);
    uint8_t statustext_send_channel_mask() const;
    void service_statustext();
    StatusTextQueue &statustext_queue() { return _statustext_queue; }

    // Time of the last HEARTBEAT from SYSID_MYGCS.
    uint32_t sysid_mygcs_last_seen_time_ms() const { return _sysid_mygcs_last_seen_time_ms; }
    void sysid_mygcs_seen(uint32_t now_ms) { _sysid_mygcs_last_seen_time_ms = now_ms; }

    GCS_MAVLINK_Parameters chan_parameters[MAX_CHANNELS];

protected:
    virtual GCS_MAVLINK *new_gcs_mavlink_backend(GCS_MAVLINK_Parameters &params, NV_HAL::UARTDriver &uart) = 0;

    // The vehicle adds its own bits to the sensor masks, last.
    virtual void update_vehicle_sensor_status_flags() {}

    // The channels created so far, by channel number; the vehicle's chan() reads them.
    GCS_MAVLINK *_chan[MAX_CHANNELS] = {};

    uint32_t control_sensors_present = 0;
    uint32_t control_sensors_enabled = 0;
    uint32_t control_sensors_health = 0;

private:
    void update_sensor_status_flags();
    void create_gcs_mavlink_backend(GCS_MAVLINK_Parameters &params, NV_HAL::UARTDriver &uart);
    uint8_t existing_channels_mask() const { return uint8_t((1U << _num_gcs) - 1); }

    void disable_passthru();
    void passthru_timer();

    static GCS *_singleton;

    struct {
        HAL_Semaphore sem;
        bool enabled;
        bool timer_installed;
        NV_HAL::UARTDriver *port1;
        NV_HAL::UARTDriver *port2;
        uint32_t start_ms;  // 0 once the ports are reopened after the start delay
        uint32_t last_port1_data_ms;
        uint32_t baud1;  // the rates at the start, restored at the end
        uint32_t baud2;
        uint32_t current_baud1;
        uint32_t current_baud2;
        uint8_t timeout_s;
    } _passthru{};

    uint8_t _num_gcs = 0;
    GCS_PortFinder *_port_finder = nullptr;
    GCS_LoggerLink *_logger_link = nullptr;
    GCS_Camera *_camera = nullptr;
    GCS_Filesystem *_filesystem = nullptr;
    GCS_FTP::Files *_ftp_files = nullptr;
    GCS_ItemProtocols *_item_protocols = nullptr;
    static GCS_CAN *_can;
    static GCS_RCLinkTelemetry *_rc_link_telemetry;
    StatusTextQueue _statustext_queue;
    char statustext_printf_buffer[257];
    bool _update_send_has_been_called = false;
    uint8_t first_to_send = 0;
    uint8_t first_in_this_pass = 0;
    uint32_t _sysid_mygcs_last_seen_time_ms = 0;
};

GCS &gcs();
