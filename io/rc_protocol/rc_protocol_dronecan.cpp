/*
 * Brings RC input messages from the CAN bus into the same frame path as the other decoders. The
 * hook lets a node driver subscribe at its start; handle_rcinput then stores each accepted message
 * in the backend, and update later turns the stored message into a frame. The first sender heard
 * claims the backend, and others are ignored. One semaphore guards that claim, another the stored
 * message.
 */
#include "io/rc_protocol/rc_protocol_dronecan.h"

#include "board/hal/system.h"
#include "can/manager/dronecan_rc_input_hook.h"
#include "can/manager/dronecan_subscriptions.h"

namespace {

NV_DroneCAN_Subscriptions rcinput_subscriptions;
const NV_DroneCAN_RcInputHook rc_input_hook{NV_RCProtocol_DroneCAN::subscribe_msgs,
                                           NV_RCProtocol_DroneCAN::handle_rcinput};

// Installed at program start wherever the RC input is linked in: the node subscribes at
// its own start, which may come before the RC input's.
struct InstallHook {
    // Must stay defined after rc_input_hook: objects of one file are initialised in order of
    // definition.
    InstallHook() { NV_DroneCAN_set_rc_input_hook(&rc_input_hook); }
} install_hook;

}  // namespace

NV_RCProtocol_DroneCAN *NV_RCProtocol_DroneCAN::_singleton;
NV_RCProtocol_DroneCAN::Registry NV_RCProtocol_DroneCAN::_registry;
HAL_Semaphore NV_RCProtocol_DroneCAN::_registry_sem;

NV_RCProtocol_DroneCAN::NV_RCProtocol_DroneCAN(NV_RCProtocol &frontend) : NV_RCProtocol_Backend(frontend)
{
    _singleton = this;
}

NV_RCProtocol_DroneCAN::~NV_RCProtocol_DroneCAN()
{
    WITH_SEMAPHORE(_registry_sem);
    if (_singleton == this) {
        _singleton = nullptr;
    }
    // Dropping the whole claim lets the next backend be claimed afresh by whichever node is heard
    // first.
    if (_registry.backend == this) {
        _registry = Registry{};
    }
}

// Null means success; otherwise the text names the subscription that failed.
const char *NV_RCProtocol_DroneCAN::subscribe_msgs(NV_DroneCAN *driver)
{
    return rcinput_subscriptions.add(driver) ? nullptr : "rc_sub";
}

NV_RCProtocol_DroneCAN *NV_RCProtocol_DroneCAN::get_dronecan_backend(NV_DroneCAN *driver, uint8_t node_id)
{
    WITH_SEMAPHORE(_registry_sem);
    if (_singleton == nullptr || driver == nullptr) {
        return nullptr;
    }
    if (_registry.driver == nullptr) {
        _registry = Registry{driver, node_id, _singleton};
        return _singleton;
    }
    // Driver and node must both match: once node 10 has claimed the backend, node 11 on the same
    // driver gets null, so two receivers cannot mix their channels.
    return _registry.driver == driver && _registry.node_id == node_id ? _registry.backend : nullptr;
}

void NV_RCProtocol_DroneCAN::handle_rcinput(const NV_DroneCAN_Transfer &transfer,
                                            const dronecan_sensors_rc_RCInput &msg)
{
    if (!rcinput_subscriptions.contains(transfer.driver)) {
        return;
    }
    NV_RCProtocol_DroneCAN *backend = get_dronecan_backend(transfer.driver, transfer.source_node_id);
    if (backend == nullptr) {
        return;
    }
    // The registry semaphore is already released here, so the two are not held together.
    WITH_SEMAPHORE(backend->_sem);
    backend->_quality = msg.quality;
    backend->_status = msg.status;
    const uint8_t count = msg.rcin.len < MAX_RCIN_CHANNELS ? msg.rcin.len : MAX_RCIN_CHANNELS;
    for (uint8_t i = 0; i < count; i++) {
        backend->_channels[i] = msg.rcin.data[i];
    }
    backend->_num_channels = count;
    backend->_last_receive_ms = NV_HAL::millis();
}

void NV_RCProtocol_DroneCAN::update()
{
    WITH_SEMAPHORE(_sem);
    // The receive time doubles as the new-message mark. Several messages between two updates give
    // one frame, holding the latest.
    if (_last_receive_ms == _last_update_ms) {
        return;
    }
    _last_update_ms = _last_receive_ms;
    const bool failsafe = (_status & dronecan_sensors_rc_RCInput::STATUS_FAILSAFE) != 0;
    const bool quality_valid = (_status & dronecan_sensors_rc_RCInput::STATUS_QUALITY_VALID) != 0;
    // Without a valid quality the RSSI is reported as 0, not as the -1 default of add_input.
    add_input(_num_channels, _channels, failsafe, quality_valid ? _quality : 0, 0);
}
