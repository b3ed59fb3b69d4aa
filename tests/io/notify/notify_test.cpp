// The notification front end on the core test board: its parameters at the vehicle's
// key, the layout of the shared flags, the 50 Hz update with its events and the devices
// it keeps.
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include <new>
#include <string>

#include "board/chibios/raw_console.h"
#include "io/notify/notify.h"
#include "tests/core/support/test_board.h"
#include "tests/core/support/test_params.h"
#include "tests/io/notify/notify_test_device.h"
#include "tests/sim/board/fresh_process.h"

namespace {

using notify_test::RecordingDevice;
using sim::board::testing::in_fresh_process;

// The table below needs the address at static initialisation, but the front end may be constructed
// only once per process, so each test constructs it here on the running board.
alignas(NV_Notify) uint8_t notify_storage[sizeof(NV_Notify)];
NV_Int16 format_version;

const NV_Param::Info var_info[] = {
    {"FORMAT_VERSION", &format_version, 0.0f, 0, 0, nv_var_type::INT16},
    {"NTF_", notify_storage, NV_Param::group(NV_Notify::var_info), 0, 73, nv_var_type::GROUP},
    {"", nullptr, 0.0f, 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

// Runs `body` with a fresh front end, in a fresh process on the test board.
void with_notify(void (*body)(NV_Notify &notify))
{
    // A second NV_Notify in the same process stops the system, and the flags and events are
    // static. A process per test gives each body its own front end and zeroed state.
    EXPECT_TRUE(in_fresh_process([body] {
        EXPECT_TRUE(test_board::run([body] {
            NV_Param::check_var_info();
            NV_Param::setup();
            body(*new (notify_storage) NV_Notify());
        }));
    }));
}

TEST(Notify, ParametersAndTheirDefaults)
{
    with_notify([](NV_Notify &) {
        const struct {
            const char *name;
            float value;
        } rows[] = {
            {"NTF_LED_BRIGHT", 3},  {"NTF_BUZZ_TYPES", 0},   {"NTF_LED_OVERRIDE", 0},
            {"NTF_BUZZ_PIN", -1},   {"NTF_LED_TYPES", 0x1E007}, {"NTF_BUZZ_ON_LVL", 1},
            {"NTF_BUZZ_VOLUME", 100}, {"NTF_LED_LEN", 1},
        };
        for (const auto &row : rows) {
            EXPECT_EQ(test_board::get_param(row.name), row.value) << row.name;
        }
        uint16_t key = 0;
        // Looks the key up from the object's address, so this passes only if the singleton is the
        // object at notify_storage, the address that var_info lists under 73.
        ASSERT_TRUE(NV_Param::find_key_by_pointer(NV_Notify::get_singleton(), key));
        EXPECT_EQ(key, 73);
    });
}

// The DroneCAN node reads the conditions by their byte offset.
TEST(Notify, FlagsAreTwentyNineBytesInTheirFixedOrder)
{
    using F = NV_Notify::notify_flags_and_values_type;
    // Listed in the expected order, so entry i must lie at byte i. Together with the size of 29
    // this proves that every field is one byte and that there is no padding. Inserting or
    // reordering a field shifts what a reader by offset gets.
    const size_t offsets[] = {
        offsetof(F, sensors_initialising), offsetof(F, gps_fix_type),       offsetof(F, gps_satellites),
        offsetof(F, mode_number),          offsetof(F, armed),              offsetof(F, in_flight),
        offsetof(F, prearm_passed),        offsetof(F, prearm_gps_passed),  offsetof(F, trim_in_progress),
        offsetof(F, esc_cal_or_motor_test), offsetof(F, radio_failsafe),    offsetof(F, battery_failsafe),
        offsetof(F, gcs_failsafe),         offsetof(F, ekf_failsafe),       offsetof(F, parachute_released),
        offsetof(F, ekf_unhealthy),        offsetof(F, autonomous_mode),    offsetof(F, reboot_pending),
        offsetof(F, compass_cal_active),   offsetof(F, spare19),            offsetof(F, nav_status_13),
        offsetof(F, nav_status_14),        offsetof(F, nav_status_4),       offsetof(F, lost_vehicle_alarm),
        offsetof(F, throw_pending),        offsetof(F, power_off_pending),  offsetof(F, spare26),
        offsetof(F, spare27),              offsetof(F, gyro_init_done),
    };
    ASSERT_EQ(sizeof(F), 29u);
    for (size_t i = 0; i < sizeof(offsets) / sizeof(offsets[0]); i++) {
        EXPECT_EQ(offsets[i], i);
    }

    // Events are bits of one word, in their fixed positions.
    NV_Notify::notify_events_type e{};
    e.mode_changed = 1;
    e.compass_cal_cancelled = 1;
    uint32_t word;
    // Bit-field placement is left to the compiler, so the raw word is examined: bit 1 and bit 12
    // give 2 + 4096 = 4098.
    memcpy(&word, &e, sizeof(word));
    EXPECT_EQ(word, (1U << 1) | (1U << 12));
}

TEST(Notify, UpdateRunsEveryDeviceThenClearsTheEvents)
{
    with_notify([](NV_Notify &notify) {
        RecordingDevice *first = new RecordingDevice();
        RecordingDevice *second = new RecordingDevice();
        RecordingDevice *third = new RecordingDevice();
        ASSERT_TRUE(notify.add_device(first));
        ASSERT_TRUE(notify.add_device(second));
        ASSERT_TRUE(notify.add_device(third));
        // add_device() sets the back pointer, which gives a device its way to the front end.
        EXPECT_EQ(first->pNotify, &notify);

        NV_Notify::events.mode_changed = 1;
        notify.update();
        EXPECT_EQ(first->mode_changed_seen, std::vector<bool>{true});
        EXPECT_EQ(third->mode_changed_seen, std::vector<bool>{true});

        // Raised in the middle of an update: the devices after the raiser see it, the
        // one before it never does.
        second->during_update = [] { NV_Notify::events.mode_changed = 1; };
        // The second device has already recorded its own view when the hook raises the event, so
        // in this update only the third sees true.
        notify.update();
        second->during_update = nullptr;
        // One more update shows that the events are cleared at the end even when raised midway:
        // nobody sees the flag now, and the first device has missed it altogether.
        notify.update();
        EXPECT_EQ(first->mode_changed_seen, (std::vector<bool>{true, false, false}));
        EXPECT_EQ(second->mode_changed_seen, (std::vector<bool>{true, false, false}));
        EXPECT_EQ(third->mode_changed_seen, (std::vector<bool>{true, true, false}));

        // Conditions stay.
        NV_Notify::flags.armed = true;
        notify.update();
        EXPECT_TRUE(NV_Notify::flags.armed);
    });
}

TEST(Notify, DevicesThatFailOrFindNoSlotAreDeleted)
{
    with_notify([](NV_Notify &notify) {
        int deleted = 0;
        EXPECT_FALSE(notify.add_device(nullptr));
        // The `false` makes the device's initialisation fail. The front end owns what it is given,
        // so it deletes the device, and the counter goes to 1.
        EXPECT_FALSE(notify.add_device(new RecordingDevice(false, &deleted)));
        EXPECT_EQ(deleted, 1);
        EXPECT_EQ(notify.num_devices(), 0);
        // All MAX_DEVICES slots are still free, which shows that the two refusals above used none.
        for (int i = 0; i < NV_Notify::MAX_DEVICES; i++) {
            EXPECT_TRUE(notify.add_device(new RecordingDevice(true, &deleted)));
        }
        // This device would initialise, but no slot is left. It is deleted too, which brings the
        // counter to 2, while the stored devices are untouched.
        EXPECT_FALSE(notify.add_device(new RecordingDevice(true, &deleted)));
        EXPECT_EQ(deleted, 2);
        EXPECT_EQ(notify.num_devices(), NV_Notify::MAX_DEVICES);
    });
}

TEST(Notify, TextAndFlightModeForDisplaysAreCutToSize)
{
    with_notify([](NV_Notify &notify) {
        // Moves the clock off zero, so the time stamp checked below cannot pass merely by being
        // unset.
        test_board::scheduler().delay(7);
        notify.send_text("Mission: 12 waypoints uploaded and checked, ready to fly");
        // 50 of the 56 characters are kept, including the trailing space. The mode name below is
        // cut to four.
        EXPECT_EQ(std::string(notify.get_text()), "Mission: 12 waypoints uploaded and checked, ready ");
        EXPECT_EQ(notify.get_text_updated_millis(), 7u);
        notify.set_flight_mode_str("LOITER");
        EXPECT_STREQ(notify.get_flight_mode_str(), "LOIT");
        // A shorter name after a longer one: the T left over from LOIT must not show up behind
        // RTL.
        notify.set_flight_mode_str("RTL");
        EXPECT_STREQ(notify.get_flight_mode_str(), "RTL");
    });
}

// Global because the console writer captures nothing. It is filled in the fresh process and must
// be checked there too.
std::string panic_console;

TEST(Notify, ASecondFrontEndStopsTheSystem)
{
    EXPECT_TRUE(in_fresh_process([] {
        set_raw_console_writer([](const uint8_t *data, size_t length) {
            panic_console.append(reinterpret_cast<const char *>(data), length);
        });
        // The second constructor does not return, so the setup never finishes and run() reports
        // false, with 1000000 us as the limit.
        const bool returned = test_board::run(
            [] {
                // Separate storage, so the second object does not overwrite the first and the
                // singleton check alone is what stops it.
                alignas(NV_Notify) static uint8_t second_storage[sizeof(NV_Notify)];
                new (notify_storage) NV_Notify();
                new (second_storage) NV_Notify();
            },
            1000000);
        EXPECT_FALSE(returned);
        EXPECT_NE(panic_console.find("NV_Notify must be singleton"), std::string::npos) << panic_console;
    }));
}

}  // namespace
