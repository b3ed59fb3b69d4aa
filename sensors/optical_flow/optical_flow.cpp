/*
 * Runs one flow sensor from start-up to the estimator and the log. init picks a backend by
 * parameter; update then drives it, and a backend with a new reading calls back into update_state,
 * which stores the state, stamps it and passes it on. Health is judged from that stamp. The same
 * update call drives the calibrator, if one was ever started, and turns a successful run into
 * saved scale parameters. Without a backend the calls still work but no state arrives.
 */
#include "sensors/optical_flow/optical_flow.h"

#include <math.h>

#include <new>

#include "board/hal/gcs_text.h"
#include "board/hal/system.h"
#include "core/logger/logger.h"
#include "core/math/math_util.h"
#include "sensors/optical_flow/optical_flow_backend.h"
#include "sensors/optical_flow/optical_flow_calibrator.h"
#include "sensors/optical_flow/optical_flow_cxof.h"
#include "sensors/optical_flow/optical_flow_hereflow.h"
#include "sensors/optical_flow/optical_flow_log_structure.h"
#include "sensors/optical_flow/optical_flow_mav.h"
#include "sensors/optical_flow/optical_flow_pixart.h"
#include "sensors/optical_flow/optical_flow_px4flow.h"
#include "sensors/optical_flow/optical_flow_upflow.h"

NV_OpticalFlow *NV_OpticalFlow::_singleton;
NV_OpticalFlowLinks *NV_OpticalFlow::_links;

