// The board's utility object after a boot on the host board, reached through `hal`:
// each service lands on the driver or page that provides it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/chibios/shared_dma.h"
#include "board/chibios/stack_log.h"
#include "board/chibios/system_info.h"
#include "board/chibios/util.h"
#include "board/hal/flash.h"
#include "board/hal/gcs_text.h"
#include "board/hal/rc_output.h"
#include "board/hal/scheduler.h"
#include "board/hal/util.h"
#include "core/common/expanding_string.h"
#include "core/filesystem/romfs.h"
#include "platform/mcu/gpio.h"
#include "platform/mcu/host/flash_model.h"
#include "platform/mcu/host/timer_model.h"
#include "sim/outputs/output_probes.h"
#include "tests/board/chibios/board_boot_support.h"

namespace {

using board_test::BootedBoard;
using board_test::vehicle;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

// One millisecond in the microseconds that run_for takes, so 10 * MS lets the simulated board run
// for 10 ms.
constexpr uint64_t MS = 1000;
constexpr mcu::Line PA0 = mcu::line(mcu::PORT_A, 0);
constexpr uint8_t ALARM_TIMER = 5;

// The list is a function-local static because the text sender below is a lambda without captures
// and can reach nothing local to the test. It is built on first use and keeps the order in which
// texts arrive.
std::vector<std::string> &texts()
{
    static std::vector<std::string> list;
    return list;
}

// Takes a pointer to member so that one helper can call whichever page writer a check names,
// through `hal.util` as firmware would. The string is built from the pointer and the length, so
// the copy does not depend on a terminator.
std::string page(void (NV_HAL::Util::*writer)(ExpandingString &))
{
    ExpandingString text;
    (hal.util->*writer)(text);
    return std::string(text.get_string(), text.get_length());
}

TEST(BoardUtil, ServicesReachTheirDriversAndPages)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        // The callback is set before the board is built, so it is in place when the vehicle's
        // setup comes round. A failing ASSERT inside it returns from this lambda alone: the rest
        // of the setup checks are skipped while the board runs on.
        vehicle.on_setup = [] {
            NV_HAL::Util &util = *hal.util;
            char id[NV_HAL::Util::SYSTEM_ID_SIZE];
            char expected[ChibiOS::SYSTEM_ID_SIZE];
            ASSERT_TRUE(util.get_system_id(id));
            ChibiOS::get_system_id(expected);
            EXPECT_STREQ(id, expected);
            // rfind with position 0 can match at the very start or not at all, so a result of 0
            // means the text begins with this prefix.
            EXPECT_EQ(std::string(id).rfind("Quentar-Lumora ", 0), 0u);
            uint8_t raw[20];
            // `len` goes in as the room in the buffer, 20, and comes back as the number of bytes
            // of the ID, 12.
            uint8_t len = sizeof(raw);
            EXPECT_TRUE(util.get_system_id_unformatted(raw, len));
            EXPECT_EQ(len, 12);

            EXPECT_STREQ(util.get_custom_defaults_file(), "@ROMFS/defaults.parm");
            EXPECT_EQ(util.get_custom_log_directory(), nullptr);
            EXPECT_FALSE(util.run_debug_shell(nullptr));
            EXPECT_FALSE(util.trap());

            util.set_hw_rtc(1700000000ULL * 1000000ULL);
            // The time set is in microseconds, seconds times 1000000. The clock may advance
            // between the two calls, so the value read back is at least the one set, not equal to
            // it.
            EXPECT_GE(util.get_hw_rtc(), 1700000000ULL * 1000000ULL);

            hal.rcout->init();
            // The state is read before and after force_safety_off, so the change is seen to come
            // from that call. The persistent record has to follow it too.
            EXPECT_EQ(util.safety_switch_state(), NV_HAL::Util::SAFETY_DISARMED);
            hal.rcout->force_safety_off();
            EXPECT_EQ(util.safety_switch_state(), NV_HAL::Util::SAFETY_ARMED);
            EXPECT_EQ(util.persistent_data.safety_state, NV_HAL::Util::SAFETY_ARMED);

            // These three pages hold addresses and sizes that vary, so just the header and the
            // start of the first row are compared.
            EXPECT_EQ(page(&NV_HAL::Util::thread_info).rfind("ThreadsV2\nISR           PRI=255 sp=", 0), 0u);
            EXPECT_EQ(page(&NV_HAL::Util::mem_info).rfind("MemInfoV1\nSTART=0x", 0), 0u);
            EXPECT_EQ(page(&NV_HAL::Util::uart_info).rfind("UARTV1\nSERIAL0 ", 0), 0u);
            // The timer and DMA pages are compared with what the drivers write themselves, which
            // proves the forwarding without fixing their format here.
            ExpandingString timers;
            hal.rcout->timer_info(timers);
            EXPECT_EQ(page(&NV_HAL::Util::timer_info), std::string(timers.get_string(), timers.get_length()));
            ExpandingString dma;
            ChibiOS::Shared_DMA::dma_info(dma);
            EXPECT_EQ(page(&NV_HAL::Util::dma_info), std::string(dma.get_string(), dma.get_length()));

            uint8_t random[5] = {};
            EXPECT_TRUE(util.get_random_vals(random, sizeof(random)));
            EXPECT_FALSE(util.get_true_random_vals(random, sizeof(random), 0));
        };
        BootedBoard board(dir.path());
        ASSERT_TRUE(board.boot->run_for(10 * MS));
    }));
}

