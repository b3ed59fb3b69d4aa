#pragma once

// The optical-flow front end: one flow sensor, chosen by FLOW_TYPE, measures the apparent
// motion of the ground. Its backend hands the front end a state (surface quality, flow
// rate about the sensor's x and y axes and the vehicle's rotation over the same
// interval); the front end passes each state to the estimator, logs it as OF, keeps the
// sensor's health and runs the flow-scale calibration. The vehicle updates it at 200 Hz
// and hands it OPTICAL_FLOW messages.

#include <stdint.h>

#include "core/math/vector2.h"
#include "core/math/vector3.h"
#include "core/param/param.h"
#include "platform/mavlink/mavlink.h"
#include "sensors/optical_flow/optical_flow_links.h"

class OpticalFlow_backend;
class NV_OpticalFlow_Calibrator;

class NV_OpticalFlow {
    friend class OpticalFlow_backend;

public:
    // FLOW_TYPE values.
    enum class Type : int8_t {
        NONE = 0,
        PX4FLOW = 1,
        PIXART = 2,
        CXOF = 4,
        MAVLINK = 5,
        DRONECAN = 6,
        UPFLOW = 8,
    };

    struct OpticalFlow_state {
        uint8_t surface_quality;  // 0..255
        Vector2f flowRate;        // rad/s about the sensor's x and y axes
        Vector2f bodyRate;        // rad/s, the vehicle's rotation over the same interval
    };

    // A state older than this is not healthy.
    static constexpr uint32_t HEALTH_TIMEOUT_MS = 500;

    NV_OpticalFlow();
    ~NV_OpticalFlow();
    NV_OpticalFlow(const NV_OpticalFlow &) = delete;
    NV_OpticalFlow &operator=(const NV_OpticalFlow &) = delete;

    static NV_OpticalFlow *get_singleton() { return _singleton; }
    static const NV_Param::GroupInfo var_info[];

    // Where the library reaches the estimator; null puts back the one that does nothing.
    static void set_links(NV_OpticalFlowLinks *links);
    static NV_OpticalFlowLinks &links();

    // Start-up: stores the log bit (-1 logs always) and creates the backend of FLOW_TYPE.
    void init(uint32_t log_bit);
    // The vehicle's 200 Hz task.
    void update();
    // OPTICAL_FLOW from the ground-station link.
    void handle_msg(const mavlink_message_t &msg);

    // The flow-scale calibration (the auxiliary switch and the ground station).
    void start_calibration();
    void stop_calibration();

    bool enabled() const { return Type(_type.get()) != Type::NONE; }
    bool healthy() const { return _backend != nullptr && _flags.healthy; }
    bool has_backend() const { return _backend != nullptr; }
    Type get_type() const { return Type(_type.get()); }
    uint8_t quality() const { return _state.surface_quality; }
    const Vector2f &flowRate() const { return _state.flowRate; }
    const Vector2f &bodyRate() const { return _state.bodyRate; }
    // When the last state arrived, ms; changes exactly when a new state arrives.
    uint32_t last_update() const { return _last_update_ms; }
    const Vector3f &get_pos_offset() const { return _pos_offset.get(); }
    float get_height_override() const { return _height_override.get(); }

    // Backends' view of the parameters.
    int16_t fx_scaler() const { return _flowScalerX.get(); }
    int16_t fy_scaler() const { return _flowScalerY.get(); }
    int16_t yaw_cd() const { return _yawAngle_cd.get(); }
    int8_t address() const { return _address.get(); }

private:
    // A backend's new state: to the estimator and the log.
    void update_state(const OpticalFlow_state &state);
    OpticalFlow_backend *create_backend(Type type);
    void Log_Write_Optflow() const;
    // The calibration's scalars turned into FLOW_FXSCALER and FLOW_FYSCALER.
    void save_calibration_scalers();

    static NV_OpticalFlow *_singleton;
    static NV_OpticalFlowLinks *_links;

    OpticalFlow_backend *_backend = nullptr;
    struct {
        uint8_t healthy : 1;
    } _flags = {};
    NV_Int8 _type;
    NV_Int16 _flowScalerX;
    NV_Int16 _flowScalerY;
    NV_Int16 _yawAngle_cd;
    NV_Vector3f _pos_offset;
    NV_Int8 _address;
    NV_Float _height_override;
    OpticalFlow_state _state = {};
    uint32_t _last_update_ms = 0;
    bool _have_state = false;
    uint32_t _log_bit = uint32_t(-1);
    NV_OpticalFlow_Calibrator *_calibrator = nullptr;
};

namespace NV {
NV_OpticalFlow *opticalflow();
}
