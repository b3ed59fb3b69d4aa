#pragma once

#include <stdint.h>

#include "core/param/param.h"

namespace NV_HAL {
class UARTDriver;
}

// Assigns the board's serial ports (0, the USB port that is also the console, and the
// UARTs 1 to 3) to protocols by parameters, opens each with the buffers and line settings
// its protocol needs, and lets libraries find the n-th port of a protocol. A port whose
// protocol reads it from a thread of its own is handed over unopened, so that the reading
// thread opens it. It also keeps the settings of the ground station's serial pass-through.
class NV_SerialManager {
public:
    enum SerialProtocol : int8_t {
        PROTOCOL_NONE = -1,
        PROTOCOL_MAVLINK1 = 1,
        PROTOCOL_MAVLINK2 = 2,
        PROTOCOL_FRSKY_D = 3,
        PROTOCOL_FRSKY_SPORT = 4,
        PROTOCOL_GPS = 5,
        PROTOCOL_GPS2 = 6,
        PROTOCOL_RANGEFINDER = 9,
        PROTOCOL_FRSKY_PASSTHROUGH = 10,
        PROTOCOL_SBUS_OUT = 15,
        PROTOCOL_ESC_TELEMETRY = 16,
        PROTOCOL_OPTICAL_FLOW = 18,
        PROTOCOL_RC_INPUT = 23,
        PROTOCOL_MAVLINK2_ALT = 43,
    };

    static constexpr uint8_t SERIALMANAGER_NUM_PORTS = 4;

    class UARTState {
    public:
        uint32_t baudrate() const { return map_baudrate(baud); }
        SerialProtocol get_protocol() const { return SerialProtocol(protocol.get()); }
        uint8_t get_index() const { return idx; }
        uint16_t get_options() const { return uint16_t(options.get()); }

        NV_Int32 baud;
        NV_Int16 options;
        NV_Int8 protocol;
        uint8_t idx;
    };

    // The RC protocol decoder, which reads the RC input port on its own thread.
    class RCInputPortUser {
    public:
        virtual bool has_uart() = 0;
        virtual void add_uart(NV_HAL::UARTDriver *uart) = 0;

    protected:
        ~RCInputPortUser() = default;
    };

    NV_SerialManager();
    NV_SerialManager(const NV_SerialManager &) = delete;
    NV_SerialManager &operator=(const NV_SerialManager &) = delete;

    static NV_SerialManager *get_singleton() { return _singleton; }
    static void set_rc_input_user(RCInputPortUser *user);

    void init_console();
    void init();

    // The instance-th port (0-based, in port order) whose protocol matches, or null.
    const UARTState *find_protocol_instance(SerialProtocol protocol, uint8_t instance) const;
    // That port's driver with its options applied, or null.
    NV_HAL::UARTDriver *find_serial(SerialProtocol protocol, uint8_t instance) const;
    bool have_serial(SerialProtocol protocol, uint8_t instance) const;
    // The port's baud rate, 0 without such a port.
    uint32_t find_baudrate(SerialProtocol protocol, uint8_t instance) const;

    static bool protocol_match(SerialProtocol protocol1, SerialProtocol protocol2);
    static uint32_t map_baudrate(int32_t rate);

    NV_HAL::UARTDriver *get_serial_by_id(uint8_t port) const;
    void set_options(uint8_t port) const;

    bool get_passthru(NV_HAL::UARTDriver *&port1, NV_HAL::UARTDriver *&port2, uint8_t &timeout_s, uint32_t &baud1,
                      uint32_t &baud2) const;
    void disable_passthru();

    static const NV_Param::GroupInfo var_info[];

private:
    void open_port(UARTState &port_state, NV_HAL::UARTDriver *uart);

    static NV_SerialManager *_singleton;

    UARTState state[SERIALMANAGER_NUM_PORTS];
    NV_Int8 passthru_port1;
    NV_Int8 passthru_port2;
    NV_Int8 passthru_timeout;
    bool console_started = false;
};

namespace NV {
NV_SerialManager *serialmanager();
}
