// The output driver's groups: channel enabling, frequencies, the PWM, oneshot and
// brushed protocols, triggering, the DMA machinery shared by the digital protocols,
// the safety switch and the reports.
#include "board/chibios/rc_output.h"

#include <cmath>
#include <cstring>
#include <new>

#include "board/common/memory.h"
#include "board/hal/buffer_printer.h"
#include "board/hal/system.h"
#include "board/hwdef.h"
#include "core/common/expanding_string.h"
#include "platform/mcu/dma.h"
#include "platform/mcu/gpio.h"

namespace ChibiOS {

namespace {

constexpr uint32_t MHZ = 1000000;
constexpr uint16_t MAX_PWM_HZ = 400;
constexpr uint32_t MAX_TRIGGER_INTERVAL_US = 2300;
constexpr uint32_t TRIGGER_GAP_US = 50;
constexpr uint32_t ONESHOT_RETRIGGER_US = 4000;
constexpr uint32_t SAFETY_PERIOD_MS = 100;
// One bit lasts one 100 ms update, starting from the low end, and a set bit lights the LED. 0x5500
// therefore gives 800 ms dark and then four 100 ms flashes in a 1.6 s cycle; 0xFFFF is steady
// light.
constexpr uint16_t SAFETY_PATTERN_ON = 0x5500;
constexpr uint16_t SAFETY_PATTERN_OFF = 0xFFFF;
constexpr uint32_t DMA_RELEASE_US = 50;
constexpr uint8_t SEVERITY_ERROR = 3;
constexpr uint8_t DMA_IRQ_PRIORITY = 10;
constexpr uint32_t SERIAL_TARGET_HZ = 192000;
constexpr uint32_t LED_PERIOD_US = 10000;

bool is_oneshot(NV_HAL::RCOutput::output_mode mode)
{
    return mode == NV_HAL::RCOutput::MODE_PWM_ONESHOT || mode == NV_HAL::RCOutput::MODE_PWM_ONESHOT125;
}

// Changes polarity and nothing else: a complementary output stays complementary, and a disabled
// one falls to the default case and stays disabled.
mcu::ChannelOutput active_high_of(mcu::ChannelOutput mode)
{
    switch (mode) {
    case mcu::ChannelOutput::active_low:
        return mcu::ChannelOutput::active_high;
    case mcu::ChannelOutput::complementary_active_low:
        return mcu::ChannelOutput::complementary_active_high;
    default:
        return mode;
    }
}

mcu::ChannelOutput active_low_of(mcu::ChannelOutput mode)
{
    switch (mode) {
    case mcu::ChannelOutput::active_high:
        return mcu::ChannelOutput::active_low;
    case mcu::ChannelOutput::complementary_active_high:
        return mcu::ChannelOutput::complementary_active_low;
    default:
        return mode;
    }
}

// Clamps a 64-bit wait before narrowing it, so that a large value cannot wrap to a short one. With
// max_us 2500, 3 becomes 10 and 5000 becomes 2500; the maximum is applied after the minimum and
// wins when it is below 10.
uint16_t wait_limit(uint64_t us, uint32_t max_us)
{
    if (us < 10) {
        us = 10;
    }
    if (us > max_us) {
        us = max_us;
    }
    return us > kernel::kLongestWait ? kernel::kLongestWait : uint16_t(us);
}

}  // namespace

// Fills the groups from the board table without touching a timer; init starts them. The DMA handle
// and buffer stay null until a digital protocol asks for them.
RCOutput::RCOutput(RCOutputLinks &links_) : links(links_)
{
    for (uint8_t i = 0; i < NUM_GROUPS; i++) {
        const hwdef::OutputGroup &row = hwdef::OUTPUT_GROUPS[i];
        pwm_group &g = pwm_group_list[i];
        g.index = i;
        g.timer = row.timer;
        g.advanced = row.advanced;
        g.pwm_cfg = mcu::PwmConfig{};
        g.pwm_cfg.input_clock_hz = row.clock_hz;
        g.pwm_cfg.counter_hz = MHZ;
        // At the 1 MHz counter clock, 20000 ticks are 20 ms, which matches the 50 Hz set below.
        g.pwm_cfg.period = 20000;
        for (uint8_t j = 0; j < 4; j++) {
            g.chan[j] = row.outputs[j];
            g.pwm_cfg.channels[j] = mcu::ChannelOutput(row.channel_modes[j]);
            g.alt_functions[j] = row.alt_functions[j];
            g.pal_lines[j] = row.lines[j];
            g.serial_led_data[j] = nullptr;
        }
        g.have_up_dma = true;
        g.dma_up_stream_id = row.dma_stream;
        g.dma_up_channel = row.dma_channel;
        g.current_mode = MODE_PWM_NONE;
        g.frequency_hz = 50;
        g.ch_mask = 0;
        g.en_mask = 0;
        g.dma_handle = nullptr;
        g.dma_allocated = false;
        g.dma_buffer = nullptr;
        g.dma_buffer_len = 0;
        g.bit_width_mul = 1;
        g.pwm_started = false;
        g.last_dmar_send_us = 0;
        g.pulse_time_us = 0;
        // One event bit per group lets a waiting thread tell which group has finished.
        g.event_mask = 1u << i;
        g.dshot_waiter = nullptr;
        g.serial_nleds = 0;
        g.prepared_send = MODE_PWM_NONE;
        g.clock_mask = 0;
        g.serial_led_pending = false;
        g.serial_led_data_changed = false;
        g.dma_state = DMA_IDLE;
        // Interrupt callbacks receive just the group, and reach the driver through this pointer.
        g.owner = this;
    }
}

RCOutput::~RCOutput()
{
    for (pwm_group &g : pwm_group_list) {
        delete g.dma_handle;
    }
}

void RCOutput::init()
{
    // A second call would register the timer process again and reset the safety state.
    if (initialised) {
        return;
    }
    for (uint8_t i = 0; i < NUM_GROUPS; i++) {
        pwm_group &g = pwm_group_list[i];
        g.current_mode = MODE_PWM_NORMAL;
        g.event_mask = 1u << i;
        for (uint8_t j = 0; j < 4; j++) {
            const uint8_t chan = g.chan[j];
            if (chan == CHAN_NONE) {
                continue;
            }
            // A pin given to GPIO leaves the group before the mask is built, so neither
            // start_group nor find_chan sees it.
            if (links.output_is_gpio(chan)) {
                g.chan[j] = CHAN_NONE;
                continue;
            }
            const uint16_t function = links.output_function(chan);
            if (function == 138 || function == 139) {
                // The buzzer takes the whole timer.
                for (uint8_t k = 0; k < 4; k++) {
                    g.chan[k] = CHAN_NONE;
                    g.pwm_cfg.channels[k] = mcu::ChannelOutput::disabled;
                }
                // Slots before this one may have set their bits already; clearing the mask keeps
                // start_group below from claiming the buzzer's timer.
                g.ch_mask = 0;
                g.current_mode = MODE_PWM_NONE;
                links.tone_alarm_init(g.pwm_cfg, g.timer, j, function == 138);
                break;
            }
            // This is the highest channel plus one, not a count: channels 0, 1 and 5 give 6.
            if (num_channels < chan + 1) {
                num_channels = chan + 1;
            }
            g.ch_mask |= 1u << chan;
        }
        if (g.ch_mask != 0) {
            start_group(g);
        }
    }
    mcu::line_set_mode(hwdef::LINE_SAFETY_IN, mcu::MODE_INPUT | mcu::MODE_PULL_DOWN);
    // The level is written before the pin becomes an output, so the LED starts dark.
    mcu::line_write(hwdef::LINE_LED_SAFETY, 1);
    mcu::line_set_mode(hwdef::LINE_LED_SAFETY, mcu::MODE_OUTPUT);
    set_freq(0xFFFF, 50);
    safety_state_now = SAFETY_DISARMED;
    links.register_timer_process([](void *p) { static_cast<RCOutput *>(p)->safety_update(); }, this);
    initialised = true;
}

RCOutput::pwm_group *RCOutput::find_chan(uint8_t chan, uint8_t &group_idx, uint8_t &slot)
{
    // Empty slots hold CHAN_NONE too, so a search for it would match one of them. The output
    // arguments are written just when a channel is found.
    if (chan == CHAN_NONE) {
        return nullptr;
    }
    for (uint8_t i = 0; i < NUM_GROUPS; i++) {
        for (uint8_t j = 0; j < 4; j++) {
            if (pwm_group_list[i].chan[j] == chan) {
                group_idx = i;
                slot = j;
                return &pwm_group_list[i];
            }
        }
    }
    return nullptr;
}

RCOutput::pwm_group *RCOutput::find_chan(uint8_t chan)
{
    uint8_t group_idx;
    uint8_t slot;
    return find_chan(chan, group_idx, slot);
}

// Starts the timer with the group's present configuration and gives enabled channels zero width,
// so no pulse appears until the next push. If the clock cannot be matched, pwm_started stays false
// and push_local passes the group over.
void RCOutput::start_group(pwm_group &g)
{
    if (!mcu::pwm_start(g.timer, g.pwm_cfg)) {
        print_group_setup_error(g, "failed to match clock speed");
        g.pwm_started = false;
        return;
    }
    g.pwm_started = true;
    for (uint8_t j = 0; j < 4; j++) {
        if (g.chan[j] != CHAN_NONE && (g.en_mask & (1u << g.chan[j])) != 0) {
            mcu::pwm_enable_channel(g.timer, j, 0);
        }
    }
}

void RCOutput::stop_group(pwm_group &g)
{
    if (g.pwm_started) {
        mcu::pwm_stop(g.timer);
        g.pwm_started = false;
    }
}

void RCOutput::set_freq_group(pwm_group &g)
{
    // The digital protocols get their clock and period from setup_group_DMA, which this method
    // must not overwrite.
    if (mode_requires_dma(g.current_mode)) {
        return;
    }
    // The 8 MHz clock gives steps of 1/8 us for short pulses. It is halved until it divides the
    // input clock exactly and the prescaler fits 16 bits: an 84 MHz input is not a multiple of 8
    // MHz, so 4 MHz is used. The search ends at 1 MHz.
    uint32_t clock = (g.frequency_hz > MAX_PWM_HZ || g.current_mode == MODE_PWM_ONESHOT125) ? 8 * MHZ : MHZ;
    const uint32_t input = g.pwm_cfg.input_clock_hz;
    while ((input / clock - 1 > 0xFFFF || input % clock != 0) && clock > MHZ) {
        clock /= 2;
    }
    // Avoids a division by zero; a request for 0 Hz becomes 1 Hz.
    const uint16_t hz = g.frequency_hz == 0 ? 1 : g.frequency_hz;
    // Oneshot groups get period 0 and are pulsed by the update events from trigger_groups. For the
    // others the period is in ticks: 1 MHz at 400 Hz gives 2500.
    const uint32_t new_period = is_oneshot(g.current_mode) ? 0 : clock / hz;

    // A digital protocol may have left the outputs active-low. Going back to active-high changes
    // the channel configuration, which needs a restart of the timer.
    bool modes_changed = false;
    for (mcu::ChannelOutput &mode : g.pwm_cfg.channels) {
        const mcu::ChannelOutput high = active_high_of(mode);
        modes_changed |= high != mode;
        mode = high;
    }
    g.pwm_cfg.dma_interrupt = 0;
    // With the configuration unchanged the period is written to the running timer, so the outputs
    // are not interrupted.
    if (!modes_changed && clock == g.pwm_cfg.counter_hz && new_period == g.pwm_cfg.period && g.pwm_started) {
        mcu::pwm_change_period(g.timer, new_period);
        return;
    }
    g.pwm_cfg.counter_hz = clock;
    g.pwm_cfg.period = new_period;
    if (g.current_mode == MODE_PWM_NONE) {
        stop_group(g);
        return;
    }
    stop_group(g);
    start_group(g);
    if (g.pwm_started) {
        mcu::pwm_change_period(g.timer, new_period);
    }
}

// Channels of a group share one timer, so a single channel in chmask changes the rate of its whole
// group. The mask counts from chan_offset and is shifted to the driver's numbering first.
void RCOutput::set_freq(uint32_t chmask, uint16_t freq_hz)
{
    chmask <<= chan_offset;
    for (pwm_group &g : pwm_group_list) {
        if ((g.ch_mask & chmask) == 0) {
            continue;
        }
        uint16_t hz = freq_hz;
        // Brushed outputs may run faster than 400 Hz; other modes are held to that limit.
        if (hz > MAX_PWM_HZ && g.current_mode != MODE_PWM_BRUSHED) {
            hz = MAX_PWM_HZ;
        }
        g.frequency_hz = hz;
        set_freq_group(g);
        // Groups set above 50 Hz are marked fast, and set_default_rate then leaves them alone.
        if (hz > 50) {
            fast_channel_mask |= g.ch_mask;
        }
    }
}

uint16_t RCOutput::get_freq(uint8_t chan)
{
    pwm_group *g = find_chan(chan + chan_offset);
    if (g == nullptr) {
        return 50;
    }
    // Oneshot groups have period 0, which cannot be divided by, so the stored frequency is
    // returned. Otherwise the rate comes from the configuration: 1000000 / 2500 is 400 Hz.
    if (g->pwm_cfg.period == 0) {
        return g->frequency_hz;
    }
    return uint16_t(g->pwm_cfg.counter_hz / g->pwm_cfg.period);
}

// Applies to groups with no channel in fast_channel_mask. The counter clock is kept, so at 1 MHz a
// rate of 100 Hz gives a period of 10000; a rate of 0 gives period 0.
void RCOutput::set_default_rate(uint16_t freq_hz)
{
    for (pwm_group &g : pwm_group_list) {
        if (g.ch_mask == 0 || (g.ch_mask & fast_channel_mask) != 0) {
            continue;
        }
        g.pwm_cfg.period = freq_hz == 0 ? 0 : g.pwm_cfg.counter_hz / freq_hz;
        if (g.pwm_started) {
            mcu::pwm_change_period(g.timer, g.pwm_cfg.period);
        }
    }
}

// Marks the channel in the driver's mask and the group's; the pin gets its width from the next
// push_local, or zero width from start_group.
void RCOutput::enable_ch(uint8_t chan)
{
    if (chan >= MAX_CHANNELS || chan < chan_offset) {
        return;
    }
    pwm_group *g = find_chan(chan);
    if (g == nullptr) {
        return;
    }
    en_mask |= 1u << (chan - chan_offset);
    g->en_mask |= 1u << (chan - chan_offset);
}

void RCOutput::disable_ch(uint8_t chan)
{
    if (chan >= MAX_CHANNELS || chan < chan_offset) {
        return;
    }
    uint8_t group_idx;
    uint8_t slot;
    pwm_group *g = find_chan(chan, group_idx, slot);
    if (g == nullptr) {
        return;
    }
    en_mask &= ~(1u << (chan - chan_offset));
    g->en_mask &= ~(1u << (chan - chan_offset));
    // Unlike enabling, disabling acts on the timer at once, without waiting for a push.
    if (g->pwm_started) {
        mcu::pwm_disable_channel(g->timer, slot);
    }
}

void RCOutput::write(uint8_t chan, uint16_t period_us)
{
    if (chan >= MAX_CHANNELS) {
        return;
    }
    // Records the request before the safety switch or the offset can change it, so read_last_sent
    // returns what was asked for and read returns what was stored.
    last_sent[chan] = period_us;
    if (chan < chan_offset) {
        return;
    }
    chan -= chan_offset;
    // While the safety is on, a channel outside safety_mask is stored as 0, so the old request
    // does not come back when the safety is released; a new write is needed.
    if (safety_state_now == SAFETY_DISARMED && (safety_mask & (1u << chan)) == 0) {
        period_us = 0;
    }
    period[chan] = period_us;
    ever_written = true;
    if (chan >= num_channels) {
        return;
    }
    // Grows to the highest channel written plus one; push_local skips channels beyond it.
    if (active_channels < chan + 1) {
        active_channels = chan + 1;
    }
    // Uncorked, a write goes out immediately. Corked, values gather until push, so that several
    // channels change together.
    if (!corked) {
        push_local();
    }
}

void RCOutput::push()
{
    corked = false;
    push_local();
}

// Turns the stored periods into timer widths, then triggers the groups that do not pulse by
// themselves. It also finds the longest pulse among those groups, which sets how soon the next
// trigger may follow.
void RCOutput::push_local()
{
    if (!ever_written) {
        return;
    }
    // The state is looked at again here because the safety may have come on after write stored a
    // value.
    const bool safety_on = _safety_switch_state() == SAFETY_DISARMED;
    uint32_t widest_pulse = 0;
    uint32_t need_trigger = 0;
    for (pwm_group &g : pwm_group_list) {
        if (!g.pwm_started || serial_group != nullptr) {
            continue;
        }
        // A digital group starts from its frame time, since its channels add no pulse length in
        // the switch below.
        uint32_t group_pulse = mode_requires_dma(g.current_mode) ? g.pulse_time_us : 0;
        for (uint8_t j = 0; j < 4; j++) {
            const uint8_t chan = g.chan[j];
            if (chan == CHAN_NONE || chan >= active_channels || (g.en_mask & (1u << chan)) == 0) {
                continue;
            }
            uint32_t value = period[chan];
            if (safety_on && (safety_mask & (1u << chan)) == 0) {
                value = 0;
            }
            const uint32_t clock_mhz = g.pwm_cfg.counter_hz / MHZ;
            uint32_t width;
            uint32_t pulse = 0;
            switch (g.current_mode) {
            case MODE_PWM_BRUSHED:
                // Maps the range between the two limits onto the duty cycle: with limits 1000 and
                // 2000 and a period of 500, a value of 1250 gives 500 * 250 / 1000 = 125 ticks.
                // The end cases come first, which also leaves a positive divisor for the last
                // branch.
                if (value <= _esc_pwm_min) {
                    width = 0;
                } else if (value >= _esc_pwm_max) {
                    width = g.pwm_cfg.period;
                } else {
                    width = g.pwm_cfg.period * (value - _esc_pwm_min) / (_esc_pwm_max - _esc_pwm_min);
                }
                break;
            case MODE_PWM_ONESHOT125:
                // The pulse is an eighth of the value: 1500 at 8 MHz gives 1500 * 8 / 8 = 1500
                // ticks, or 187.5 us. Multiplying before dividing keeps the fraction that pulse,
                // in whole microseconds, loses.
                width = value * clock_mhz / 8;
                pulse = value / 8;
                break;
            case MODE_PWM_NORMAL:
            case MODE_PWM_ONESHOT:
                width = value * clock_mhz;
                pulse = value;
                break;
            default:
                // Goes on to the next channel slot: modes without a width here, such as the
                // digital ones, are not written through the timer's channels in this method.
                continue;
            }
            group_pulse = pulse > group_pulse ? pulse : group_pulse;
            mcu::pwm_enable_channel(g.timer, j, width);
        }
        // Normal and brushed PWM repeat by themselves, so they need no trigger.
        if (is_oneshot(g.current_mode) || mode_requires_dma(g.current_mode)) {
            need_trigger |= 1u << g.index;
            widest_pulse = group_pulse > widest_pulse ? group_pulse : widest_pulse;
        }
    }
    if (need_trigger == 0) {
        return;
    }
    trigger_groupmask = need_trigger;
    _trigger_interval_us = widest_pulse > MAX_TRIGGER_INTERVAL_US ? MAX_TRIGGER_INTERVAL_US : widest_pulse;
    trigger_groups();
}

// Starts the oneshot pulses and wakes the output thread for the digital frames. A caller that
// finds the mutex taken returns at once, because another thread is already triggering.
void RCOutput::trigger_groups()
{
    if (!trigger_mutex.try_lock()) {
        return;
    }
    uint64_t now = NV_HAL::micros64();
    // The earlier pulses may still be running, and a new update event would cut them short.
    if (now < min_pulse_trigger_us) {
        kernel::sleep(wait_limit(min_pulse_trigger_us - now, kernel::kLongestWait));
    }
    {
        // With the system locked no thread switch can fall between the groups, so their pulses
        // start close together.
        kernel::SysLock lock;
        if (!serial_input_active) {
            for (pwm_group &g : pwm_group_list) {
                if ((trigger_groupmask & (1u << g.index)) != 0 && is_oneshot(g.current_mode) && g.pwm_started) {
                    mcu::timer_generate_update(g.timer);
                }
            }
        }
    }
    // The output thread is woken for triggers from the main thread; a repeat from another thread
    // restarts the oneshot pulses alone.
    if (serial_group == nullptr && rcout_thread_ctx != nullptr && links.in_main_thread()) {
        kernel::signal_events(rcout_thread_ctx, EVT_PWM_SEND);
    }
    now = NV_HAL::micros64();
    // Leaves 50 us of gap after the longest pulse: with a 2000 us pulse the next trigger comes at
    // least 2050 us after this one.
    min_pulse_trigger_us = now + _trigger_interval_us + TRIGGER_GAP_US;
    trigger_mutex.unlock();
}

void RCOutput::timer_tick()
{
    if (serial_group != nullptr || min_pulse_trigger_us == 0) {
        return;
    }
    // Repeats the last oneshot pulses when no new trigger has come for 4 ms past the earliest
    // allowed time, so the outputs keep pulsing while the main loop is held up. After a 2000 us
    // pulse that is about 6050 us from the trigger.
    if (NV_HAL::micros64() > min_pulse_trigger_us + ONESHOT_RETRIGGER_US) {
        trigger_groups();
    }
}

uint16_t RCOutput::read(uint8_t chan)
{
    return chan >= MAX_CHANNELS ? 0 : period[chan];
}

void RCOutput::read(uint16_t *period_us, uint8_t len)
{
    if (len > MAX_CHANNELS) {
        len = MAX_CHANNELS;
    }
    // Entries below chan_offset are left as the caller had them; entry chan_offset receives
    // period[0].
    for (uint8_t i = chan_offset; i < len; i++) {
        period_us[i] = period[i - chan_offset];
    }
}

uint16_t RCOutput::read_last_sent(uint8_t chan)
{
    return chan >= MAX_CHANNELS ? 0 : last_sent[chan];
}

void RCOutput::read_last_sent(uint16_t *period_us, uint8_t len)
{
    if (len > MAX_CHANNELS) {
        len = MAX_CHANNELS;
    }
    memcpy(period_us, last_sent, len * sizeof(uint16_t));
}

// The mode belongs to the timer, so a group changes as a whole when one of its channels is in the
// mask. Groups already in the requested mode are not restarted.
void RCOutput::set_output_mode(uint32_t mask, output_mode mode)
{
    for (pwm_group &g : pwm_group_list) {
        if ((g.ch_mask & mask) == 0) {
            continue;
        }
        output_mode group_mode = mode;
        if (mode_requires_dma(group_mode) && !g.have_up_dma) {
            print_group_setup_error(g, "failed, no DMA");
            // Without a DMA stream a digital protocol cannot run, so the group falls back to
            // normal PWM.
            group_mode = MODE_PWM_NORMAL;
        }
        if (group_mode != MODE_PWM_NONE && group_mode != MODE_PWM_NORMAL) {
            fast_channel_mask |= g.ch_mask;
        }
        if (group_mode != g.current_mode) {
            g.current_mode = group_mode;
            set_group_mode(g);
        }
    }
}

// Stops the group and rebuilds it for current_mode. Digital modes are set up and started by
// setup_group_DMA; the others get clock and period from set_freq_group at the end. A digital setup
// that fails changes current_mode first, so the common tail then configures the fallback.
void RCOutput::set_group_mode(pwm_group &g)
{
    stop_group(g);
    switch (g.current_mode) {
    case MODE_PWM_ONESHOT:
    case MODE_PWM_ONESHOT125:
        g.frequency_hz = 1;
        g.pwm_cfg.period = 0;
        break;
    case MODE_PWM_BRUSHED:
        for (uint8_t chan : g.chan) {
            if (chan != CHAN_NONE) {
                // The group is stopped at this point and push_local skips it, so the zeros are
                // just stored. They give zero duty once the group runs.
                write(chan, 0);
            }
        }
        break;
    case MODE_NEOPIXEL:
    case MODE_NEOPIXELRGB:
    case MODE_PROFILED: {
        const bool profiled = g.current_mode == MODE_PROFILED;
        const uint32_t bits_per_led = profiled ? PROFILED_BITS_PER_LED : NEOPIXEL_BITS_PER_LED;
        const uint32_t bit_width = profiled ? PROFILED_BIT_WIDTH : NEOPIXEL_BIT_WIDTH;
        // A slot is one bit time and takes 16 bytes, four 32-bit words. With 24 bits per LED, 10
        // LEDs need 249 slots or 3984 bytes.
        const uint32_t slots = bits_per_led * g.serial_nleds + 9;
        const uint32_t rate = protocol_bitrate(g.current_mode);
        // The buffer length is passed in 16 bits, so 4095 slots (65520 bytes) is the most that
        // fits. The check comes first and keeps a larger size from reaching setup_group_DMA cut
        // short.
        if (slots * 16 > 0xFFFF ||
            !setup_group_DMA(g, rate, bit_width, !profiled, uint16_t(slots * 16), slots * 1000000 / rate, true)) {
            g.current_mode = MODE_PWM_NONE;
            break;
        }
        create_led_thread();
        break;
    }
    case MODE_PWM_DSHOT150:
    case MODE_PWM_DSHOT300:
    case MODE_PWM_DSHOT600:
    case MODE_PWM_DSHOT1200: {
        const uint32_t rate = protocol_bitrate(g.current_mode);
        // For these types the prescaler is rounded down, so the bit rate comes out at or above the
        // nominal one and not slightly below.
        const bool at_least = _dshot_esc_type == DSHOT_ESC_BLHELI_S || _dshot_esc_type == DSHOT_ESC_BLHELI_EDT_S;
        // The frame time is 19 bit times in microseconds: 19000000 / 600000 gives 31.
        if (!setup_group_DMA(g, rate, DSHOT_BIT_WIDTH_TICKS, true, DSHOT_BUFFER_LENGTH, 19000000 / rate, at_least)) {
            g.current_mode = MODE_PWM_NORMAL;
        }
        break;
    }
    default:
        break;
    }
    set_freq_group(g);
    if (g.current_mode != MODE_PWM_NONE && !g.pwm_started) {
        start_group(g);
    }
}

// Adds to the caller's mask without clearing it, so the caller must set it beforehand. When groups
// run different modes, the mode returned is that of the last group above normal PWM, while the
// mask covers them all.
NV_HAL::RCOutput::output_mode RCOutput::get_output_mode(uint32_t &mask)
{
    output_mode mode = MODE_PWM_NONE;
    for (pwm_group &g : pwm_group_list) {
        if (g.current_mode > MODE_PWM_NORMAL) {
            mask |= g.ch_mask & en_mask;
            mode = g.current_mode;
        }
    }
    return mode;
}

// Finds channels that lose their output because they share a timer with a digital one: a group of
// channels 0 to 3 with digital_mask 0x3 gives 0xC.
uint32_t RCOutput::get_disabled_channels(uint32_t digital_mask)
{
    uint32_t disabled = 0;
    for (pwm_group &g : pwm_group_list) {
        if ((g.ch_mask & digital_mask) != 0) {
            disabled |= g.ch_mask & ~digital_mask;
        }
    }
    return disabled;
}

bool RCOutput::force_safety_on()
{
    safety_state_now = SAFETY_DISARMED;
    return true;
}

void RCOutput::force_safety_off()
{
    safety_state_now = SAFETY_ARMED;
}

RCOutput::safety_state RCOutput::_safety_switch_state()
{
    // After a watchdog reset the stored state is left as it is; on other boots it follows the
    // present state.
    if (!links.was_watchdog_reset()) {
        links.store_safety_state(safety_state_now);
    }
    return safety_state_now;
}

void RCOutput::safety_update()
{
    const uint32_t now = NV_HAL::millis();
    // Limits the work to once per 100 ms however often the timer process runs; the unsigned
    // difference stays right when the millisecond count wraps.
    if (now - safety_update_ms < SAFETY_PERIOD_MS) {
        return;
    }
    safety_update_ms = now;
    safety_mask = links.safety_mask();

    if (mcu::line_read(hwdef::LINE_SAFETY_IN) != 0) {
        // The count stops at 255, because wrapping to 0 would make a long hold look like a new
        // press. It advances every 100 ms, so 10 means about one second.
        if (safety_press_count < 255) {
            safety_press_count++;
        }
        if (links.safety_button_handle_pressed(safety_press_count)) {
            safety_state_now = safety_state_now == SAFETY_ARMED ? SAFETY_DISARMED : SAFETY_ARMED;
        }
    } else {
        safety_press_count = 0;
    }

    const uint16_t pattern = safety_state_now == SAFETY_ARMED ? SAFETY_PATTERN_OFF : SAFETY_PATTERN_ON;
    led_counter = (led_counter + 1) & 15;
    // The LED is lit while its line is low.
    mcu::line_write(hwdef::LINE_LED_SAFETY, (pattern & (1u << led_counter)) != 0 ? 0 : 1);
}

// Reports the group's lowest and highest channel, counted from 1 in the text.
void RCOutput::print_group_setup_error(pwm_group &g, const char *error_string)
{
    uint8_t min_chan = CHAN_NONE;
    uint8_t max_chan = 0;
    for (uint8_t chan : g.chan) {
        if (chan == CHAN_NONE) {
            continue;
        }
        min_chan = chan < min_chan ? chan : min_chan;
        max_chan = chan > max_chan ? chan : max_chan;
    }
    char text[64];
    const char *mode = get_output_mode_string(g.current_mode);
    if (min_chan == max_chan) {
        NV_HAL::snprintf(text, sizeof(text), "Chan %i, %s: %s", min_chan + 1, mode, error_string);
    } else {
        NV_HAL::snprintf(text, sizeof(text), "Chan %i to %i, %s: %s", min_chan + 1, max_chan + 1, mode, error_string);
    }
    links.send_text(SEVERITY_ERROR, text);
}

// Lists the modes of the first 12 outputs, with neighbours in the same mode joined: modes A on
// outputs 1 to 4 and B on output 5 read "RCOut: A:1-4 B:5".
bool RCOutput::get_output_mode_banner(char banner_msg[], uint8_t banner_msg_len) const
{
    if (!links.system_initialized()) {
        NV_HAL::snprintf(banner_msg, banner_msg_len, "RCOut: Initialising");
        return true;
    }
    constexpr uint8_t BANNER_OUTPUTS = 12;
    output_mode modes[BANNER_OUTPUTS] = {};
    for (const pwm_group &g : pwm_group_list) {
        for (uint8_t chan : g.chan) {
            if (chan != CHAN_NONE && chan < BANNER_OUTPUTS) {
                modes[chan] = g.current_mode;
            }
        }
    }
    NV_HAL::snprintf(banner_msg, banner_msg_len, "RCOut:");
    bool any = false;
    uint8_t i = 0;
    while (i < BANNER_OUTPUTS) {
        if (modes[i] == MODE_PWM_NONE) {
            i++;
            continue;
        }
        uint8_t last = i;
        while (last + 1 < BANNER_OUTPUTS && modes[last + 1] == modes[i]) {
            last++;
        }
        // snprintf must not read from the buffer it writes to, so the text so far is copied before
        // it is extended.
        char previous[64];
        NV_HAL::snprintf(previous, sizeof(previous), "%s", banner_msg);
        const char *name = get_output_mode_string(modes[i]);
        if (last == i) {
            NV_HAL::snprintf(banner_msg, banner_msg_len, "%s %s:%u", previous, name, unsigned(i + 1));
        } else {
            NV_HAL::snprintf(banner_msg, banner_msg_len, "%s %s:%u-%u", previous, name, unsigned(i + 1),
                             unsigned(last + 1));
        }
        any = true;
        i = last + 1;
    }
    if (!any) {
        NV_HAL::snprintf(banner_msg, banner_msg_len, "RCOut: None");
    }
    return true;
}

// Returns the divider minus one, the form a timer prescaler takes. For 168 MHz and a 19.2 MHz
// target the ratio is 8.75: rounding down divides by 8 and gives 21 MHz, rounding to nearest
// divides by 9 and gives 18.7 MHz. The added 0.01 keeps a ratio that falls just under a whole
// number from losing a step. An unreachable target returns 0, so callers that care must compare
// the clock themselves.
uint32_t RCOutput::calculate_bitrate_prescaler(uint32_t timer_clock, uint32_t target_frequency, bool at_least_freq)
{
    if (target_frequency == 0 || timer_clock < target_frequency) {
        return 0;
    }
    const float x = float(timer_clock) / float(target_frequency) + 0.01f;
    const uint32_t prescaler = at_least_freq ? uint32_t(floorf(x)) : uint32_t(lroundf(x));
    return prescaler == 0 ? 0 : prescaler - 1;
}

void RCOutput::timer_info(ExpandingString &str)
{
    str.printf("TIMERV1\n");
    for (pwm_group &g : pwm_group_list) {
        uint32_t target;
        if (&g == serial_group) {
            target = SERIAL_TARGET_HZ;
        } else if (is_dshot_protocol(g.current_mode)) {
            target = protocol_bitrate(g.current_mode) * DSHOT_BIT_WIDTH_TICKS;
        } else {
            target = protocol_bitrate(g.current_mode) * 8;
        }
        const uint32_t clock = g.pwm_cfg.input_clock_hz;
        // The frequency shown is worked out from the target, not read back from the timer, and
        // uses the rounded-down prescaler for every group.
        const uint32_t prescaler = calculate_bitrate_prescaler(clock, target, true);
        str.printf("TIM%-2u CLK=%4uMhz MODE=%5s FREQ=%8u TGT=%8u\n", unsigned(g.timer), unsigned(clock / MHZ),
                   get_output_mode_string(g.current_mode), unsigned(clock / (prescaler + 1)), unsigned(target));
    }
}

// ---------------------------------------------------------------------------------
// The DMA machinery of the digital protocols

void RCOutput::pwm_group::dma_allocate(Shared_DMA *)
{
    // The result is kept because send_pulses_DMAR must not start a stream that was not obtained.
    dma_allocated = mcu::dma::allocate(dma_up_stream_id, DMA_IRQ_PRIORITY, dma_up_irq_callback, this);
}

void RCOutput::pwm_group::dma_deallocate(Shared_DMA *)
{
    if (dma_allocated) {
        // Timeout, burst and stream are given up as one step, so that no late callback of this
        // group touches the stream once it is released.
        kernel::SysLock lock;
        dma_timeout.cancel();
        mcu::timer_burst_stop(dma_up_stream_id);
        mcu::dma::release(dma_up_stream_id);
        dma_allocated = false;
        dma_state = DMA_IDLE;
    }
}

// Prepares a group for a digital protocol: shared DMA handle, frame buffer, timer clock and
// polarity, then starts the timer with its outputs idle. It returns false after a failed step, and
// the caller then chooses the fallback mode.
bool RCOutput::setup_group_DMA(pwm_group &g, uint32_t bitrate, uint32_t bit_width, bool active_high,
                               uint16_t buffer_length, uint32_t pulse_time_us, bool at_least_freq)
{
    // The handle is made once and kept over later mode changes.
    if (g.dma_handle == nullptr) {
        g.dma_handle = new Shared_DMA(g.dma_up_stream_id, Shared_DMA::SHARED_DMA_NONE,
                                      DmaFunctor::bind<pwm_group, &pwm_group::dma_allocate>(&g),
                                      DmaFunctor::bind<pwm_group, &pwm_group::dma_deallocate>(&g));
        if (g.dma_handle == nullptr) {
            print_group_setup_error(g, "failed to allocate DMA");
            return false;
        }
    }
    if (g.dma_buffer_len != buffer_length) {
        free_type(g.dma_buffer, g.dma_buffer_len, 0);
        g.dma_buffer = static_cast<uint32_t *>(malloc_type(buffer_length, 0));
        // A failed allocation records length 0, so the next call with a real length tries again.
        g.dma_buffer_len = g.dma_buffer == nullptr ? 0 : buffer_length;
        if (g.dma_buffer == nullptr) {
            print_group_setup_error(g, "failed to allocate DMA buffer");
            return false;
        }
    }
    // One bit lasts bit_width timer ticks, so the counter must run at the bit rate times that
    // width.
    const uint32_t target = bitrate * bit_width;
    const uint32_t clock = g.pwm_cfg.input_clock_hz;
    const uint32_t prescaler = calculate_bitrate_prescaler(clock, target, at_least_freq);
    if (clock < target || prescaler > 0xFFFF) {
        print_group_setup_error(g, "failed to match clock speed");
        return false;
    }
    const uint32_t freq = clock / (prescaler + 1);
    // Makes up for a clock well above the target: with a 30 MHz clock and a 19.2 MHz target
    // rounded down, the divider is 1 and 30 / 19.2 = 1.56 rounds to 2, so the period doubles.
    g.bit_width_mul = uint32_t(lroundf(float(freq) / float(target)));
    if (g.bit_width_mul == 0) {
        g.bit_width_mul = 1;
    }
    // The timer is stopped before its configuration changes, because the new values are applied by
    // start_group.
    stop_group(g);
    g.pwm_cfg.counter_hz = freq;
    g.pwm_cfg.period = bit_width * g.bit_width_mul;
    for (mcu::ChannelOutput &mode : g.pwm_cfg.channels) {
        mode = active_high ? active_high_of(mode) : active_low_of(mode);
    }
    g.pwm_cfg.dma_interrupt = mcu::kTimerUpdateDma;
    g.pulse_time_us = pulse_time_us;
    start_group(g);
    if (!g.pwm_started) {
        return false;
    }
    // start_group covers the channels in en_mask; here the group's other channels get zero width
    // as well, so that their lines rest at the idle level.
    for (uint8_t j = 0; j < 4; j++) {
        if (g.chan[j] != CHAN_NONE) {
            mcu::pwm_enable_channel(g.timer, j, 0);
        }
    }
    return true;
}

void RCOutput::send_pulses_DMAR(pwm_group &g, uint32_t buffer_length)
{
    if (!g.dma_allocated) {
        return;
    }
    mcu::Burst burst{};
    burst.timer = g.timer;
    burst.stream_id = g.dma_up_stream_id;
    burst.dma_channel = g.dma_up_channel;
    burst.words = g.dma_buffer;
    // The length comes in bytes and the burst counts 32-bit words: 16 bytes are 4 words.
    burst.count = uint16_t(buffer_length / sizeof(uint32_t));
    // State and time are set before the start, since the completion interrupt could come at once
    // and its result would be overwritten.
    g.dma_state = DMA_RUNNING;
    g.last_dmar_send_us = NV_HAL::micros64();
    mcu::timer_burst_start(burst);
}

// Stream completion, in interrupt context.
void RCOutput::dma_up_irq_callback(void *p, uint32_t)
{
    pwm_group &g = *static_cast<pwm_group *>(p);
    RCOutput &out = *g.owner;
    kernel::SysLock lock;
    mcu::timer_burst_stop(g.dma_up_stream_id);
    // Serial output needs no pause between frames, so the waiter is woken directly and the release
    // timer is left alone.
    if (out.serial_group != nullptr) {
        g.dma_state = DMA_IDLE;
        kernel::Thread *waiter = out.irq.waiter;
        if (waiter != nullptr) {
            kernel::signal_events_from_isr(waiter, EVT_SERIAL);
        }
        return;
    }
    // Keep the line low for a while before the next frame.
    g.dma_timeout.arm(DMA_RELEASE_US, dma_unlock, &g);
}

// Runs when the low time after a frame is over. It marks the group idle and wakes the waiting
// thread; the DMA handle itself is released later by dshot_collect_dma_locks.
void RCOutput::dma_unlock(void *p)
{
    pwm_group &g = *static_cast<pwm_group *>(p);
    g.dma_state = DMA_IDLE;
    kernel::Thread *waiter = g.dshot_waiter;
    if (waiter != nullptr) {
        kernel::signal_events_from_isr(waiter, g.event_mask);
    }
}

// Abandons a frame that did not finish in time. The widths are set to zero because the stopped
// burst may have left a bit's width in the timer, which would go on repeating.
void RCOutput::dma_cancel(pwm_group &g)
{
    kernel::SysLock lock;
    g.dma_timeout.cancel();
    mcu::timer_burst_stop(g.dma_up_stream_id);
    for (uint8_t j = 0; j < 4; j++) {
        if (g.chan[j] != CHAN_NONE) {
            mcu::pwm_enable_channel(g.timer, j, 0);
        }
    }
    g.dma_state = DMA_IDLE;
}

// Waits for the frames in flight and returns the DMA handles, so that other drivers can use the
// streams. The led argument picks the LED groups or the remaining ones; groups whose handle is not
// locked are skipped.
void RCOutput::dshot_collect_dma_locks(uint64_t deadline_us, bool led)
{
    for (int8_t i = NUM_GROUPS - 1; i >= 0; i--) {
        pwm_group &g = pwm_group_list[i];
        if (is_led_protocol(g.current_mode) != led || g.dma_handle == nullptr || !g.dma_handle->is_locked()) {
            continue;
        }
        const uint64_t now = NV_HAL::micros64();
        if (g.dma_state == DMA_RUNNING) {
            const uint64_t elapsed = now - g.last_dmar_send_us;
            // Both differences stop at zero, as the unsigned subtraction would otherwise give a
            // huge wait.
            const uint64_t pulse_left = g.pulse_time_us > elapsed ? g.pulse_time_us - elapsed : 0;
            const uint64_t to_deadline = deadline_us > now ? deadline_us - now : 0;
            const uint32_t max_wait = led ? LED_PERIOD_US : _dshot_period_us;
            // Waits for the longer of the two times, capped at one output period: a 31 us frame
            // sent 10 us ago has 21 us left, and with the deadline 500 us away the limit is 500
            // us.
            const uint16_t wait_us = wait_limit(pulse_left > to_deadline ? pulse_left : to_deadline, max_wait);
            // No event within the limit means that the frame hung, so it is cancelled before the
            // stream is handed back.
            if (kernel::wait_any_events(g.event_mask, wait_us) == 0) {
                dma_cancel(g);
            }
        } else {
            // The frame is already over; its event is cleared so that the next wait does not
            // return early on it.
            kernel::take_events(g.event_mask);
        }
        g.dshot_waiter = nullptr;
        g.dma_handle->unlock();
    }
}

}  // namespace ChibiOS
