#pragma once

#include <cstdint>

#include "board/chibios/rc_output_links.h"
#include "board/chibios/semaphores.h"
#include "board/chibios/shared_dma.h"
#include "board/hal/object_buffer.h"
#include "board/hal/rc_output.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/timer.h"

namespace ChibiOS {

// The board's eight outputs on three timers. Each timer drives up to four outputs as
// one group with one clock, frequency and protocol: PWM, oneshot, brushed, DShot
// (frames by DMA bursts, sent by the rcout thread), serial LED strings (sent by the
// "led" thread) or, for the ESC passthrough, half-duplex serial on one output.
class RCOutput : public NV_HAL::RCOutput {
public:
    static constexpr uint8_t NUM_GROUPS = 3;
    static constexpr uint8_t MAX_CHANNELS = 16;
    static constexpr uint8_t CHAN_NONE = 255;

    enum safety_state : uint8_t {
        SAFETY_NONE = 0,
        SAFETY_DISARMED = 1,  // safety on: outputs outside BRD_SAFETY_MASK send nothing
        SAFETY_ARMED = 2,
    };

    // Events of the rcout thread; a group's DMA completion signals 1 << group index.
    static constexpr kernel::EventMask EVT_PWM_SEND = 1u << 11;
    static constexpr kernel::EventMask EVT_PWM_SEND_NEXT = 1u << 13;
    static constexpr kernel::EventMask EVT_LED_SEND = 1u << 12;
    static constexpr kernel::EventMask EVT_SERIAL = 1u << 10;

    static constexpr uint16_t DSHOT_BUFFER_LENGTH = 19 * 4 * sizeof(uint32_t);
    static constexpr uint8_t DSHOT_COMMAND_QUEUE = 8;
    static constexpr uint32_t LED_THREAD_STACK = 256;
    // Serial LED strings: bits per LED and timer ticks per bit.
    static constexpr uint8_t NEOPIXEL_BITS_PER_LED = 24;
    static constexpr uint8_t NEOPIXEL_BIT_WIDTH = 8;
    static constexpr uint8_t PROFILED_BITS_PER_LED = 25;
    static constexpr uint8_t PROFILED_BIT_WIDTH = 20;

    explicit RCOutput(RCOutputLinks &links);
    ~RCOutput();

    void init() override;
    void set_freq(uint32_t chmask, uint16_t freq_hz) override;
    uint16_t get_freq(uint8_t chan) override;
    void enable_ch(uint8_t chan) override;
    void disable_ch(uint8_t chan) override;
    void write(uint8_t chan, uint16_t period_us) override;
    void set_reversible_mask(uint32_t chanmask) override { _reversible_mask |= chanmask; }
    void set_reversed_mask(uint32_t chanmask) override { _reversed_mask |= chanmask; }
    uint32_t get_reversed_mask() override { return _reversed_mask; }
    void update_channel_masks() override;
    void disable_channel_mask_updates() override { _disable_channel_mask_updates = true; }
    void enable_channel_mask_updates() override { _disable_channel_mask_updates = false; }
    void cork() override { corked = true; }
    void push() override;
    uint16_t read(uint8_t chan) override;
    void read(uint16_t *period_us, uint8_t len) override;
    uint16_t read_last_sent(uint8_t chan) override;
    void read_last_sent(uint16_t *period_us, uint8_t len) override;
    bool force_safety_on() override;
    void force_safety_off() override;
    void timer_tick() override;

    bool serial_setup_output(uint8_t chan, uint32_t baudrate, uint32_t chanmask) override;
    bool serial_write_bytes(const uint8_t *bytes, uint16_t len) override;
    uint16_t serial_read_bytes(uint8_t *buf, uint16_t len) override;
    void serial_end() override;

