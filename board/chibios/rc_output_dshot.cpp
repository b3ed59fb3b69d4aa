// DShot: throttle and command frames sent by DMA bursts from the rcout thread, the
// frame rate per loop pass, and the ESC command queue.
#include <cstring>

#include "board/chibios/rc_output.h"
#include "board/hal/system.h"

namespace ChibiOS {

namespace {

constexpr uint32_t FRAME_GAP_US = 50;
constexpr uint32_t MIN_FRAMES_PER_SECOND = 800;
constexpr uint32_t MAX_FRAMES_PER_SECOND = 4000;
constexpr uint16_t SLOW_LOOP_HZ = 100;
constexpr uint32_t SLOW_LOOP_PERIOD_US = 1000;
constexpr uint16_t COMMAND_REPEATS = 10;

}  // namespace

// Builds the 16-bit frame: 11 bits of value, the telemetry bit, then a checksum that is the XOR of
// the three nibbles above it. Value 1046 without telemetry gives 0x82C, the checksum is 0x8 ^ 0x2
// ^ 0xC = 0x6, and the frame is 0x82C6. A value above 2047 would lose its top bits.
uint16_t RCOutput::create_dshot_packet(uint16_t value, bool telem_request)
{
    const uint16_t packet = uint16_t((value << 1) | (telem_request ? 1 : 0));
    const uint16_t csum = (packet ^ (packet >> 4) ^ (packet >> 8)) & 0xF;
    return uint16_t((packet << 4) | csum);
}

// Writes one output's compare values, most significant bit first. The buffer interleaves the
// outputs of a group, so the callers pass the buffer plus the slot number and a stride of 4. The
// 16 bits sit between one empty entry in front and two behind, so indices up to 18 * stride are
// written.
void RCOutput::fill_DMA_buffer_dshot(uint32_t *buffer, uint16_t stride, uint16_t packet, uint16_t clockmul)
{
    const uint32_t one = DSHOT_BIT_1_TICKS * clockmul;
    const uint32_t zero = DSHOT_BIT_0_TICKS * clockmul;
    buffer[0] = 0;
    for (uint16_t i = 0; i < 16; i++) {
        buffer[(1 + i) * stride] = (packet & 0x8000) != 0 ? one : zero;
        packet = uint16_t(packet << 1);
    }
    buffer[17 * stride] = 0;
    buffer[18 * stride] = 0;
}

void RCOutput::set_dshot_esc_type(DshotEscType esc_type)
{
    // The three tick counts belong together, as the high times of a 1 and a 0 only make sense
    // against their bit width. fill_DMA_buffer_dshot reads the high times afresh for each frame.
    _dshot_esc_type = esc_type;
    if (esc_type == DSHOT_ESC_BLHELI_S || esc_type == DSHOT_ESC_BLHELI_EDT_S) {
        DSHOT_BIT_WIDTH_TICKS = DSHOT_BIT_WIDTH_TICKS_S;
        DSHOT_BIT_1_TICKS = DSHOT_BIT_1_TICKS_S;
        DSHOT_BIT_0_TICKS = DSHOT_BIT_0_TICKS_S;
    } else {
        DSHOT_BIT_WIDTH_TICKS = DSHOT_BIT_WIDTH_TICKS_DEFAULT;
        DSHOT_BIT_1_TICKS = DSHOT_BIT_1_TICKS_DEFAULT;
        DSHOT_BIT_0_TICKS = DSHOT_BIT_0_TICKS_DEFAULT;
    }
}

void RCOutput::set_dshot_rate(uint8_t dshot_rate, uint16_t loop_rate_hz)
{
    bool slow_groups = false;
    for (const pwm_group &g : pwm_group_list) {
        slow_groups |= g.current_mode == MODE_PWM_ONESHOT || g.current_mode == MODE_PWM_ONESHOT125 ||
                       g.current_mode == MODE_PWM_BRUSHED;
    }
    // Rate 0 detaches the frames from the main loop: the thread then runs from its own timer every
    // 1000 us. One oneshot or brushed group is enough to choose this for all groups.
    if (loop_rate_hz <= SLOW_LOOP_HZ || dshot_rate == 0 || slow_groups) {
        _dshot_rate = 0;
        _dshot_period_us = SLOW_LOOP_PERIOD_US;
        return;
    }
    uint32_t rate = dshot_rate;
    // Raises the frames per loop until at least 800 go out each second. With a 400 Hz loop, a rate
    // of 1 becomes 2, giving a period of 1250 us.
    while (rate * loop_rate_hz < MIN_FRAMES_PER_SECOND) {
        rate++;
    }
    if (rate * loop_rate_hz > MAX_FRAMES_PER_SECOND) {
        // With a 400 Hz loop, a rate of 20 would be 8000 frames a second, so it is cut to 10,
        // giving a period of 250 us.
        rate = MAX_FRAMES_PER_SECOND / loop_rate_hz;
    }
    _dshot_rate = uint8_t(rate);
    _dshot_period_us = 1000000 / (rate * loop_rate_hz);
}

// Queues the ESC settings again as commands, and does nothing while armed. The mask bits count
// from this driver's first output, whereas send_dshot_command takes board channel numbers and
// subtracts chan_offset, so the offset is added here. The commands are only queued;
// dshot_send_groups sends them later, one after another.
void RCOutput::update_channel_masks()
{
    if (links.soft_armed() || _disable_channel_mask_updates) {
        return;
    }
    if (_dshot_esc_type >= DSHOT_ESC_BLHELI && _dshot_esc_type <= DSHOT_ESC_BLHELI_EDT_S) {
        for (uint8_t i = 0; i < 8; i++) {
            if ((_reversible_mask & (1u << i)) != 0) {
                send_dshot_command(DSHOT_3D_ON, i + chan_offset, 0, COMMAND_REPEATS, true);
            }
            if ((_reversed_mask & (1u << i)) != 0) {
                send_dshot_command(DSHOT_REVERSE, i + chan_offset, 0, COMMAND_REPEATS, true);
            }
        }
    }
    if (_dshot_esc_type == DSHOT_ESC_BLHELI_EDT || _dshot_esc_type == DSHOT_ESC_BLHELI_EDT_S) {
        send_dshot_command(DSHOT_EXTENDED_TELEMETRY_ENABLE, ALL_CHANNELS, 0, COMMAND_REPEATS, true);
    }
}

bool RCOutput::send_dshot_command(uint8_t command, uint8_t chan, uint32_t command_timeout_ms, uint16_t repeat_count,
                                  bool priority)
{
    // While armed only priority commands are accepted, since a command frame takes the place of a
    // throttle frame.
    if (links.soft_armed() && !priority) {
        return false;
    }
    if (chan != ALL_CHANNELS && chan < chan_offset) {
        return false;
    }
    DshotCommandPacket pkt{};
    pkt.command = command;
    pkt.chan = chan == ALL_CHANNELS ? ALL_CHANNELS : uint8_t(chan - chan_offset);
    if (command_timeout_ms != 0) {
        // Converts the timeout to frame periods, but never goes below the repeat count: 10 ms at a
        // period of 1250 us is 8 cycles, which a repeat count of 10 raises to 10.
        const uint32_t cycles = command_timeout_ms * 1000 / _dshot_period_us;
        pkt.cycle = cycles > repeat_count ? cycles : repeat_count;
    } else {
        pkt.cycle = repeat_count > COMMAND_REPEATS ? repeat_count : COMMAND_REPEATS;
    }
    if (_dshot_command_queue.push(pkt)) {
        return true;
    }
    if (!priority) {
        return false;
    }
    // A priority command makes room in a full queue by discarding an entry that was already
    // waiting.
    _dshot_command_queue.pop();
    return _dshot_command_queue.push(pkt);
}

// Sends the frames of all DShot groups. EVT_PWM_SEND or the rate timer wakes it, and _dshot_cycle
// counts the frames within one loop pass. With a rate of 4, cycle 0 arms the timer, three ticks
// bring the other frames, and the counter returns to 0 to wait for the next pass.
void RCOutput::rcout_thread()
{
    rcout_thread_ctx = kernel::self();
    while (!links.system_initialized()) {
        kernel::sleep(1000);
    }
    for (;;) {
        const kernel::EventMask mask = kernel::wait_any_events(EVT_PWM_SEND | EVT_PWM_SEND_NEXT, kernel::kForever);
        const uint64_t now = NV_HAL::micros64();
        if (_dshot_cycle == 0 && mask != 0) {
            _dshot_cycle_start_us = now;
            // A rate of 1 needs no timer, as each loop pass brings its own event. With rate 0 the
            // tick does not re-arm itself, so this line keeps the timer going from one wake-up to
            // the next.
            if (_dshot_rate != 1) {
                _dshot_rate_timer.arm(uint16_t(_dshot_period_us), dshot_update_tick, this);
            }
        }
        // Within a loop pass the deadlines are counted from the start of the pass, so one late
        // wake-up does not shift the later frames.
        const uint64_t deadline = _dshot_rate > 0 ? _dshot_cycle_start_us + uint64_t(_dshot_period_us) * (_dshot_cycle + 1)
                                                  : now + _dshot_period_us;
        if (serial_group == nullptr && mask != 0) {
            dshot_send_groups(deadline);
            dshot_collect_dma_locks(deadline, false);
            if (_dshot_rate > 0) {
                _dshot_cycle = uint8_t((_dshot_cycle + 1) % _dshot_rate);
            }
        }
        timer_tick();
    }
}

// The frame-rate timer, in interrupt context.
void RCOutput::dshot_update_tick(void *p)
{
    RCOutput &out = *static_cast<RCOutput *>(p);
    // Stops re-arming at the last frame of the pass; the next pass starts the timer again from the
    // thread.
    if (out._dshot_cycle + 1 < out._dshot_rate) {
        out._dshot_rate_timer.arm(uint16_t(out._dshot_period_us), dshot_update_tick, p);
    }
    if (out.rcout_thread_ctx != nullptr) {
        kernel::signal_events_from_isr(out.rcout_thread_ctx, EVT_PWM_SEND_NEXT);
    }
}

void RCOutput::dshot_send_groups(uint64_t deadline_us)
{
    if (serial_group != nullptr) {
        return;
    }
    // The next command is taken only when the current one has used up its cycles, so commands
    // never overlap.
    if (_dshot_current_command.cycle == 0) {
        _dshot_command_queue.pop(_dshot_current_command);
    }
    bool command_sent = false;
    for (pwm_group &g : pwm_group_list) {
        if (!is_dshot_protocol(g.current_mode)) {
            continue;
        }
        const uint8_t chan = _dshot_current_command.chan;
        // ALL_CHANNELS is tested first so that it is never used as a shift count.
        const bool for_group = chan == ALL_CHANNELS || (g.ch_mask & (1u << chan)) != 0;
        // A group the command does not address still gets its throttle frame in the same pass.
        if (_dshot_current_command.cycle > 0 && for_group) {
            command_sent |= dshot_send_command(g, _dshot_current_command.command, chan, deadline_us);
        } else if (NV_HAL::micros64() - g.last_dmar_send_us > g.pulse_time_us + FRAME_GAP_US) {
            dshot_send(g, deadline_us);
        }
    }
    // Counts passes, not groups: a command sent to three groups in one pass uses one cycle, and a
    // pass in which no group was ready uses none.
    if (command_sent) {
        _dshot_current_command.cycle--;
    }
}

bool RCOutput::dshot_group_ready(const pwm_group &g, uint64_t deadline_us) const
{
    if (serial_input_active || g.dma_state == DMA_RUNNING || g.dma_handle == nullptr) {
        return false;
    }
    // The whole frame must fit before the deadline; otherwise the group is left out of this pass.
    return NV_HAL::micros64() + g.pulse_time_us <= deadline_us;
}

void RCOutput::dshot_send(pwm_group &g, uint64_t deadline_us)
{
    if (!dshot_group_ready(g, deadline_us)) {
        return;
    }
    g.dma_handle->lock();
    g.dshot_waiter = rcout_thread_ctx;
    // Outputs skipped below keep compare 0 for the whole frame and so give no pulses, which
    // differs from a frame carrying the value 0.
    memset(g.dma_buffer, 0, DSHOT_BUFFER_LENGTH);
    const bool safety_on = _safety_switch_state() == SAFETY_DISARMED;
    const bool armed = links.soft_armed();
    for (uint8_t j = 0; j < 4; j++) {
        const uint8_t chan = g.chan[j];
        if (chan == CHAN_NONE || (g.en_mask & (1u << chan)) == 0) {
            continue;
        }
        // With the safety on, only outputs in safety_mask still get frames.
        if (safety_on && (safety_mask & (1u << chan)) == 0) {
            continue;
        }
        const uint16_t pwm = period[chan];
        if (pwm == 0) {
            continue;
        }
        // Maps 1000 to 2000 us onto 0 to 1999: 1500 gives 1000, and 2000 gives 2000, which is
        // capped at 1999. Values outside the range are clamped first.
        uint32_t value = ((pwm < 1000 ? 1000 : (pwm > 2000 ? 2000 : pwm)) - 1000) * 2;
        if (value > 1999) {
            value = 1999;
        }
        if ((_reversible_mask & (1u << chan)) != 0) {
            // 3-D: 1000 is stop, below runs reversed, above forward.
            if (value < 1000) {
                // Runs backwards so that speed grows away from the centre: 1400 us gives 800 and
                // then 1199 plus the offset, while 1000 us gives the maximum, 1999 plus the
                // offset.
                value = 1999 - value + _dshot_offset;
            } else if (value == 1000) {
                value = 0;
            } else {
                value = value - 1000 + _dshot_offset;
            }
        } else if (value > 0) {
            value += _dshot_offset;
        }
        // Comes after the scaling so that it overrides any throttle; the frames themselves
        // continue with value 0.
        if (!armed) {
            value = 0;
        }
        const bool telem = (telem_request_mask & (1u << chan)) != 0;
        // A telemetry request is good for one frame only.
        telem_request_mask &= ~(1u << chan);
        fill_DMA_buffer_dshot(g.dma_buffer + j, 4, create_dshot_packet(uint16_t(value), telem),
                              uint16_t(g.bit_width_mul));
    }
    // Clears an event left from an earlier transfer, so that it cannot be taken for the end of
    // this one.
    kernel::take_events(g.event_mask);
    send_pulses_DMAR(g, DSHOT_BUFFER_LENGTH);
}

// Sends one command frame to a group in place of its throttle frame. All four slots share one DMA
// burst, so enabled outputs that are not addressed get a packet of value 0. A false return means
// that nothing was sent, and the caller then keeps the command's cycle.
bool RCOutput::dshot_send_command(pwm_group &g, uint8_t command, uint8_t chan, uint64_t deadline_us)
{
    if (!dshot_group_ready(g, deadline_us)) {
        return false;
    }
    g.dma_handle->lock();
    g.dshot_waiter = rcout_thread_ctx;
    memset(g.dma_buffer, 0, DSHOT_BUFFER_LENGTH);
    for (uint8_t j = 0; j < 4; j++) {
        const uint8_t out = g.chan[j];
        if (out == CHAN_NONE || (g.en_mask & (1u << out)) == 0) {
            continue;
        }
        const bool addressed = chan == ALL_CHANNELS || out == chan;
        const uint16_t packet = addressed ? create_dshot_packet(command, true) : create_dshot_packet(0, false);
        fill_DMA_buffer_dshot(g.dma_buffer + j, 4, packet, uint16_t(g.bit_width_mul));
    }
    kernel::take_events(g.event_mask);
    send_pulses_DMAR(g, DSHOT_BUFFER_LENGTH);
    return true;
}

}  // namespace ChibiOS
