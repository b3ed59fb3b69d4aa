#pragma once

#include <stdint.h>

#include "io/rc_protocol/rc_protocol.h"
#include "io/rc_protocol/soft_serial.h"

namespace NV_HAL {
class UARTDriver;
}

// The base of every RC receiver decoder: the channels of the last frame and the two
// counters by which the front end locks onto a protocol (frames decoded, and frames that
// count as new input), with the tools the decoders share.
class NV_RCProtocol_Backend {
public:
    static constexpr uint8_t MAX_RCIN_CHANNELS = 18;

    explicit NV_RCProtocol_Backend(NV_RCProtocol &_frontend) : frontend(_frontend) {}
    virtual ~NV_RCProtocol_Backend() = default;
    NV_RCProtocol_Backend(const NV_RCProtocol_Backend &) = delete;
    NV_RCProtocol_Backend &operator=(const NV_RCProtocol_Backend &) = delete;

    // One pulse pair from the RC input pin: high time, then low time, us.
    virtual void process_pulse(uint32_t width_s0, uint32_t width_s1) { (void)width_s0, (void)width_s1; }
    // One byte of the RC serial port with the nominal baud of its line setting and the
    // time it was read (us, 64-bit clock; the front end reads the clock once per byte).
    virtual void process_byte(uint8_t byte, uint32_t baudrate, uint64_t timestamp_us)
    {
        (void)byte, (void)baudrate, (void)timestamp_us;
    }
    // The serial port was set to a line setting of `baudrate` and nothing was ever found.
    virtual void process_handshake(uint32_t baudrate) { (void)baudrate; }
    virtual void start_bind() {}
    // Periodic work, every millisecond.
    virtual void update() {}
    // Whether the receiver is still talking (a locked serial protocol that is not gets
    // its line setting applied again).
    virtual bool is_rx_active() const { return true; }

    // True once for each frame that counted as new input.
    bool new_input();
    uint8_t num_channels() const { return _num_channels; }
    // Copies min(len, 18) values.
    void read(uint16_t *values, uint8_t len) const;
    int16_t get_RSSI() const { return rssi; }
    int16_t get_rx_link_quality() const { return rx_link_quality; }

    uint32_t get_rc_frame_count() const { return rc_frame_count; }
    uint32_t get_rc_input_count() const { return rc_input_count; }
    void reset_rc_frame_count() { rc_frame_count = 0; }

    // Eight 11-bit little-endian fields per 11 bytes, each stored as value * mult / div +
    // offset; a remainder of fewer than eight channels is not decoded.
    static void decode_11bit_channels(const uint8_t *data, uint8_t nchannels, uint16_t *values, uint16_t mult,
                                      uint16_t div, uint16_t offset);

protected:
    // A decoded frame: counts it, and counts it as new input unless it is a failsafe
    // frame (RC_OPTIONS bit 2 makes failsafe frames input too); keeps at most 18 values.
    void add_input(uint8_t num_values, const uint16_t *values, bool in_failsafe, int16_t _rssi = -1,
                   int16_t _rx_link_quality = -1);
    // The raw frame as an "RCDA" log record when RC_OPTIONS bit 4 asks for it.
    void log_data(NV_RCProtocol::rcprotocol_t prot, uint32_t timestamp, const uint8_t *data, uint8_t len) const;
    // Video-transmitter settings carried by the receiver.
    static void configure_vtx(uint8_t band, uint8_t channel, uint8_t power, uint8_t pitmode);

    // What the decoders that talk back see of the vehicle and of the front end. RC_OPTIONS
    // bit 3: FPort replies start with a pad byte; bit 11: CRSF link quality is the RSSI;
    // bit 13: the CRSF handshake reopens the port at 420000.
    static bool fport_pad_option();
    static bool crsf_lq_as_rssi_option();
    static bool crsf_420k_option();
    bool protocol_enabled(NV_RCProtocol::rcprotocol_t protocol) const;
    uint32_t enabled_protocols() const;
    // The RC serial port, null when no port has RC input.
    NV_HAL::UARTDriver *get_UART() const;
    // Whether `protocol` is locked from the bytes of the RC serial port.
    bool detected_on_uart(NV_RCProtocol::rcprotocol_t protocol) const;
    // The protocol locked, NONE while searching.
    NV_RCProtocol::rcprotocol_t locked_protocol() const;
    // Whether the RC serial port's last byte arrived at most `window_us` ago: a receiver
    // that talks on the same wire leaves the line free only just after it sent.
    bool uart_received_within(uint32_t window_us) const;
    // RSSI (0..255) from a received signal strength of -`minus_dbm` dBm: full up to
    // -50 dBm, none below -120 dBm.
    static int16_t rssi_from_dbm(uint8_t minus_dbm);

    NV_RCProtocol &frontend;

private:
    // RC_OPTIONS bit 2.
    static bool failsafe_frames_are_input();

    uint32_t rc_input_count = 0;
    uint32_t last_rc_input_count = 0;
    uint32_t rc_frame_count = 0;
    uint16_t _pwm_values[MAX_RCIN_CHANNELS] = {};
    uint8_t _num_channels = 0;
    int16_t rssi = -1;
    int16_t rx_link_quality = -1;
};

// The base of the decoders of serial receivers: bytes come from the RC serial port
// (accepted only at the protocol's baud) or from the RC input pin through the decoder's
// own software UART, and both reach the decoder with their time.
class NV_RCProtocol_SerialBackend : public NV_RCProtocol_Backend {
public:
    void process_pulse(uint32_t width_s0, uint32_t width_s1) override;
    void process_byte(uint8_t byte, uint32_t baudrate, uint64_t timestamp_us) override;

protected:
    // `inverted`: the receiver's line idles low, so on the pin the low time comes first.
    NV_RCProtocol_SerialBackend(NV_RCProtocol &_frontend, uint32_t baudrate, SoftSerial::serial_config config,
                                bool inverted);

    // One byte of the receiver's stream; the time is in us, on the 64-bit clock for
    // bytes from the port and on the pulses' own time base for bytes from the pin.
    virtual void decode_byte(uint8_t byte, uint64_t timestamp_us) = 0;
    // Edges were lost on the pin: the frame under way cannot be whole.
    virtual void drop_frame() = 0;

private:
    SoftSerial ss;
    const bool inverted;
    uint32_t saved_width = 0;
};
