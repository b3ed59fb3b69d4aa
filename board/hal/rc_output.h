#pragma once

#include <cstdint>

class ExpandingString;

namespace NV_HAL {

// The board's motor and servo outputs. Channels are numbered from 0; the values
// written are pulse widths in microseconds (1000-2000 for ESCs), whatever protocol
// the channel's timer group speaks. The writes of one pass are framed by `cork` and
// `push` so that every output of the pass goes out together.
class RCOutput {
public:
    // The protocol of a timer group of outputs.
    enum output_mode : uint8_t {
        MODE_PWM_NONE = 0,
        MODE_PWM_NORMAL = 1,
        MODE_PWM_ONESHOT = 2,
        MODE_PWM_ONESHOT125 = 3,
        MODE_PWM_BRUSHED = 4,
        MODE_PWM_DSHOT150 = 5,
        MODE_PWM_DSHOT300 = 6,
        MODE_PWM_DSHOT600 = 7,
        MODE_PWM_DSHOT1200 = 8,
        MODE_NEOPIXEL = 9,       // green, red, blue
        MODE_PROFILED = 10,
        MODE_NEOPIXELRGB = 11,   // red, green, blue
    };

    // What the ESCs on the DShot outputs understand (SERVO_DSHOT_ESC).
    enum DshotEscType : uint8_t {
        DSHOT_ESC_NONE = 0,
        DSHOT_ESC_BLHELI = 1,
        DSHOT_ESC_BLHELI_S = 2,
        DSHOT_ESC_BLHELI_EDT = 3,
        DSHOT_ESC_BLHELI_EDT_S = 4,
    };

    // The DShot command values (frames 0-47 carry commands, not throttle).
    enum BLHeliDshotCommand : uint8_t {
        DSHOT_RESET = 0,
        DSHOT_BEEP1 = 1,
        DSHOT_BEEP2 = 2,
        DSHOT_BEEP3 = 3,
        DSHOT_BEEP4 = 4,
        DSHOT_BEEP5 = 5,
        DSHOT_ESC_INFO = 6,
        DSHOT_ROTATE = 7,
        DSHOT_ROTATE_ALTERNATE = 8,
        DSHOT_3D_OFF = 9,
        DSHOT_3D_ON = 10,
        DSHOT_SAVE = 12,
        DSHOT_EXTENDED_TELEMETRY_ENABLE = 13,
        DSHOT_EXTENDED_TELEMETRY_DISABLE = 14,
        DSHOT_NORMAL = 20,
        DSHOT_REVERSE = 21,
        DSHOT_LED0_ON = 22,
        DSHOT_LED1_ON = 23,
        DSHOT_LED2_ON = 24,
        DSHOT_LED3_ON = 25,
        DSHOT_LED0_OFF = 26,
        DSHOT_LED1_OFF = 27,
        DSHOT_LED2_OFF = 28,
        DSHOT_LED3_OFF = 29,
    };

    // A command for every DShot output rather than one.
    static constexpr uint8_t ALL_CHANNELS = 255;
    // The first throttle value, after the command values.
    static constexpr uint8_t DSHOT_ZERO_THROTTLE = 48;

    // DShot bit timing, in protocol ticks per bit and ticks high for a 1 and a 0.
    static constexpr uint8_t DSHOT_BIT_WIDTH_TICKS_DEFAULT = 8;
    static constexpr uint8_t DSHOT_BIT_1_TICKS_DEFAULT = 6;
    static constexpr uint8_t DSHOT_BIT_0_TICKS_DEFAULT = 3;
    static constexpr uint8_t DSHOT_BIT_WIDTH_TICKS_S = 11;
    static constexpr uint8_t DSHOT_BIT_1_TICKS_S = 8;
    static constexpr uint8_t DSHOT_BIT_0_TICKS_S = 4;

    virtual void init() = 0;
    virtual void set_freq(uint32_t chmask, uint16_t freq_hz) = 0;
    virtual uint16_t get_freq(uint8_t chan) = 0;
    virtual void enable_ch(uint8_t chan) = 0;
    virtual void disable_ch(uint8_t chan) = 0;
    virtual void write(uint8_t chan, uint16_t period_us) = 0;
    // Outputs that drive 3-D (reversible) ESCs, and outputs whose motor spins reversed.
    virtual void set_reversible_mask(uint32_t chanmask) { (void)chanmask; }
    virtual void set_reversed_mask(uint32_t chanmask) { (void)chanmask; }
    virtual uint32_t get_reversed_mask() { return 0; }
    // Sends the ESCs the commands that the reversible and reversed masks call for.
    virtual void update_channel_masks() {}
    virtual void disable_channel_mask_updates() {}
    virtual void enable_channel_mask_updates() {}
    virtual void cork() = 0;
    virtual void push() = 0;
    virtual uint16_t read(uint8_t chan) = 0;
    virtual void read(uint16_t *period_us, uint8_t len) = 0;
    virtual uint16_t read_last_sent(uint8_t chan) { return read(chan); }
    virtual void read_last_sent(uint16_t *period_us, uint8_t len) { read(period_us, len); }
    virtual void set_failsafe_pwm(uint32_t chmask, uint16_t period_us) { (void)chmask, (void)period_us; }
    virtual bool force_safety_on() { return false; }
    virtual void force_safety_off() {}
    virtual uint16_t get_erpm(uint8_t chan) const { (void)chan; return 0; }
    virtual float get_erpm_error_rate(uint8_t chan) const { (void)chan; return 100.0f; }
    virtual bool new_erpm() { return false; }
    virtual uint32_t read_erpm(uint16_t *erpm, uint8_t len) { (void)erpm, (void)len; return 0; }
    virtual bool enable_px4io_sbus_out(uint16_t rate_hz) { (void)rate_hz; return false; }
    virtual void timer_tick() {}

