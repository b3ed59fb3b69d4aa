// A test vehicle for the RC channels on the host board: the library's test channel pair,
// a receiver that hands frames to the board's RC input driver, targets for the auxiliary
// functions that record what is done to them (arming is the vehicle's and is tested on
// it), and a parameter table at the vehicle's keys. Every test boots the board
// in a fresh process and runs its body in the vehicle's setup, on the main thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "board/chibios/rc_protocol_front_end.h"
#include "core/logger/logger.h"
#include "io/notify/notify.h"
#include "io/rc_channel/rc_aux_targets.h"
#include "io/rc_channel/rc_channels.h"
#include "io/rc_channel/rc_mapper.h"
#include "tests/io/rc_channel/rc_test_channels.h"

namespace rc_test {

// Stands in for the receiver decoders: each `send` is decoded at the rcin thread's next
// tick.
class Receiver : public ChibiOS::RCProtocolFrontEnd {
public:
    void send(std::vector<uint16_t> values)
    {
        channels = std::move(values);
        pending = true;
    }

    void init() override {}
    void process_pulse(uint32_t, uint32_t) override {}
    bool new_input() override { return std::exchange(pending, false); }
    uint8_t num_channels() override { return uint8_t(channels.size()); }
    void read(uint16_t *pwm, uint8_t n) override
    {
        for (uint8_t i = 0; i < n; i++) {
            pwm[i] = channels[i];
        }
    }
    int16_t get_RSSI() override { return rssi; }
    int16_t get_rx_link_quality() override { return link_quality; }
    const char *protocol_name() override { return "TEST"; }
    bool detected_with_bytes() override { return false; }
    void start_bind() override {}

    // What the receiver reports of its link (-1 not known).
    int16_t rssi = 180;
    int16_t link_quality = 95;

private:
    std::vector<uint16_t> channels;
    volatile bool pending = false;
};

// Every target but arming, writing what is done to it as "target.call(arguments)".
class Targets : public RC_AuxTargets,
                RC_Aux::Camera,
                RC_Aux::Fence,
                RC_Aux::Mission,
                RC_Aux::Relays,
                RC_Aux::LandingGear,
                RC_Aux::Outputs,
                RC_Aux::Avoidance,
                RC_Aux::Estimator,
                RC_Aux::Compass,
                RC_Aux::Gps,
                RC_Aux::Airspeed,
                RC_Aux::Batteries,
                RC_Aux::VisualOdom,
                RC_Aux::OpticalFlow,
                RC_Aux::VideoTX {
public:
    std::vector<std::string> calls;
    // The camera's answers.
    bool camera_accepts = true;
    bool flow_enabled = true;

    RC_Aux::Camera *camera() override { return this; }
    RC_Aux::Fence *fence() override { return this; }
    RC_Aux::Mission *mission() override { return this; }
    RC_Aux::Relays *relays() override { return this; }
    RC_Aux::LandingGear *landing_gear() override { return this; }
    RC_Aux::Outputs *outputs() override { return this; }
    RC_Aux::Avoidance *avoidance() override { return this; }
    RC_Aux::Estimator *estimator() override { return this; }
    RC_Aux::Compass *compass() override { return this; }
    RC_Aux::Gps *gps() override { return this; }
    RC_Aux::Airspeed *airspeed() override { return this; }
    RC_Aux::Batteries *batteries() override { return this; }
    RC_Aux::VisualOdom *visual_odom() override { return this; }
    RC_Aux::OpticalFlow *optical_flow() override { return this; }
    RC_Aux::VideoTX *vtx() override { return this; }

private:
    void note(const std::string &call) { calls.push_back(call); }
    static std::string arg(float v);

    bool take_picture() override;
    void cam_mode_toggle() override { note("camera.mode_toggle()"); }
    bool record_video(bool start) override;
    bool set_zoom(ZoomType type, float value) override;
    SetFocusResult set_focus(FocusType type, float value) override;
    bool set_tracking(TrackingType type, const Vector2f &p1, const Vector2f &p2) override;
    void enable(bool on) override { note("fence.enable(" + std::to_string(on) + ")"); }
    void reset() override { note("mission.reset()"); }
    bool clear() override;
    bool do_set_relay(uint8_t relay, uint8_t state) override;
    void set_position(LandingGearCommand command) override;
    void set_emergency_stop(bool state) override { note("outputs.estop(" + std::to_string(state) + ")"); }
    void set_proximity_avoidance(bool on) override { note("avoid.proximity(" + std::to_string(on) + ")"); }
    void set_posvelyaw_source_set(uint8_t index) override;
    void check_lane_switch() override { note("ekf.lane_switch()"); }
    void request_yaw_reset() override { note("ekf.yaw_reset()"); }
    bool start_calibration_all(bool retry, bool autosave, float delay_s, bool autoreboot) override;
    void cancel_calibration_all() override { note("compass.cancel()"); }
    void force_disable(bool disable) override { note("gps.disable(" + std::to_string(disable) + ")"); }
    void force_disable_yaw(bool disable) override { note("gps.disable_yaw(" + std::to_string(disable) + ")"); }
    void force_disable_use(bool disable) override { note("airspeed.disable(" + std::to_string(disable) + ")"); }
    void MPPT_set_powered_state_to_all(bool on) override { note("mppt.power(" + std::to_string(on) + ")"); }
    void request_align_yaw_to_ahrs() override { note("visodom.align_yaw()"); }
    bool enabled() const override { return flow_enabled; }
    void start_calibration() override { note("flow.start_cal()"); }
    void stop_calibration() override { note("flow.stop_cal()"); }
    void change_power(int8_t position) override { note("vtx.power(" + std::to_string(position) + ")"); }
};

// The vehicle's objects of one boot.
struct Vehicle {
    ParametersG2 &g2;
    TestChannels &channels;
    NV_Notify &notify;
    RCMapper &rcmap;
    Receiver &receiver;
    Targets &targets;

    TestChannel &ch(uint8_t number) { return channels.obj_channels[number - 1]; }
    // Sends a frame and lets the rcin thread decode it; then the radio read.
    bool frame(const std::vector<uint16_t> &values);
    // A frame of 16 channels at 1500 except those given (channel number, pulse).
    bool frame_with(std::initializer_list<std::pair<uint8_t, uint16_t>> pulses);
    // Lets `ms` of simulated time pass on the main thread.
    static void wait_ms(uint32_t ms);
    // The logger, constructed in its place in the parameter table.
    static NV_Logger &make_logger();
};

// Status texts sent, as "severity text".
std::vector<std::string> &texts();
// The board's console (the USB port).
const std::string &console();

// Boots the board in a fresh process and runs `body` in the vehicle's setup, after the
// parameters were loaded, the RC input started and the channels initialised. The board's
// state (flash) is kept in `folder` when one is given.
void on_board(const std::function<void(Vehicle &)> &body, const std::string &folder = "");
// The same with the card image of `folder` on SPI3 (formatted with the host's tools).
void on_board_with_card(const std::string &folder, const std::function<void(Vehicle &)> &body);
// Boots without the vehicle's objects: `body` constructs what it needs.
void on_bare_board(const std::function<void()> &body);
// Boots and runs `body`, which must stop the system with `text` on the console.
void expect_panic(const std::function<void()> &body, const std::string &text);

}  // namespace rc_test
