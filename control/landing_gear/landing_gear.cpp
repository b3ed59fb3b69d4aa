/*
 * Drives the landing gear's servo output and estimates the gear's position and the weight on the
 * wheels. Commands end in deploy or retract, which act only while enabled, set the output limit
 * and record the command. update is to be called repeatedly with the height: it compares the
 * switches with that record, logs changes, and issues commands itself when the armed vehicle
 * crosses a configured height. Without a position switch the last command stands in for the
 * position.
 */
#include "control/landing_gear/landing_gear.h"

#include "board/hal/gcs_text.h"
#include "board/hal/gpio.h"
#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/logger/logger.h"
#include "core/math/math_util.h"
#include "io/srv_channel/srv_channels.h"

NV_LandingGear *NV_LandingGear::_singleton;

namespace {

constexpr uint8_t EVENT_LANDING_GEAR_DEPLOYED = 52;
constexpr uint8_t EVENT_LANDING_GEAR_RETRACTED = 53;
constexpr int8_t STARTUP_RETRACT = 1;
constexpr int8_t STARTUP_DEPLOY = 2;
// LGR_OPTIONS bits.
constexpr int16_t OPTION_RETRACT_AFTER_TAKEOFF = 1;
constexpr int16_t OPTION_DEPLOY_FOR_LANDING = 2;
constexpr uint8_t GPIO_INPUT = 0;
constexpr float HEIGHT_MAX_M = 32767.0f;

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_LandingGear::var_info[] = {
    // At start: 0 leave the gear as it is, 1 retract, 2 deploy.
    PARAM_ROW("STARTUP", 2, NV_LandingGear, _startup_behaviour, 0),
    // GPIO pin of the gear-deployed switch (-1 none) and its level when deployed.
    PARAM_ROW("DEPLOY_PIN", 3, NV_LandingGear, _pin_deployed, -1),
    PARAM_ROW("DEPLOY_POL", 4, NV_LandingGear, _pin_deployed_polarity, 0),
    // GPIO pin of the weight-on-wheels switch (-1 none) and its level with weight.
    PARAM_ROW("WOW_PIN", 5, NV_LandingGear, _pin_wow, -1),
    PARAM_ROW("WOW_POL", 6, NV_LandingGear, _pin_wow_polarity, 0),
    // Deploy when descending through this height, retract when climbing through that
    // one, m; 0 off.
    PARAM_ROW("DEPLOY_ALT", 7, NV_LandingGear, _deploy_alt, 0),
    PARAM_ROW("RETRACT_ALT", 8, NV_LandingGear, _retract_alt, 0),
    // Bit 0: retract after takeoff; bit 1: deploy for landing.
    PARAM_ROW("OPTIONS", 9, NV_LandingGear, _options, 3),
    // 1 enables the landing gear.
    PARAM_ROW_FLAGS("ENABLE", 10, NV_LandingGear, _enable, 0, NV_Param::FLAG_ENABLE),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_LandingGear::NV_LandingGear()
{
    if (_singleton != nullptr) {
        NV_HAL::panic("NV_LandingGear must be singleton");
    }
    NV_Param::setup_object_defaults(this, var_info);
    _singleton = this;
}

void NV_LandingGear::init()
{
    // Turns the feature on for a setup that has a gear output or a switch pin but never had ENABLE
    // set; a configured 0 is respected.
    if (!_enable.configured() && (SRV_Channels::function_assigned(SRV_Channel::k_landing_gear_control) ||
                                  _pin_deployed.get() > 0 || _pin_wow.get() > 0)) {
        _enable.set_and_save(1);
    }
    const int8_t pins[] = {_pin_deployed.get(), _pin_wow.get()};
    const int8_t polarities[] = {_pin_deployed_polarity.get(), _pin_wow_polarity.get()};
    for (uint8_t i = 0; i < 2; i++) {
        if (!pin_set(pins[i])) {
            continue;
        }
        // The pull holds the switch's inactive level.
        hal.gpio->pinMode(uint8_t(pins[i]), GPIO_INPUT);
        // For the deployed switch with polarity 0 a 1 is written, so an open switch reads 1, which
        // deployed() takes as not deployed.
        hal.gpio->write(uint8_t(pins[i]), polarities[i] == 0 ? 1 : 0);
        log_state();
    }
    // Other values give no command, so _commanded_once stays false and update may act on the first
    // height crossing in either direction.
    switch (_startup_behaviour.get()) {
    case STARTUP_RETRACT:
        retract();
        break;
    case STARTUP_DEPLOY:
        deploy();
        break;
    default:
        break;
    }
}

void NV_LandingGear::deploy()
{
    if (!enabled()) {
        return;
    }
    // Read before _commanded_down changes: without a switch, deployed() returns that flag, and the
    // text would never be sent.
    const bool was_retracted = !deployed();
    SRV_Channels::set_output_limit(SRV_Channel::k_landing_gear_control, SRV_Channel::Limit::MAX);
    if (was_retracted && SRV_Channels::function_assigned(SRV_Channel::k_landing_gear_control)) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "LandingGear: DEPLOY");
    }
    _commanded_down = true;
    _commanded_once = true;
    NV::log_event(EVENT_LANDING_GEAR_DEPLOYED);
}

