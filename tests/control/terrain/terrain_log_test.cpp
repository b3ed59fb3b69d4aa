// The TERR record of the terrain database, through the logger into memory on the host
// board.
#include <gtest/gtest.h>

#include "control/terrain/terrain_log_structure.h"
#include "tests/control/terrain/terrain_board.h"
#include "tests/core/logger/logger_harness.h"

namespace {

using terrain_test::FakeVehicle;
using terrain_test::s36e149;

using logtest::LOG_TEST_PLAIN_MSG;
using logtest::LOG_TEST_STREAM_MSG;
const LogStructure terrain_table[] = {LOGTEST_ROWS, LOG_STRUCTURE_TERRAIN};

// The TERR records written while `body` runs with a started log.
std::vector<logreader::Record> terr_records(const std::function<void(NV_Terrain &, FakeVehicle &)> &body)
{
    std::vector<logreader::Record> out;
    terrain_test::on_board([&] {
        logtest::MemoryBackend *mem;
        logtest::Rig rig = logtest::Rig::make(0, &mem);
        rig.logger->_params.log_disarmed.set(1);
        rig.logger->Init(terrain_table, sizeof(terrain_table) / sizeof(terrain_table[0]));
        mem->start_new_log();
        ASSERT_TRUE(rig.loop->passes_until([&] { return mem->allow_start_ekf(); }, 2000));
        FakeVehicle vehicle;
        NV_Terrain terrain;
        terrain.set_links(&vehicle);
        body(terrain, vehicle);
        const logreader::Log log = logreader::parse(mem->bytes);
        ASSERT_EQ(log.error, "");
        for (const logreader::Record &r : log.records) {
            if (r.name == "TERR") {
                out.push_back(r);
            }
        }
        // Checked here: the records live in this process only.
        ASSERT_EQ(out.size(), 1u);
        const logreader::Record &r = out.back();
        EXPECT_EQ(r["Status"].u, 2u);
        EXPECT_EQ(r["Lat"].i, s36e149().lat);
        EXPECT_EQ(r["Lng"].i, s36e149().lng);
        EXPECT_EQ(r["Spacing"].u, 100u);
        EXPECT_NEAR(r["TerrH"].d, 520.0, 1e-3);  // flat at 500 m, the offset added
        EXPECT_NEAR(r["CHeight"].d, 64.0, 1e-3);  // 584 m above 520 m
        EXPECT_EQ(r["Loaded"].u, 56u);
        EXPECT_GE(r["Pending"].u, 8u * 56u);  // the blocks around it, asked for
        EXPECT_NEAR(r["ROfs"].d, 20.0, 1e-3);
    });
    return out;
}

TEST(TerrainLog, RecordCarriesTheTerrainUnderTheVehicle)
{
    terr_records([](NV_Terrain &terrain, FakeVehicle &vehicle) {
        terrain.log_terrain_data();  // no cache yet: nothing
        Location where = s36e149();
        where.alt = 52000;  // 20 m above the terrain at arming
        vehicle.at_home(where);
        gcs_test::fill_block(terrain, [](const Location &) { return 500.0f; }, where);
        terrain.set_reference_location();
        vehicle.location.alt = 58400;
        for (int i = 0; i < 10; i++) {
            terrain.update();
            hal.scheduler->delay(100);
        }
        vehicle.have_location = false;
        terrain.log_terrain_data();  // no position: nothing
        vehicle.have_location = true;
        terrain.log_terrain_data();
    });
}

}  // namespace
