/*
 * Keeps one process-wide hook pointer in an atomic, so installing it and reading it need no lock.
 */
#include "can/manager/dronecan_rc_input_hook.h"

#include <atomic>

namespace {

std::atomic<const NV_DroneCAN_RcInputHook *> rc_input_hook{nullptr};

}  // namespace

void NV_DroneCAN_set_rc_input_hook(const NV_DroneCAN_RcInputHook *hook)
{
    rc_input_hook.store(hook);
}

const NV_DroneCAN_RcInputHook *NV_DroneCAN_rc_input_hook()
{
    return rc_input_hook.load();
}
