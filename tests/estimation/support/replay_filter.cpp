/*
 * Plays a recorded log back into a filter, record by record. Parameters are to be set from the log
 * first, then run_filter() walks the records in their order: sensor records go to the data layer,
 * direct measurements and events go to the filter, and a frame record triggers the filter calls
 * that were made in that frame.
 */
#include "tests/estimation/support/replay_filter.h"

#include <string.h>

#include <map>
#include <string>

#include "core/param/param.h"
#include "estimation/dal/dal.h"
#include "estimation/ekf3/nav_ekf3.h"

namespace replay {

namespace {

template <typename T>
T payload_as(const Record &r)
{
    T msg{};
    // Copies the smaller of the two sizes: a shorter payload leaves the remaining fields zero, and
    // the surplus of a longer one is dropped. T must be a plain struct laid out like the record.
    memcpy(&msg, r.payload.data(), r.payload.size() < sizeof(T) ? r.payload.size() : sizeof(T));
    return msg;
}

// The frame's filter calls, in the order the reference makes them.
void run_frame(NV_DAL &dal, NavEKF3 &ekf, const Record &r)
{
    const log_RFRF frf = payload_as<log_RFRF>(r);
    // The layer takes the frame before the filter runs on it.
    dal.handle_message(frf);
    // The frame types are bits, so one record can ask for several of these calls.
    if ((frf.frame_types & uint8_t(NV_DAL::FrameType::InitialiseFilterEKF3)) != 0) {
        ekf.InitialiseFilter();
    }
    if ((frf.frame_types & uint8_t(NV_DAL::FrameType::UpdateFilterEKF3)) != 0) {
        ekf.UpdateFilter();
    }
    if ((frf.frame_types & uint8_t(NV_DAL::FrameType::LogWriteEKF3)) != 0) {
        ekf.Log_Write();
    }
}

void apply_event(NavEKF3 &ekf, NV_DAL::Event event)
{
    using Event = NV_DAL::Event;
    // There is no default case, so an event not listed here changes nothing.
    switch (event) {
    case Event::resetGyroBias:
        ekf.resetGyroBias();
        break;
    case Event::resetHeightDatum:
        ekf.resetHeightDatum();
        break;
    case Event::setTerrainHgtStable:
    case Event::unsetTerrainHgtStable:
        ekf.setTerrainHgtStable(event == Event::setTerrainHgtStable);
        break;
    case Event::requestYawReset:
        ekf.requestYawReset();
        break;
    case Event::checkLaneSwitch:
        ekf.checkLaneSwitch();
        break;
    case Event::setSourceSet0:
    case Event::setSourceSet1:
    case Event::setSourceSet2:
        // Relies on the three source-set events having consecutive values: setSourceSet2 less
        // setSourceSet0 gives set 2.
        ekf.setPosVelYawSourceSet(uint8_t(uint8_t(event) - uint8_t(Event::setSourceSet0)));
        break;
    }
}

}  // namespace

size_t apply_filter_parameters(const logreader::Log &log)
{
    std::map<std::string, double> values;
    for (const logreader::Record &r : log.records) {
        if (r.name == "PARM" && r["Name"].text.compare(0, 4, "EK3_") == 0) {
            // A parameter logged more than once keeps its last value in the log, and is set and
            // counted once.
            values[r["Name"].text] = r["Value"].d;
        }
    }
    size_t set = 0;
    for (const auto &v : values) {
        nv_var_type type;
        NV_Param *p = NV_Param::find(v.first.c_str(), &type);
        // Names this build does not know are skipped, so the returned count can be smaller than
        // the number of names in the log.
        if (p != nullptr) {
            NV_Param::set_value(type, p, float(v.second));
            set++;
        }
    }
    return set;
}

void run_filter(NV_DAL &dal, NavEKF3 &ekf, const Replay &replay)
{
    // The layer's own first frame is taken now, from sensors that never run, so that every
    // later frame is the recording's.
    dal.start_frame(NV_DAL::FrameType::UpdateFilterEKF3);
    // Order matters: a frame record runs the filter on whatever the records before it have fed in.
    for (const Record &r : replay.records) {
        if (r.name == "RFRF") {
            run_frame(dal, ekf, r);
        } else if (r.name == "REV3") {
            // The payload holds the event as a number, which is cast back to the layer's enum.
            apply_event(ekf, NV_DAL::Event(payload_as<log_REV3>(r).event));
        } else if (r.name == "RSO3") {
            const log_RSO3 o = payload_as<log_RSO3>(r);
            // The recorded altitude is passed on as absolute, not relative to home.
            ekf.setOriginLLH(Location(o.lat, o.lng, o.alt, Location::AltFrame::ABSOLUTE));
        } else if (r.name == "ROFH") {
            const log_ROFH m = payload_as<log_ROFH>(r);
            ekf.writeOptFlowMeas(m.raw_flow_quality, Vector2f(m.raw_flow_x, m.raw_flow_y),
                                 Vector2f(m.body_rate_x, m.body_rate_y), m.msec,
                                 Vector3f(m.pos_offset_x, m.pos_offset_y, m.pos_offset_z), m.height_override);
        } else if (r.name == "REPH") {
            const log_REPH m = payload_as<log_REPH>(r);
            ekf.writeExtNavData(Vector3f(m.pos_x, m.pos_y, m.pos_z), Quaternion(m.quat_w, m.quat_x, m.quat_y, m.quat_z),
                                m.pos_err, m.ang_err, m.time_ms, m.delay_ms, m.reset_time_ms);
        } else if (r.name == "REVH") {
            const log_REVH m = payload_as<log_REVH>(r);
            ekf.writeExtNavVelData(Vector3f(m.vel_x, m.vel_y, m.vel_z), m.err, m.time_ms, m.delay_ms);
        } else if (r.name == "RBOH") {
            const log_RBOH m = payload_as<log_RBOH>(r);
            ekf.writeBodyFrameOdom(m.quality, Vector3f(m.delta_pos_x, m.delta_pos_y, m.delta_pos_z),
                                   Vector3f(m.delta_ang_x, m.delta_ang_y, m.delta_ang_z), m.delta_time,
                                   m.time_stamp_ms, m.delay_ms, Vector3f(m.pos_offset_x, m.pos_offset_y, m.pos_offset_z));
        } else {
            // Everything not handled above is passed on for the data layer, ready for the next
            // frame record.
            feed(dal, r);
        }
    }
}

}  // namespace replay
