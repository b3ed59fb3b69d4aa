#include "tests/control/fence/fence_rig.h"

#include <gtest/gtest.h>

#include <new>

#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "core/storage/storage_manager.h"

namespace fence_test {

namespace {

alignas(NV_AHRS) uint8_t ahrs_storage[sizeof(NV_AHRS)];
alignas(SK_Fence) uint8_t fence_storage[sizeof(SK_Fence)];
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

Rig::Rig(bool origin)
    : ahrs(*new (ahrs_storage) NV_AHRS()), fence(*new (fence_storage) SK_Fence()), store(fence.polyfence())
{
    current = this;
    NV_HAL::set_gcs_text_sender(record_text);
    NavEKF3::StandIn &filter = ahrs.ekf3().stand_in();
    filter.starts = true;
    filter.yaw_aligned = true;
    filter.pos_ne_ok = true;
    filter.pos_d_ok = true;
    filter.llh_ok = true;
    filter.llh = home();
    filter.origin = home();
    filter.origin_set = origin;
    ahrs.set_vehicle_class(2);
    ahrs.set_sensors(&sensors);
    sensors.set_truth(0, 0, 0);
    ahrs.init();
    // The filter starts and becomes the active estimator.
    for (int i = 0; i < 400 && ahrs.active_EKF_type() != NV_AHRS::EKFType::THREE; i++) {
        hal.scheduler->delay_microseconds(2500);
        ahrs.update(true);
    }
    for (int i = 0; i < 40; i++) {
        hal.scheduler->delay_microseconds(2500);
        ahrs.update(true);
    }
    EXPECT_EQ(ahrs.active_EKF_type(), NV_AHRS::EKFType::THREE);
    EXPECT_TRUE(ahrs.set_home(home()));
    at(0, 0);
    texts.clear();  // the reference's own
    store.init();
}

Rig::~Rig()
{
    fence.~SK_Fence();
    ahrs.~NV_AHRS();
    NV_HAL::set_gcs_text_sender(nullptr);
    current = nullptr;
}

void Rig::at(float north_m, float east_m, float up_m)
{
    NavEKF3::StandIn &filter = ahrs.ekf3().stand_in();
    filter.llh = location(north_m, east_m, up_m);
    filter.pos_ne = Vector2f(north_m, east_m);
    filter.pos_d = -up_m;
    ahrs.update(true);
}

void Rig::lose_position()
{
    NavEKF3::StandIn &filter = ahrs.ekf3().stand_in();
    filter.llh_ok = false;
    filter.pos_ne_ok = false;
    ahrs.update(true);
}

void Rig::set_origin_known()
{
    ahrs.ekf3().stand_in().origin_set = true;
    ahrs.update(true);
}

void Rig::run_ms(uint32_t ms)
{
    for (uint32_t t = 0; t < ms; t += 100) {
        hal.scheduler->delay(100);
        ahrs.update(true);
        fence.update();
    }
}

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
    return {Vector2f(n, e), Vector2f(n, -e), Vector2f(-n, -e), Vector2f(-n, e)};
}

std::vector<uint8_t> area_bytes()
{
    std::vector<uint8_t> bytes(area().size());
    area().read_block(bytes.data(), 0, bytes.size());
    return bytes;
}

void poke_area(uint16_t offset, const std::vector<uint8_t> &bytes)
{
    area().write_block(offset, bytes.data(), bytes.size());
}

}  // namespace fence_test
