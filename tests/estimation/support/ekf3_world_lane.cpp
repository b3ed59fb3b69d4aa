/*
 * Turns a simulated world into the data-layer messages that one filter lane reads. A pass of 2.5
 * ms runs sample(), which steps the pilot and the world and moves the lane's clock, then frame(),
 * which sends the inertial data and the other sensors stamped with that clock; the filter is
 * called after both. Slower sensors hold a next-due time in world microseconds, while the stamps
 * sent to the filter are on the lane's clock. Optical flow takes its own path: sample() integrates
 * it and fly() hands the average straight to the filter after the update.
 */
#include "tests/estimation/support/ekf3_world_lane.h"

#include <math.h>

#include "core/math/math_util.h"
#include "estimation/dal/dal_log_structure.h"
#include "sensors/compass/declination.h"
#include "sim/world/geodesy.h"

namespace ekf3_lane_rig {

namespace {

// These are whole multiples of the 2500 us sample, so a sensor falls due exactly on a pass: 200000
// us is 80 passes, 20000 us is 8.
constexpr uint64_t GPS_INTERVAL_US = 200000;
constexpr uint64_t BARO_INTERVAL_US = 50000;
constexpr uint64_t COMPASS_INTERVAL_US = 20000;
constexpr uint64_t FLOW_INTERVAL_US = 100000;
// Both the limit told to the filter and the distance reported when the ground is out of range.
constexpr int16_t RANGE_MAX_CM = 4000;

Vector3f to_vector(const sim::world::Vec3 &v)
{
    return Vector3f(float(v.x), float(v.y), float(v.z));
}

// The barometer's altitude above mean sea level in the standard atmosphere, m.
double pressure_altitude_m(double pressure_pa)
{
    // 101325 Pa gives 0 m and lower pressure gives a greater height. The caller uses only the
    // difference of two such heights.
    return 44330.77 * (1.0 - pow(pressure_pa / 101325.0, 0.190263));
}

}  // namespace

WorldLane::WorldLane(Lane &l, const Options &options)
    : lane(l),
      gps_enabled_(options.gps),
      rangefinder_(options.rangefinder),
      flow_(options.flow),
      baro_enabled_(options.baro),
      compasses_(options.compasses)
{
    sim::world::WorldOptions w;
    // Five of these steps make one 2500 us sample. The loop count and the 0.2 weights in sample(),
    // and the 0.0025 s in integrate_flow(), depend on this value.
    w.step_us = 500;
    w.earth_rotation = true;
    // A home whose declination is far from zero (about 23 degrees east), where the
    // firmware's declination tables agree with the world's field.
    w.home.lat_deg = HOME_LAT;
    w.home.lon_deg = HOME_LON;
    w.home.alt_m = 20.0;
    // The compasses are calibrated: their hard iron is taken out before the filter.
    for (sim::world::CompassParams &compass : w.compasses) {
        compass.offset_nt = {0, 0, 0};
        if (!options.sensor_errors) {
            compass.noise_nt = 0;
            compass.interference_nt_per_a = {0, 0, 0};
        }
    }
    if (!options.sensor_errors) {
        for (sim::world::ImuParams &imu : w.imus) {
            // The parameters go back to the struct's defaults first, then the mounting offset,
            // noise and vibration are zeroed one by one.
            imu = sim::world::ImuParams{};
            imu.position = {0, 0, 0};
            imu.accel_noise = imu.gyro_noise = 0;
            imu.vibration_accel = imu.vibration_gyro = 0;
        }
        for (sim::world::BaroParams &baro : w.baros) {
            baro = sim::world::BaroParams{};
            baro.noise_pa = 0;
            baro.temperature_noise_k = 0;
        }
        w.gps.antenna = {0, 0, 0};
        w.gps.horizontal_error_m = w.gps.vertical_error_m = 0;
        w.gps.velocity_noise_mps = 0;
    }
    world = sim::world::World::create(w);
    pilot.reset(new truth_pilot::TruthPilot(*world));
    // The lane's clock may already have run, so the world's time is added to this offset. With the
    // lane at 5000000 us and the world at 0, the first sample is stamped 5002500 us.
    t0_us_ = lane.now_us - world->time_us();
    // Home goes out in 1e-7 degrees and centimetres: latitude -41.29 becomes -412900000 and 20 m
    // becomes 2000. The armed bit starts clear, and arm() later edits this same message.
    log_RFRN frn{};
    frn.lat = int32_t(lround(w.home.lat_deg * 1e7));
    frn.lng = int32_t(lround(w.home.lon_deg * 1e7));
    frn.alt = int32_t(lround(w.home.alt_m * 100));
    frn.available_memory = 100000;
    frn.EAS2TAS = 1.0f;
    frn.vehicle_class = 2;
    frn.state_bitmask = flow_ ? NV_DAL::STATE_OPTICALFLOW_ENABLED : 0;
    lane.dal.handle_message(frn);
}

void WorldLane::sample()
{
    // The pilot steers once, before the five world steps, so its commands hold for the whole
    // sample.
    pilot->step();
    Vector3f gyro[2], accel[2];
    for (int i = 0; i < 5; i++) {
        world->step();
        for (int k = 0; k < 2; k++) {
            const sim::world::ImuSample imu = world->imu(k, world->time_us());
            // Five readings weighted 0.2 each give the mean rate and acceleration over the sample,
            // not just the last reading.
            gyro[k] += to_vector(imu.gyro) * 0.2f;
            accel[k] += to_vector(imu.accel) * 0.2f;
        }
    }
    for (int k = 0; k < 2; k++) {
        lane.gyro[k] = gyro[k];
        lane.accel[k] = accel[k];
    }
    // Must be set before frame() is called, because the messages take their time stamps from it.
    lane.now_us = t0_us_ + world->time_us();
    integrate_flow();
}

void WorldLane::frame()
{
    ekf_script::feed_frame(lane.dal, lane.rate, lane.imus, lane.gyro, lane.accel, lane.now_us, lane.imus_in_use);
    feed_gps();
    feed_baro();
    feed_compasses();
    feed_range();
}

// The header and one message per compass go out every frame, but the field and its time stamp
// change only when a reading is due, every eighth pass. The per-compass arrays have two entries,
// so the compass count must not exceed 2.
void WorldLane::feed_compasses()
{
    log_RMGH mgh{};
    mgh.available = compasses_ != 0 ? 1 : 0;
    mgh.count = compasses_;
    mgh.num_enabled = compasses_;
    mgh.auto_declination_enabled = 1;
    mgh.consistent = 1;
    // The compass library's declination, from the same tables.
    mgh.declination = radians(NV_Declination::get_declination(float(HOME_LAT), float(HOME_LON)));
    lane.dal.handle_message(mgh);
    const bool sample = world->time_us() >= next_compass_us_;
    if (sample) {
        next_compass_us_ = world->time_us() + COMPASS_INTERVAL_US;
    }
    for (uint8_t i = 0; i < compasses_; i++) {
        // Starting from the message the layer holds keeps the previous field in place when no new
        // reading is taken, either because none is due or because the compass has failed.
        log_RMGI mgi = lane.dal.compass().RMGI(i);
        mgi.instance = i;
        mgi.use_for_yaw = 1;
        mgi.have_scale_factor = 1;
        sim::world::Vec3 field_nt;
        if (sample && !compass_failed[i] && world->compass(i, field_nt)) {
            compass_update_us_[i] = uint32_t(lane.now_us);
            // nT to milligauss, turned by the misalignment about the body's z axis.
            const float c = cosf(compass_misalignment[i]);
            const float s = sinf(compass_misalignment[i]);
            const Vector3f f = to_vector(field_nt) * 0.01f;
            // With a misalignment of pi/2, a field of 20000 nT along x is 200 milligauss and comes
            // out as about 0 in x and 200 in y.
            mgi.field_x = c * f.x - s * f.y;
            mgi.field_y = s * f.x + c * f.y;
            mgi.field_z = f.z;
        }
        mgi.healthy = compass_failed[i] ? 0 : 1;
        mgi.last_update_usec = compass_update_us_[i];
        lane.dal.handle_message(mgi);
    }
}

// The status message goes out every frame; the position and velocity message follows only when a
// due report has a fix.
void WorldLane::feed_gps()
{
    // The receiver's last report stands until it sends the next one.
    log_RGPI &gpi = last_gpi_;
    const sim::world::GpsParams &params = world->options().gps;
    gpi.lag_sec = gps_enabled_ ? float(params.latency_s) : 0.0f;
    gpi.antenna_offset_x = float(params.antenna.x);
    gpi.antenna_offset_y = float(params.antenna.y);
    gpi.antenna_offset_z = float(params.antenna.z);
    gpi.flags |= NV_DAL_GPS::LAG_VALID;
    // Between reports the stored status is repeated. Without a GPS that is the zeroed status, with
    // only the lag marked valid.
    if (!gps_enabled_ || world->time_us() < next_gps_us_) {
        lane.dal.handle_message(gpi);
        return;
    }
    // Moved on before the fix is checked, so a receiver without a fix still reports at 5 Hz. A
    // change of gps_on therefore shows at the next due report, up to 200 ms later.
    next_gps_us_ = world->time_us() + GPS_INTERVAL_US;
    const sim::world::GpsFix fix = world->gps(world->time_us());
    if (!gps_on || !fix.has_fix) {
        // Only the status and satellite count change here; the flags stay as the last good report
        // left them.
        gpi.status = NV_DAL_GPS::NO_FIX;
        gpi.num_sats = 0;
        lane.dal.handle_message(gpi);
        return;
    }
    gpi.flags = NV_DAL_GPS::LAG_VALID | NV_DAL_GPS::HAVE_VERTICAL_VELOCITY | NV_DAL_GPS::HORIZONTAL_ACCURACY_VALID |
                NV_DAL_GPS::VERTICAL_ACCURACY_VALID | NV_DAL_GPS::SPEED_ACCURACY_VALID;
    gpi.status = NV_DAL_GPS::GPS_OK_FIX_3D;
    gpi.num_sats = gps_sats != 0 ? gps_sats : uint8_t(fix.satellites);
    lane.dal.handle_message(gpi);

    Location loc;
    loc.lat = int32_t(lround(fix.position.lat_deg * 1e7));
    loc.lng = int32_t(lround(fix.position.lon_deg * 1e7));
    // The glitch shifts the position alone. The velocity below stays the receiver's own, so the
    // two disagree while a glitch is changing.
    loc.offset(gps_glitch_ned.x, gps_glitch_ned.y);
    log_RGPJ gpj{};
    gpj.last_message_time_ms = uint32_t(lane.now_us / 1000);
    gpj.velocity_x = float(fix.velocity_ned.x);
    gpj.velocity_y = float(fix.velocity_ned.y);
    gpj.velocity_z = float(fix.velocity_ned.z);
    gpj.speed_accuracy = float(fix.speed_accuracy_mps);
    gpj.lat = loc.lat;
    gpj.lng = loc.lng;
    // The glitch is positive down, so it is subtracted: 5 m of it at 20 m altitude reports 1500
    // cm.
    gpj.alt = int32_t(lround((fix.position.alt_m - double(gps_glitch_ned.z)) * 100.0));
    gpj.horizontal_accuracy = float(fix.horizontal_accuracy_m);
    gpj.vertical_accuracy = float(fix.vertical_accuracy_m);
    gpj.hdop = uint16_t(lround(fix.hdop * 100.0));
    lane.dal.handle_message(gpj);
}

void WorldLane::feed_baro()
{
    log_RBRH brh{};
    // Sent every frame, even with the barometer off, when it announces no instances.
    brh.num_instances = baro_enabled_ ? 1 : 0;
    lane.dal.handle_message(brh);
    if (!baro_enabled_ || world->time_us() < next_baro_us_) {
        return;
    }
    next_baro_us_ = world->time_us() + BARO_INTERVAL_US;
    const double pressure = world->baro(0).pressure_pa;
    // Zero means not yet calibrated. The first reading becomes the reference, so it reports
    // altitude 0 and the world must still be on the ground then.
    if (ground_pressure_pa_ == 0.0) {
        ground_pressure_pa_ = pressure;  // calibrated on the ground
    }
    log_RBRI bri{};
    bri.last_update_ms = uint32_t(lane.now_us / 1000);
    bri.altitude = float(pressure_altitude_m(pressure) - pressure_altitude_m(ground_pressure_pa_));
    // Down is positive in the truth, so adding it subtracts the true height: altitude 10.3 m at z
    // = -10 m is an error of 0.3 m.
    baro_error = bri.altitude + float(world->state().position_ned.z);
    bri.healthy = 1;
    bri.instance = 0;
    lane.dal.handle_message(bri);
}

void WorldLane::feed_range()
{
    if (!rangefinder_) {
        return;
    }
    log_RRNH rnh{};
    rnh.ground_clearance_cm = 10;
    rnh.max_distance_cm = RANGE_MAX_CM;
    rnh.num_sensors = 1;
    lane.dal.handle_message(rnh);
    log_RRNI rni{};
    rni.orientation = uint8_t(NV_DAL_RangeFinder::DOWNWARD);
    rni.instance = 0;
    const double range = world->range_to_ground({0, 0, 0}, {0, 0, 1});
    // The finite check comes first so that a ray that misses the ground is not rounded to an
    // integer. A range of exactly 40 m counts as out of range.
    const bool good = isfinite(range) && range * 100.0 < RANGE_MAX_CM;
    rni.status = uint8_t(good ? NV_DAL_RangeFinder_Backend::Status::Good : NV_DAL_RangeFinder_Backend::Status::OutOfRangeHigh);
    rni.distance_cm = good ? uint16_t(lround(range * 100.0)) : uint16_t(RANGE_MAX_CM);
    lane.dal.handle_message(rni);
}

void WorldLane::integrate_flow()
{
    if (!flow_) {
        return;
    }
    const sim::world::BodyState &state = world->state();
    // Turned into body axes, as the flow sensor sees the motion. The state at the end of the
    // sample stands for the whole 2.5 ms.
    const sim::world::Vec3 velocity = state.attitude.rotate_inverse(state.velocity_ned);
    const double range = world->range_to_ground({0, 0, 0}, {0, 0, 1});
    flow_integral_.add(sim::devices::FlowTruth::of(velocity, state.rates_body, range), 0.0025);
}

// Called from fly() alone, so the first report averages over everything integrated since the
// beginning, including the samples taken in start().
void WorldLane::feed_flow()
{
    if (!flow_ || world->time_us() < next_flow_us_) {
        return;
    }
    next_flow_us_ = world->time_us() + FLOW_INTERVAL_US;
    const sim::devices::FlowIntegral &f = flow_integral_;
    // Guards the divisions below. Dividing the integral by its time gives a mean rate: 0.05 rad
    // over 0.1 s is 0.5 rad/s.
    if (f.seconds > 0.0) {
        const double s = f.seconds;
        const uint8_t quality = f.last.ground_in_view ? 255 : 0;
        lane.ekf.writeOptFlowMeas(quality, Vector2f(float(f.flow_x / s), float(f.flow_y / s)),
                                  Vector2f(float(f.rate_x / s), float(f.rate_y / s)), uint32_t(lane.now_us / 1000),
                                  Vector3f(), 0.0f);
    }
    flow_integral_.clear();
}

bool WorldLane::start()
{
    // Gives the filter at most 5 s of world time. Success returns before any UpdateFilter() call,
    // so fly() makes the first one.
    for (int i = 0; i < 2000; i++) {
        sample();
        frame();
        if (lane.ekf.InitialiseFilter()) {
            return true;
        }
    }
    return false;
}

// Sensors are fed before the filter steps, and flow after it, so a flow report is first used by
// the next update. A count of 400 flies one second.
void WorldLane::fly(uint32_t n, const std::function<void()> &each)
{
    for (uint32_t i = 0; i < n; i++) {
        sample();
        frame();
        lane.ekf.UpdateFilter();
        feed_flow();
        if (each) {
            each();
        }
    }
}

void WorldLane::arm(bool armed)
{
    log_RFRN frn = lane.dal.RFRN();
    // Clearing the armed bit before setting it lets one line arm and disarm, and keeps the other
    // bits, such as optical flow enabled.
    frn.state_bitmask = uint8_t((frn.state_bitmask & ~NV_DAL::STATE_ARMED) | (armed ? NV_DAL::STATE_ARMED : 0));
    lane.dal.handle_message(frn);
}

Quaternion WorldLane::truth_attitude() const
{
    const sim::world::Quat &q = world->state().attitude;
    return Quaternion(float(q.w), float(q.x), float(q.y), float(q.z));
}

Vector3f WorldLane::truth_velocity() const
{
    return to_vector(world->state().velocity_ned);
}

Vector3f WorldLane::truth_position() const
{
    return to_vector(world->state().position_ned);
}

// Converts the lane's integer position back to degrees and metres, then to NED about the world's
// home, so it can be compared directly with truth_position().
Vector3f WorldLane::lane_position(const NavEKF3_core &core) const
{
    Location loc;
    core.getLLH(loc);
    sim::world::Geodetic g;
    g.lat_deg = loc.lat * 1e-7;
    g.lon_deg = loc.lng * 1e-7;
    g.alt_m = loc.alt * 0.01;
    return to_vector(sim::world::geodetic_to_ned(world->options().home, g));
}

}  // namespace ekf3_lane_rig
