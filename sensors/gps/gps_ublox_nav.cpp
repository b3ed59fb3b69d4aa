// Navigation decoding: the NAV messages turned into the instance's fix record, the rule
// that says when a fix is complete, the rover's relative position for the yaw, and the
// receiver's monitor and raw-measurement logs.
#include "board/hal/gcs_text.h"
#include "board/hal/system.h"
#include "core/logger/logger.h"
#include "core/math/math_util.h"
#include "sensors/gps/gps_log_structure.h"
#include "sensors/gps/gps_ublox.h"

namespace {

// NAV-STATUS and NAV-SOL fix flags.
constexpr uint8_t FIX_OK = 1 << 0;
constexpr uint8_t DIFF_SOLUTION = 1 << 1;
// NAV-PVT flags: carrier-phase float and fixed solutions.
constexpr uint8_t CARRIER_FLOAT = 1 << 6;
constexpr uint8_t CARRIER_FIXED = 1 << 7;
// NAV-STATUS gpsFix and NAV-PVT fixType.
constexpr uint8_t FIX_TYPE_2D = 2;
constexpr uint8_t FIX_TYPE_3D = 3;
constexpr uint8_t FIX_TYPE_GNSS_DEAD_RECKONING = 4;
// NAV-TIMEGPS: the week is valid.
constexpr uint8_t WEEK_VALID = 1 << 1;
// NAV-RELPOSNED: gnssFixOK, relPosValid, carrier fixed, isMoving and relPosHeadingValid
// must all be set, and none of carrier float, refPosMiss and refObsMiss.
constexpr uint32_t RELPOS_REQUIRED = 0x135;
// The two masks share no bits: 0x135 is bits 0, 2, 4, 5 and 8, and 0xC8 is bits 3, 6 and 7. The
// carrier solution takes bits 3 and 4, so "fixed" needs bit 4 set and bit 3 clear, which takes
// both tests.
constexpr uint32_t RELPOS_REFUSED = 0xC8;
// The rover's baseline vouches for a fix this long.
constexpr uint32_t RELPOS_MAX_AGE_MS = 400;

// NAV-POSLLH and NAV-PVT lengths and speeds are in millimetres, those of NAV-VELNED and
// NAV-RELPOSNED in centimetres. The fix record uses metres.
constexpr float MM = 0.001f;
constexpr float CM = 0.01f;
constexpr float DEG_1E5 = 1e-5f;

// The correction flags are looked at only for a 3D fix; a 2D fix stays 2D whatever they say.
NV_GPS::GPS_Status pvt_status(const ubx::NavPvt &pvt)
{
    switch (pvt.fix_type) {
    case FIX_TYPE_2D:
        return NV_GPS::FIX_2D;
    case FIX_TYPE_3D:
        // The best solution is tested first, because a carrier solution can also have the
        // differential flag set. Flags 0x82 give RTK fixed, 0x42 RTK float and 0x02 DGPS.
        if ((pvt.flags & CARRIER_FIXED) != 0) {
            return NV_GPS::FIX_3D_RTK_FIXED;
        }
        if ((pvt.flags & CARRIER_FLOAT) != 0) {
            return NV_GPS::FIX_3D_RTK_FLOAT;
        }
        return (pvt.flags & DIFF_SOLUTION) != 0 ? NV_GPS::FIX_3D_DGPS : NV_GPS::FIX_3D;
    case FIX_TYPE_GNSS_DEAD_RECKONING:
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "Unexpected state %d", pvt.flags);
        return NV_GPS::FIX_3D;
    default:
        // Besides type 0, dead reckoning alone (1) and time only (5) end up here, as neither gives
        // a satellite position.
        return NV_GPS::NO_FIX;
    }
}

}  // namespace

// True means that a navigation message has completed a fix; the other classes are handled for
// their side effects and return false. The fields are read from the parser's current payload, so
// this must run while that message is still in the buffer.
bool NV_GPS_UBLOX::_parse_gps()
{
    const ubx::Fields f(parser.payload(), parser.payload_length());
    const uint8_t msg_id = parser.msg_id();
    switch (parser.msg_class()) {
    case ubx::CLASS_ACK:
        if (msg_id == ubx::ACK_ACK) {
            handle_ack(f);
        } else if (msg_id == ubx::ACK_NAK) {
            handle_nak(f);
        }
        return false;
    case ubx::CLASS_CFG:
        handle_cfg(msg_id, f);
        return false;
    case ubx::CLASS_MON:
        parse_mon(msg_id, f);
        return false;
    case ubx::CLASS_RXM:
        parse_rxm(msg_id, f);
        return false;
    case ubx::CLASS_NAV:
        return parse_nav(msg_id, f);
    default:
        unexpected_message();
        return false;
    }
}