TEST(BoardUtil, BuzzerOnTheAlarmTimerAndOnAnOutputTimer)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        vehicle.on_setup = [] {
            // Bound before the tone is set up and read again after each call: the checks below
            // rely on this reference following the live timer.
            const mcu::host::TimerState &alarm = mcu::host::timer_state(ALARM_TIMER);
            ASSERT_TRUE(hal.util->toneAlarm_init(0));
            EXPECT_TRUE(alarm.running);
            EXPECT_EQ(alarm.config.counter_hz, 1000000u);
            EXPECT_EQ(alarm.period, 1000u);
            EXPECT_EQ(alarm.config.channels[0], mcu::ChannelOutput::active_high);
            EXPECT_EQ(mcu::line_read_mode(PA0), mcu::mode_alternate(2));

            hal.util->toneAlarm_set_buzzer_tone(2000, 1, 100);  // full volume: a square wave
            // The timer counts at 1000000 Hz, so 2000 Hz needs a period of 1000000 / 2000 = 500
            // ticks, and full volume keeps the pin on for half of them, 250.
            EXPECT_EQ(alarm.period, 500u);
            EXPECT_TRUE(alarm.channel_enabled[0]);
            EXPECT_EQ(alarm.compare[0], 250u);
            hal.util->toneAlarm_set_buzzer_tone(0, 1, 100);
            EXPECT_FALSE(alarm.channel_enabled[0]);

            // Output 2 (PB0) is TIM1's channel 2 on its complementary pin.
            mcu::PwmConfig config{};
            config.input_clock_hz = 168000000;
            // The cast is needed because this overload, which takes a ready timer configuration,
            // is called on the ChibiOS class and not through the HAL interface. Channel index 1
            // counts from zero, and `false` asks for an active-low output, as the channel check
            // below shows.
            static_cast<ChibiOS::Util *>(hal.util)->toneAlarm_init(config, 1, 1, false);
            const mcu::host::TimerState &tim1 = mcu::host::timer_state(1);
            EXPECT_TRUE(tim1.running);
            EXPECT_EQ(tim1.period, 1000u);
            EXPECT_EQ(tim1.config.channels[1], mcu::ChannelOutput::complementary_active_low);
            // The tone takes one channel of the timer and must leave its neighbour off.
            EXPECT_EQ(tim1.config.channels[0], mcu::ChannelOutput::disabled);
        };
        BootedBoard board(dir.path());
        ASSERT_TRUE(board.boot->run_for(10 * MS));
    }));
}

TEST(BoardUtil, BuzzerBeepsThroughDShotEscsWhileDisarmed)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        vehicle.on_loop = [](uint32_t pass) {
            NV_HAL::RCOutput &out = *hal.rcout;
            // The outputs and the tone are set up once, on the first pass; later passes just keep
            // the output fed. Mask 0x07 has bits 0 to 2 set, the same three channels that the loop
            // enables.
            if (pass == 0) {
                out.init();
                for (uint8_t ch = 0; ch < 3; ch++) {
                    out.enable_ch(ch);
                }
                out.force_safety_off();
                out.set_dshot_esc_type(NV_HAL::RCOutput::DSHOT_ESC_BLHELI);
                out.set_output_mode(0x07, NV_HAL::RCOutput::MODE_PWM_DSHOT600);
                hal.util->toneAlarm_init(NV_HAL::Util::ALARM_DSHOT);
                // 1100 Hz lies in the band from 1047 Hz up to 1175 Hz, which ToneAlarm turns into
                // beep command 2, hence the DSHOT_BEEP2 counted below.
                hal.util->toneAlarm_set_buzzer_tone(1100, 1, 20);
            }
            out.cork();
            // Output 0 gets a fresh value on every pass, about 2.5 ms apart, so normal traffic
            // runs alongside the beeps.
            out.write(0, 1000);
            out.push();
            hal.scheduler->delay_microseconds(2500);
        };
        BootedBoard board(dir.path());
        // The probes are in place before run_for, so they are there for the frames sent during the
        // run.
        sim::outputs::OutputProbes probes;
        ASSERT_TRUE(board.boot->run_for(100 * MS));
        uint32_t beeps = 0;
        for (const sim::outputs::DShotFrame &f : probes.dshot_frames(0)) {
            // A frame counts as a beep when it has both the command's value and the telemetry bit,
            // which keeps other frames out of the sum.
            beeps += f.value == NV_HAL::RCOutput::DSHOT_BEEP2 && f.telemetry ? 1 : 0;
        }
        // ToneAlarm asks for a beep command to be repeated 10 times, so one tone should give at
        // least ten such frames.
        EXPECT_GE(beeps, 10u);
    }));
}

