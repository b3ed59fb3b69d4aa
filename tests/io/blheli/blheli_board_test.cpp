// The ESC passthrough and the serial ESC telemetry on the host board: the servo outputs'
// test vehicle with DShot ESCs answering telemetry on serial 2, and ESC bootloaders on
// the motor wires reached by a configuration tool on a port in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "core/internal_error/internal_error.h"
#include "io/blheli/blheli.h"
#include "io/esc_telem/esc_telem.h"
#include "io/srv_channel/srv_channels.h"
#include "platform/mcu/host/uart_model.h"
#include "sim/outputs/dshot_telemetry_escs.h"
#include "sim/outputs/esc_bootloader.h"
#include "tests/gcs/gcs_test_port.h"
#include "tests/io/blheli/configurator.h"
#include "tests/io/srv_channel/servo_rig.h"

namespace {

using blheli_test::Configurator;
using sim::outputs::DShotTelemetryEscs;
using sim::outputs::EscBootloader;
using sim::outputs::EscMeasurement;
using Bytes = std::vector<uint8_t>;

// Serial 2 is USART3.
constexpr uint8_t SERIAL2_USART = 3;
constexpr uint8_t POLES = 14;

// ESC o measures a temperature of 30 + o, 15.2 V, 1.5 + o A, 100 o mAh and
// 10,000 (o + 1) + 55 eRPM.
EscMeasurement measured(int o)
{
    EscMeasurement m;
    m.temperature_c = 30 + o;
    m.voltage = 15.2;
    m.current_a = 1.5 + o;
    m.consumption_mah = 100.0 * o;
    m.erpm = 10000.0 * (o + 1) + 55;
    return m;
}

// The RPM the ESC's frame gives: eRPM / 100 in the frame, times 200 over the poles.
float rpm_of(int o)
{
    const uint32_t field = uint32_t((10000 * (o + 1) + 55 + 50) / 100);
    return float(field * 200 / POLES);
}

// The times of the DShot frames that carried the telemetry bit, per output.
std::vector<std::vector<uint64_t>> requests(const sim::outputs::OutputProbes &probes, int outputs)
{
    std::vector<std::vector<uint64_t>> out{size_t(outputs)};
    for (int o = 0; o < outputs; o++) {
        for (const sim::outputs::DShotFrame &f : probes.dshot_frames(o)) {
            if (f.telemetry) {
                out[size_t(o)].push_back(f.time_us);
            }
        }
    }
    return out;
}

// DShot frames go out once the system runs.
void start_escs(DShotTelemetryEscs &escs)
{
    mcu::host::uart_attach(SERIAL2_USART, &escs.wire());
    hal.scheduler->set_system_initialized();
    SRV_Channels::enable_aux_servos();
}

// DShot300 ESCs on the outputs of `mask` (output type `otype`, 5 for DShot300), at their
// lowest value (a DShot output without a pulse sends nothing), telemetry on serial 2.
servo_test::Params telemetry_params(uint32_t mask, int rate, int otype = 5)
{
    servo_test::Params p = {{"SERVO_BLH_MASK", float(mask)}, {"SERVO_BLH_OTYPE", float(otype)},
                            {"SERVO_BLH_TRATE", float(rate)}, {"SERVO_BLH_DEBUG", 1},
                            {"SERIAL2_PROTOCOL", 16},          {"SERIAL2_BAUD", 115}};
    static const char *const functions[] = {"SERVO1_FUNCTION", "SERVO2_FUNCTION", "SERVO3_FUNCTION",
                                            "SERVO4_FUNCTION", "SERVO5_FUNCTION", "SERVO6_FUNCTION",
                                            "SERVO7_FUNCTION", "SERVO8_FUNCTION"};
    for (uint8_t i = 0; i < 8; i++) {
        if ((mask & (1U << i)) != 0) {
            p.push_back({functions[i], float(SRV_Channel::k_min)});
        }
    }
    return p;
}

TEST(BLHeliTelemetry, OneEscAtATimeIntoTheStoreAndTheLog)
{
    servo_test::on_board(telemetry_params(0xF, 10), [](servo_test::Rig &rig) {
        DShotTelemetryEscs escs(rig.probes, measured);
        start_escs(escs);
        NV_ESC_Telem &store = *NV::esc_telem();
        uint32_t pass = 0;
        auto work = [&] {
            if (++pass % 4 == 0) {
                store.update();  // the vehicle's 100 Hz task
            }
        };
        rig.run_ms(300, work);
        rig.probes.clear();
        rig.run_ms(1000, work);

        // OTYPE 5 makes the outputs DShot300.
        ASSERT_FALSE(rig.probes.dshot_frames(0).empty());
        EXPECT_EQ(rig.probes.dshot_frames(0).back().bitrate, 300000u);
        // Every 25 ms one request, each ESC every 100 ms, never two at once.
        const auto asked = requests(rig.probes, 4);
        std::vector<uint64_t> all;
        for (int o = 0; o < 4; o++) {
            ASSERT_GE(asked[size_t(o)].size(), 9u) << o;
            for (size_t i = 1; i < asked[size_t(o)].size(); i++) {
                EXPECT_NEAR(double(asked[size_t(o)][i] - asked[size_t(o)][i - 1]), 100000, 2500) << o;
            }
            all.insert(all.end(), asked[size_t(o)].begin(), asked[size_t(o)].end());
        }
        std::sort(all.begin(), all.end());
        for (size_t i = 1; i < all.size(); i++) {
            EXPECT_NEAR(double(all[i] - all[i - 1]), 25000, 2500);
        }

        for (uint8_t o = 0; o < 4; o++) {
            float rpm = 0, volts = 0, amps = 0, mah = 0;
            int16_t cdeg = 0;
            ASSERT_TRUE(store.get_raw_rpm(o, rpm)) << int(o);
            EXPECT_EQ(rpm, rpm_of(o));
            ASSERT_TRUE(store.get_voltage(o, volts));
            EXPECT_FLOAT_EQ(volts, 15.2f);
            ASSERT_TRUE(store.get_current(o, amps));
            EXPECT_FLOAT_EQ(amps, 1.5f + o);
            ASSERT_TRUE(store.get_consumption_mah(o, mah));
            EXPECT_FLOAT_EQ(mah, 100.0f * o);
            ASSERT_TRUE(store.get_temperature(o, cdeg));
            EXPECT_EQ(cdeg, (30 + o) * 100);
        }
        EXPECT_FALSE(store.is_telemetry_active(0x1F)) << "no fifth ESC";
        EXPECT_TRUE(store.is_telemetry_active(0xF));

        // One ESC record per answer.
        const logreader::Log log = rig.log();
        ASSERT_EQ(log.error, "");
        std::map<uint64_t, int> per_esc;
        for (const logreader::Record &r : log.records) {
            if (r.name != "ESC") {
                continue;
            }
            const uint64_t esc = r["Instance"].u;
            per_esc[esc]++;
            EXPECT_FLOAT_EQ(float(r["RawRPM"].d), rpm_of(int(esc)));
            EXPECT_FLOAT_EQ(float(r["Volt"].d), 15.2f);
            EXPECT_FLOAT_EQ(float(r["Curr"].d), 1.5f + float(esc));
            EXPECT_EQ(r["Temp"].i, int64_t(30 + esc) * 100);
            EXPECT_FLOAT_EQ(float(r["CTot"].d), 100.0f * float(esc));
        }
        ASSERT_EQ(per_esc.size(), 4u);
        for (const auto &e : per_esc) {
            EXPECT_GE(e.second, 11) << "ESC " << e.first;
            EXPECT_LE(e.second, 14) << "ESC " << e.first;
        }
    });
}

// What the ESC asked during a fault sends is lost, and never spoils the next ESC's frame.
TEST(BLHeliTelemetry, BrokenFramesAreDroppedAndTheNextEscIsRead)
{
    servo_test::on_board(telemetry_params(0xF, 10), [](servo_test::Rig &rig) {
        DShotTelemetryEscs escs(rig.probes, measured);
        start_escs(escs);
        const NV_ESC_Telem &store = *NV::esc_telem();
        rig.run_ms(300);
        // Each broken answer is lost: a bad CRC is read and ignored, a short frame is
        // dropped once it has waited 1 ms, eleven bytes are dropped unread.
        for (DShotTelemetryEscs::Fault fault :
             {DShotTelemetryEscs::Fault::bad_crc, DShotTelemetryEscs::Fault::short_frame,
              DShotTelemetryEscs::Fault::silence, DShotTelemetryEscs::Fault::extra_byte}) {
            escs.set_fault(1, fault);
            const uint16_t faulty_before = store.get_telem_data(1).count;
            const uint16_t next_before = store.get_telem_data(2).count;
            rig.run_ms(500);
            EXPECT_EQ(store.get_telem_data(1).count, faulty_before) << int(fault);
            EXPECT_GE(store.get_telem_data(2).count - next_before, 4) << int(fault);
            escs.set_fault(1, DShotTelemetryEscs::Fault::none);
            rig.run_ms(200);
        }
        EXPECT_TRUE(servo_test::sent_text("ESC: Bad CRC on 1"));
        // After the faults ESC 1 is read again.
        const uint16_t count = store.get_telem_data(1).count;
        rig.run_ms(300);
        EXPECT_GT(store.get_telem_data(1).count, count);
    });
}

// Eight ESCs at 100 requests a second each would be one every 1250 us: held at 2000 us.
TEST(BLHeliTelemetry, RequestsAreAtLeast2msApart)
{
    servo_test::on_board(telemetry_params(0xFF, 100), [](servo_test::Rig &rig) {
        DShotTelemetryEscs escs(rig.probes, measured);
        start_escs(escs);
        rig.run_ms(100);
        rig.probes.clear();
        // Pushes every 250 us, faster than the requests may come.
        for (int i = 0; i < 800; i++) {
            SRV_Channels::cork();
            SRV_Channels::output_ch_all();
            SRV_Channels::push();
            hal.scheduler->delay_microseconds(250);
        }
        const auto asked = requests(rig.probes, 8);
        std::vector<uint64_t> all;
        for (const auto &a : asked) {
            EXPECT_GE(a.size(), 9u);
            all.insert(all.end(), a.begin(), a.end());
        }
        std::sort(all.begin(), all.end());
        ASSERT_GE(all.size(), 80u);
        uint64_t shortest = UINT64_MAX;
        for (size_t i = 1; i < all.size(); i++) {
            shortest = std::min(shortest, all[i] - all[i - 1]);
        }
        EXPECT_GE(shortest, 2000u);
        EXPECT_LT(shortest, 2500u);
        EXPECT_NEAR(double(all.back() - all.front()) / double(all.size() - 1), 2125, 200);
    });
}

// ESCs whose outputs are not digital are passed over: only the others are asked, in turn.
TEST(BLHeliTelemetry, EscsWithoutDigitalOutputsAreSkipped)
{
    // ESCs on outputs 0-3 without an output type; all send DShot, but only outputs 0 and 2
    // are digital to the servo outputs, as the mixer's motors are when its type is.
    servo_test::on_board(telemetry_params(0xF, 10, 0), [](servo_test::Rig &rig) {
        DShotTelemetryEscs escs(rig.probes, measured);
        hal.rcout->set_output_mode(0xF, NV_HAL::RCOutput::MODE_PWM_DSHOT300);
        SRV_Channels::set_digital_outputs(0x5, 0);
        start_escs(escs);
        rig.run_ms(300);
        rig.probes.clear();
        rig.run_ms(1000);
        const auto asked = requests(rig.probes, 4);
        EXPECT_TRUE(asked[1].empty());
        EXPECT_TRUE(asked[3].empty());
        // The interval is that of four ESCs: each of the two every 50 ms.
        for (int o : {0, 2}) {
            ASSERT_GE(asked[size_t(o)].size(), 19u) << o;
            for (size_t i = 1; i < asked[size_t(o)].size(); i++) {
                EXPECT_NEAR(double(asked[size_t(o)][i] - asked[size_t(o)][i - 1]), 50000, 2500) << o;
            }
        }
        float rpm = 0;
        EXPECT_TRUE(NV::esc_telem()->get_raw_rpm(2, rpm));
        EXPECT_FALSE(NV::esc_telem()->get_raw_rpm(1, rpm));
    });
}

}  // namespace