    void set_output_mode(uint32_t mask, output_mode mode) override;
    output_mode get_output_mode(uint32_t &mask) override;
    bool get_output_mode_banner(char banner_msg[], uint8_t banner_msg_len) const override;
    uint32_t get_disabled_channels(uint32_t digital_mask) override;
    void set_default_rate(uint16_t rate_hz) override;
    void set_telem_request_mask(uint32_t mask) override { telem_request_mask = mask << chan_offset; }
    void set_active_escs_mask(uint32_t mask) override { _active_escs_mask = mask; }
    void set_dshot_rate(uint8_t dshot_rate, uint16_t loop_rate_hz) override;
    void set_dshot_esc_type(DshotEscType esc_type) override;
    DshotEscType get_dshot_esc_type() const override { return _dshot_esc_type; }
    bool send_dshot_command(uint8_t command, uint8_t chan = ALL_CHANNELS, uint32_t command_timeout_ms = 0,
                            uint16_t repeat_count = 10, bool priority = false) override;

    bool set_serial_led_num_LEDs(uint16_t chan, uint8_t num_leds, output_mode mode = MODE_PWM_NONE,
                                 uint32_t clock_mask = 0) override;
    bool set_serial_led_rgb_data(uint16_t chan, int8_t led, uint8_t red, uint8_t green, uint8_t blue) override;
    bool serial_led_send(uint16_t chan) override;

    void timer_info(ExpandingString &str) override;

    // The rcout thread's body (the scheduler's rcout thread runs it; never returns).
    void rcout_thread();
    // The safety state for the board utility; kept in the persistent record.
    safety_state _safety_switch_state();
    // The 1 kHz timer process: safety button and LED, every 100 ms.
    void safety_update();

    uint32_t get_dshot_period_us() const override { return _dshot_period_us; }
    uint8_t get_dshot_rate() const { return _dshot_rate; }

    static uint32_t calculate_bitrate_prescaler(uint32_t timer_clock, uint32_t target_frequency, bool at_least_freq);
    // The 16-bit DShot frame of an 11-bit value and the telemetry request bit.
    static uint16_t create_dshot_packet(uint16_t value, bool telem_request);

private:
    struct SerialLed {
        uint8_t red;
        uint8_t green;
        uint8_t blue;
    };

    struct pwm_group {
        uint8_t index;
        uint8_t timer;
        bool advanced;
        uint8_t chan[4];            // output numbers, CHAN_NONE where the timer channel has none
        mcu::PwmConfig pwm_cfg;
        bool have_up_dma;
        uint8_t dma_up_stream_id;
        uint8_t dma_up_channel;
        uint8_t alt_functions[4];
        uint16_t pal_lines[4];
        output_mode current_mode;
        uint16_t frequency_hz;
        uint32_t ch_mask;
        uint32_t en_mask;
        Shared_DMA *dma_handle;
        bool dma_allocated;         // the stream is ours between transactions
        uint32_t *dma_buffer;
        uint16_t dma_buffer_len;
        uint32_t bit_width_mul;
        bool pwm_started;
        uint64_t last_dmar_send_us;
        uint32_t pulse_time_us;
        kernel::Timer dma_timeout;
        kernel::EventMask event_mask;
        kernel::Thread *volatile dshot_waiter;
        // serial LEDs
        uint8_t serial_nleds;
        output_mode prepared_send;  // the LED mode the string is prepared for
        uint8_t clock_mask;         // slots whose output carries the ProfiLED clock
        volatile bool serial_led_pending;
        bool serial_led_data_changed;
        SerialLed *serial_led_data[4];
        volatile uint8_t dma_state;  // 0 idle, 1 transfer running
        HAL_Semaphore serial_led_mutex;
        RCOutput *owner;

        void dma_allocate(Shared_DMA *ctx);
        void dma_deallocate(Shared_DMA *ctx);
    };

    struct DshotCommandPacket {
        uint8_t command;
        uint32_t cycle;
        uint8_t chan;
    };

    // Receive state of serial input on a motor pin.
    struct SerialIrq {
        uint16_t line;
        uint16_t byte_start_tick;
        uint16_t bitmask;
        uint16_t byteval;     // the finished byte (10 bits), 0xFFFF when none
        uint8_t nbits;
        uint16_t bit_time_tick;
        bool last_bit;
        kernel::Thread *volatile waiter;
    };

    enum dma_state_t : uint8_t { DMA_IDLE = 0, DMA_RUNNING = 1 };