TEST(BoardUtil, BootloaderIsWrittenOnceThenFoundUpToDate)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        // Static, because the setup lambda has no captures and still has to hand its results to
        // the checks after run_for.
        static NV_HAL::Util::FlashBootloader first;
        static NV_HAL::Util::FlashBootloader second;
        static bool written;
        vehicle.on_setup = [] {
            NV_HAL::set_gcs_text_sender([](uint8_t severity, const char *text) {
                // The severity is put in front of the text, so one string comparison checks both.
                texts().push_back(std::to_string(severity) + " " + text);
            });
            // The first call finds other contents in flash and writes the image; the second must
            // find the image it wrote and leave the flash alone.
            first = hal.util->flash_bootloader();
            second = hal.util->flash_bootloader();
            uint32_t size = 0;
            const uint8_t *image = NV_ROMFS::find_decompress("bootloader.bin", size);
            // If the image is missing, setup ends here with `written` still false, so the check
            // after the run fails as well.
            ASSERT_NE(image, nullptr);
            written = memcmp(mcu::host::flash_bytes(), image, size) == 0;
            NV_ROMFS::free(image);
        };
        BootedBoard board(dir.path());
        ASSERT_TRUE(board.boot->run_for(10 * MS));
        EXPECT_EQ(first, NV_HAL::Util::FlashBootloader::OK);
        EXPECT_EQ(second, NV_HAL::Util::FlashBootloader::NO_CHANGE);
        EXPECT_TRUE(written);
        const std::vector<std::string> expected = {"6 Erasing\n", "6 Flashing bootloader.bin @08000000\n",
                                                   "6 Flash OK\n", "6 Bootloader up-to-date\n"};
        EXPECT_EQ(texts(), expected);
    }));
}

TEST(BoardUtil, StackLogRecordsGoToTheLogWriter)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        static std::vector<ChibiOS::log_STAK> records;
        static size_t threads;
        vehicle.on_setup = [] {
            NV_HAL::set_log_block_writer([](const void *data, uint16_t size) {
                // The writer receives a raw block, so its size is checked before the bytes are
                // copied into a record.
                ASSERT_EQ(size, sizeof(ChibiOS::log_STAK));
                ChibiOS::log_STAK record;
                memcpy(&record, data, sizeof(record));
                records.push_back(record);
            });
            ChibiOS::ThreadStackInfo info;
            // Counts the threads by asking for index 0, 1, 2 and so on until no thread answers.
            while (ChibiOS::thread_stack_info(uint32_t(threads), nullptr, info)) {
                threads++;
            }
            // One call more than there are threads: with 5 threads, records 0 to 4 are theirs and
            // record 5 is the interrupt stack's.
            for (size_t i = 0; i <= threads; i++) {
                hal.util->log_stack_info();
            }
            NV_HAL::set_log_block_writer(nullptr);
            // If this call still reached the old writer, there would be threads + 2 records and
            // the size check below would fail.
            hal.util->log_stack_info();  // dropped without a writer
        };
        BootedBoard board(dir.path());
        ASSERT_TRUE(board.boot->run_for(10 * MS));
        ASSERT_GT(threads, 3u);
        // Checked with ASSERT because the lines below index up to records[threads].
        ASSERT_EQ(records.size(), threads + 1);
        EXPECT_EQ(records[0].msgid, ChibiOS::LOG_STAK_MSG);
        EXPECT_EQ(records[0].thread_id, 0);
        EXPECT_EQ(records[threads - 1].thread_id, threads - 1);
        EXPECT_EQ(records[threads].thread_id, ChibiOS::STAK_ISR_ID);
        EXPECT_EQ(records[threads].stack_total, ChibiOS::ISR_STACK_SIZE);
        EXPECT_STREQ(records[threads].name, "ISR");
    }));
}

}  // namespace
