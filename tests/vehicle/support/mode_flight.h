// What the flights of the position, return and landing modes share: arming that the
// detectors can disarm, mode changes as a ground station asks, the control-flow internal
// error, and the log's events and errors.
#pragma once

#include <stdint.h>

#include <vector>

#include "core/internal_error/internal_error.h"
#include "tests/core/logger/log_reader.h"
#include "tests/vehicle/support/flight.h"

namespace vehicle_test {

// Arms as a ground station's forced arming does, through the arming library.
inline void arm_forced(Flight &f)
{
    f.board.in_loop([] { ASSERT_TRUE(raviri.arming.arm(NV_Arming::Method::MAVLINK, false)); });
}

inline bool enter(Flight &f, Mode::Number mode)
{
    bool entered = false;
    f.board.in_loop([&] { entered = raviri.set_mode(mode, ModeReason::GCS_REQUEST); });
    return entered;
}

// The internal error of throttle for flight while landed, and of a lost path.
inline bool flow_of_control_raised()
{
    return (NV::internalerror().internal_errors & uint32_t(NV_InternalError::error_t::flow_of_ctrl)) != 0;
}

// Armed by the sticks, up in Stabilize, then holding `height` in AltHold (sunk back to it
// after the climb's overshoot).
inline void hover_in_althold(Flight &f, double height)
{
    f.arm();
    ASSERT_TRUE(f.take_off_to(height));
    ASSERT_TRUE(f.switch_to(ALTHOLD_POS, Mode::Number::ALT_HOLD));
    f.board.run(2 * SECOND);
    f.sticks(0, 0, 0.2, 0);
    ASSERT_TRUE(f.board.run_until([&] { return f.height_m() < height; }, 20 * SECOND));
    f.sticks(0, 0, 0.5, 0);
    f.board.run(2 * SECOND);
}

inline VehicleBoardOptions with_card()
{
    VehicleBoardOptions options;
    options.card = true;
    return options;
}

inline std::vector<uint64_t> event_times(const logreader::Log &log, uint64_t id)
{
    std::vector<uint64_t> times;
    for (const logreader::Record *ev : logreader::records_named(log, "EV")) {
        if ((*ev)["Id"].u == id) {
            times.push_back((*ev)["TimeUS"].u);
        }
    }
    return times;
}

inline bool logged_error(const logreader::Log &log, uint64_t subsystem, uint64_t code)
{
    for (const logreader::Record *r : logreader::records_named(log, "ERR")) {
        if ((*r)["Subsys"].u == subsystem && (*r)["ECode"].u == code) {
            return true;
        }
    }
    return false;
}

}  // namespace vehicle_test
