// The messages the transmitter sends through MAVlite: parameter reads and writes and a
// few commands (mode, fence, barometer calibration, reboot), each answered through the
// downlink.
#pragma once

#include <stdint.h>

#include "gcs/frsky_mavlite.h"

class NV_Frsky_MAVliteMsgHandler {
public:
    // Message ids.
    static constexpr uint8_t MSG_PARAM_REQUEST_READ = 20;
    static constexpr uint8_t MSG_PARAM_VALUE = 22;
    static constexpr uint8_t MSG_PARAM_SET = 23;
    static constexpr uint8_t MSG_COMMAND_LONG = 76;
    static constexpr uint8_t MSG_COMMAND_ACK = 77;
    // The mode-change reason of a transmitter's command.
    static constexpr uint8_t MODE_REASON_FRSKY_COMMAND = 42;

    // Where the answers go; false when the downlink has no room.
    class Sender {
    public:
        virtual bool send_message(const NV_Frsky_MAVlite_Message &msg) = 0;

    protected:
        ~Sender() = default;
    };

    explicit NV_Frsky_MAVliteMsgHandler(Sender &sender) : _sender(sender) {}

    void process_message(const NV_Frsky_MAVlite_Message &msg);

private:
    void handle_param_request_read(const NV_Frsky_MAVlite_Message &msg);
    void handle_param_set(const NV_Frsky_MAVlite_Message &msg);
    void handle_command_long(const NV_Frsky_MAVlite_Message &msg);
    void send_param_value(const char *name);
    void send_command_ack(uint16_t command, uint8_t result);

    Sender &_sender;
};