void NV_LandingGear::retract()
{
    if (!enabled()) {
        return;
    }
    SRV_Channels::set_output_limit(SRV_Channel::k_landing_gear_control, SRV_Channel::Limit::MIN);
    _commanded_down = false;
    // Marks _commanded_down as a real command; before that, update does not take it for the
    // position of a gear without a switch.
    _commanded_once = true;
    NV::log_event(EVENT_LANDING_GEAR_RETRACTED);
    if (SRV_Channels::function_assigned(SRV_Channel::k_landing_gear_control)) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "LandingGear: RETRACT");
    }
}

void NV_LandingGear::set_position(LandingGearCommand command)
{
    switch (command) {
    case LandingGear_Retract:
        retract();
        break;
    case LandingGear_Deploy:
        deploy();
        break;
    }
}

bool NV_LandingGear::deployed()
{
    if (!pin_set(_pin_deployed.get())) {
        return _commanded_down;
    }
    return hal.gpio->read(uint8_t(_pin_deployed.get())) == uint8_t(_pin_deployed_polarity.get());
}

void NV_LandingGear::retract_after_takeoff()
{
    if ((_options.get() & OPTION_RETRACT_AFTER_TAKEOFF) != 0) {
        retract();
    }
}

void NV_LandingGear::deploy_for_landing()
{
    if ((_options.get() & OPTION_DEPLOY_FOR_LANDING) != 0) {
        deploy();
    }
}

void NV_LandingGear::log_state()
{
    if (NV_Logger *logger = NV::logger()) {
        logger->Write("LGR", "TimeUS,LandingGear,WeightOnWheels", "Qbb", NV_HAL::micros64(), int8_t(_gear_estimate),
                      int8_t(_weight_state));
    }
}

void NV_LandingGear::update(float height_above_ground_m)
{
    // The weight on the wheels.
    if (!pin_set(_pin_wow.get())) {
        _weight_state = LG_WOW_UNKNOWN;
        _weight_change_ms = 0;
    } else {
        const LG_WOW_State wow =
            hal.gpio->read(uint8_t(_pin_wow.get())) == uint8_t(_pin_wow_polarity.get())
                ? LG_WOW
                : LG_NO_WOW;
        if (wow != _weight_state) {
            _weight_state = wow;
            _weight_change_ms = NV_HAL::millis();
            log_state();
        }
    }

    // The gear's position: the switch against the command, or the command alone once
    // one was given.
    if (!pin_set(_pin_deployed.get())) {
        _gear_change_ms = 0;
        // Until a first command the estimate keeps its value, since nothing tells where the gear
        // is.
        if (_commanded_once) {
            _gear_estimate = _commanded_down ? LG_DEPLOYED : LG_RETRACTED;
        }
    } else {
        const bool down = deployed();
        // Command and switch agreeing means the movement is done, disagreeing that it is under
        // way: commanded down with the switch still up gives LG_DEPLOYING.
        const LG_LandingGear_State state = _commanded_down ? (down ? LG_DEPLOYED : LG_DEPLOYING)
                                                     : (down ? LG_RETRACTING : LG_RETRACTED);
        if (state != _gear_estimate) {
            _gear_estimate = state;
            _gear_change_ms = NV_HAL::millis();
            log_state();
        }
    }

    // Moving through the deploy and retract heights, once per crossing.
    const int16_t height = int16_t(constrain_float(height_above_ground_m, 0.0f, HEIGHT_MAX_M));
    // The height is in whole metres, fractions cut off, so 10.9 counts as 10.
    if (hal.util->get_soft_armed()) {
        const int16_t deploy_alt = _deploy_alt.get();
        const int16_t retract_alt = _retract_alt.get();
        // With DEPLOY_ALT 10, going from 11 to 10 deploys; staying at 10 does not, because the
        // previous height must be above 10. A gear already commanded down is not commanded again.
        if (deploy_alt > 0 && height <= deploy_alt && deploy_alt < _prev_height_m &&
            (!_commanded_down || !_commanded_once)) {
            deploy();
        }
        // The mirror case: with RETRACT_ALT 20, going from 19 to 20 retracts. It is ignored when
        // set below DEPLOY_ALT, and a gear that already reads as up is left alone once a command
        // was given.
        if (retract_alt > 0 && retract_alt >= deploy_alt && height >= retract_alt &&
            retract_alt > _prev_height_m && (deployed() || !_commanded_once)) {
            retract();
        }
    }
    // Kept up to date while disarmed too, so that arming does not compare with an old height and
    // see a false crossing.
    _prev_height_m = height;
}

namespace NV {

NV_LandingGear *landinggear()
{
    return NV_LandingGear::get_singleton();
}

}  // namespace NV
