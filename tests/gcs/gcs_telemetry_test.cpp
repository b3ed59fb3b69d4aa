// The telemetry senders on the test vehicle, which has none of the sensor libraries: what
// goes out without them, what waits for the vehicle, and the battery cell entries.
#include <gtest/gtest.h>

#include <vector>

#include "core/internal_error/internal_error.h"
#include "gcs/gcs_mavlink_telemetry.h"
#include "tests/gcs/gcs_test_support.h"

namespace {

using namespace gcs_test;
using Cells = GCS_MAVLINK_Telemetry::BatteryCells;
constexpr uint16_t NONE = GCS_MAVLINK_Telemetry::CELL_NOT_PRESENT;

struct CellCase {
    const char *what;
    float pack_v;
    std::vector<uint16_t> cells;  // empty: the monitor has no cell voltages
    std::vector<uint16_t> voltages;
    std::vector<uint16_t> voltages_ext;
};

std::vector<uint16_t> twelve(std::vector<uint16_t> head)
{
    head.resize(12, NONE);
    return head;
}

TEST(GcsTelemetry, BatteryCellEntries)
{
    const std::vector<CellCase> cases = {
        {"a pack without cells in the first entry", 12.6f, {}, {12600, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE},
         {0, 0, 0, 0}},
        {"a pack above 65.534 V spread", 70.0f, {}, {65534, 4466, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE},
         {0, 0, 0, 0}},
        {"two entries full", 140.0f, {}, {65534, 65534, 8932, NONE, NONE, NONE, NONE, NONE, NONE, NONE}, {0, 0, 0, 0}},
        {"no voltage at all", 0.0f, {}, {NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE}, {0, 0, 0, 0}},
        {"two cells 100 mV short share it, a 0 cell stays 0", 8.1f, twelve({4000, 4000, 0}),
         {4050, 4050, 0, NONE, NONE, NONE, NONE, NONE, NONE, NONE}, {NONE, NONE, 0, 0}},
        {"cells above the pack stay as read", 7.9f, twelve({4000, 4000}),
         {4000, 4000, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE}, {NONE, NONE, 0, 0}},
        {"cells 11 and 12 in the extension", 49.2f,
         {4100, 4100, 4100, 4100, 4100, 4100, 4100, 4100, 4100, 4100, 4100, 4100},
         {4100, 4100, 4100, 4100, 4100, 4100, 4100, 4100, 4100, 4100}, {4100, 4100, 0, 0}},
        {"a shared excess never passes 65534", 140.0f, twelve({65000, 65000}),
         {65534, 65534, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE}, {NONE, NONE, 0, 0}},
    };
    for (const CellCase &c : cases) {
        const Cells out = GCS_MAVLINK_Telemetry::battery_cells(c.pack_v, c.cells.empty() ? nullptr : c.cells.data());
        EXPECT_EQ(std::vector<uint16_t>(out.voltages, out.voltages + 10), c.voltages) << c.what;
        EXPECT_EQ(std::vector<uint16_t>(out.voltages_ext, out.voltages_ext + 4), c.voltages_ext) << c.what;
    }
}

// The test vehicle with its own senders, a ground station on USB and SR0_EXTRA3 and
// SR0_EXT_STAT at 10 Hz.
struct TelemetryRig {
    explicit TelemetryRig(bool initialised) : station(v.ports.port[0])
    {
        EXPECT_TRUE(NV_Param::set_and_save_by_name("SR0_EXT_STAT", 10));
        EXPECT_TRUE(NV_Param::set_and_save_by_name("SR0_EXTRA3", 10));
        v.front.initialised = initialised;
        v.start_with(station, mavlink_heartbeat_t{}, 0);
        v.front.link(0).real_telemetry = true;
        // The link is silent for the first second (TELEM_DELAY 0 and no USB line).
        v.run(1100);
        station.clear();
        v.run(1000);
    }
    Vehicle v;
    Peer station;
};

TEST(GcsTelemetry, SystemStatusWaitsForTheVehicle)
{
    in_board([] {
        TelemetryRig rig(false);
        EXPECT_EQ(rig.station.count(MAVLINK_MSG_ID_SYS_STATUS), 0u);
        EXPECT_EQ(rig.station.count(MAVLINK_MSG_ID_POWER_STATUS), 0u);
        // Other status messages go out meanwhile.
        EXPECT_GT(rig.station.count(MAVLINK_MSG_ID_MEMINFO), 5u);
        EXPECT_GT(rig.station.count(MAVLINK_MSG_ID_SYSTEM_TIME), 5u);

        rig.v.front.initialised = true;
        rig.station.clear();
        rig.v.run(1000);
        const auto status = rig.station.all<mavlink_sys_status_t>(MAVLINK_MSG_ID_SYS_STATUS);
        ASSERT_GT(status.size(), 5u);
        // No battery monitor: no voltage, current or remaining capacity.
        EXPECT_EQ(status.back().voltage_battery, 0);
        EXPECT_EQ(status.back().current_battery, -1);
        EXPECT_EQ(status.back().battery_remaining, -1);
        EXPECT_EQ(status.back().errors_count1, 0);
        // Always present: the attitude reference, the inertial sensors, the battery, the
        // motor outputs and the pre-arm check.
        const uint32_t always = (1U << 21) | 0x3 | (1U << 25) | (1U << 15) | (1U << 28);
        EXPECT_EQ(status.back().onboard_control_sensors_present & always, always);
    });
}

TEST(GcsTelemetry, InternalErrorsMakeTheStateCriticalAndAreCounted)
{
    in_board([] {
        TelemetryRig rig(true);
        const auto heartbeats = rig.station.all<mavlink_heartbeat_t>(MAVLINK_MSG_ID_HEARTBEAT);
        ASSERT_FALSE(heartbeats.empty());
        EXPECT_EQ(heartbeats.back().system_status, 3);  // standby

        NV::internalerror().error(NV_InternalError::error_t::cnstring_nan, __LINE__);
        NV::internalerror().error(NV_InternalError::error_t(1U << 17), __LINE__);
        rig.station.clear();
        rig.v.run(1100);
        const auto after = rig.station.all<mavlink_heartbeat_t>(MAVLINK_MSG_ID_HEARTBEAT);
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after.back().system_status, 5);
        const auto status = rig.station.all<mavlink_sys_status_t>(MAVLINK_MSG_ID_SYS_STATUS);
        ASSERT_FALSE(status.empty());
        EXPECT_EQ(status.back().errors_count1, 1U << 10);
        EXPECT_EQ(status.back().errors_count2, 1U << 1);
        EXPECT_EQ(status.back().errors_count4, 2);
    });
}

TEST(GcsTelemetry, ProvidersWithoutTheirSources)
{
    in_board([] {
        TelemetryRig rig(true);
        EXPECT_EQ(GCS_MAVLINK_Telemetry::receiver_rssi(), 255);
        EXPECT_EQ(GCS_MAVLINK_Telemetry::battery_remaining_pct(0), -1);
        // Without the libraries their kinds send nothing and still count as sent: the
        // other messages of the stream keep their rate.
        EXPECT_EQ(rig.station.count(MAVLINK_MSG_ID_RPM), 0u);
        EXPECT_EQ(rig.station.count(MAVLINK_MSG_ID_BATTERY_STATUS), 0u);
        EXPECT_EQ(rig.station.count(MAVLINK_MSG_ID_GPS_RAW_INT), 0u);
        EXPECT_NEAR(double(rig.station.count(MAVLINK_MSG_ID_SYSTEM_TIME)), 10, 1);
    });
}

}  // namespace
