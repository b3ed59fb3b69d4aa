/*
 * Keeps the table of driver entry points that compass detection calls through. The built-in table
 * answers until set_table points elsewhere.
 */
#include "sensors/compass/compass_probes.h"

#include "sensors/compass/compass_ak09916.h"
#include "sensors/compass/compass_bmm150.h"
#include "sensors/compass/compass_dronecan.h"
#include "sensors/compass/compass_hmc5843.h"
#include "sensors/compass/compass_ist8308.h"
#include "sensors/compass/compass_ist8310.h"
#include "sensors/compass/compass_lis3mdl.h"
#include "sensors/compass/compass_mmc3416.h"
#include "sensors/compass/compass_qmc5883l.h"
#include "sensors/compass/compass_rm3100.h"

namespace {

// The entries are matched to the struct's members by position. Several members share the type
// Probe, so two swapped rows would still compile and start the wrong driver.
const NV_Compass_Probes builtin_probes = {
    NV_Compass_HMC5843::probe,
    NV_Compass_QMC5883L::probe,
    NV_Compass_AK09916::probe_ICM20948,
    NV_Compass_LIS3MDL::probe,
    NV_Compass_AK09916::probe,
    NV_Compass_IST8310::probe,
    NV_Compass_IST8308::probe,
    NV_Compass_MMC3416::probe,
    NV_Compass_RM3100::probe,
    NV_Compass_BMM150::probe,
    NV_Compass_DroneCAN::probe,
    NV_Compass_DroneCAN::get_detected_devid,
};

const NV_Compass_Probes *installed_probes = &builtin_probes;

}  // namespace

const NV_Compass_Probes &NV_Compass_Probes::table() { return *installed_probes; }

// Only the pointer is stored, so an installed table must outlive its use.
void NV_Compass_Probes::set_table(const NV_Compass_Probes *probes)
{
    installed_probes = probes != nullptr ? probes : &builtin_probes;
}
