// The ESC telemetry store on the core test board: freshness, the temperature kinds, RPM
// rates and interpolation, the motor queries, and the ESC_TELEMETRY groups a ground
// station on a port in memory receives.
#include <gtest/gtest.h>

#include <vector>

#include "board/hal/system.h"
#include "io/esc_telem/esc_telem.h"
#include "platform/kernel/kernel.h"
#include "tests/gcs/gcs_test_support.h"

namespace {

using Data = NV_ESC_Telem_Backend::TelemetryData;

// A source as a driver is one.
struct Source : NV_ESC_Telem_Backend {};

// The microsecond clock is built from a 16-bit counter: it is read at every step, as the
// board's own threads read it.
void sleep_us(uint32_t us)
{
    while (us > 0) {
        const uint32_t step = us > 50000 ? 50000 : us;
        kernel::sleep(kernel::Interval(step));
        NV_HAL::micros();
        us -= step;
    }
}

Data telemetry(int16_t temp_cdeg, float volts, float amps, float mah)
{
    Data d{};
    d.temperature_cdeg = temp_cdeg;
    d.voltage = volts;
    d.current = amps;
    d.consumption_mah = mah;
    return d;
}

constexpr uint16_t VOLTAGE = NV_ESC_Telem_Backend::VOLTAGE;
constexpr uint16_t TEMPERATURE = NV_ESC_Telem_Backend::TEMPERATURE;
constexpr uint16_t EXTERNAL = NV_ESC_Telem_Backend::TEMPERATURE_EXTERNAL;
constexpr uint16_t ALL = NV_ESC_Telem_Backend::TEMPERATURE | VOLTAGE | NV_ESC_Telem_Backend::CURRENT |
                         NV_ESC_Telem_Backend::CONSUMPTION;

// ESC_TLM_MAV_OFS, set through the store's own table (the test's table has no ESC_TLM).
void set_mavlink_offset(NV_ESC_Telem &store, int8_t offset)
{
    reinterpret_cast<NV_Int8 *>(reinterpret_cast<uint8_t *>(&store) + NV_ESC_Telem::var_info[0].offset)->set(offset);
}

void in_board(const std::function<void(NV_ESC_Telem &, Source &)> &body)
{
    gcs_test::in_board([&] {
        static NV_ESC_Telem store;
        static Source source;
        sleep_us(1000);  // past the boot's first millisecond, which reads as "never"
        body(store, source);
    });
}

TEST(EscTelem, RecordsGoStaleAfter5000msAndQueriesFollow)
{
    in_board([](NV_ESC_Telem &store, Source &source) {
        float volts = 0;
        EXPECT_FALSE(store.get_voltage(0, volts)) << "never updated";
        EXPECT_TRUE(store.get_telem_data(0).stale());
        source.update_telem_data(0, telemetry(0, 16.8f, 0, 0), VOLTAGE);
        const Data &d = store.get_telem_data(0);
        EXPECT_FALSE(d.stale(d.last_update_ms + 5000));
        EXPECT_TRUE(d.stale(d.last_update_ms + 5001));
        float amps = 0;
        EXPECT_FALSE(store.get_current(0, amps)) << "no current was ever sent";
        sleep_us(5000 * 1000);
        EXPECT_TRUE(store.get_voltage(0, volts));
        EXPECT_FLOAT_EQ(volts, 16.8f);
        sleep_us(1000 + 500);
        EXPECT_FALSE(store.get_voltage(0, volts));
        // Out of range, and flags 0, change nothing.
        source.update_telem_data(16, telemetry(0, 1, 0, 0), VOLTAGE);
        source.update_telem_data(0, telemetry(0, 1, 0, 0), 0);
        EXPECT_FALSE(store.get_voltage(16, volts));
        EXPECT_EQ(store.get_telem_data(0).count, 1u);
    });
}

TEST(EscTelem, AnExternalTemperatureMakesTheStoredOneReadable)
{
    in_board([](NV_ESC_Telem &store, Source &source) {
        int16_t cdeg = -1;
        source.update_telem_data(1, telemetry(2500, 0, 0, 0), EXTERNAL);
        ASSERT_TRUE(store.get_temperature(1, cdeg));
        EXPECT_EQ(cdeg, 0) << "no value is stored under the external flag";
        source.update_telem_data(1, telemetry(3000, 0, 0, 0), TEMPERATURE);
        source.update_telem_data(1, telemetry(4000, 0, 0, 0), EXTERNAL);
        ASSERT_TRUE(store.get_temperature(1, cdeg));
        EXPECT_EQ(cdeg, 3000);
        EXPECT_EQ(store.get_telem_data(1).types, TEMPERATURE | EXTERNAL);
        EXPECT_EQ(store.get_telem_data(1).count, 3u);
    });
}

TEST(EscTelem, RpmIsInterpolatedOverTheUpdateIntervalWhichIsAtLeast100us)
{
    in_board([](NV_ESC_Telem &store, Source &source) {
        float rpm = 0;
        EXPECT_FALSE(store.get_rpm(2, rpm));
        // 10 ms apart: half an interval later the mean of the two.
        source.update_rpm(2, 1000);
        sleep_us(10000);
        source.update_rpm(2, 3000, 2.5f);
        sleep_us(5000);
        ASSERT_TRUE(store.get_rpm(2, rpm));
        EXPECT_NEAR(rpm, 2000, 30);
        ASSERT_TRUE(store.get_raw_rpm(2, rpm));
        EXPECT_EQ(rpm, 3000);
        // Past the interval the latest value holds.
        sleep_us(10000);
        ASSERT_TRUE(store.get_rpm(2, rpm));
        EXPECT_EQ(rpm, 3000);

        // Updates 40 us apart count as 100 us apart: 40 us on the interpolation is 40 %.
        source.update_rpm(3, 1000);
        sleep_us(40);
        source.update_rpm(3, 2000);
        sleep_us(40);
        ASSERT_TRUE(store.get_rpm(3, rpm));
        EXPECT_NEAR(rpm, 1400, 60);

        // One second without an update: no RPM; the update task marks it invalid.
        sleep_us(1000100);
        EXPECT_FALSE(store.get_rpm(2, rpm));
        EXPECT_FALSE(store.get_raw_rpm(2, rpm));
        store.update();
        EXPECT_FALSE(store.get_rpm(2, rpm));
        EXPECT_EQ(store.get_average_motor_rpm(0xC), 0.0f);
    });
}

TEST(EscTelem, MotorQueries)
{
    in_board([](NV_ESC_Telem &store, Source &source) {
        EXPECT_FALSE(store.is_telemetry_active(0x1));
        EXPECT_TRUE(store.is_telemetry_active(0)) << "no ESC asked for";
        // ESC 2 had RPM long ago, ESCs 0 and 3 have it now, ESC 1 never had any.
        source.update_rpm(2, 5000);
        sleep_us(1500 * 1000);
        source.update_rpm(0, 6000);
        source.update_rpm(3, 1200);
        source.update_rpm(0, 6000);
        source.update_rpm(3, 1200);
        float freqs[4] = {-1, -1, -1, -1};
        ASSERT_EQ(store.get_motor_frequencies_hz(4, freqs), 3);
        EXPECT_FLOAT_EQ(freqs[0], 100);
        EXPECT_FLOAT_EQ(freqs[1], 0) << "ESC 2's RPM went stale; ESC 1 never had one";
        EXPECT_FLOAT_EQ(freqs[2], 20);
        EXPECT_EQ(freqs[3], -1);
        EXPECT_EQ(store.get_motor_frequencies_hz(2, freqs), 2);
        EXPECT_FLOAT_EQ(store.get_average_motor_rpm(0xF), 3600);

        EXPECT_TRUE(store.is_telemetry_active(0xD));
        EXPECT_FALSE(store.is_telemetry_active(0xF));
        source.update_telem_data(1, telemetry(0, 12, 0, 0), VOLTAGE);
        EXPECT_TRUE(store.is_telemetry_active(0xF)) << "telemetry without RPM counts";

        EXPECT_TRUE(store.are_motors_running(0x9, 1000, 0));
        EXPECT_TRUE(store.are_motors_running(0x9, 1200, 6000));
        EXPECT_FALSE(store.are_motors_running(0x9, 1201, 0));
        EXPECT_FALSE(store.are_motors_running(0x9, 0, 5999));
        EXPECT_FALSE(store.are_motors_running(0xD, 0, 0)) << "ESC 2's RPM is old";
        sleep_us(210000 - 100);
        EXPECT_TRUE(store.are_motors_running(0x9, 0, 0));
        sleep_us(1100);
        EXPECT_FALSE(store.are_motors_running(0x9, 0, 0)) << "more than 210 ms old";
    });
}

// The ground station's view: which groups arrive, and what they carry.
struct Groups {
    std::vector<uint32_t> ids;
    std::vector<mavlink_esc_telemetry_1_to_4_t> fields;
};

Groups esc_groups(const gcs_test::Peer &peer)
{
    Groups g;
    for (const mavlink_message_t &m : peer.received) {
        if (m.msgid == MAVLINK_MSG_ID_ESC_TELEMETRY_1_TO_4 || m.msgid == MAVLINK_MSG_ID_ESC_TELEMETRY_5_TO_8 ||
            m.msgid == MAVLINK_MSG_ID_ESC_TELEMETRY_9_TO_12 || m.msgid == MAVLINK_MSG_ID_ESC_TELEMETRY_13_TO_16) {
            mavlink_esc_telemetry_1_to_4_t f{};
            mavlink_unpack_struct(mavlink_get_msg_entry(m.msgid), &m, &f);
            g.ids.push_back(m.msgid);
            g.fields.push_back(f);
        }
    }
    return g;
}

TEST(EscTelem, TelemetryGroupsOnMavlink)
{
    in_board([](NV_ESC_Telem &store, Source &source) {
        gcs_test::Vehicle vehicle;
        gcs_test::Peer peer(vehicle.ports.port[0]);
        vehicle.start_with(peer, mavlink_heartbeat_t{}, 100);
        peer.clear();

        store.send_esc_telemetry_mavlink(0);
        peer.poll();
        EXPECT_TRUE(esc_groups(peer).ids.empty()) << "nothing before any data";

        // ESCs 4-7 and 13; with the offset 4 ESCs 5-8 are the first group's.
        for (uint8_t esc : {4, 5, 6, 7, 13}) {
            source.update_telem_data(esc, telemetry(int16_t(2000 + 100 * esc), 16.0f + esc * 0.01f, 2.5f, 100.0f + esc),
                                     ALL);
            // Twice: a first RPM is interpolated from 0 over ten seconds.
            source.update_rpm(esc, 1000.0f * esc);
            source.update_rpm(esc, 1000.0f * esc);
        }
        // A negative temperature and a voltage beyond the field: clamped.
        source.update_telem_data(7, telemetry(-500, 700.0f, 0, 0), ALL);
        store.send_esc_telemetry_mavlink(0);
        peer.poll();
        Groups g = esc_groups(peer);
        EXPECT_EQ(g.ids, (std::vector<uint32_t>{MAVLINK_MSG_ID_ESC_TELEMETRY_5_TO_8, MAVLINK_MSG_ID_ESC_TELEMETRY_13_TO_16}))
            << "groups 1-4, 5-8, 9-12, 13-16 with ESCs 4-7 and 13 fresh";

        set_mavlink_offset(store, 4);
        peer.clear();
        store.send_esc_telemetry_mavlink(0);
        peer.poll();
        g = esc_groups(peer);
        ASSERT_EQ(g.ids, (std::vector<uint32_t>{MAVLINK_MSG_ID_ESC_TELEMETRY_1_TO_4, MAVLINK_MSG_ID_ESC_TELEMETRY_9_TO_12}));
        const mavlink_esc_telemetry_1_to_4_t &first = g.fields[0];
        for (uint8_t j = 0; j < 3; j++) {
            const uint8_t esc = uint8_t(4 + j);
            EXPECT_EQ(first.temperature[j], (2000 + 100 * esc) / 100);
            EXPECT_EQ(first.voltage[j], uint16_t((16.0f + esc * 0.01f) * 100));
            EXPECT_EQ(first.current[j], 250);
            EXPECT_EQ(first.totalcurrent[j], 100 + esc);
            EXPECT_EQ(first.rpm[j], 1000 * esc);
            EXPECT_EQ(first.count[j], 1);
        }
        EXPECT_EQ(first.temperature[3], 0);
        EXPECT_EQ(first.voltage[3], 65535);
        EXPECT_EQ(first.count[3], 2);
        // The third group holds ESCs 12-15: 13 is the second.
        EXPECT_EQ(g.fields[1].rpm[1], 13000);
        EXPECT_EQ(g.fields[1].rpm[0], 0);

        // Room for one message: the group that did not fit is the first of the next call.
        set_mavlink_offset(store, 0);
        peer.clear();
        gcs_test::MemoryPort &port = vehicle.ports.port[0];
        port.tx_capacity = port.tx.size() + GCS_MAVLINK::packet_overhead_chan(0) + 44;
        const uint16_t lost_before = vehicle.front.chan(0)->out_of_space_count();
        store.send_esc_telemetry_mavlink(0);
        EXPECT_EQ(vehicle.front.chan(0)->out_of_space_count(), lost_before + 1);
        peer.poll();
        port.tx_capacity = port.tx.size() + GCS_MAVLINK::packet_overhead_chan(0) + 44;
        store.send_esc_telemetry_mavlink(0);
        peer.poll();
        port.tx_capacity = 4096;
        store.send_esc_telemetry_mavlink(0);
        peer.poll();
        EXPECT_EQ(esc_groups(peer).ids,
                  (std::vector<uint32_t>{MAVLINK_MSG_ID_ESC_TELEMETRY_5_TO_8, MAVLINK_MSG_ID_ESC_TELEMETRY_13_TO_16,
                                         MAVLINK_MSG_ID_ESC_TELEMETRY_5_TO_8, MAVLINK_MSG_ID_ESC_TELEMETRY_13_TO_16}))
            << "the group that ran out of room comes first";
        EXPECT_EQ(port.overflow, 0u);

        // Five seconds on, nothing is fresh and nothing is sent.
        sleep_us(5100 * 1000);
        peer.clear();
        store.send_esc_telemetry_mavlink(0);
        peer.poll();
        EXPECT_TRUE(esc_groups(peer).ids.empty());
    });
}

}  // namespace
