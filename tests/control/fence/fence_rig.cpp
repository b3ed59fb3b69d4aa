/*
 * Builds a simulated vehicle whose position a test dictates, and a geofence that watches it. Each
 * pass moves the clock on, puts the scripted position into the filter and updates the reference;
 * run_ms adds a fence update after every 100 ms of passes. The objects live in static storage and
 * the text callback finds its rig through one shared pointer, so only one Rig may exist at a time.
 * The free functions turn metres from home into fence items and reach the stored bytes directly.
 */
#include "tests/control/fence/fence_rig.h"

#include <gtest/gtest.h>

#include <new>

#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "core/storage/storage_manager.h"
#include "estimation/dal/dal.h"

namespace fence_test {

namespace {

alignas(NV_AHRS) uint8_t ahrs_storage[sizeof(NV_AHRS)];
alignas(SK_Fence) uint8_t fence_storage[sizeof(SK_Fence)];
// The text callback is a plain function with no context argument, so it finds the rig here.
Rig *current;

void record_text(uint8_t, const char *text)
{
    if (current != nullptr) {
        current->texts.push_back(text);
    }
}

Location home()
{
    return Location(HOME_LAT, HOME_LNG, HOME_ALT_CM, Location::AltFrame::ABSOLUTE);
}

const StorageAccess &area()
{
    static const StorageAccess access(StorageManager::AREA_FENCE);
    return access;
}

}  // namespace

// The members are set in the header's order: store refers to a part of fence, so fence has to come
// first.
Rig::Rig(bool origin)
    : ahrs(*new (ahrs_storage) NV_AHRS()), fence(*new (fence_storage) SK_Fence()), store(fence.polyfence())
{
    current = this;
    NV_HAL::set_gcs_text_sender(record_text);
    // The script has to be filled in before the first pass hands it to the filter.
    script.yaw_aligned = true;
    script.horizontal = true;
    script.origin = home();
    script.origin_set = origin;
    ahrs.set_vehicle_class(2);
    ahrs.set_sensors(&sensors);
    sensors.set_truth(0, 0, 0);
    ahrs.init();
    // The filter starts and becomes the active estimator (healthy some 3.2 s after boot).
    const auto started = [&] { return ahrs.active_EKF_type() == NV_AHRS::EKFType::THREE && ahrs.ekf3().healthy(); };
    // At most 2000 passes of 2.5 ms, 5 s in all; the check after the loops reports a filter that
    // did not start.
    for (int i = 0; i < 2000 && !started(); i++) {
        pass();
    }
    for (int i = 0; i < 40; i++) {
        pass();
    }
    EXPECT_TRUE(started());
    EXPECT_TRUE(ahrs.set_home(home()));
    at(0, 0);
    texts.clear();  // the reference's own
    store.init();
}

Rig::~Rig()
{
    // The reverse of the construction order.
    fence.~SK_Fence();
    ahrs.~NV_AHRS();
    NV_HAL::set_gcs_text_sender(nullptr);
    current = nullptr;
}

void Rig::at(float north_m, float east_m, float up_m)
{
    script.pos_ne = Vector2f(north_m, east_m);
    script.pos_d = -up_m;
    pass();
}

void Rig::lose_position()
{
    script.horizontal = false;
    pass();
}

void Rig::set_origin_known()
{
    script.origin_set = true;
    pass();
}

// Runs whole rounds of 100 ms: 250 is rounded up to three rounds, and 0 does nothing.
void Rig::run_ms(uint32_t ms)
{
    // The filter takes every IMU sample; the fence checks at 10 Hz.
    for (uint32_t t = 0; t < ms; t += 100) {
        for (uint32_t us = 0; us < 100000; us += PASS_US) {
            pass();
        }
        fence.update();
    }
}

void Rig::pass()
{
    hal.scheduler->delay_microseconds(PASS_US);
    update();
}

void Rig::update()
{
    // The rate argument is 1000000 / 2500 = 400 passes a second. The script goes in before the
    // reference update that reads it.
    ekf_script::before_update(NV::dal(), ahrs.ekf3(), script, uint16_t(1000000U / PASS_US), ahrs_test::FakeSensors::IMUS,
                              sensors.gyro, sensors.accel);
    ahrs.update(true);
}

// Searches only this table's own rows. An unknown name fails the test and gives null.
void *param_address(void *object, const NV_Param::GroupInfo *table, const char *name)
{
    for (const NV_Param::GroupInfo *row = table; row->name[0] != '\0'; row++) {
        if (strcmp(row->name, name) == 0) {
            return static_cast<uint8_t *>(object) + row->offset;
        }
    }
    ADD_FAILURE() << "no parameter " << name;
    return nullptr;
}

Location location(float north_m, float east_m, float up_m)
{
    Location loc = home();
    loc.offset(north_m, east_m);
    loc.alt = HOME_ALT_CM + int32_t(up_m * 100.0f);
    return loc;
}

Vector2l point(float north_m, float east_m)
{
    const Location loc = location(north_m, east_m);
    return Vector2l(loc.lat, loc.lng);
}

std::vector<SK_PolyFenceItem> polygon(SK_PolyFenceType type, const std::vector<Vector2f> &corners_m)
{
    std::vector<SK_PolyFenceItem> items;
    for (const Vector2f &c : corners_m) {
        // Each vertex carries the count of the whole polygon, which must fit in 8 bits.
        items.push_back({type, point(c.x, c.y), uint8_t(corners_m.size()), 0.0f});
    }
    return items;
}

SK_PolyFenceItem circle(SK_PolyFenceType type, float north_m, float east_m, float radius_m)
{
    return {type, point(north_m, east_m), 0, radius_m};
}

SK_PolyFenceItem return_point(float north_m, float east_m)
{
    return {SK_PolyFenceType::RETURN_POINT, point(north_m, east_m), 0, 0.0f};
}

std::vector<Vector2f> rectangle(float north_m, float east_m)
{
    const float n = north_m / 2;
    const float e = east_m / 2;
    // The corners go round the edge without repeating the first: 200 by 100 gives (100, 50), (100,
    // -50), (-100, -50), (-100, 50).
    return {Vector2f(n, e), Vector2f(n, -e), Vector2f(-n, -e), Vector2f(-n, e)};
}

std::vector<uint8_t> area_bytes()
{
    std::vector<uint8_t> bytes(area().size());
    area().read_block(bytes.data(), 0, bytes.size());
    return bytes;
}

// Writes past the store, which is not told of the change.
void poke_area(uint16_t offset, const std::vector<uint8_t> &bytes)
{
    area().write_block(offset, bytes.data(), bytes.size());
}

}  // namespace fence_test
