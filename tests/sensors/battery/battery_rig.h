// The battery monitor on the host board: the firmware boots in a fresh process and the
// test body runs in the vehicle's setup on the main thread, with the board threads, the
// analog inputs and the I2C buses running. A parameter table holds the BATT groups; a
// ground-station link on a port in memory carries the monitor's texts and messages to
// a peer that is another component of the vehicle's own system; the libraries above
// the monitor (throttle, ESC telemetry) are the rig's.
#pragma once

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/util.h"
#include "board/hwdef.h"
#include "gcs/gcs.h"
#include "io/notify/notify.h"
#include "platform/mcu/host/gpio_model.h"
#include "sensors/battery/battery_monitor.h"
#include "sensors/battery/battery_monitor_backend.h"
#include "sensors/battery/battery_monitor_links.h"
#include "tests/board/chibios/board_boot_support.h"
#include "tests/core/support/test_params.h"
#include "tests/gcs/gcs_test_port.h"
#include "tests/sim/board/fresh_process.h"

namespace battery_test {

constexpr uint64_t SECOND = 1000000;
// The vehicle's failsafe actions from the highest priority down.
inline const int8_t failsafe_priorities[] = {5, 1, 2, 4, 3, 0, -1};
constexpr uint32_t LOG_BATTERY_BIT = 512;
// MONITOR of the rig's own backend.
constexpr int8_t TEST_BACKEND_TYPE = 99;
// Another component of the vehicle's system, which hears the monitor's commands.
constexpr uint8_t PEER_SYSID = 1;
constexpr uint8_t PEER_COMPID = 100;

// A backend whose readings the test sets.
class TestBackend : public NV_BattMonitor_Backend {
public:
    using NV_BattMonitor_Backend::NV_BattMonitor_Backend;

    void read() override
    {
        _state.voltage = voltage;
        _state.current_amps = current;
        _state.healthy = healthy;
        _state.is_powering_off = powering_off;
        if (consumed_mah >= 0.0f) {
            _state.consumed_mah = consumed_mah;
            consumed_mah = -1.0f;
        }
    }
    bool has_current() const override { return current_sensor; }

    float voltage = 0.0f;
    float current = 0.0f;
    bool healthy = true;
    bool current_sensor = true;
    bool powering_off = false;
    // Taken over at the next read when not negative.
    float consumed_mah = -1.0f;
};

struct FailsafeCall {
    std::string type;
    int8_t action;
    bool operator==(const FailsafeCall &o) const { return type == o.type && action == o.action; }
};

struct Recorder {
    void failsafe(const char *type, int8_t action) { calls.push_back({type, action}); }
    std::vector<FailsafeCall> calls;
};
inline Recorder recorder;

class TestBattMonitor : public NV_BattMonitor {
public:
    TestBattMonitor()
        : NV_BattMonitor(LOG_BATTERY_BIT, FailsafeHandler::bind<Recorder, &Recorder::failsafe>(&recorder),
                         failsafe_priorities)
    {
    }

    TestBackend *test_backends[MAX_INSTANCES] = {};

protected:
    NV_BattMonitor_Backend *create_backend(Type type, BattMonitor_State &s, NV_BattMonitor_Params &p) override
    {
        if (int8_t(type) == TEST_BACKEND_TYPE) {
            return test_backends[s.instance] = new TestBackend(*this, s, p);
        }
        return NV_BattMonitor::create_backend(type, s, p);
    }
};

struct TestLinks : NV_BattMonitor_Links {
    float throttle_pct() override { return throttle; }
    bool esc_telemetry(uint8_t esc, EscTelemetry &record) override
    {
        record = escs[esc];
        return have_escs;
    }
    float throttle = 0.0f;
    bool have_escs = false;
    EscTelemetry escs[ESC_TELEMETRY_MAX_ESCS] = {};
};
inline TestLinks links;

// The ground-station front: every status text is also kept here, whole.
class Front : public gcs_test::StandbyFront {
public:
    void send_textv(MAV_SEVERITY severity, const char *fmt, va_list arg_list, uint8_t dest_bitmask) override
    {
        char text[160];
        va_list copy;
        va_copy(copy, arg_list);
        vsnprintf(text, sizeof(text), fmt, copy);
        va_end(copy);
        texts.push_back(text);
        GCS::send_textv(severity, fmt, arg_list, dest_bitmask);
    }
    // The texts that contain `part`.
    std::vector<std::string> texts_with(const std::string &part) const
    {
        std::vector<std::string> out;
        for (const std::string &t : texts) {
            if (t.find(part) != std::string::npos) {
                out.push_back(t);
            }
        }
        return out;
    }