// The completeness test runs after each navigation message used for the fix, not just after the
// position. A PVT held back for its baseline can thus be completed by the NAV-RELPOSNED that
// follows it.
bool NV_GPS_UBLOX::parse_nav(uint8_t msg_id, const ubx::Fields &f)
{
    switch (msg_id) {
    case ubx::NAV_POSLLH:
        handle_posllh(f);
        break;
    case ubx::NAV_STATUS:
        handle_status(f);
        break;
    case ubx::NAV_DOP:
        handle_dop(f);
        break;
    case ubx::NAV_SOL:
        handle_sol(f);
        break;
    case ubx::NAV_PVT:
        handle_pvt(f);
        break;
    case ubx::NAV_VELNED:
        handle_velned(f);
        break;
    case ubx::NAV_TIMEGPS:
        handle_timegps(f);
        break;
    case ubx::NAV_SVINFO:
        handle_svinfo(f);
        return false;
    case ubx::NAV_RELPOSNED:
        // The baseline is used by the rover alone. In any other role the message counts as
        // unexpected and may in time be switched off.
        if (role == NV_GPS::GPS_ROLE_MB_ROVER) {
            handle_relposned(f);
            break;
        }
        unexpected_message();
        return false;
    default:
        unexpected_message();
        return false;
    }
    return fix_complete();
}

void NV_GPS_UBLOX::set_position(uint32_t itow, int32_t lon, int32_t lat, int32_t height, int32_t hmsl,
                                uint32_t h_acc, uint32_t v_acc)
{
    // fix_complete compares this time with that of the velocity, to pair the two by epoch.
    _last_pos_time = itow;
    state.location.lng = lon;
    state.location.lat = lat;
    // The difference is taken in 64 bits because two 32-bit heights of opposite sign could
    // overflow. A mean-sea-level height of 100000 mm and an ellipsoid height of 147000 mm give -47
    // m.
    state.undulation = float(int64_t(hmsl) - height) * MM;
    state.have_undulation = true;
    // Millimetres become centimetres with the remainder cut off: 12345 gives 1234.
    set_alt_amsl_cm(state, hmsl / 10);
    state.horizontal_accuracy = float(h_acc) * MM;
    state.vertical_accuracy = float(v_acc) * MM;
    state.have_horizontal_accuracy = true;
    state.have_vertical_accuracy = true;
    _new_position = true;
}

void NV_GPS_UBLOX::handle_posllh(const ubx::Fields &f)
{
    if (havePvtMsg) {
        // With PVT present this message is not used. Setting its bit marks the rate as still to be
        // corrected, and the next poll makes _verify_rate ask for 0.
        _unconfigured_messages |= CONFIG_RATE_POSLLH;
        return;
    }
    ubx::NavPosllh pos;
    if (!ubx::decode(f, pos)) {
        return;
    }
    check_new_itow(pos.itow, f.length() + UBX_Parser::FRAME_OVERHEAD);
    set_position(pos.itow, pos.lon, pos.lat, pos.height, pos.hmsl, pos.h_acc, pos.v_acc);
    // NAV-POSLLH carries no fix type, so the status comes from the last NAV-STATUS or NAV-SOL,
    // held in next_fix.
    state.status = next_fix;
}

// NAV-STATUS and NAV-SOL share this rule. Without FIX_OK the fix type is ignored and the result is
// no fix. Flags 0x03 with type 3 give DGPS, and 0x01 with type 3 a plain 3D fix.
void NV_GPS_UBLOX::set_next_fix_from(const ubx::NavFix &fix)
{
    next_fix = NV_GPS::NO_FIX;
    if ((fix.flags & FIX_OK) != 0) {
        if (fix.gps_fix == FIX_TYPE_3D) {
            next_fix = (fix.flags & DIFF_SOLUTION) != 0 ? NV_GPS::FIX_3D_DGPS : NV_GPS::FIX_3D;
        } else if (fix.gps_fix == FIX_TYPE_2D) {
            next_fix = NV_GPS::FIX_2D;
        }
    }
    // A lost fix counts at once; a fix waits for the position it belongs to.
    if (next_fix == NV_GPS::NO_FIX) {
        state.status = NV_GPS::NO_FIX;
    }
}

