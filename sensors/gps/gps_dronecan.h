#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "board/hal/ring_buffer.h"
#include "can/manager/dronecan.h"
#include "can/manager/dronecan_transfer.h"
#include "dronecan/dronecan_msgs.h"
#include "sensors/gps/gps.h"
#include "sensors/gps/gps_backend.h"
#include "sensors/gps/rtcm3_parser.h"

// GPS receivers that publish the DroneCAN GNSS messages (types 9, 22 and 23). The first
// two nodes heard are recorded in a class-wide registry, larger node id first; the
// detection's probe binds a recorded node to an instance. Messages arrive on the
// DroneCAN node's thread and fill an interim record under the backend's semaphore, which
// `read()` hands to the front end on the main thread. Correction data leaves as RTCMStream
// broadcasts; a moving-baseline base's RTCM stream is framed for the rover; with
// GPS_AUTO_CONFIG 2 the receiver's own GPS_TYPE and GPS_MB_ONLY_PORT are set, saved and
// the node restarted before any fix is used.
class NV_GPS_DroneCAN : public NV_GPS_Backend {
public:
    static constexpr uint8_t MAX_MODULES = NV_GPS::GPS_MAX_RECEIVERS;
    static constexpr uint16_t RTCM_BUFFER_SIZE = 2400;
    static constexpr uint8_t RTCM_MAX_BYTES = 128;
    static constexpr uint32_t RTCM_MIN_INTERVAL_MS = 20;
    // While the first slot was fed this recently, the second on its bus gets nothing.
    static constexpr uint32_t RTCM_STREAM_HOLD_MS = 2000;
    static constexpr uint8_t RTCM_PROTOCOL_RTCM3 = 3;
    static constexpr float ACCURACY_MAX = 1000.0f;

    NV_GPS_DroneCAN(NV_GPS &gps, NV_GPS::GPS_State &state, NV_GPS::GPS_Role role, uint8_t slot);
    ~NV_GPS_DroneCAN() override;

    // The backend bound to a recorded node for this instance, or null.
    static NV_GPS_Backend *probe(NV_GPS &gps, NV_GPS::GPS_State &state);
    // Pre-arm: the node-id overrides are each bound to their instance.
    static bool backends_healthy(char *failure_msg, uint16_t failure_msg_len);

    // Subscribes the handlers on a DroneCAN driver (the node does, for each of its
    // drivers, at its start); nothing for a null driver. The name of the subscription
    // that could not be allocated, for the node's allocation error; null when none.
    static const char *subscribe_msgs(NV_DroneCAN *driver);
    // The node's handlers (CAN thread).
    static void handle_fix2(const NV_DroneCAN_Transfer &transfer, const uavcan_equipment_gnss_Fix2 &msg);
    static void handle_aux(const NV_DroneCAN_Transfer &transfer, const uavcan_equipment_gnss_Auxiliary &msg);
    static void handle_heading(const NV_DroneCAN_Transfer &transfer, const norvane_gnss_Heading &msg);
    static void handle_status(const NV_DroneCAN_Transfer &transfer, const norvane_gnss_Status &msg);
    static void handle_moving_baseline(const NV_DroneCAN_Transfer &transfer, const norvane_gnss_MovingBaselineData &msg);
    static void handle_relposheading(const NV_DroneCAN_Transfer &transfer, const norvane_gnss_RelPosHeading &msg);

    bool read() override;
    void inject_data(const uint8_t *data, uint16_t len) override;
    bool is_healthy() const override;
    bool logging_healthy() const override;
    bool is_configured() override;
    bool get_error_codes(uint32_t &codes) const override;
    bool get_RTCMV3(const uint8_t *&bytes, uint16_t &len) override;
    void clear_RTCMV3() override;
    const char *name() const override { return _name; }

    // The receiver configuration's steps.
    enum ConfigStep : uint8_t { STEP_TYPE = 0, STEP_MB_PORT = 1, STEP_SAVE = 2, STEP_DONE = 3 };

private:
    struct DetectedModule {
        NV_DroneCAN *driver;
        uint8_t node_id;
        uint8_t instance;
        uint32_t last_inject_ms;
        NV_GPS_DroneCAN *backend;
    };

    class ParamReply : public NV_DroneCAN::ParamIntCallback {
    public:
        explicit ParamReply(NV_GPS_DroneCAN &gps) : _gps(gps) {}
        bool operator()(NV_DroneCAN &driver, uint8_t node_id, const char *name, int32_t &value) override;

    private:
        NV_GPS_DroneCAN &_gps;
    };
    class SaveReply : public NV_DroneCAN::ParamSaveCallback {
    public:
        explicit SaveReply(NV_GPS_DroneCAN &gps) : _gps(gps) {}
        void operator()(NV_DroneCAN &driver, uint8_t node_id, bool success) override;

    private:
        NV_GPS_DroneCAN &_gps;
    };

    // Records a new node; the bound backend of a known one. The caller holds the
    // registry's semaphore.
    static NV_GPS_DroneCAN *get_dronecan_backend(NV_DroneCAN *driver, uint8_t node_id);
    // The slot probe binds for instance `k`, -1 when none. The caller holds the registry.
    static int8_t choose_slot(const NV_GPS &gps, uint8_t k);
    static void swap_node_id_params(NV_GPS &gps);

    void handle_fix2_msg(const uavcan_equipment_gnss_Fix2 &msg, uint64_t rx_time_us);
    void handle_velocity(float vx, float vy, float vz);
    void handle_aux_msg(const uavcan_equipment_gnss_Auxiliary &msg);
    void handle_heading_msg(const norvane_gnss_Heading &msg);
    void handle_status_msg(const norvane_gnss_Status &msg);
    void handle_moving_baseline_msg(const norvane_gnss_MovingBaselineData &msg, uint8_t node_id);
    void handle_relposheading_msg(const norvane_gnss_RelPosHeading &msg, uint8_t node_id);

    // True once the receiver is configured; asks the node the next question.
    bool do_config();
    bool param_reply(uint8_t node_id, const char *name, int32_t &value);
    void save_reply(NV_DroneCAN &driver, uint8_t node_id, bool success);
    // Broadcasts up to 128 buffered correction bytes, at most every 20 ms. The caller
    // holds the backend's semaphore.
    void send_rtcm();

    static DetectedModule _detected_modules[MAX_MODULES];
    static HAL_Semaphore _sem_registry;

    uint8_t _slot;
    NV_DroneCAN *_driver = nullptr;
    uint8_t _node_id = 0;
    NV_GPS::GPS_State interim_state;
    mutable HAL_Semaphore _sem;
    const NV_GPS::GPS_Role role;
    bool _new_data = false;
    bool seen_message = false;
    bool seen_aux = false;
    bool seen_relposheading = false;
    bool seen_status = false;
    bool healthy = true;
    uint32_t status_flags = 0;
    uint32_t error_codes = 0;
    uint8_t cfg_step = STEP_TYPE;
    bool requires_save = false;
    RTCM3_Parser *rtcm3_parser = nullptr;
    ByteBuffer *rtcm_buffer = nullptr;
    uint32_t last_rtcm_send_ms = 0;
    ParamReply _param_reply{*this};
    SaveReply _save_reply{*this};
    char _name[16] = {};
};
