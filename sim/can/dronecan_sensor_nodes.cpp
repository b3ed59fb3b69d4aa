/*
 * Simulates the sensor and input devices on the CAN bus: each node samples a source or a stored
 * reading, packs it into DroneCAN messages and broadcasts them. The peer's periodic tick drives it
 * all: a node returns early until its own deadline, then sets the next one from the current time,
 * so a late tick shifts the schedule and no burst follows. Deadlines start at 0, which makes the
 * first tick send at once. Traffic the other way goes through the peer too, either as a callback
 * per completed transfer or as its record of heard transfers.
 */
#include "sim/can/dronecan_sensor_nodes.h"

#include <math.h>

#include <algorithm>

namespace sim::can {

// --- GNSS receiver ------------------------------------------------------------------

DroneCanGnss::DroneCanGnss(Bus &bus, uint8_t node_id, const UniqueId &unique_id, Source source)
    : DroneCanPeer(bus, node_id, unique_id, "sim.gnss"), source_(std::move(source))
{
    // Only gives GetSet something to read and write: the moving-baseline behaviour in tick follows
    // role_, so changing these parameters does not change the role.
    params()["GPS_TYPE"] = 1;
    params()["GPS_MB_ONLY_PORT"] = 0;
}

// Decodes the peer's record of heard transfers afresh on each call, from any source node, and
// drops the transfer details. After clear_heard() the result is empty until new corrections
// arrive.
std::vector<uavcan_equipment_gnss_RTCMStream> DroneCanGnss::rtcm() const
{
    std::vector<uavcan_equipment_gnss_RTCMStream> out;
    for (const auto &m : heard_messages<uavcan_equipment_gnss_RTCMStream>()) {
        out.push_back(m.second);
    }
    return out;
}

uavcan_equipment_gnss_Fix2 DroneCanGnss::fix2(const Solution &s, uint64_t now_us) const
{
    uavcan_equipment_gnss_Fix2 fix{};
    fix.timestamp.usec = now_us;
    fix.gnss_timestamp.usec = s.utc_usec;
    // A UTC time of 0 means unknown, so the time standard is then sent as NONE.
    fix.gnss_time_standard = s.utc_usec != 0 ? uavcan_equipment_gnss_Fix2::GNSS_TIME_STANDARD_UTC
                                             : uavcan_equipment_gnss_Fix2::GNSS_TIME_STANDARD_NONE;
    // A forced status replaces this field alone. Position, satellites and accuracy still come from
    // the solution, so a test can send a status that contradicts them.
    fix.status = uint8_t(forced_status_ >= 0 ? forced_status_
                                             : (s.has_fix ? uavcan_equipment_gnss_Fix2::STATUS_3D_FIX
                                                          : uavcan_equipment_gnss_Fix2::STATUS_NO_FIX));
    fix.mode = mode_;
    fix.sub_mode = sub_mode_;
    // Needs 64 bits: 47.5 degrees becomes 4750000000, beyond the range of int32_t.
    fix.latitude_deg_1e8 = int64_t(llround(s.lat_deg * 1e8));
    fix.longitude_deg_1e8 = int64_t(llround(s.lon_deg * 1e8));
    fix.height_msl_mm = int32_t(lround(s.alt_msl_m * 1000));
    // The undulation is MSL height minus ellipsoid height, hence the subtraction: 500 m MSL with
    // an undulation of -47 m gives 547000 mm.
    fix.height_ellipsoid_mm = int32_t(lround((s.alt_msl_m - s.undulation_m) * 1000));
    for (int i = 0; i < 3; i++) {
        fix.ned_velocity[i] = float(s.velocity_ned[i]);
    }
    // Clamped before the narrowing cast, which would otherwise turn 300 into 44; here it becomes
    // 63, and a negative count becomes 0.
    fix.sats_used = uint8_t(std::clamp(s.satellites, 0, 63));
    fix.pdop = float(s.pdop);
    // Accuracies are standard deviations and the message wants variances, so 1.5 m is sent as
    // 2.25. The six values are the diagonal: north, east, down, then the three velocity axes. When
    // switched off, the length stays 0 from the initialisation above.
    if (covariance_) {
        const float h = float(s.horizontal_accuracy_m * s.horizontal_accuracy_m);
        const float v = float(s.vertical_accuracy_m * s.vertical_accuracy_m);
        const float sp = float(s.speed_accuracy_mps * s.speed_accuracy_mps);
        const float cov[6] = {h, h, v, sp, sp, sp};
        fix.covariance.len = 6;
        std::copy(cov, cov + 6, fix.covariance.data);
    }
    return fix;
}

void DroneCanGnss::tick(uint64_t now_us)
{
    if (now_us >= next_status_us_) {
        next_status_us_ = now_us + STATUS_PERIOD_US;
        norvane_gnss_Status status{};
        status.healthy = healthy_;
        status.status = status_bits_;
        status.error_codes = error_codes_;
        broadcast(status);
    }
    if (now_us < next_fix_us_) {
        return;
    }
    next_fix_us_ = now_us + FIX_PERIOD_US;
    // Without a source the default solution goes out: no fix, no satellites and DOPs of 99.99.
    const Solution s = source_ ? source_(now_us) : Solution{};
    broadcast(fix2(s, now_us));
    uavcan_equipment_gnss_Auxiliary aux{};
    aux.hdop = float(s.hdop);
    aux.vdop = float(s.vdop);
    aux.pdop = float(s.pdop);
    // The solution carries none of these four, and NAN keeps them from reading as a perfect 0.
    aux.gdop = aux.tdop = aux.ndop = aux.edop = NAN;
    aux.sats_used = uint8_t(std::clamp(s.satellites, 0, 63));
    aux.sats_visible = aux.sats_used;
    broadcast(aux);
    if (role_ == Role::rover) {
        norvane_gnss_RelPosHeading rel{};
        rel.timestamp.usec = now_us;
        rel.reported_heading_acc_available = true;
        rel.reported_heading_deg = relpos_.heading_deg;
        rel.reported_heading_acc_deg = 0.5f;
        rel.relative_distance_m = relpos_.distance_m;
        rel.relative_down_pos_m = relpos_.down_m;
        broadcast(rel);
    }
    // Sent whatever the role is. Each queued block becomes one message, cut to the field's
    // capacity, and the queue is emptied afterwards so that no block goes out twice.
    for (const std::vector<uint8_t> &bytes : mb_queue_) {
        norvane_gnss_MovingBaselineData mb{};
        mb.data.len = uint16_t(std::min(bytes.size(), sizeof(mb.data.data)));
        std::copy(bytes.begin(), bytes.begin() + mb.data.len, mb.data.data);
        broadcast(mb);
    }
    mb_queue_.clear();
    // Counts fix messages, including those that report no fix.
    fixes_sent_++;
}

// --- Battery ------------------------------------------------------------------------

DroneCanBattery::DroneCanBattery(Bus &bus, uint8_t node_id, const UniqueId &unique_id, uint8_t battery_id,
                                 Source source)
    : DroneCanPeer(bus, node_id, unique_id, "sim.battery"), battery_id_(battery_id), source_(std::move(source))
{
}

void DroneCanBattery::tick(uint64_t now_us)
{
    if (now_us < next_us_) {
        return;
    }
    next_us_ = now_us + PERIOD_US;
    const Reading r = source_ ? source_(now_us) : Reading{};
    uavcan_equipment_power_BatteryInfo info{};
    info.temperature = float(r.temperature_k);
    info.voltage = float(r.voltage);
    info.current = float(r.current_a);
    info.remaining_capacity_wh = float(r.remaining_wh);
    info.full_charge_capacity_wh = float(r.full_charge_wh);
    info.state_of_charge_pct = r.state_of_charge_pct;
    info.state_of_health_pct = r.state_of_health_pct;
    info.battery_id = battery_id_;
    broadcast(info);
    // Built from the same reading as BatteryInfo, so the two messages agree with each other.
    if (aux_) {
        norvane_equipment_power_BatteryInfoAux aux{};
        aux.timestamp.usec = now_us;
        // Limited before narrowing: 256 cells would otherwise wrap to a length of 0.
        aux.voltage_cell.len = uint8_t(std::min<size_t>(r.cells.size(), 255));
        std::copy(r.cells.begin(), r.cells.begin() + aux.voltage_cell.len, aux.voltage_cell.data);
        aux.cycle_count = r.cycle_count;
        aux.nominal_voltage = float(r.nominal_voltage);
        aux.is_powering_off = r.powering_off;
        aux.battery_id = battery_id_;
        broadcast(aux);
    }
    reports_++;
}

// --- MPPT charger -------------------------------------------------------------------

DroneCanMppt::DroneCanMppt(Bus &bus, uint8_t node_id, const UniqueId &unique_id, Reading reading)
    : DroneCanPeer(bus, node_id, unique_id, "sim.mppt"), reading_(reading)
{
}

void DroneCanMppt::tick(uint64_t now_us)
{
    if (now_us < next_us_) {
        return;
    }
    next_us_ = now_us + PERIOD_US;
    mppt_Stream s{};
    s.fault_flags = reading_.fault_flags;
    s.temperature = reading_.temperature_c;
    s.input_voltage = float(reading_.input_voltage);
    s.input_current = float(reading_.input_current);
    // Multiplied from the values just sent, so a receiver finds them consistent: 20 V at 2.5 A
    // gives 50 W. The stream repeats the stored reading whether or not the output is enabled.
    s.input_power = s.input_voltage * s.input_current;
    s.output_voltage = float(reading_.output_voltage);
    s.output_current = float(reading_.output_current);
    s.output_power = s.output_voltage * s.output_current;
    broadcast(s);
}

// Both checks are needed: the type id is shared by a service's request and response, and message
// types are numbered separately. Other transfers are ignored here.
void DroneCanMppt::on_transfer(const DroneCanTransfer &transfer)
{
    mppt_OutputEnableRequest req;
    if (transfer.kind != TransferKind::request || !transfer.decode(req)) {
        return;
    }
    // Counted before the answer check, so a test can see requests that were left unanswered. Those
    // do not switch the output either.
    enable_requests_++;
    if (!answers_) {
        return;
    }
    // Enable wins when both flags are set. With neither set the state is kept, and the response
    // simply reports it.
    if (req.enable) {
        enabled_ = true;
    } else if (req.disable) {
        enabled_ = false;
    }
    mppt_OutputEnableResponse resp{};
    resp.enabled = enabled_;
    respond(transfer, resp);
}

// --- RC receiver --------------------------------------------------------------------

DroneCanRcReceiver::DroneCanRcReceiver(Bus &bus, uint8_t node_id, const UniqueId &unique_id, Source source)
    : DroneCanPeer(bus, node_id, unique_id, "sim.rc"), source_(std::move(source))
{
}

// Also called directly from outside; it leaves next_us_ alone, so an extra message does not move
// the periodic ones. Only the first 32 channels are sent, and an empty list still produces a
// message, unlike in tick.
void DroneCanRcReceiver::send(const std::vector<uint16_t> &values)
{
    dronecan_sensors_rc_RCInput msg{};
    msg.status = status_;
    msg.quality = quality_;
    msg.rcin.len = uint8_t(std::min<size_t>(values.size(), 32));
    std::copy(values.begin(), values.begin() + msg.rcin.len, msg.rcin.data);
    broadcast(msg);
    sent_++;
}

void DroneCanRcReceiver::tick(uint64_t now_us)
{
    if (!source_ || now_us < next_us_) {
        return;
    }
    // Advanced before the source is asked, so an empty result skips a whole period instead of
    // being retried on the next tick.
    next_us_ = now_us + PERIOD_US;
    const std::vector<uint16_t> values = source_(now_us);
    if (!values.empty()) {
        send(values);
    }
}

// --- Sensor node --------------------------------------------------------------------

DroneCanSensorNode::DroneCanSensorNode(Bus &bus, uint8_t node_id, const UniqueId &unique_id, Sources sources,
                                       uint8_t range_sensor_id)
    : DroneCanPeer(bus, node_id, unique_id, "sim.sensors"), sources_(std::move(sources)), range_sensor_id_(range_sensor_id)
{
}

// Turns momentary rates into integrals: over the 0.05 s period a rate of 0.2 becomes 0.01. The
// interval is sent along so that a receiver can divide it out again. With no ground in view the
// integrals are still filled in, and only a quality of 0 marks them unusable.
com_hex_equipment_flow_Measurement DroneCanSensorNode::flow_measurement(const devices::FlowSample &sample)
{
    // The rates of now held over the period that just ended.
    const double period_s = double(PERIOD_US) * 1.0e-6;
    com_hex_equipment_flow_Measurement m{};
    m.integration_interval = float(period_s);
    m.rate_gyro_integral[0] = float(sample.rate_x * period_s);
    m.rate_gyro_integral[1] = float(sample.rate_y * period_s);
    m.flow_integral[0] = float(sample.flow_x * period_s);
    m.flow_integral[1] = float(sample.flow_y * period_s);
    m.quality = sample.ground_in_view ? FLOW_QUALITY : 0;
    return m;
}

void DroneCanSensorNode::tick(uint64_t now_us)
{
    if (now_us < next_us_) {
        return;
    }
    next_us_ = now_us + PERIOD_US;
    double field[3];
    // An unset source is skipped before the call, since calling an empty std::function throws. A
    // source that returns false suppresses its message for this period; one that returns true must
    // have filled all three axes, which start uninitialised.
    if (sources_.magnetic_field && sources_.magnetic_field(field)) {
        uavcan_equipment_ahrs_MagneticFieldStrength2 mag{};
        mag.sensor_id = 0;
        for (int i = 0; i < 3; i++) {
            mag.magnetic_field_ga[i] = float(field[i]);
        }
        broadcast(mag);
    }
    double pressure = 0, temperature = 0;
    // One source supplies both values, so pressure and temperature are sent together or not at
    // all.
    if (sources_.pressure && sources_.pressure(pressure, temperature)) {
        uavcan_equipment_air_data_StaticPressure p{};
        p.static_pressure = float(pressure);
        p.static_pressure_variance = 1.0f;
        broadcast(p);
        uavcan_equipment_air_data_StaticTemperature t{};
        t.static_temperature = float(temperature);
        t.static_temperature_variance = 1.0f;
        broadcast(t);
    }
    double range = 0;
    // A failed range is sent as silence, not as an out-of-range reading.
    if (sources_.range && sources_.range(range)) {
        uavcan_equipment_range_sensor_Measurement m{};
        m.timestamp.usec = now_us;
        m.sensor_id = range_sensor_id_;
        m.sensor_type = uavcan_equipment_range_sensor_Measurement::SENSOR_TYPE_LIDAR;
        m.reading_type = uavcan_equipment_range_sensor_Measurement::READING_TYPE_VALID_RANGE;
        m.range = float(range);
        broadcast(m);
    }
    // Flow has no failure result, so a message goes out every period once a source is set.
    if (sources_.flow) {
        broadcast(flow_measurement(sources_.flow()));
    }
    // Counts periods, not messages: it grows even when no source had anything to send.
    reports_++;
}

}  // namespace sim::can
