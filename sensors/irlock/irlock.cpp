#include "sensors/irlock/irlock.h"

bool IRLock::get_unit_vector_body(Vector3f &ret) const
{
    if (!healthy()) {
        return false;
    }
    // The camera's x is the body's y, its y the body's -x.
    ret = Vector3f(-_target_info.pos_y, _target_info.pos_x, _target_info.pos_z);
    ret.normalize();
    return true;
}