namespace {

struct NoLinks final : NV_OpticalFlowLinks {
};
// Stands in while no links are set, so links() can return a reference and its callers need no null
// test.
NoLinks no_links;

// A scale factor as the nearest scaler in parts per thousand that a 16-bit parameter
// holds. Rounded, not truncated: a factor of exactly 1 in float arithmetic must give back
// the scaler it came from.
int16_t scaler_of(float factor)
{
    const float value = (factor - 1.0f) * 1000.0f;
    // The clamp comes before the cast because converting an out-of-range value to an integer is
    // undefined. A factor of 1.05 comes out just below 50 in float and rounds to 50, where
    // truncation would give 49.
    return int16_t(lrintf(constrain_float(value, float(INT16_MIN), float(INT16_MAX))));
}

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_OpticalFlow::var_info[] = {
    PARAM_ROW_FLAGS("_TYPE", 0, NV_OpticalFlow, _type, 0, NV_Param::FLAG_ENABLE),
    PARAM_ROW("_FXSCALER", 1, NV_OpticalFlow, _flowScalerX, 0),
    PARAM_ROW("_FYSCALER", 2, NV_OpticalFlow, _flowScalerY, 0),
    PARAM_ROW("_ORIENT_YAW", 3, NV_OpticalFlow, _yawAngle_cd, 0),
    PARAM_ROW("_POS", 4, NV_OpticalFlow, _pos_offset, 0.0f),
    PARAM_ROW("_ADDR", 5, NV_OpticalFlow, _address, 0),
    PARAM_ROW_FLAGS("_HGT_OVR", 6, NV_OpticalFlow, _height_override, 0.0f, NV_Param::FLAG_HIDDEN),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_OpticalFlow::NV_OpticalFlow()
{
    if (_singleton != nullptr) {
        NV_HAL::panic("NV_OpticalFlow must be singleton");
    }
    _singleton = this;
    NV_Param::setup_object_defaults(this, var_info);
}

NV_OpticalFlow::~NV_OpticalFlow()
{
    delete _backend;
    delete _calibrator;
    // From here on NV::opticalflow() returns null, and a new front end may be constructed.
    _singleton = nullptr;
}

void NV_OpticalFlow::set_links(NV_OpticalFlowLinks *links)
{
    _links = links;
}

NV_OpticalFlowLinks &NV_OpticalFlow::links()
{
    return _links != nullptr ? *_links : no_links;
}

void NV_OpticalFlow::init(uint32_t log_bit)
{
    // Stored ahead of the early return, so a repeated call can change the log bit even though it
    // creates no second backend. If no backend was created before, a later call tries again.
    _log_bit = log_bit;
    if (!enabled() || _backend != nullptr) {
        return;
    }
    _backend = create_backend(get_type());
    if (_backend != nullptr) {
        _backend->init();
    }
}

// The type comes straight from a parameter, so the default case takes NONE as well as values
// without an enumerator, such as 3 or 7. Null means no backend, and the callers here test for it.
OpticalFlow_backend *NV_OpticalFlow::create_backend(Type type)
{
    switch (type) {
    case Type::PX4FLOW:
        return NV_OpticalFlow_PX4Flow::detect(*this);
    case Type::PIXART:
        return NV_OpticalFlow_Pixart::detect(*this);
    case Type::CXOF:
        return NV_OpticalFlow_CXOF::detect(*this);
    case Type::MAVLINK:
        return new (std::nothrow) NV_OpticalFlow_MAV(*this);
    case Type::DRONECAN:
        return NV_OpticalFlow_HereFlow::create(*this);
    case Type::UPFLOW:
        return NV_OpticalFlow_UPFLOW::detect(*this);
    default:
        return nullptr;
    }
}

void NV_OpticalFlow::update()
{
    if (!enabled()) {
        return;
    }
    if (_backend != nullptr) {
        _backend->update();
    }
    // Follows the backend's update so that a state published in this pass already counts. Without
    // _have_state the initial stamp of 0 would look fresh during the first 500 ms after boot. The
    // unsigned difference stays right when the millisecond clock wraps.
    _flags.healthy = _have_state && NV_HAL::millis() - _last_update_ms < HEALTH_TIMEOUT_MS;
    // The calibrator returns true on a single call per successful run, so the parameters are saved
    // once and not at 200 Hz.
    if (_calibrator != nullptr && _calibrator->update()) {
        save_calibration_scalers();
    }
}

void NV_OpticalFlow::handle_msg(const mavlink_message_t &msg)
{
    if (enabled() && _backend != nullptr) {
        _backend->handle_msg(msg);
    }
}

void NV_OpticalFlow::start_calibration()
{
    // Created at the first request and kept until the destructor, so later runs reuse it. A
    // request during a run changes nothing, since the calibrator's start ignores it.
    if (_calibrator == nullptr) {
        _calibrator = new (std::nothrow) NV_OpticalFlow_Calibrator();
        if (_calibrator == nullptr) {
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_CRITICAL, "FlowCal: failed to start");
            return;
        }
    }
    _calibrator->start();
}

void NV_OpticalFlow::stop_calibration()
{
    if (_calibrator != nullptr) {
        _calibrator->stop();
    }
}

void NV_OpticalFlow::update_state(const OpticalFlow_state &state)
{
    // The state and its stamp are set first because both the estimator call and the log record
    // below read them from the members.
    _state = state;
    _last_update_ms = NV_HAL::millis();
    _have_state = true;
    links().writeOptFlowMeas(_state.surface_quality, _state.flowRate, _state.bodyRate, _last_update_ms,
                             _pos_offset.get(), _height_override.get());
    Log_Write_Optflow();
}

void NV_OpticalFlow::Log_Write_Optflow() const
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr || (_log_bit != uint32_t(-1) && !logger->should_log(_log_bit))) {
        return;
    }
    // Filled by position, so the order here must follow the fields of log_Optflow.
    const log_Optflow pkt{
        LOG_PACKET_HEADER_INIT(LOG_OPTFLOW_MSG),
        NV_HAL::micros64(),
        _state.surface_quality,
        _state.flowRate.x,
        _state.flowRate.y,
        _state.bodyRate.x,
        _state.bodyRate.y,
    };
    logger->WriteBlock(&pkt, sizeof(pkt));
}

void NV_OpticalFlow::save_calibration_scalers()
{
    const Vector2f scalars = _calibrator->get_scalars();
    // The calibration's scalar corrects the factor already in use, so the two are multiplied, not
    // replaced: a scaler of 100 and a scalar of 0.95 give 1.1 x 0.95 = 1.045, saved as 45.
    const int16_t x = scaler_of((1.0f + 0.001f * _flowScalerX.get()) * scalars.x);
    const int16_t y = scaler_of((1.0f + 0.001f * _flowScalerY.get()) * scalars.y);
    _flowScalerX.set_and_save_ifchanged(x);
    _flowScalerX.notify();
    _flowScalerY.set_and_save_ifchanged(y);
    _flowScalerY.notify();
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "FlowCal: FLOW_FXSCALER=%d, FLOW_FYSCALER=%d", int(x), int(y));
}

// Null until a front end has been constructed and again after it is destroyed.
NV_OpticalFlow *NV::opticalflow()
{
    return NV_OpticalFlow::get_singleton();
}
