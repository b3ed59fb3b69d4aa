// libFuzzer target of the DroneCAN GPS and RC input backends behind the transport. The
// first input byte sets the receivers' types (bits 0-1 instance 1, bits 2-3 instance 2:
// normal, moving-baseline base, rover, normal), bit 4 GPS_AUTO_CONFIG 2 and bit 5 the
// moving-baseline port option; bits 6-7 pick the value a receiver answers to a parameter
// read. The rest are frames as the transport's target reads them (fuzz_frames.h).
//
// Every completed transfer of a handled type is decoded as the node decodes it and handed
// to its backend's handler with the sender's node id. Nodes that have spoken are bound to
// the two GPS instances as detection binds them; after every frame the bound receivers
// are read (their configuration requests answered a frame later, as a node answers),
// take correction data, and the RC backend makes its frame. No handler may leave a
// semaphore held, a correction stream may carry at most 128 bytes, an accuracy read out
// is at most 1000 and an RC frame at most 18 channels.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <new>

#include "board/chibios/semaphores.h"
#include "board/common/memory.h"
#include "board/hal/can_iface.h"
#include "board/hal/gcs_text.h"
#include "board/hal/system.h"
#include "core/internal_error/internal_error.h"
#include "core/logger/logger.h"
#include "dronecan/dronecan_msgs.h"
#include "io/rc_protocol/rc_protocol_dronecan.h"
#include "platform/dronecan/canard.h"
#include "sensors/gps/gps.h"
#include "sensors/gps/gps_dronecan.h"
#include "tests/platform/dronecan/fuzz/fuzz_frames.h"

