#pragma once

#include "io/rc_protocol/rc_protocol_backend.h"
#include "io/rc_protocol/single_decoder.h"
#include "platform/srxl2/srxl2.h"

// SRXL2: the SRXL2 device library on the RC serial port (115200 baud, 8N1, no pulse path).
// This glue frames the port's bytes into packets for the library, turns the library's
// channel data into RC channels, starts the bus handshake when SRXL2 is the only protocol
// searched for, and lets the library send only while the receiver listens.
class NV_RCProtocol_SRXL2 : public NV_RCProtocol_Backend, public NV_RCProtocol_SingleDecoder<NV_RCProtocol_SRXL2> {
public:
    static constexpr uint32_t SRXL2_BAUDRATE = 115200;
    static constexpr uint8_t SRXL2_MAX_CHANNELS = 18;
    // The device ids of a flight controller that starts the handshake itself, and of one
    // that answers the receiver's.
    static constexpr uint8_t SRXL2_DEVICE_ID_FC = 0x30;
    static constexpr uint8_t SRXL2_DEVICE_ID_FC_ANSWERING = 0x31;

    // Only one: a second stops the system.
    explicit NV_RCProtocol_SRXL2(NV_RCProtocol &_frontend);

    void process_byte(uint8_t byte, uint32_t baudrate, uint64_t timestamp_us) override;
    // On a 115200 setting with no protocol but SRXL2 searched for: the flight
    // controller's handshake, from 250 ms on.
    void process_handshake(uint32_t baudrate) override;
    // Runs the library when no packet did for 50 ms.
    void update() override;
    void start_bind() override;

    // The library's calls.
    void capture_scaled_input(const uint16_t *values, bool in_failsafe, int8_t library_rssi);
    void send_on_uart(const uint8_t *buffer, uint8_t length);
    void change_baud_rate(uint32_t baudrate);
    static void vtx_settings(uint8_t band, uint8_t channel, uint8_t power, uint8_t pitmode)
    {
        configure_vtx(band, channel, power, pitmode);
    }

private:
    enum class State : uint8_t { WAITING_FOR_MARKER, COLLECTING };

    void _bootstrap(uint8_t device_id);
    void process_packet(uint64_t timestamp_us);

    uint8_t packet[SRXL_MAX_PACKET_LENGTH] = {};
    uint8_t fill = 0;
    State state = State::WAITING_FOR_MARKER;
    uint8_t expected_length = 0;
    uint8_t device_id = 0;  // the library's, 0 until it runs
    uint16_t channels[SRXL2_MAX_CHANNELS] = {};
    bool failsafe = false;
    int16_t rssi = -1;
    uint32_t last_run_ms = 0;  // of the library, 0 before the first
    uint32_t handshake_start_ms = 0;  // 0: no handshake of ours under way
    uint32_t last_handshake_ms = 0;  // 0 before the first
    bool in_bootstrap = false;  // the glue itself runs the library for the handshake
};
