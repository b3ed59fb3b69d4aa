#include "sensors/compass/compass_probes.h"

namespace {

NV_Compass_Backend *finds_nothing(NV_HAL::OwnPtr<NV_HAL::Device>, bool, Rotation) { return nullptr; }

NV_Compass_Backend *finds_nothing_behind_host(NV_HAL::OwnPtr<NV_HAL::Device>, NV_HAL::OwnPtr<NV_HAL::Device>, bool,
                                              Rotation)
{
    return nullptr;
}

NV_Compass_Backend *no_dronecan_compass(uint8_t) { return nullptr; }

uint32_t no_dronecan_device(uint8_t) { return 0; }

const NV_Compass_Probes builtin_probes = {
    finds_nothing, finds_nothing, finds_nothing_behind_host, finds_nothing, finds_nothing, finds_nothing,
    finds_nothing, finds_nothing, finds_nothing,  finds_nothing, no_dronecan_compass, no_dronecan_device,
};

const NV_Compass_Probes *installed_probes = &builtin_probes;

}  // namespace

const NV_Compass_Probes &NV_Compass_Probes::table() { return *installed_probes; }

void NV_Compass_Probes::set_table(const NV_Compass_Probes *probes)
{
    installed_probes = probes != nullptr ? probes : &builtin_probes;
}