namespace {

void require(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

uint64_t now_us = 1000000;
int semaphores_held = 0;

// A text the firmware formats: formatted here, so that a bad argument shows.
void format(const char *fmt, va_list ap)
{
    char text[256];
    vsnprintf(text, sizeof(text), fmt, ap);
}

// The DroneCAN driver the backends talk to. Parameter reads, saves and restarts are
// taken and answered at the next frame, as a node answers later on the driver's thread; a
// value the backend sets is what the node answers the set with.
class Driver : public NV_DroneCAN {
public:
    void SRV_push_servos() override {}
    void broadcast(const uavcan_equipment_hardpoint_Command &) override {}
    bool broadcast_rtcm(const uavcan_equipment_gnss_RTCMStream &msg) override
    {
        require(msg.data.len <= NV_GPS_DroneCAN::RTCM_MAX_BYTES && msg.data.len > 0);
        return (msg.data.data[0] & 1) == 0;  // now and then the queue is full
    }
    bool get_parameter_on_node(uint8_t node_id, const char *name, ParamIntCallback *callback) override
    {
        if (param_callback != nullptr) {
            return false;
        }
        param_callback = callback;
        param_node = node_id;
        snprintf(param_name, sizeof(param_name), "%s", name);
        return true;
    }
    bool save_parameters_on_node(uint8_t node_id, ParamSaveCallback *callback) override
    {
        if (save_callback != nullptr) {
            return false;
        }
        save_callback = callback;
        save_node = node_id;
        return true;
    }
    bool send_reboot_request(uint8_t) override { return true; }

    // Answers what was asked since the last frame.
    void answer(int32_t value, bool saved)
    {
        if (param_callback != nullptr) {
            ParamIntCallback *callback = param_callback;
            param_callback = nullptr;
            if (set_value_pending) {
                value = set_value;
            }
            // A value to be set is set, and the node answers the set with it next.
            set_value_pending = (*callback)(*this, param_node, param_name, value);
            if (set_value_pending) {
                set_value = value;
                param_callback = callback;
            }
        }
        if (save_callback != nullptr) {
            ParamSaveCallback *callback = save_callback;
            save_callback = nullptr;
            (*callback)(*this, save_node, saved);
        }
    }

private:
    ParamIntCallback *param_callback = nullptr;
    bool set_value_pending = false;
    int32_t set_value = 0;
    uint8_t param_node = 0;
    char param_name[32] = {};
    ParamSaveCallback *save_callback = nullptr;
    uint8_t save_node = 0;
};

// The front ends the backends are made for. The backends use only their parameters and
// accessors; the objects are never constructed (their parameters read 0 until set).
alignas(NV_GPS) uint8_t gps_storage[sizeof(NV_GPS)];
alignas(NV_RCProtocol) uint8_t rc_storage[sizeof(NV_RCProtocol)];

struct Rig {
    Driver driver;
    NV_GPS &gps = *reinterpret_cast<NV_GPS *>(gps_storage);
    NV_GPS::GPS_State states[NV_GPS_DroneCAN::MAX_MODULES] = {};
    NV_GPS_Backend *receivers[NV_GPS_DroneCAN::MAX_MODULES] = {};
    NV_RCProtocol_DroneCAN *rc = nullptr;
    CanardInstance canard{};
    alignas(8) uint8_t arena[4096];
};

Rig *rig;

constexpr int8_t GPS_TYPES[4] = {9, 22, 23, 9};
constexpr int32_t PARAM_ANSWERS[4] = {0, 17, 18, 1};

template <typename T>
bool decoded(const CanardRxTransfer &transfer, T &msg)
{
    return !T::decode(transfer.payload, transfer.payload_len, &msg, true);
}

template <typename T, typename Handler>
void deliver(const CanardRxTransfer &transfer, Handler handler)
{
    T *msg = new T;
    if (decoded(transfer, *msg)) {
        const NV_DroneCAN_Transfer from{&rig->driver, 0, transfer.source_node_id, transfer.timestamp_usec};
        handler(from, *msg);
        require(semaphores_held == 0);
    }
    delete msg;
}

struct HandledType {
    uint16_t id;
    uint64_t signature;
    void (*deliver)(const CanardRxTransfer &transfer);
};

const HandledType HANDLED[] = {
    {uavcan_equipment_gnss_Fix2::ID, uavcan_equipment_gnss_Fix2::SIGNATURE,
     [](const CanardRxTransfer &t) { deliver<uavcan_equipment_gnss_Fix2>(t, NV_GPS_DroneCAN::handle_fix2); }},
    {uavcan_equipment_gnss_Auxiliary::ID, uavcan_equipment_gnss_Auxiliary::SIGNATURE,
     [](const CanardRxTransfer &t) { deliver<uavcan_equipment_gnss_Auxiliary>(t, NV_GPS_DroneCAN::handle_aux); }},
    {norvane_gnss_Heading::ID, norvane_gnss_Heading::SIGNATURE,
     [](const CanardRxTransfer &t) { deliver<norvane_gnss_Heading>(t, NV_GPS_DroneCAN::handle_heading); }},
    {norvane_gnss_Status::ID, norvane_gnss_Status::SIGNATURE,
     [](const CanardRxTransfer &t) { deliver<norvane_gnss_Status>(t, NV_GPS_DroneCAN::handle_status); }},
    {norvane_gnss_MovingBaselineData::ID, norvane_gnss_MovingBaselineData::SIGNATURE,
     [](const CanardRxTransfer &t) {
         deliver<norvane_gnss_MovingBaselineData>(t, NV_GPS_DroneCAN::handle_moving_baseline);
     }},
    {norvane_gnss_RelPosHeading::ID, norvane_gnss_RelPosHeading::SIGNATURE,
     [](const CanardRxTransfer &t) {
         deliver<norvane_gnss_RelPosHeading>(t, NV_GPS_DroneCAN::handle_relposheading);
     }},
    {dronecan_sensors_rc_RCInput::ID, dronecan_sensors_rc_RCInput::SIGNATURE,
     [](const CanardRxTransfer &t) { deliver<dronecan_sensors_rc_RCInput>(t, NV_RCProtocol_DroneCAN::handle_rcinput); }},
};

bool should_accept(const CanardInstance *, uint64_t *signature, uint16_t id, CanardTransferType type, uint8_t)
{
    for (const HandledType &h : HANDLED) {
        if (h.id == id && type == CanardTransferTypeBroadcast) {
            *signature = h.signature;
            return true;
        }
    }
    return false;
}

void on_reception(CanardInstance *, CanardRxTransfer *transfer)
{
    for (const HandledType &h : HANDLED) {
        if (h.id == transfer->data_type_id) {
            h.deliver(*transfer);
        }
    }
}

// What the front ends do between two frames: detection binds the nodes heard, and the
// bound receivers are read and fed corrections; the RC input makes its frame.
void front_ends_run(const uint8_t *data, size_t len)
{
    for (uint8_t k = 0; k < NV_GPS_DroneCAN::MAX_MODULES; k++) {
        if (rig->receivers[k] == nullptr) {
            rig->receivers[k] = NV_GPS_DroneCAN::probe(rig->gps, rig->states[k]);
            require(semaphores_held == 0);
            continue;
        }
        rig->receivers[k]->read();
        rig->receivers[k]->inject_data(data, uint16_t(len));
        require(semaphores_held == 0);
        const NV_GPS::GPS_State &s = rig->states[k];
        require(s.horizontal_accuracy <= NV_GPS_DroneCAN::ACCURACY_MAX);
        require(s.vertical_accuracy <= NV_GPS_DroneCAN::ACCURACY_MAX);
        require(s.speed_accuracy <= NV_GPS_DroneCAN::ACCURACY_MAX);
    }
    rig->rc->update();
    require(semaphores_held == 0);
    require(rig->rc->num_channels() <= NV_RCProtocol_Backend::MAX_RCIN_CHANNELS);
}

void configure(uint8_t options)
{
    rig->gps._type[0].set(GPS_TYPES[options & 3]);
    rig->gps._type[1].set(GPS_TYPES[(options >> 2) & 3]);
    rig->gps._auto_config.set(int8_t((options & 0x10) != 0 ? 2 : 0));
    rig->gps._driver_options.set(int16_t((options & 0x20) != 0 ? NV_GPS::DRV_OPTION_CAN_MB_PORT : 0));
}

}  // namespace

// The board's clock is the input's time.
uint32_t NV_HAL::millis()
{
    return uint32_t(now_us / 1000);
}

uint32_t NV_HAL::micros()
{
    return uint32_t(now_us);
}

uint64_t NV_HAL::micros64()
{
    return now_us;
}

// Texts to the operator and the CAN log.
void NV_HAL::gcs_send_text(uint8_t, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    format(fmt, ap);
    va_end(ap);
}

void NV_HAL::can_log_text(uint8_t, const char *, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    format(fmt, ap);
    va_end(ap);
}

// No log and no link: the backends skip what needs them.
NV_Logger *NV::logger()
{
    return nullptr;
}

void NV_Logger::Write_MessageF(const char *, ...) {}
void NV_Logger::Write_Message(const char *) {}
void NV_Logger::WriteStreaming(const char *, const char *, const char *, const char *, const char *, ...) {}

void NV_Param::notify() const {}

NV_InternalError &NV::internalerror()
{
    static NV_InternalError errors;
    return errors;
}

void NV_InternalError::error(error_t, uint16_t)
{
    require(false);  // no internal error may arise
}

const mavlink_msg_entry_t *mavlink_get_msg_entry(uint32_t)
{
    return nullptr;
}

void mavlink_send_struct(mavlink_channel_t, const mavlink_msg_entry_t *, const void *) {}

void *board_malloc(size_t size)
{
    return calloc(1, size);
}

void board_free(void *ptr)
{
    free(ptr);
}

void canard_allocate_sem_take(CanardPoolAllocator *)
{
    semaphores_held++;
}

void canard_allocate_sem_give(CanardPoolAllocator *)
{
    require(semaphores_held > 0);
    semaphores_held--;
}

NV_GPS *NV_GPS::_singleton = reinterpret_cast<NV_GPS *>(gps_storage);

uint16_t NV_GPS::get_rate_ms(uint8_t) const
{
    return 200;
}

bool NV_GPS::get_lag(uint8_t, float &lag_sec) const
{
    lag_sec = 0.1f;
    return true;
}

// One thread: a semaphore is only counted, so that one left held shows.
bool ChibiOS::Semaphore::take(uint32_t)
{
    semaphores_held++;
    return true;
}

bool ChibiOS::Semaphore::take_nonblocking()
{
    semaphores_held++;
    return true;
}

bool ChibiOS::Semaphore::take_blocking()
{
    semaphores_held++;
    return true;
}

bool ChibiOS::Semaphore::give()
{
    require(semaphores_held > 0);
    semaphores_held--;
    return true;
}

WithSemaphore::WithSemaphore(NV_HAL::Semaphore &s, uint16_t) : semaphore(&s)
{
    semaphore->take_blocking();
}

WithSemaphore::~WithSemaphore()
{
    semaphore->give();
}

// The RC decoders' links the DroneCAN backend reaches: no serial port, failsafe frames
// are not input.
bool NV_RCProtocol_Backend::failsafe_frames_are_input()
{
    return false;
}

NV_HAL::UARTDriver *NV_RCProtocol_Backend::get_UART() const
{
    return nullptr;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    rig = new Rig;
    for (uint8_t k = 0; k < NV_GPS_DroneCAN::MAX_MODULES; k++) {
        rig->states[k].instance = k;
    }
    require(NV_GPS_DroneCAN::subscribe_msgs(&rig->driver) == nullptr);
    require(NV_RCProtocol_DroneCAN::subscribe_msgs(&rig->driver) == nullptr);
    rig->rc = new NV_RCProtocol_DroneCAN(*reinterpret_cast<NV_RCProtocol *>(rc_storage));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    configure(data[0]);
    canardInit(&rig->canard, rig->arena, sizeof(rig->arena), on_reception, should_accept, nullptr);
    canardSetLocalNodeID(&rig->canard, 100);
    dronecan_fuzz::FrameReader frames(data, size, 1);
    dronecan_fuzz::InputFrame in;
    while (frames.next(in, now_us)) {
        rig->driver.answer(PARAM_ANSWERS[data[0] >> 6], (in.info & 0x20) != 0);
        canardHandleRxFrame(&rig->canard, &in.frame, now_us);
        require(semaphores_held == 0);
        front_ends_run(in.bytes, in.length);
    }
    canardCleanupStaleTransfers(&rig->canard, now_us + 10000000);
    return 0;
}
