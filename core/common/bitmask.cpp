#include "core/common/bitmask.h"

#include "core/internal_error/internal_error.h"

// The site number under which every out-of-range bit is reported.
static constexpr uint16_t BITMASK_RANGE_SITE = 58;

void bitmask_range_error()
{
    NV::internalerror().error(NV_InternalError::error_t::bitmask_range, BITMASK_RANGE_SITE);
}
