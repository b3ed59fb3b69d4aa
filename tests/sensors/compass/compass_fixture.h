// The compass on the core libraries' test board: the COMPASS_ group at the vehicle's key
// in a parameter table over the board's storage in RAM, and boots of a fresh front end
// over the stored parameters.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#include "board/hal/scheduler.h"
#include "board/hal/util.h"
#include "core/custom_rotation/custom_rotation.h"
#include "tests/core/support/test_board.h"
#include "tests/core/support/test_params.h"
#include "tests/sensors/compass/compass_test_support.h"

namespace compass_test {

using test_board::get_param;
using test_board::set_param;

constexpr uint16_t COMPASS_KEY = 147;

alignas(Compass) inline uint8_t compass_storage[sizeof(Compass)];
inline NV_Int16 format_version;
inline NV_CustomRotations custom_rotations;
inline const NV_Param::Info var_info[] = {
    {"FORMAT_VERSION", &format_version, NV_Param::DefaultOrGroup(0.0f), 0, 0, nv_var_type::INT16},
    {"COMPASS_", compass_storage, NV_Param::group(Compass::var_info), 0, COMPASS_KEY, nv_var_type::GROUP},
    {"CUST_ROT", &custom_rotations, NV_Param::group(NV_CustomRotations::var_info), 0, 1, nv_var_type::GROUP},
    {"", nullptr, NV_Param::DefaultOrGroup(0.0f), 0, 0, nv_var_type::NONE},
};
inline NV_Param param_system(var_info);

inline RecordingI2C &i2c()
{
    static RecordingI2C manager;
    return manager;
}

// A new boot's bus threads. Those of earlier boots stay, as what those boots started may
// still use them.
inline ChibiOS::I2CDeviceManager &new_bus_threads()
{
    static std::deque<ChibiOS::I2CDeviceManager> boots;
    return boots.emplace_back();
}

// The front end of a new boot over the stored parameters, not yet started, on a board
// with one internal and one external I2C bus and no compass.
inline Compass &construct()
{
    reset_surroundings();
    i2c().internal = 1;
    i2c().external = 2;
    i2c().requests.clear();
    test_board::hal_object().i2c = &i2c();
    bus_threads = &new_bus_threads();
    hal.util->set_soft_armed(false);
    Compass *compass = new (compass_storage) Compass();
    NV_Param::setup();
    NV_Param::load_all();
    return *compass;
}

inline Compass &boot()
{
    Compass &compass = construct();
    compass.init();
    return compass;
}

// A compass of the given driver that answers at (bus, address) with its bus id.
inline int32_t place(const char *driver, uint8_t bus, uint8_t address, uint8_t devtype = NV_Compass_Backend::DEVTYPE_IST8310)
{
    const int32_t id = int32_t(i2c_id(bus, address, devtype));
    probing().present.push_back({driver, bus, address, id});
    return id;
}

// `n` compasses on DroneCAN (external, mounted without rotation) for the next init; a
// fresh board gives compass k slot k and priority k.
inline int32_t dronecan_compass(uint8_t k) { return int32_t(dronecan_id(uint8_t(10 + k))); }
inline void add_dronecan_compasses(uint8_t n)
{
    for (uint8_t k = 0; k < n; k++) {
        probing().dronecan[k].dev_id = dronecan_compass(k);
    }
}
inline FakeCompass &fake(uint8_t k) { return *FakeCompass::find(dronecan_compass(k)); }

// A fresh board's front end, started with `n` such compasses.
inline Compass &boot_with(uint8_t n)
{
    Compass &compass = construct();
    add_dronecan_compasses(n);
    compass.init();
    return compass;
}

// A parameter as the user saved it before this boot.
inline void store(const char *name, float value) { set_param(name, value, true); }
// Lets the io and storage threads write the queued saves.
inline void settle() { hal.scheduler->delay(20); }

using StoredParams = std::vector<std::pair<const char *, float>>;
// A boot in which the user saves `params`, before the boot under test.
inline void saved_before(const StoredParams &params)
{
    construct();
    for (const auto &p : params) {
        store(p.first, p.second);
    }
    settle();
}

inline void wipe_storage() { memset(test_board::ram_storage().image, 0, sizeof(test_board::ram_storage().image)); }

// The compass's field after it sampled `raw` once.
inline Vector3f field_of(Compass &compass, FakeCompass &fake, const Vector3f &raw, uint8_t priority = 0)
{
    fake.sample(raw);
    compass.read();
    return compass.get_field(priority);
}

class CompassTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        wipe_storage();
        test_board::console().clear();
    }
    static void on_board(const std::function<void()> &body, uint64_t max_us = 600ULL * 1000000ULL)
    {
        ASSERT_TRUE(test_board::run(body, max_us));
    }
};

}  // namespace compass_test
