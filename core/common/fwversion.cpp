#include "core/common/fwversion.h"

#include "core/common/source_revision.h"

#define NV_FW_SHORT_STRING "Skelvar V4.5.7"

namespace {

constexpr NV_FWVersion version_record = {
    NV_FWVersion::MARKER,
    0x0200,                // record format
    sizeof(void *),        // 4 on the flight controller
    0,
    2,                     // vehicle type
    10,                    // board type
    5009,                  // board subtype
    4, 5, 7,
    255,                   // release type
    0,                     // operating-system version
    NV_FW_SHORT_STRING " (" NV_SOURCE_REVISION ")",
    NV_SOURCE_REVISION,
    NV_FW_SHORT_STRING,
    nullptr,
    nullptr,
    "ChibiOS",
    // the kernel is built from this source tree, so it shares its revision
    NV_SOURCE_REVISION,
};

}  // namespace

const NV_FWVersion &NV::fwversion()
{
    return version_record;
}
