// The compasses of the vehicle on the host board: the board's own LIS3MDL on
// bus 0 and the IST8310 on bus 1 (reached under BRD_ALT_CONFIG 1), found at start-up
// with their texts on the console and their ids in COMPASS_DEV_ID and DEV_ID2, and other
// chips swapped in.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/mavlink/mavlink.h"
#include "sim/board/host_board.h"
#include "sim/board/world_board.h"
#include "sim/devices/bmm150.h"
#include "sim/devices/qmc5883l.h"
#include "vehicle/raviri.h"
#include "sim/world/world.h"
#include "tests/gcs/usb_ground_station.h"
#include "tests/sim/board/fresh_process.h"

namespace {

using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

constexpr uint64_t MS = 1000;
constexpr uint64_t SECOND = 1000000;
constexpr uint8_t VEHICLE_SYSID = 1;

struct VehicleBoard : gcs_test::UsbGroundStation {
    explicit VehicleBoard(const std::string &folder)
    {
        std::string error;
        EXPECT_TRUE(state.open(folder, false, &error)) << error;
        sim::board::BootConfig config;
        config.console = nullptr;
        boot = std::make_unique<sim::board::Boot>(state, raviri_main, config);
        attached = std::make_unique<sim::board::WorldBoard>(world, boot->simulation());
    }
    void run(uint64_t us) { UsbGroundStation::run(*boot, us); }
    template <typename T>
    void send(uint32_t msgid, const T &fields)
    {
        UsbGroundStation::send(boot->simulation().now(), msgid, fields);
    }
    // What the console printed among the link's frames on serial 0.
    bool console_has(const char *text) const
    {
        const std::vector<uint8_t> &sent = usb.sent();
        return std::string(sent.begin(), sent.end()).find(text) != std::string::npos;
    }
    float param(const char *name)
    {
        mavlink_param_request_read_t read{};
        read.target_system = VEHICLE_SYSID;
        read.target_component = 1;
        read.param_index = -1;
        memcpy(read.param_id, name, strnlen(name, sizeof(read.param_id)));
        gcs.clear();
        send(MAVLINK_MSG_ID_PARAM_REQUEST_READ, read);
        run(200 * MS);
        for (const mavlink_param_value_t &v : gcs.all<mavlink_param_value_t>(MAVLINK_MSG_ID_PARAM_VALUE)) {
            if (strncmp(v.param_id, name, sizeof(v.param_id)) == 0) {
                return v.param_value;
            }
        }
        ADD_FAILURE() << "no value of " << name;
        return -1;
    }
    void set_param(const char *name, float value)
    {
        mavlink_param_set_t set{};
        set.target_system = VEHICLE_SYSID;
        set.target_component = 1;
        memcpy(set.param_id, name, strnlen(name, sizeof(set.param_id)));
        set.param_value = value;
        send(MAVLINK_MSG_ID_PARAM_SET, set);
        run(1 * SECOND);
    }

    sim::world::World world;
    sim::board::BoardStateFile state;
    std::unique_ptr<sim::board::Boot> boot;
    std::unique_ptr<sim::board::WorldBoard> attached;
    // Chips in the place of the board's compasses.
    std::vector<std::unique_ptr<sim::devices::CompassChip>> swapped;
};

TEST(CompassOnTheHostBoard, TheBoardsCompassesAreFoundAndOthersSwappedIn)
{
    TempDir dir;
    // The host board's defaults name its compass as calibrated: a board that has not been
    // calibrated yet finds its compasses afresh.
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.run(5 * SECOND);
        for (const char *name : {"COMPASS_DEV_ID", "COMPASS_PRIO1_ID", "COMPASS_PRIO2_ID", "COMPASS_PRIO3_ID"}) {
            board.set_param(name, 0);
        }
        board.run(3 * SECOND);  // the saves reach the flash
    }));
    // Bus 1 gets its pins from the next boot on.
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.run(5 * SECOND);  // the start-up, the barometers' calibration among it
        EXPECT_TRUE(board.console_has("Found a LIS3MDL on 0x81C01 as compass 0\n"));
        EXPECT_EQ(board.param("COMPASS_DEV_ID"), 531457.0f);
        EXPECT_EQ(board.param("COMPASS_DEV_ID2"), 0.0f) << "bus 1 has no pins";
        board.set_param("BRD_ALT_CONFIG", 1);
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.run(5 * SECOND);  // the start-up, the barometers' calibration among it
        EXPECT_TRUE(board.console_has("Found a LIS3MDL on 0x81C01 as compass 0\n"));
        EXPECT_TRUE(board.console_has("IST8310 found on bus 1 id 658953 address 0x0E\n"));
        EXPECT_EQ(board.param("COMPASS_DEV_ID"), 531457.0f);
        EXPECT_EQ(board.param("COMPASS_DEV_ID2"), 658953.0f);
        EXPECT_TRUE(raviri.compass.healthy(0));
        EXPECT_TRUE(raviri.compass.healthy(1));
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        using sim::devices::CompassChip;
        VehicleBoard board(dir.path());
        board.attached->sensors().lis3mdl.reset();
        board.attached->sensors().ist8310.reset();
        board.swapped.push_back(std::make_unique<sim::devices::Bmm150>(
            CompassChip::Placement{sim::board::i2c_controller(0), 0x10, 0, sim::devices::mounting(0, 0, 0)}));
        board.swapped.push_back(std::make_unique<sim::devices::Qmc5883l>(
            CompassChip::Placement{sim::board::i2c_controller(1), 0x0D, 1, sim::devices::mounting(180, 0, 270)}));
        board.run(5 * SECOND);  // the start-up, the barometers' calibration among it
        // The QMC5883L on the external bus comes first, the board's BMM150 last.
        EXPECT_EQ(board.param("COMPASS_DEV_ID"), 855305.0f);
        EXPECT_EQ(board.param("COMPASS_DEV_ID2"), 331777.0f);
        EXPECT_TRUE(raviri.compass.healthy(0));
        EXPECT_TRUE(raviri.compass.healthy(1));
    }));
}

}  // namespace
