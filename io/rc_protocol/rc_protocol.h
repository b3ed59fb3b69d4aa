#pragma once

#include <stdint.h>

#include "board/chibios/rc_protocol_front_end.h"
#include "core/serial_manager/serial_manager.h"

namespace NV_HAL {
class UARTDriver;
}

class NV_RCProtocol_Backend;

// The front end of the RC receiver decoders. While it searches it offers every enabled
// decoder each pulse pair of the RC input pin and each byte of the serial port assigned to
// RC input, cycling that port through six line settings; it locks onto the first decoder
// that produces valid frames and from then on feeds only that one. It runs in the rcin
// thread; the RC input driver reads the locked decoder's channels through it.
class NV_RCProtocol : public ChibiOS::RCProtocolFrontEnd, public NV_SerialManager::RCInputPortUser {
public:
    // Protocol numbers: also the index of the decoders and of the names.
    enum rcprotocol_t : uint8_t {
        PPMSUM = 0,
        IBUS = 1,
        SBUS = 2,
        SBUS_NI = 3,
        DSM = 4,
        SUMD = 5,
        SRXL = 6,
        SRXL2 = 7,
        CRSF = 8,
        ST24 = 9,
        FPORT = 10,
        FPORT2 = 11,
        FASTSBUS = 12,
        DRONECAN = 13,
        GHST = 14,
        NONE = 15,  // none detected
    };

    // A search with RC_OPTIONS bit 10 starts again after this long without a frame.
    static constexpr uint32_t SEARCH_SILENCE_MS = 200;
    // A searching serial port moves to the next line setting after this long.
    static constexpr uint32_t CONFIG_CHANGE_MS = 1000;
    // Bytes taken from the serial port per call; the rest wait for the next.
    static constexpr uint16_t MAX_BYTES_PER_READ = 255;

    NV_RCProtocol() = default;
    NV_RCProtocol(const NV_RCProtocol &) = delete;
    NV_RCProtocol &operator=(const NV_RCProtocol &) = delete;

    // Creates the decoders.
    void init() override;
    void process_pulse(uint32_t width_s0, uint32_t width_s1) override;
    // True when the byte went to the locked decoder or made one lock.
    bool process_byte(uint8_t byte, uint32_t baudrate);
    void process_handshake(uint32_t baudrate);
    // Reads the serial port, runs the decoders' periodic work; returns and clears the
    // new-input flag.
    bool new_input() override;

    uint8_t num_channels() override;
    void read(uint16_t *pwm, uint8_t n) override;
    int16_t get_RSSI() override;
    int16_t get_rx_link_quality() override;
    const char *protocol_name() override;
    bool detected_with_bytes() override { return _detected_with_bytes; }
    void start_bind() override;

    static const char *protocol_name_from_protocol(rcprotocol_t protocol);
    rcprotocol_t protocol_detected() const { return _detected_protocol; }

    // The serial port whose protocol is RC input; a later one replaces it.
    void add_uart(NV_HAL::UARTDriver *uart) override;
    bool has_uart() override { return added.uart != nullptr; }
    NV_HAL::UARTDriver *get_UART() const { return added.uart; }
    void check_added_uart();

    bool protocol_enabled(rcprotocol_t protocol) const;
    // RC_PROTOCOLS as last read.
    uint32_t enabled_protocols() const { return rc_protocols_mask; }
    // Whether the decoders are offered input other than the locked one's.
    bool should_search(uint32_t now_ms) const;

    // A line setting of the serial port.
    struct SerialConfig {
        uint32_t baud;
        uint8_t parity;     // 0 none, 2 even
        uint8_t stop_bits;
        bool invert_rx;

        void apply_to_uart(NV_HAL::UARTDriver *uart) const;
    };
    static constexpr uint8_t NUM_SERIAL_CONFIGS = 6;
    static const SerialConfig serial_configs[NUM_SERIAL_CONFIGS];

private:
    static bool requires_3_frames(rcprotocol_t protocol);
    // RC_PROTOCOLS is read again at every pulse, byte and serial read.
    void refresh_enabled_protocols();
    template <typename Offer>
    bool process_input(uint32_t now_ms, bool from_bytes, Offer offer);
    // The lock of protocol `p` when its frame count rose enough. True when it locked.
    bool try_lock(rcprotocol_t p, uint32_t frames_before, uint32_t inputs_before, uint32_t now_ms, bool from_bytes);
    void handle_dronecan_input(uint32_t now_ms, bool searching);

    rcprotocol_t _detected_protocol = NONE;
    bool _detected_with_bytes = false;
    NV_RCProtocol_Backend *backend[NONE] = {};
    bool _new_input = false;
    uint32_t _last_input_ms = 0;
    uint32_t rc_protocols_mask = 1;

    struct {
        NV_HAL::UARTDriver *uart = nullptr;
        bool opened = false;
        uint32_t last_config_change_ms = 0;
        uint8_t config_num = 0;
    } added;
};

namespace NV {
// The one front end, created at the first call; it hands itself to the RC input driver
// and to the serial-port manager.
NV_RCProtocol &RC();
}
