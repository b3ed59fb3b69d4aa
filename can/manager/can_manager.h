#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "board/hal/can_iface.h"
#include "board/hal/object_buffer.h"
#include "board/hal/printf_format.h"
#include "can/manager/can_driver.h"
#include "core/param/param.h"
#include "gcs/gcs_can.h"

class CANSensor;
class ExpandingString;
class NV_DroneCAN;
class NV_DroneCAN_Node;
class NV_PiccoloCAN;

// The board's CAN port (interface 0, bus 1 to users) and its one protocol driver, chosen
// by the CAN_ parameters; 11-bit sensor drivers that attach to the port; a small text log
// of CAN events ("can_log.txt" in "@SYS"); and the forwarding of raw frames between the
// bus and a ground station.
class NV_CANManager : public GCS_CAN {
public:
    using Driver_Type = NV_CAN::Protocol;

    enum LogLevel : uint8_t {
        LOG_NONE = 0,
        LOG_ERROR = 1,
        LOG_WARNING = 2,
        LOG_INFO = 3,
        LOG_DEBUG = 4,
    };

    static constexpr uint8_t MAX_NUMBER_OF_CAN_INTERFACES = 1;
    static constexpr uint8_t MAX_NUMBER_OF_CAN_DRIVERS = 1;
    static constexpr uint16_t LOG_BUFFER_SIZE = 1024;
    static constexpr uint8_t MAX_FILTER_IDS = 16;

    NV_CANManager();
    NV_CANManager(const NV_CANManager &) = delete;
    NV_CANManager &operator=(const NV_CANManager &) = delete;

    static NV_CANManager *get_singleton() { return _singleton; }

    // Start-up: the log buffer, the interface and the configured driver.
    void init();

    // Makes a driver built elsewhere (a CAN sensor) the port's driver; true when the port
    // is configured for `protocol` and has no driver yet.
    bool register_driver(NV_CAN::Protocol protocol, NV_CANDriver *driver);
    // Attaches an 11-bit sensor driver beside the port's driver when CAN_D1_PROTOCOL2
    // names its protocol; `driver_index` is the driver it went to.
    bool register_11bit_driver(NV_CAN::Protocol protocol, CANSensor *sensor, uint8_t &driver_index);

    // The driver of slot `index`, null when none.
    NV_CANDriver *get_driver(uint8_t index) const { return index < MAX_NUMBER_OF_CAN_DRIVERS ? _drivers[index] : nullptr; }
    uint8_t get_num_drivers() const { return _num_drivers; }
    // The protocol the port was configured for (None while it serves no driver).
    NV_CAN::Protocol get_driver_type(uint8_t index) const
    {
        return index < MAX_NUMBER_OF_CAN_DRIVERS ? _driver_type_cache[index] : NV_CAN::Protocol::None;
    }

    // The first driver as its protocol's libraries see it; null unless the port runs it.
    NV_DroneCAN *first_dronecan() const { return _dronecan; }
    NV_PiccoloCAN *first_piccolocan() const { return _piccolocan; }
    // Makes a driver built outside the manager the first driver of its protocol.
    void install_first_driver(NV_DroneCAN *driver);
    void install_first_driver(NV_PiccoloCAN *driver);

    // Appends to the text log when CAN_LOGLEVEL is at least `level`.
    void log_text(LogLevel level, const char *tag, const char *fmt, ...) NV_PRINTF_FORMAT(4, 5);
    void log_textv(LogLevel level, const char *tag, const char *fmt, va_list args) NV_PRINTF_FORMAT(4, 0);
    // The text log as written so far.
    void log_retrieve(ExpandingString &text) const;
    // CAN_LOGLEVEL.
    LogLevel get_log_level() const { return LogLevel(_loglevel.get()); }

    // The ground station's side.
    bool handle_can_forward(mavlink_channel_t chan, const mavlink_command_int_t &packet,
                            const mavlink_message_t &msg) override;
    void handle_can_frame(const mavlink_message_t &msg) override;
    void handle_can_filter_modify(const mavlink_message_t &msg) override;

    // The parameters of the port (P1_).
    class CANIface_Params {
    public:
        CANIface_Params();
        static const NV_Param::GroupInfo var_info[];

        NV_Int8 _driver_number;
        NV_Int32 _bitrate;
        uint32_t _fdbitrate = 0;  // data-phase bit rate, Mbit/s; no parameter sets it
    };

    // The parameters of the driver (D1_).
    class CANDriver_Params {
    public:
        CANDriver_Params();
        static const NV_Param::GroupInfo var_info[];

        NV_Int8 _driver_type;
        NV_Int8 _driver_type_11bit;
        NV_DroneCAN_Node *_uavcan = nullptr;
        NV_PiccoloCAN *_piccolocan = nullptr;
    };

    static const NV_Param::GroupInfo var_info[];

private:
    struct BufferFrame {
        uint8_t bus;
        NV_HAL::CANFrame frame;
    };

    NV_HAL::CANIface *create_interface();
    void create_driver();
    void add_interface_to_driver(NV_HAL::CANIface *iface);
    NV_CAN::Protocol configured_protocol() const { return NV_CAN::Protocol(_drv_param[0]._driver_type.get()); }

    // Forwarding.
    static void can_frame_callback_entry(void *manager, uint8_t bus, const NV_HAL::CANFrame &frame);
    void can_frame_callback(uint8_t bus, const NV_HAL::CANFrame &frame);
    void send_forwarded_frame(uint8_t bus, const NV_HAL::CANFrame &frame);
    bool frame_passes_filter(const NV_HAL::CANFrame &frame) const;
    bool allocate_frame_buffer();
    void process_frame_buffer();
    void replace_filter(const uint16_t *ids, uint8_t count);
    void add_to_filter(const uint16_t *ids, uint8_t count);
    void remove_from_filter(const uint16_t *ids, uint8_t count);
    bool set_filter(uint16_t *ids, uint16_t count);

    static NV_CANManager *_singleton;

    CANIface_Params _interfaces[MAX_NUMBER_OF_CAN_INTERFACES];
    CANDriver_Params _drv_param[MAX_NUMBER_OF_CAN_DRIVERS];
    NV_Int8 _loglevel;

    NV_CANDriver *_drivers[MAX_NUMBER_OF_CAN_DRIVERS] = {};
    NV_CAN::Protocol _driver_type_cache[MAX_NUMBER_OF_CAN_DRIVERS] = {};
    uint8_t _num_drivers = 0;
    NV_DroneCAN *_dronecan = nullptr;
    NV_PiccoloCAN *_piccolocan = nullptr;

    char *_log_buf = nullptr;
    uint32_t _log_pos = 0;
    HAL_Semaphore _sem;

    ObjectBuffer<BufferFrame> *frame_buffer = nullptr;

    struct {
        HAL_Semaphore sem;
        mavlink_channel_t chan = MAVLINK_COMM_0;
        uint8_t system_id = 0;
        uint8_t component_id = 0;
        uint32_t last_callback_enable_ms = 0;
        uint8_t frame_counter = 0;
        uint16_t *filter_ids = nullptr;
        uint16_t num_filter_ids = 0;
    } can_forward;
};

namespace NV {
// The CAN manager; stops the system with "CANManager used before allocation." when there
// is none.
NV_CANManager &can();
}
