// A test vehicle for the servo outputs, SBUS output and relays on the host board: the
// vehicle's second parameter block (SERVO and RC), the relays, the servo and relay
// events, the serial ports, a logger writing to memory, a transmitter sending SBUS frames
// on the RC input pin to the receiver decoders, and the probes on the eight outputs. Every test boots the board in
// a fresh process and runs its body in the vehicle's setup, on the main thread, where it
// drives main-loop passes as the vehicle's motor output does.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "can/manager/can_manager.h"
#include "can/manager/dronecan.h"
#include "can/piccolo_can/piccolo_can.h"
#include "core/logger/logger.h"
#include "core/scheduler/scheduler.h"
#include "core/serial_manager/serial_manager.h"
#include "io/rc_channel/rc_aux_targets.h"
#include "io/rc_channel/rc_channels.h"
#include "io/relay/relay.h"
#include "io/relay/servo_relay_events.h"
#include "io/srv_channel/srv_channels.h"
#include "sim/outputs/output_probes.h"
#include "tests/core/logger/log_reader.h"

namespace servo_test {

using F = SRV_Channel::Aux_servo_function_t;

class RC_Channel_Raviri : public RC_Channel {};

// The vehicle's channels: valid input unless the test declares a radio failsafe.
class RC_Channels_Raviri : public RC_Channels {
public:
    RC_Channel *channel(uint8_t chan) override { return chan < NUM_RC_CHANNELS ? &obj_channels[chan] : nullptr; }
    bool in_rc_failsafe() const override { return failsafe; }
    bool has_valid_input() const override { return !failsafe; }
    int8_t flight_mode_channel_number() const override { return 5; }

    RC_Channel_Raviri obj_channels[NUM_RC_CHANNELS];
    bool failsafe = false;

    static const NV_Param::GroupInfo var_info[];
};

struct ParametersG2 {
    SRV_Channels servo_channels;
    RC_Channels_Raviri rc_channels;
    static const NV_Param::GroupInfo var_info[];
};

// The auxiliary functions' targets: the real emergency stop and relays; arming noted.
class Targets : public RC_AuxTargets, RC_Aux::Arming {
public:
    std::vector<std::string> arming_calls;

    RC_Aux::Arming *arming() override { return this; }
    RC_Aux::Outputs *outputs() override { return &SRV_Channels::aux_outputs(); }
    RC_Aux::Relays *relays() override { return NV::servorelayevents(); }

private:
    bool arm(uint8_t method, bool checks) override;
    bool disarm(uint8_t method, bool checks) override;
};

// CAN drivers that count what the outputs ask of them.
struct DroneCANRecorder : NV_DroneCAN {
    uint32_t pushes = 0;
    std::vector<uavcan_equipment_hardpoint_Command> hardpoints;
    void SRV_push_servos() override { pushes++; }
    void broadcast(const uavcan_equipment_hardpoint_Command &msg) override { hardpoints.push_back(msg); }
};
struct PiccoloCANRecorder : NV_PiccoloCAN {
    uint32_t updates = 0;
    void update() override { updates++; }
};

// Parameters set and stored after the load and before the outputs start.
using Params = std::vector<std::pair<const char *, float>>;

struct Rig {
    static constexpr uint32_t PASS_US = 2500;

    ParametersG2 &g2;
    RC_Channels_Raviri &rc;
    NV_Relay &relay;
    NV_ServoRelayEvents &events;
    NV_CANManager *can;
    sim::outputs::OutputProbes &probes;
    Targets &targets;

    RC_Channel_Raviri &rc_ch(uint8_t number) { return rc.obj_channels[number - 1]; }
    SRV_Channel &servo(uint8_t number) { return *SRV_Channels::srv_channel(uint8_t(number - 1)); }
    // The pulse width output `number` (1-8) sends, 0 when it sends none.
    double width(uint8_t number) const;

    // The transmitter's sixteen channels (pulse widths); every frame sends the latest.
    void set_rc(uint8_t number, uint16_t pulse);
    void set_rc_all(uint16_t pulse);

    // Main-loop passes at 400 Hz as the vehicle's runs them: the radio read, then the
    // motor output (`calc_pwm`, `cork`, `output_ch_all`, the test's `work` in place of
    // the mixer, `push`), the servo and relay events, the auxiliary switches at 10 Hz and
    // the logger.
    void passes(uint32_t n, const std::function<void()> &work = {});
    void run_ms(uint32_t ms, const std::function<void()> &work = {}) { passes(ms * 1000 / PASS_US, work); }
    // Sets `name` to `value` in memory.
    static void set(const char *name, float value);
    static float get(const char *name);
    // The default the parameter enumeration lists for `name`.
    static float default_of(const char *name);

    // The log written so far.
    logreader::Log log() const;
};

// Status texts sent since the start, as "severity text".
std::vector<std::string> &texts();
// Whether a text sent since the start holds `part`.
bool sent_text(const std::string &part);
// The board's console.
const std::string &console();

// Boots the board in a fresh process and runs `body` in the vehicle's setup once the
// outputs, relays and RC channels have started with `params`. The board's state (flash)
// is kept in `folder` when one is given.
void on_board(const Params &params, const std::function<void(Rig &)> &body, const std::string &folder = "");
// Boots without a CAN manager and expects the first push to stop the system.
void expect_push_panics_without_can();

}  // namespace servo_test