    // groups and timing (rc_output.cpp)
    pwm_group *find_chan(uint8_t chan, uint8_t &group_idx, uint8_t &slot);
    pwm_group *find_chan(uint8_t chan);
    void set_freq_group(pwm_group &group);
    void set_group_mode(pwm_group &group);
    void start_group(pwm_group &group);
    void stop_group(pwm_group &group);
    void push_local();
    void trigger_groups();
    void print_group_setup_error(pwm_group &group, const char *error_string);
    bool setup_group_DMA(pwm_group &group, uint32_t bitrate, uint32_t bit_width, bool active_high,
                         uint16_t buffer_length, uint32_t pulse_time_us, bool at_least_freq);
    void send_pulses_DMAR(pwm_group &group, uint32_t buffer_length);
    void dma_cancel(pwm_group &group);
    void dshot_collect_dma_locks(uint64_t deadline_us, bool led);
    static void dma_up_irq_callback(void *p, uint32_t flags);
    static void dma_unlock(void *p);

    // DShot (rc_output_dshot.cpp)
    void dshot_send_groups(uint64_t deadline_us);
    void dshot_send(pwm_group &group, uint64_t deadline_us);
    bool dshot_send_command(pwm_group &group, uint8_t command, uint8_t chan, uint64_t deadline_us);
    bool dshot_group_ready(const pwm_group &group, uint64_t deadline_us) const;
    void fill_DMA_buffer_dshot(uint32_t *buffer, uint16_t stride, uint16_t packet, uint16_t clockmul);
    static void dshot_update_tick(void *p);

    // serial output and LEDs (rc_output_serial.cpp)
    bool serial_write_byte(uint8_t b);
    bool serial_read_byte(uint8_t &b);
    static void serial_bit_irq(void *p);
    void led_thread();
    void fill_DMA_buffer_serial_led(pwm_group &group);
    bool create_led_thread();

    RCOutputLinks &links;
    pwm_group pwm_group_list[NUM_GROUPS];

    kernel::Thread *rcout_thread_ctx = nullptr;
    kernel::Thread *led_thread_ctx = nullptr;
    HAL_Semaphore led_thread_sem;
    volatile bool led_thread_created = false;

    pwm_group *volatile serial_group = nullptr;
    uint8_t serial_slot = 0;
    kernel::Thread *serial_thread = nullptr;
    kernel::Priority serial_priority = 0;
    volatile bool serial_input_active = false;
    SerialIrq irq{};

    const uint8_t chan_offset = 0;
    uint8_t num_channels = 0;
    uint8_t active_channels = 0;
    uint32_t en_mask = 0;
    uint16_t period[MAX_CHANNELS] = {};
    uint16_t last_sent[MAX_CHANNELS] = {};
    bool ever_written = false;
    uint32_t fast_channel_mask = 0;

    uint32_t _dshot_period_us = 400;
    uint8_t _dshot_rate = 0;
    uint8_t _dshot_cycle = 0;
    kernel::Timer _dshot_rate_timer;
    uint64_t _dshot_cycle_start_us = 0;
    DshotCommandPacket _dshot_current_command{};
    ObjectBuffer<DshotCommandPacket> _dshot_command_queue{DSHOT_COMMAND_QUEUE};
    DshotEscType _dshot_esc_type = DSHOT_ESC_NONE;

    bool _disable_channel_mask_updates = false;
    volatile bool corked = false;
    uint32_t _reversible_mask = 0;
    uint32_t _reversed_mask = 0;
    uint32_t _active_escs_mask = 0;
    volatile uint32_t telem_request_mask = 0;

    uint64_t min_pulse_trigger_us = 0;
    uint32_t trigger_groupmask = 0;
    uint32_t _trigger_interval_us = 0;
    kernel::Mutex trigger_mutex;
    bool initialised = false;

    volatile safety_state safety_state_now = SAFETY_NONE;
    uint32_t safety_update_ms = 0;
    uint8_t safety_press_count = 0;
    uint8_t led_counter = 0;
    uint32_t safety_mask = 0;
    volatile bool serial_led_pending = false;
};

}  // namespace ChibiOS