    std::vector<std::string> texts;
};

inline NV_Int16 format_version;
inline TestBattMonitor battery;
inline Front front;
inline gcs_test::Ports ports;

inline const NV_Param::Info var_info[] = {
    {"FORMAT_VERSION", &format_version, NV_Param::DefaultOrGroup(0.0f), 0, 0, nv_var_type::INT16},
    {"BATT", &battery, NV_Param::group(NV_BattMonitor::var_info), 0, 36, nv_var_type::GROUP},
    {"", nullptr, NV_Param::DefaultOrGroup(0.0f), 0, 0, nv_var_type::NONE},
};
inline NV_Param param_system(var_info);

// The board's analog input pads, in volts at the pin.
inline void set_pad(uint16_t line, float volts)
{
    mcu::host::pin_set_voltage(line, volts);
}

// One booted board; the body runs with the parameters loaded and the link started.
class Rig {
public:
    explicit Rig(gcs_test::Peer &peer) : peer(peer) {}

    // Main-loop time at 10 Hz: the monitor reads, the link and its peer run.
    void run(float seconds, const std::function<void()> &each_read = {})
    {
        const uint32_t reads = uint32_t(seconds * 10.0f + 0.5f);
        for (uint32_t i = 0; i < reads; i++) {
            battery.read();
            if (each_read) {
                each_read();
            }
            front.update_receive();
            front.update_send();
            peer.poll();
            hal.scheduler->delay(100);
        }
    }
    // Reads until `done()` or `max_s` seconds; true when done.
    bool run_until(const std::function<bool()> &done, float max_s)
    {
        for (float t = 0.0f; t < max_s && !done(); t += 0.1f) {
            run(0.1f);
        }
        return done();
    }

    gcs_test::Peer &peer;
};

// Boots the board in a fresh process on a fresh state folder and runs `body`.
inline void in_board(const std::function<void(Rig &)> &body, uint64_t max_us = 600 * SECOND,
                     const std::string &folder = {})
{
    board_test::run_setup_in_fresh_process(
        [&] {
            NV_Param::setup();
            NV_Param::load_all();
            NV_BattMonitor::set_links(&links);
            front.set_port_finder(&ports);
            front.init();
            front.setup_console();
            static gcs_test::Peer peer(ports.port[0], PEER_SYSID, PEER_COMPID);
            mavlink_heartbeat_t hello{};
            hello.type = 6;  // a ground station's type: any component will do
            hello.mavlink_version = 3;
            peer.send(MAVLINK_MSG_ID_HEARTBEAT, hello);
            Rig rig(peer);
            rig.run(0.2f);
            body(rig);
        },
        folder, {}, max_us);
}

// Sets BATTn_ parameter `name` (without its prefix) of instance `i`.
inline void set_batt(uint8_t i, const std::string &name, float value, bool save = false)
{
    const std::string full = (i == 0 ? std::string("BATT_") : "BATT" + std::to_string(i + 1) + "_") + name;
    test_board::set_param(full.c_str(), value, save);
}

// The stored identity (group element) of parameter `name` within its top-level key.
inline uint32_t group_element_of(const char *name)
{
    nv_var_type type;
    const NV_Param *param = NV_Param::find(name, &type);
    EXPECT_NE(param, nullptr) << name;
    uint32_t element = 0;
    const NV_Param::GroupInfo *ginfo;
    NV_Param::GroupNesting nesting{};
    uint8_t idx;
    if (param != nullptr) {
        param->find_var_info(&element, ginfo, nesting, &idx);
    }
    return element;
}

}  // namespace battery_test
