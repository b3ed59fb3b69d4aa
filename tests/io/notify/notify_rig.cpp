/*
 * Boots the simulated board and hands the test body a Rig that controls the passing of time.
 * on_board() chooses the boot with or without an SD card, start() constructs the parameter-backed
 * objects and brings up the outputs, and the body then advances the clock through run_ms() and
 * run_to(). The objects, the probes and the pass counter are static, so each boot needs a process
 * of its own.
 */
#include "tests/io/notify/notify_rig.h"

#include <new>

#include "board/hal/hal.h"
#include "board/hal/rc_output.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "core/filesystem/filesystem.h"
#include "io/esc_telem/esc_telem.h"
#include "platform/mcu/host/usb_model.h"
#include "tests/board/chibios/board_boot_support.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/core/support/test_params.h"
#include "tests/io/srv_channel/servo_board.h"

namespace notify_rig {

namespace {

struct ParamsG2 {
    SRV_Channels servo_channels;
    static const NV_Param::GroupInfo var_info[];
};

// Raw storage lets var_info hold fixed addresses while start() decides when the objects are
// constructed. Nothing may use them before that.
alignas(ParamsG2) uint8_t g2_storage[sizeof(ParamsG2)];
alignas(NV_Notify) uint8_t notify_storage[sizeof(NV_Notify)];
NV_Int16 format_version;

const NV_Param::Info var_info[] = {
    {"FORMAT_VERSION", &format_version, NV_Param::DefaultOrGroup(0.0f), 0, 0, nv_var_type::INT16},
    {"NTF_", notify_storage, NV_Param::group(NV_Notify::var_info), 0, 73, nv_var_type::GROUP},
    {"", g2_storage, NV_Param::group(ParamsG2::var_info), 0, 6, nv_var_type::GROUP},
    {"", nullptr, NV_Param::DefaultOrGroup(0.0f), 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

// Kept at file level because the lambda given to link_outputs_to_servo_functions() captures
// nothing and can read only static data.
uint8_t alt_config;

Rig start(const Options &options)
{
    NV_Param::setup_sketch_defaults();
    static NV_ESC_Telem esc_telem;  // before the servo outputs, whose ESC telemetry feeds it
    new (g2_storage) ParamsG2();
    // Both objects must exist before load_all(), which writes stored values to the addresses in
    // var_info.
    NV_Notify *notify = new (notify_storage) NV_Notify();
    NV_Param::check_var_info();
    EXPECT_TRUE(NV_Param::setup());
    NV_Param::load_all();
    for (const auto &[name, value] : options.params) {
        test_board::set_param(name, value, true);
    }
    NV_Param::flush();

    // The board's pins and outputs as the vehicle's start-up leaves them.
    alt_config = options.alt_config;
    servo_board::link_outputs_to_servo_functions([] { return alt_config; });
    hal.rcout->init();
    SRV_Channels::enable_aux_servos();
    hal.scheduler->set_system_initialized();

    // Static, like the probes below, because the returned Rig holds references to them.
    static NV_CANManager can;
    static DroneCANRecorder dronecan;
    if (options.dronecan) {
        can.install_first_driver(&dronecan);
    }
    static sim::outputs::OutputProbes probes;
    static sim::outputs::AlarmProbe alarm;
    return Rig{*notify, probes, alarm, dronecan, can};
}

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo ParamsG2::var_info[] = {
    PARAM_NESTED_GROUP("SERVO", 16, ParamsG2, servo_channels, SRV_Channels),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

void Rig::run_ms(uint32_t ms, const std::function<void()> &each)
{
    // Counts on across calls, so short runs keep the 50 Hz rhythm: run_ms(10) makes four passes,
    // and every second such call contains an update.
    static uint32_t pass;
    const uint64_t end = NV_HAL::micros64() + uint64_t(ms) * 1000;
    while (NV_HAL::micros64() < end) {
        // Passes end on multiples of 2500 us: one begun at 6100 us ends at 7500 us. A pass that
        // overruns its slot is followed at once by the next, without making up the missed ones.
        const uint64_t next = (NV_HAL::micros64() / PASS_US + 1) * PASS_US;
        // The vehicle's output pass, without the CAN and SBUS outputs.
        SRV_Channels::calc_pwm();
        SRV_Channels::cork();
        SRV_Channels::output_ch_all();
        hal.rcout->push();
        if (++pass % NOTIFY_EVERY == 0) {
            notify.update();
            if (each) {
                each();
            }
        }
        const uint64_t now = NV_HAL::micros64();
        if (now < next) {
            hal.scheduler->delay_microseconds(uint16_t(next - now));
        }
    }
}

void Rig::run_to(uint32_t ms, uint32_t offset_ms)
{
    const uint64_t period = uint64_t(ms) * 1000;
    // Strictly ahead of now: called at exactly 2 s with `ms` 1000, it aims for 3 s. The division
    // below drops the part under a millisecond, and the last pass makes it up by ending on the
    // 2500 us grid.
    const uint64_t target = (NV_HAL::micros64() / period + 1) * period + uint64_t(offset_ms) * 1000;
    run_ms(uint32_t((target - NV_HAL::micros64()) / 1000));
}

void Rig::set(const char *name, float value)
{
    test_board::set_param(name, value);
}

void on_board(const Options &options, const std::function<void(Rig &)> &body)
{
    // 600 s of board time, which must cover the body as well, since the body runs inside the
    // setup.
    constexpr uint64_t MAX_BOOT_US = 600000000;
    sim::board::testing::TempDir dir;
    if (!options.card) {
        EXPECT_TRUE(sim::board::testing::in_fresh_process([&] {
            mcu::host::usb_set_auto_enumerate(options.usb);
            EXPECT_TRUE(board_test::run_in_setup(
                dir.path(),
                [&] {
                    Rig rig = start(options);
                    body(rig);
                },
                MAX_BOOT_US))
                << board_test::console;
        }));
        return;
    }
    card_board::CardBoard board(dir.path());
    ASSERT_TRUE(board.format_with_host_tools());
    EXPECT_TRUE(sim::board::testing::in_fresh_process([&] {
        mcu::host::usb_set_auto_enumerate(options.usb);
        EXPECT_TRUE(board.run(
            [&](sim::sdcard::SdCard &) {
                EXPECT_TRUE(NV::FS().retry_mount());
                Rig rig = start(options);
                body(rig);
            },
            MAX_BOOT_US));
    }));
}

}  // namespace notify_rig