void NV_GPS_UBLOX::handle_status(const ubx::Fields &f)
{
    if (havePvtMsg) {
        _unconfigured_messages |= CONFIG_RATE_STATUS;
        return;
    }
    ubx::NavFix fix;
    if (ubx::decode_status(f, fix)) {
        set_next_fix_from(fix);
    }
}

void NV_GPS_UBLOX::handle_dop(const ubx::Fields &f)
{
    ubx::NavDop dop;
    if (!ubx::decode(f, dop)) {
        return;
    }
    // From here on NAV-SOL and NAV-PVT stop filling in the dilution values from their position
    // figure.
    noReceivedHdop = false;
    state.hdop = dop.h_dop;
    state.vdop = dop.v_dop;
}

void NV_GPS_UBLOX::handle_sol(const ubx::Fields &f)
{
    ubx::NavSol sol;
    if (!ubx::decode(f, sol)) {
        return;
    }
    if (havePvtMsg) {
        // handle_pvt stores no week, so the week is still worth taking from NAV-SOL; the rest of
        // the message is ignored.
        state.week = uint16_t(sol.week);
        return;
    }
    set_next_fix_from(sol.fix);
    if (noReceivedHdop) {
        state.hdop = sol.p_dop;
    }
    state.num_sats = sol.num_sv;
    // The time is taken only with a fix of at least 2D. The test relies on the status values being
    // in rising order of quality.
    if (next_fix >= NV_GPS::FIX_2D) {
        state.last_update_ms = NV_HAL::millis();
        state.week_ms = sol.itow;
        state.week = uint16_t(sol.week);
    }
}

void NV_GPS_UBLOX::handle_pvt(const ubx::Fields &f)
{
    ubx::NavPvt pvt;
    if (!ubx::decode(f, pvt)) {
        return;
    }
    // From the first decoded PVT on, the separate position, status and velocity messages are
    // dropped and _verify_rate wants them at rate 0.
    havePvtMsg = true;
    check_new_itow(pvt.itow, f.length() + UBX_Parser::FRAME_OVERHEAD);
    // fix_complete compares this with the baseline's time, to tell whether both belong to the same
    // epoch.
    _last_pvt_itow = pvt.itow;
    set_position(pvt.itow, pvt.lon, pvt.lat, pvt.height, pvt.hmsl, pvt.h_acc, pvt.v_acc);
    next_fix = pvt_status(pvt);
    state.status = next_fix;
    state.num_sats = pvt.num_sv;
    state.ground_speed = float(pvt.g_speed) * MM;
    // The heading is in units of 1e-5 degree, so 9000000 is 90 degrees.
    state.ground_course = wrap_360(float(pvt.head_mot) * DEG_1E5);
    state.velocity = Vector3f(float(pvt.vel_n), float(pvt.vel_e), float(pvt.vel_d)) * MM;
    state.have_vertical_velocity = true;
    state.speed_accuracy = float(pvt.s_acc) * MM;
    state.have_speed_accuracy = true;
    // Until a NAV-DOP arrives, the position dilution stands in for both the horizontal and the
    // vertical value.
    if (noReceivedHdop) {
        state.hdop = pvt.p_dop;
        state.vdop = pvt.p_dop;
    }
    state.last_update_ms = NV_HAL::millis();
    state.week_ms = pvt.itow;
    // Position and velocity get the same time and both new flags are set, so a single PVT meets
    // the pairing test in fix_complete.
    _last_vel_time = pvt.itow;
    _new_speed = true;
}

void NV_GPS_UBLOX::handle_velned(const ubx::Fields &f)
{
    if (havePvtMsg) {
        _unconfigured_messages |= CONFIG_RATE_VELNED;
        return;
    }
    ubx::NavVelned vel;
    if (!ubx::decode(f, vel)) {
        return;
    }
    check_new_itow(vel.itow, f.length() + UBX_Parser::FRAME_OVERHEAD);
    _last_vel_time = vel.itow;
    state.ground_speed = float(vel.g_speed) * CM;
    state.ground_course = wrap_360(float(vel.heading) * DEG_1E5);
    state.velocity = Vector3f(float(vel.vel_n), float(vel.vel_e), float(vel.vel_d)) * CM;
    state.have_vertical_velocity = true;
    velocity_to_speed_course(state);
    state.speed_accuracy = float(vel.s_acc) * CM;
    state.have_speed_accuracy = true;
    _new_speed = true;
}

void NV_GPS_UBLOX::handle_timegps(const ubx::Fields &f)
{
    ubx::NavTimegps time;
    // The week is taken only when the receiver marks it valid; otherwise the earlier one stays.
    if (ubx::decode(f, time) && (time.valid & WEEK_VALID) != 0) {
        state.week = uint16_t(time.week);
    }
}

