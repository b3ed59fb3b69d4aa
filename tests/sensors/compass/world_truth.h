// What a compass should read of the simulated world, for tests on the booted board.
#pragma once

#include "board/hal/system.h"
#include "core/math/vector3.h"
#include "sim/board/world_driver.h"
#include "sim/world/world.h"

namespace compass_test {

// World compass `index` as a chip measures it without noise: the earth's field in body
// axes with the compass's iron and the motors' interference, milligauss.
inline Vector3f truth_mgauss(int index)
{
    sim::world::World &w = *sim::board::active_world();
    sim::board::advance_world(NV_HAL::micros64());
    const sim::world::Vec3 body = w.compass_truth(index);
    return Vector3f(float(body.x / 100.0), float(body.y / 100.0), float(body.z / 100.0));
}

}  // namespace compass_test
