// What every rig that plays the vehicle on the host board with the world shares: the
// board booted in a fresh process with the world attached and the rig's start-up in the
// vehicle's first loop pass, the parameters set before and after the libraries exist,
// the board's outputs and the mixer's output start-up, and arming.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "control/motors/motors_multiraviri.h"
#include "core/param/param.h"
#include "io/esc_telem/esc_telem.h"
#include "io/srv_channel/srv_channels.h"
#include "sim/board/world_board.h"
#include "sim/world/world.h"

namespace world_vehicle {

// Parameters by name, set and stored.
using Params = std::vector<std::pair<const char *, float>>;

// The vehicle's second parameter block with what the rigs need of it, and the ESC
// telemetry store, which the vehicle builds before the servo outputs that feed it.
struct ParametersG2 {
    NV_Int8 frame_class;
    NV_ESC_Telem esc_telem;
    SRV_Channels servo_channels;
    static const NV_Param::GroupInfo var_info[];
};

// Sets and stores those of `params` that exist now; returns the others.
Params set_existing(const Params &params);

// The board's outputs with their GPIO pins, the safety switch off; `alt_config` gives
// BRD_ALT_CONFIG (none: 0, the external I2C bus without its pins).
void start_outputs(uint8_t (*alt_config)() = nullptr);

// The vehicle's start-up of the mixer's outputs: the frame, the motors' functions and
// protocol, their rate (RC_SPEED, whose default a brushed motor raises) and pulse range.
void start_motor_outputs(NV_MotorsMultiraviri &motors, const ParametersG2 &g2, int8_t frame_type, NV_Int16 &rc_speed);

// The board's soft-armed state and the motors', as the vehicle arms and disarms.
void arm(NV_Motors &motors);
void disarm(NV_Motors &motors);

// Runs `pass` until `done()`, at most `max_passes` times; true when done.
bool run_until(const std::function<bool()> &done, uint32_t max_passes, const std::function<void()> &pass);

// Around the boot: models on the board's lines before it, and what needs the attached
// world after it.
struct BootHooks {
    std::function<void()> before_boot;
    std::function<void(sim::board::WorldBoard &)> after_boot;
};

// Boots the board on the flash in `folder` (a fresh one when empty) in a fresh process,
// with the world of `options` attached, and runs `first_pass` in the vehicle's first loop
// pass, once the board has finished starting (DShot frames go out only then); it must
// return within `max_us` of simulated time.
void on_world_board(const std::string &folder, const sim::world::WorldOptions &options,
                    const std::function<void(sim::board::WorldBoard &)> &first_pass, uint64_t max_us,
                    const BootHooks &hooks = {});

}  // namespace world_vehicle
