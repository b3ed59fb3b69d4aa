#pragma once

#include <stdint.h>

#include "io/rc_channel/rc_aux_targets.h"

// The mission's and the ground station's servo and relay commands: set an output channel
// or a relay once, or toggle it a number of times at a period. The auxiliary switches'
// relay functions come here too.
class NV_ServoRelayEvents : public RC_Aux::Relays {
public:
    NV_ServoRelayEvents();
    NV_ServoRelayEvents(const NV_ServoRelayEvents &) = delete;
    NV_ServoRelayEvents &operator=(const NV_ServoRelayEvents &) = delete;

    static NV_ServoRelayEvents *get_singleton() { return _singleton; }

    // `channel` 1-16: a fixed pulse, held until the channel's RC input moves.
    bool do_set_servo(uint8_t channel, uint16_t pwm);
    // `relay` 0-5: state 0 off, 1 on, any other toggles.
    bool do_set_relay(uint8_t relay, uint8_t state) override;
    // `count` toggles after the first (below 0: for ever), `period_ms` per cycle.
    bool do_repeat_servo(uint8_t channel, uint16_t pwm, int16_t count, uint16_t period_ms);
    bool do_repeat_relay(uint8_t relay, int16_t count, uint32_t period_ms);

    // The 50 Hz task: the next step of a repeat when it is due.
    void update_events();

private:
    enum class EventType : uint8_t { RELAY = 0, SERVO = 1 };

    // The pulse a servo command gives channel `channel`; false when the channel carries a
    // function that another producer owns.
    bool servo_pulse(uint8_t channel, uint16_t pwm, uint16_t &pulse) const;
    void set_servo_pulse(uint8_t channel, uint16_t pulse);
    void run_step();

    static NV_ServoRelayEvents *_singleton;

    EventType type = EventType::RELAY;
    uint32_t start_time_ms = 0;
    uint32_t delay_ms = 0;  // half the period
    int16_t repeat = 0;
    uint8_t channel = 0;
    uint16_t servo_value = 0;
};

namespace NV {
NV_ServoRelayEvents *servorelayevents();
}