    // Half-duplex 8N1 serial on one motor output (the ESC passthrough).
    virtual bool serial_setup_output(uint8_t chan, uint32_t baudrate, uint32_t chanmask)
    {
        (void)chan, (void)baudrate, (void)chanmask;
        return false;
    }
    virtual bool serial_write_bytes(const uint8_t *bytes, uint16_t len) { (void)bytes, (void)len; return false; }
    virtual uint16_t serial_read_bytes(uint8_t *buf, uint16_t len) { (void)buf, (void)len; return 0; }
    virtual void serial_end() {}

    virtual void set_output_mode(uint32_t mask, output_mode mode) { (void)mask, (void)mode; }
    // The mode of the digital groups (above PWM), their enabled channels ORed into `mask`.
    virtual output_mode get_output_mode(uint32_t &mask) { (void)mask; return MODE_PWM_NONE; }
    virtual bool get_output_mode_banner(char banner_msg[], uint8_t banner_msg_len) const
    {
        (void)banner_msg, (void)banner_msg_len;
        return false;
    }
    // The channels the servo library must not write: a group cannot mix protocols.
    virtual uint32_t get_disabled_channels(uint32_t digital_mask) { (void)digital_mask; return 0; }
    virtual void set_default_rate(uint16_t rate_hz) { (void)rate_hz; }
    virtual void set_telem_request_mask(uint32_t mask) { (void)mask; }
    virtual void set_bidir_dshot_mask(uint32_t mask) { (void)mask; }
    virtual void set_active_escs_mask(uint32_t mask) { (void)mask; }
    virtual void set_dshot_rate(uint8_t dshot_rate, uint16_t loop_rate_hz) { (void)dshot_rate, (void)loop_rate_hz; }
    virtual void set_dshot_period(uint32_t period_us, uint8_t dshot_rate) { (void)period_us, (void)dshot_rate; }
    virtual uint32_t get_dshot_period_us() const { return 0; }
    virtual void set_dshot_esc_type(DshotEscType esc_type) { (void)esc_type; }
    virtual DshotEscType get_dshot_esc_type() const { return DSHOT_ESC_NONE; }
    // Queues a DShot command; a duration (ms) or repeat count says how many frames carry it.
    virtual bool send_dshot_command(uint8_t command, uint8_t chan = ALL_CHANNELS, uint32_t command_timeout_ms = 0,
                                    uint16_t repeat_count = 10, bool priority = false)
    {
        (void)command, (void)chan, (void)command_timeout_ms, (void)repeat_count, (void)priority;
        return false;
    }
    virtual void set_motor_poles(uint8_t poles) { (void)poles; }

    // Serial LED strings (NeoPixel, ProfiLED) on the outputs of a group.
    virtual bool set_serial_led_num_LEDs(uint16_t chan, uint8_t num_leds, output_mode mode = MODE_PWM_NONE,
                                         uint32_t clock_mask = 0)
    {
        (void)chan, (void)num_leds, (void)mode, (void)clock_mask;
        return false;
    }
    // `led` -1 sets every LED of the output.
    virtual bool set_serial_led_rgb_data(uint16_t chan, int8_t led, uint8_t red, uint8_t green, uint8_t blue)
    {
        (void)chan, (void)led, (void)red, (void)green, (void)blue;
        return false;
    }
    virtual bool serial_led_send(uint16_t chan) { (void)chan; return false; }

    // The timer page of the system information files.
    virtual void timer_info(ExpandingString &str) { (void)str; }
    virtual bool supports_gpio() { return false; }
    virtual void write_gpio(uint8_t chan, bool active) { (void)chan, (void)active; }

    // The ESC range of the motor mixer.
    void set_esc_scaling(uint16_t min_pwm, uint16_t max_pwm)
    {
        _esc_pwm_min = min_pwm;
        _esc_pwm_max = max_pwm;
    }
    bool get_esc_scaling(uint16_t &min_pwm, uint16_t &max_pwm) const
    {
        min_pwm = _esc_pwm_min;
        max_pwm = _esc_pwm_max;
        return true;
    }
    // -1..1 across the ESC range.
    float scale_esc_to_unity(uint16_t pwm) const
    {
        return 2.0f * (float(pwm) - float(_esc_pwm_min)) / float(_esc_pwm_max - _esc_pwm_min) - 1.0f;
    }

    // The banner name of a mode ("Unknown" for any other number).
    static const char *get_output_mode_string(output_mode mode);
    static bool is_dshot_protocol(output_mode mode) { return mode >= MODE_PWM_DSHOT150 && mode <= MODE_PWM_DSHOT1200; }
    static bool is_led_protocol(output_mode mode) { return mode >= MODE_NEOPIXEL && mode <= MODE_NEOPIXELRGB; }
    static bool mode_requires_dma(output_mode mode) { return is_dshot_protocol(mode) || is_led_protocol(mode); }
    // Bits per second of the DMA modes; 1 for the others.
    static uint32_t protocol_bitrate(output_mode mode);

protected:
    ~RCOutput() = default;

    uint16_t _esc_pwm_min = 0;
    uint16_t _esc_pwm_max = 0;
    const uint8_t _dshot_offset = DSHOT_ZERO_THROTTLE;

    // Shared DShot bit timing, set with the ESC type.
    static uint8_t DSHOT_BIT_WIDTH_TICKS;
    static uint8_t DSHOT_BIT_1_TICKS;
    static uint8_t DSHOT_BIT_0_TICKS;
};

}  // namespace NV_HAL
