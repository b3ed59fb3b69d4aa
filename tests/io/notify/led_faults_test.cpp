// The front end's devices from the parameters with real chip models, and what the LED
// drivers do with chips that are missing, wrong, stuck or cut off mid-transfer.
#include <gtest/gtest.h>

#include <string.h>

#include "tests/io/notify/led_chips_rig.h"

namespace notify_rig {
namespace {

using sim::devices::Is31fl3195;
using sim::devices::Lp5562;
using sim::devices::ToshibaLed;

// Green at full brightness on every lit chip, so that each chip shows whether a device
// drives it.
void show_green(Rig &rig)
{
    memset(&NV_Notify::flags, 0, sizeof(NV_Notify::flags));
    NV_Notify::flags.armed = true;
    NV_Notify::flags.gps_fix_type = 3;
    rig.run_ms(300);
}

TEST(NotifyDevices, DefaultTypesWithoutChipsLeaveTheSounds)
{
    struct Case {
        float pin;
        uint8_t devices;
    };
    for (const Case c : {Case{-1, 1}, Case{58, 2}}) {
        Options options;
        options.alt_config = 1;
        options.params = {{"NTF_BUZZ_TYPES", 1}, {"NTF_BUZZ_PIN", c.pin}};
        on_board(options, [c](Rig &rig) {
            rig.notify.init();
            EXPECT_EQ(rig.notify.num_devices(), c.devices) << "buzzer pin " << c.pin;
            rig.run_ms(100);
            EXPECT_GT(rig.alarm.tones().size(), 1u) << "the tone alarm plays its start tune";
        });
    }
}

TEST(NotifyDevices, ChipsOnBothBusesFillEverySlot)
{
    Options options;
    options.alt_config = 1;
    options.usb = false;
    options.params = {{"NTF_BUZZ_TYPES", 1}, {"NTF_BUZZ_PIN", 58}};
    on_board(options, [](Rig &rig) {
        // The default types: the Toshiba-style chip on both buses, the LP5562 and the
        // IS31FL3195 on the external bus (1) and the internal bus (0).
        ToshibaLed toshiba0(sim::board::i2c_controller(0)), toshiba1(sim::board::i2c_controller(1));
        Lp5562 lp0(sim::board::i2c_controller(0)), lp1(sim::board::i2c_controller(1));
        Is31fl3195 is0(sim::board::i2c_controller(0)), is1(sim::board::i2c_controller(1));
        rig.notify.init();
        EXPECT_EQ(rig.notify.num_devices(), NV_Notify::MAX_DEVICES);
        rig.notify.init();
        EXPECT_EQ(rig.notify.num_devices(), NV_Notify::MAX_DEVICES) << "devices exist: nothing is added";
        show_green(rig);
        for (const sim::devices::LedChip *chip :
             std::initializer_list<const sim::devices::LedChip *>{&toshiba0, &toshiba1}) {
            EXPECT_EQ(chip->shown(), (Light{0, 15, 0}));
        }
        for (const sim::devices::LedChip *chip :
             std::initializer_list<const sim::devices::LedChip *>{&lp0, &lp1, &is0, &is1}) {
            EXPECT_EQ(chip->shown(), (Light{0, 255, 0}));
        }
        EXPECT_EQ(rig.alarm.tones().size(), 1u) << "no room for the tone alarm";
    });
}

// A chip that fails its start-up is dropped, and the next type takes the slot.
TEST(NotifyDevices, ChipsThatFailTheirStartAreDropped)
{
    Options options;
    options.alt_config = 1;
    options.usb = false;
    on_board(options, [](Rig &rig) {
        ToshibaLed toshiba0(sim::board::i2c_controller(0));   // missing
        ToshibaLed toshiba1(sim::board::i2c_controller(1));   // good
        Lp5562 lp1(sim::board::i2c_controller(1));            // another chip at its address
        Lp5562 lp0(sim::board::i2c_controller(0));            // good
        Is31fl3195 is1(sim::board::i2c_controller(1));        // another chip at its address
        Is31fl3195 is0(sim::board::i2c_controller(0));        // good
        toshiba0.set_present(false);
        lp1.set_wrong_identity(true);
        is1.set_wrong_identity(true);
        rig.notify.init();
        EXPECT_EQ(rig.notify.num_devices(), 3);
        show_green(rig);
        EXPECT_EQ(toshiba1.shown(), (Light{0, 15, 0}));
        EXPECT_EQ(lp0.shown(), (Light{0, 255, 0}));
        EXPECT_EQ(is0.shown(), (Light{0, 255, 0}));
        EXPECT_EQ(lp1.shown(), Light{});
        EXPECT_EQ(is1.shown(), Light{});
        const uint32_t traffic = lp1.transactions() + is1.transactions() + toshiba0.transactions();
        rig.run_ms(500);
        EXPECT_EQ(lp1.transactions() + is1.transactions() + toshiba0.transactions(), traffic)
            << "nothing is sent to a dropped chip";
    });
}

// A write cut off by a bus error is written again at the next callback; a stuck chip
// keeps its light and the driver goes on, writing only changes.
TEST(NotifyDevices, CutWritesAreRepeatedAndStuckChipsIgnored)
{
    Options options;
    options.usb = false;
    options.params = {{"NTF_LED_TYPES", TOSHIBA_BUS0 + LP5562_INTERNAL}};
    on_board(options, [](Rig &rig) {
        ToshibaLed toshiba(sim::board::i2c_controller(0));
        Lp5562 lp(sim::board::i2c_controller(0));
        rig.notify.init();
        show_green(rig);
        toshiba.nack_write_byte(2);  // in the middle of the colour
        lp.nack_write_byte(1);
        NV_Notify::flags.gps_fix_type = 0;  // blue
        rig.run_ms(300);
        EXPECT_EQ(toshiba.shown(), (Light{0, 0, 15}));
        EXPECT_EQ(lp.shown(), (Light{0, 0, 255}));

        toshiba.set_stuck(true);
        NV_Notify::flags.gps_fix_type = 3;
        rig.run_ms(300);
        EXPECT_EQ(toshiba.shown(), (Light{0, 0, 15})) << "stuck";
        const uint32_t writes = toshiba.register_writes();
        rig.run_ms(500);
        EXPECT_EQ(toshiba.register_writes(), writes) << "what it acknowledged counts as written";
        toshiba.set_stuck(false);
        NV_Notify::flags.armed = false;
        NV_Notify::flags.prearm_passed = true;
        NV_Notify::flags.prearm_gps_passed = true;
        rig.run_to(1000, 50);  // 5 green, 5 off: green now
        EXPECT_EQ(toshiba.shown(), (Light{0, 15, 0}));
        EXPECT_EQ(lp.shown(), (Light{0, 255, 0}));
    });
}

}  // namespace
}  // namespace notify_rig
