#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "board/hal/rc_output.h"
#include "core/common/bitmask.h"
#include "core/param/param.h"
#include "io/blheli/blheli.h"
#include "io/rc_channel/rc_aux_targets.h"
#include "io/srv_channel/sbus_out.h"
#include "io/srv_channel/srv_channel.h"

// The sixteen output channels and the output functions they carry. Producers write a
// function's value (`set_output_scaled`) or a fixed pulse; every pass the vehicle's
// motor output runs `calc_pwm`, `cork`, `output_ch_all`, then the mixer's writes, then
// `push`, which sends the pass's pulses out together and feeds the SBUS output, the ESC
// telemetry and the CAN ESCs and servos. The library also knows which channels are
// digital (DShot) and which timer groups that disables, and carries the emergency stop.
//
// One object, in the vehicle's second parameter block (SERVO); the state is shared by all
// channels and reached through static members.
class SRV_Channels {
public:
    static constexpr uint8_t NUM_SERVO_CHANNELS = 16;
    using Function = SRV_Channel::Aux_servo_function_t;

    SRV_Channels();
    SRV_Channels(const SRV_Channels &) = delete;
    SRV_Channels &operator=(const SRV_Channels &) = delete;

    static SRV_Channels *get_singleton() { return _singleton; }
    static SRV_Channel *srv_channel(uint8_t i) { return i < NUM_SERVO_CHANNELS ? &channels[i] : nullptr; }

    // --- Start-up ----------------------------------------------------------------------

    // SERVOn_FUNCTION stored in the old 8-bit width becomes 16 bits.
    static void upgrade_parameters();
    // The ESC telemetry and passthrough, and the DShot frames per loop pass.
    void init(uint32_t motor_mask = 0, NV_HAL::RCOutput::output_mode mode = NV_HAL::RCOutput::MODE_PWM_NONE);
    // Rebuilds the function map from SERVOn_FUNCTION and gives new functions their scaling.
    static void update_aux_servo_function();
    // The function map, the driver's channels enabled or disabled by it, and the fixed
    // pulses of functions 134-136. At start-up and once a second.
    static void enable_aux_servos();
    static void enable_by_mask(uint32_t mask);

    // --- Functions ---------------------------------------------------------------------

    static void set_output_scaled(Function function, float value);
    static float get_output_scaled(Function function);
    // A fixed pulse on every channel of the function, written at once.
    static void set_output_pwm(Function function, uint16_t pulse);
    static void set_output_limit(Function function, SRV_Channel::Limit limit);
    static void set_angle(Function function, uint16_t angle);
    static void set_range(Function function, uint16_t range);
    static bool function_assigned(Function function);
    // The channels of the function; for a number outside 0..155 (the GPIO function) the
    // channels whose function is not an output.
    static uint32_t get_output_channel_mask(Function function);
    // The lowest channel carrying the function.
    static bool find_channel(Function function, uint8_t &chan);
    static bool get_output_pwm(Function function, uint16_t &pulse);
    // Gives channel `chan` the function as its value and default, if no channel carries
    // the function and the channel carries none.
    static bool set_aux_channel_default(Function function, uint8_t chan);
    static void set_rc_frequency(Function function, uint16_t frequency_hz);

    // --- Channels ----------------------------------------------------------------------

    static int16_t channel_function(uint8_t chan);
    // The channel's pin is a GPIO: function -1 or its bit in SERVO_GPIO_MASK.
    static bool is_GPIO(uint8_t chan);
    static void set_digital_outputs(uint32_t digital_mask, uint32_t reversible_mask);
    static bool have_digital_outputs(uint32_t mask);
    static uint32_t get_digital_outputs() { return digital_mask; }
    static uint32_t get_disabled_channels() { return disabled_mask; }
    // While the ESC passthrough drives the motors itself, the channels it keeps from the
    // servo outputs.
    static void set_disabled_channel_mask(uint32_t mask) { disabled_mask = mask; }
    static NV_BLHeli *get_blheli() { return _singleton != nullptr ? &_singleton->blheli : nullptr; }
    static NV_HAL::RCOutput::DshotEscType get_dshot_esc_type();

    // --- Every pass --------------------------------------------------------------------

    static void calc_pwm();
    static void output_ch_all();
    static void cork();
    static void push();
    // Every output at 0 (no pulses), before a reboot.
    static void zero_rc_outputs();

    static void set_emergency_stop(bool state);
    static bool get_emergency_stop() { return emergency_stop; }
    // The emergency stop as the auxiliary switch functions reach it.
    static RC_Aux::Outputs &aux_outputs();

    static const NV_Param::GroupInfo var_info[];

private:
    friend class SRV_Channel;

    struct FunctionState {
        uint32_t channel_mask;
        float output_scaled;
    };

    // The masks, built on first use when no one built them.
    static void ensure_initialised();
    template <typename Action>
    static void for_each_channel_of(Function function, Action action);
    // Writes to the driver, unless the channel's timer group carries digital outputs.
    static void write_channel(uint8_t chan, uint16_t pulse);

    SRV_Channel obj_channels[NUM_SERVO_CHANNELS];
    NV_Int8 auto_trim;
    NV_Int16 default_rate;
    NV_SBusOut sbus_out;
    NV_Int8 dshot_rate;
    NV_Int8 dshot_esc_type;
    NV_Int32 gpio_mask;
    NV_Int32 rc_fs_mask;
    NV_BLHeli blheli;
    HAL_Semaphore output_sem;

    static SRV_Channels *_singleton;
    static SRV_Channel *channels;
    static FunctionState functions[SRV_Channel::k_nr_aux_servo_functions];
    static Bitmask<SRV_Channel::k_nr_aux_servo_functions> function_mask;
    static bool initialised;
    static uint32_t invalid_mask;
    static uint32_t digital_mask;
    static uint32_t reversible_mask;
    static uint32_t disabled_mask;
    static bool emergency_stop;
};