void NV_GPS_UBLOX::handle_relposned(const ubx::Fields &f)
{
    ubx::NavRelposned rel;
    if (!ubx::decode(f, rel)) {
        return;
    }
    // The epoch is noted even if the solution is refused below. fix_complete can then match it and
    // let the fix through, instead of holding it until the baseline is too old.
    _last_relposned_itow = rel.itow;
    const float heading_deg = float(rel.rel_pos_heading) * DEG_1E5;
    const float length_m = float(rel.rel_pos_length) * CM;
    const float down_m = float(rel.rel_pos_d) * CM;
    const float accuracy_deg = float(rel.acc_heading) * DEG_1E5;
    const uint32_t now = NV_HAL::millis();
    if ((rel.flags & RELPOS_REQUIRED) == RELPOS_REQUIRED && (rel.flags & RELPOS_REFUSED) == 0) {
        // The age is renewed only when the yaw calculation accepts the baseline. A solution that
        // passes the flags but fails here leaves _last_relposned_ms and the earlier accuracy as
        // they were.
        if (calculate_moving_base_yaw(heading_deg, length_m, down_m)) {
            state.have_yaw_accuracy = true;
            state.yaw_accuracy = accuracy_deg;
            _last_relposned_ms = now;
        }
    } else {
        state.have_yaw_accuracy = false;
    }
    // The relative position is recorded whether or not it was good enough for the yaw.
    state.relpos_heading_deg = heading_deg;
    state.relpos_length_m = length_m;
    state.relpos_down_m = down_m;
    state.relpos_heading_accuracy_deg = accuracy_deg;
    state.relpos_time_ms = now;
}

bool NV_GPS_UBLOX::fix_complete()
{
    if (state.have_yaw) {
        // Unsigned subtraction gives the right age even after the millisecond counter wraps. An
        // accepted baseline 300 ms old still holds the fix to its epoch; one 401 ms old does not.
        if (NV_HAL::millis() - _last_relposned_ms <= RELPOS_MAX_AGE_MS) {
            // The fix waits for the baseline of the same epoch.
            if (_last_relposned_itow != _last_pvt_itow) {
                return false;
            }
        } else {
            // With the baseline too old, the yaw is withdrawn and the fix goes on without it, so
            // losing the base does not stop position updates.
            state.have_yaw = false;
        }
    }
    // Both halves must be new and of the same epoch. A position at 1000 ms does not pair with a
    // velocity at 1200 ms; the fix waits until the times agree.
    if (_new_position && _new_speed && _last_vel_time == _last_pos_time) {
        // Clearing both flags makes sure that one epoch is reported once, even when further
        // messages of it follow.
        _new_position = false;
        _new_speed = false;
        return true;
    }
    return false;
}

void NV_GPS_UBLOX::unexpected_message()
{
    // Every 256th of them switches the message off.
    if (++_unexpected_message == 0) {
        // One count is shared by all unexpected messages, so the one switched off is whichever
        // brings the count round to 0.
        _configure_message_rate(parser.msg_class(), parser.msg_id(), 0);
    }
}

// --- Monitor and raw-measurement messages ---------------------------------------------

void NV_GPS_UBLOX::parse_mon(uint8_t msg_id, const ubx::Fields &f)
{
    switch (msg_id) {
    case ubx::MON_VER:
        handle_mon_ver(f);
        break;
    case ubx::MON_HW: {
        ubx::MonHw hw;
        if (ubx::decode(f, hw)) {
            log_mon_hw(hw);
        }
        break;
    }
    case ubx::MON_HW2: {
        ubx::MonHw2 hw2;
        if (ubx::decode(f, hw2)) {
            log_mon_hw2(hw2);
        }
        break;
    }
    default:
        unexpected_message();
        break;
    }
}

void NV_GPS_UBLOX::parse_rxm(uint8_t msg_id, const ubx::Fields &f)
{
    // With raw data off, both raw messages fall through to unexpected_message, so a receiver still
    // sending them is told to stop sooner or later.
    const bool raw_wanted = gps._raw_data.get() != 0;
    if (raw_wanted && msg_id == ubx::RXM_RAW) {
        log_rxm_raw(f);
    } else if (raw_wanted && msg_id == ubx::RXM_RAWX) {
        log_rxm_rawx(f);
    } else {
        unexpected_message();
    }
}

