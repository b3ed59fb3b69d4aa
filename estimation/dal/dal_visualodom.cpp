/*
 * Takes a per-frame copy of the visual odometry's offset, delay and flags through the DAL's links,
 * and logs it together with the previous copy.
 */
#include "estimation/dal/dal_visualodom.h"

#include "estimation/dal/dal.h"

void NV_DAL_VisualOdom::start_frame(NV_DAL &dal)
{
    NV_DAL_Links &links = NV_DAL::links();
    const log_RVOH old = _RVOH;
    const Vector3f offset = links.visualodom_pos_offset();
    _RVOH.pos_offset_x = offset.x;
    _RVOH.pos_offset_y = offset.y;
    _RVOH.pos_offset_z = offset.z;
    const int16_t delay_ms = links.visualodom_delay_ms();
    // A negative delay becomes 0; cast directly, -1 would turn into 4294967295 ms.
    _RVOH.delay_ms = delay_ms > 0 ? uint32_t(delay_ms) : 0U;
    _RVOH.healthy = links.visualodom_healthy();
    _RVOH.enabled = links.visualodom_enabled();
    dal.WriteLogMessage(LOG_RVOH_MSG, &_RVOH, &old, sizeof(_RVOH), _RVOH_failed);
}

void NV_DAL_VisualOdom::align_position_to_ahrs(bool align_xy, bool align_z)
{
    NV_DAL::links().visualodom_align_position_to_ahrs(align_xy, align_z);
}