void NV_GPS_UBLOX::log_mon_hw(const ubx::MonHw &hw)
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr || !should_log()) {
        return;
    }
    // The packet starts zeroed, so a field not filled in below is written as 0 and not as stack
    // contents.
    log_Ubx1 pkt = zeroed_packet<log_Ubx1>(LOG_GPS_UBX1_MSG);
    pkt.time_us = NV_HAL::micros64();
    pkt.instance = state.instance;
    pkt.noise_per_ms = hw.noise_per_ms;
    pkt.jam_ind = hw.jamming;
    pkt.a_power = hw.antenna_power;
    pkt.agc_cnt = hw.agc_count;
    // The mask of settings still open goes into the log with the hardware state, which shows how
    // far the configuration had got.
    pkt.config = _unconfigured_messages;
    logger->WriteBlock(&pkt, sizeof(pkt));
}

void NV_GPS_UBLOX::log_mon_hw2(const ubx::MonHw2 &hw2)
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr || !should_log()) {
        return;
    }
    log_Ubx2 pkt = zeroed_packet<log_Ubx2>(LOG_GPS_UBX2_MSG);
    pkt.time_us = NV_HAL::micros64();
    pkt.instance = state.instance;
    pkt.ofs_i = hw2.ofs_i;
    pkt.mag_i = hw2.mag_i;
    pkt.ofs_q = hw2.ofs_q;
    pkt.mag_q = hw2.mag_q;
    logger->WriteBlock(&pkt, sizeof(pkt));
}

void NV_GPS_UBLOX::log_rxm_raw(const ubx::Fields &f)
{
    ubx::RxmRaw raw;
    NV_Logger *logger = NV::logger();
    // Decoding comes last, so no work is spent on the payload when there is nowhere to log it.
    if (logger == nullptr || !should_log() || !ubx::decode(f, raw)) {
        return;
    }
    // All records of one message share this time, so they can be grouped again when the log is
    // read.
    const uint64_t now = NV_HAL::micros64();
    for (uint8_t i = 0; i < raw.blocks; i++) {
        const ubx::RxmRawBlock sv = ubx::raw_block(f, i);
        log_GPS_RAW pkt = zeroed_packet<log_GPS_RAW>(LOG_GPS_RAW_MSG);
        pkt.time_us = now;
        pkt.itow = raw.itow;
        pkt.week = raw.week;
        // The satellite count is logged as reported, while the loop runs on raw.blocks.
        pkt.num_sv = raw.num_sv;
        pkt.sv = sv.sv;
        pkt.cp_mes = sv.cp_mes;
        pkt.pr_mes = sv.pr_mes;
        pkt.do_mes = sv.do_mes;
        pkt.mes_qi = sv.mes_qi;
        pkt.cno = sv.cno;
        pkt.lli = sv.lli;
        logger->WriteBlock(&pkt, sizeof(pkt));
    }
}

void NV_GPS_UBLOX::log_rxm_rawx(const ubx::Fields &f)
{
    ubx::RxmRawx raw;
    NV_Logger *logger = NV::logger();
    if (logger == nullptr || !should_log() || !ubx::decode(f, raw)) {
        return;
    }
    const uint64_t now = NV_HAL::micros64();
    // The header is written first, followed by one record for each measurement. The receiver time,
    // week and leap seconds are stored only here.
    log_GPS_RAWH head = zeroed_packet<log_GPS_RAWH>(LOG_GPS_RAWH_MSG);
    head.time_us = now;
    head.rcv_time = raw.rcv_tow;
    head.week = raw.week;
    head.leap_s = raw.leap_s;
    head.num_meas = raw.num_meas;
    head.rec_stat = raw.rec_stat;
    logger->WriteBlock(&head, sizeof(head));
    for (uint8_t i = 0; i < raw.blocks; i++) {
        const ubx::RxmRawxBlock m = ubx::rawx_block(f, i);
        log_GPS_RAWS pkt = zeroed_packet<log_GPS_RAWS>(LOG_GPS_RAWS_MSG);
        // This shared time is what ties a measurement to its header.
        pkt.time_us = now;
        pkt.pr_mes = m.pr_mes;
        pkt.cp_mes = m.cp_mes;
        pkt.do_mes = m.do_mes;
        pkt.gnss_id = m.gnss_id;
        pkt.sv_id = m.sv_id;
        pkt.freq_id = m.freq_id;
        pkt.locktime = m.locktime;
        pkt.cno = m.cno;
        pkt.pr_stdev = m.pr_stdev;
        pkt.cp_stdev = m.cp_stdev;
        pkt.do_stdev = m.do_stdev;
        pkt.trk_stat = m.trk_stat;
        logger->WriteBlock(&pkt, sizeof(pkt));
    }
}
