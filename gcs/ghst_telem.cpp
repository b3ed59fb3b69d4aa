/*
 * Turns battery, GPS, heading and barometer readings into fixed-size GHST downlink frames. Decoded
 * receiver frames enter through process_frame, where those with link statistics refresh the
 * RF-mode handling and the flag that opens or closes the scheduler's entries. When a frame is
 * asked for, get_telem_data runs the scheduler, whose chosen entry has its calc method fill
 * _payload and mark it pending. fill_frame then copies it out and clears the mark. One buffer
 * serves all frame types, so a frame must be copied out before the next is built.
 */
#include "gcs/ghst_telem.h"

#include <math.h>
#include <string.h>

#include "board/hal/analog_in.h"
#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/math/math_util.h"
#include "core/serial_manager/serial_manager.h"
#include "estimation/ahrs/ahrs.h"
#include "gcs/gcs.h"
#include "io/rc_channel/rc_channels.h"
#include "io/rc_protocol/rc_protocol.h"
#include "sensors/baro/baro.h"
#include "sensors/battery/battery_monitor.h"
#include "sensors/compass/compass.h"
#include "sensors/gps/gps.h"

NV_GHST_Telem *NV_GHST_Telem::_singleton;

namespace {

// RF modes with their own frame rates.
constexpr uint8_t RF_MODE_RACE250 = 6;
constexpr uint8_t RF_MODE_RACE500 = 10;
constexpr uint32_t RF_MODE_EVALUATION_MS = 5000;
// The GPS frame's altitude: metres, offset so that the receiver sees no negative value.
constexpr int32_t GPS_ALTITUDE_MAX_M = 5000;
constexpr int32_t GPS_ALTITUDE_OFFSET_M = 1000;

// The conversion of an unsigned field: 0 for a negative value, the highest value above
// the field's range.
uint16_t unsigned16(float value)
{
    // The clamp comes before the cast because converting an out-of-range float to uint16_t is
    // undefined. 700 A in hundredths is 70000 and goes out as 65535.
    return uint16_t(constrain_float(roundf(value), 0.0f, 65535.0f));
}

// Low byte first, whatever the processor's own order: 0x1234 is stored as 0x34, 0x12.
void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Low half first, so the whole value is little-endian: 0x12345678 becomes 78 56 34 12.
void put32(uint8_t *p, uint32_t v)
{
    put16(p, uint16_t(v));
    put16(p + 2, uint16_t(v >> 16));
}

struct EntryRates {
    uint32_t weight, min_period_ms;
};

}  // namespace

NV_GHST_Telem::~NV_GHST_Telem()
{
    // Only the registered object clears the pointer; destroying another instance leaves the
    // singleton reachable.
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

NV_GHST_Telem *NV_GHST_Telem::get_singleton()
{
    // Arming blocks only the allocation. Once the object exists it is returned armed or not, so
    // callers must handle null just until then.
    if (_singleton == nullptr && !hal.util->get_soft_armed()) {
        _singleton = new NV_GHST_Telem();
        if (_singleton != nullptr) {
            _singleton->init();
        }
    }
    return _singleton;
}

bool NV_GHST_Telem::init()
{
    const NV_SerialManager *serial = NV::serialmanager();
    if (serial == nullptr || serial->find_protocol_instance(NV_SerialManager::PROTOCOL_RC_INPUT, 0) == nullptr) {
        return false;
    }
    return NV_RCTelemetry::init();
}

void NV_GHST_Telem::setup_wfq_scheduler()
{
    // The calls carry no index, so their order has to match the Entry enum, which process_packet
    // and update_custom_telemetry_rates use to address the same slots.
    add_scheduler_entry(50, 120);     // heading and barometer
    add_scheduler_entry(200, 1000);   // a turn without a frame
    add_scheduler_entry(1300, 500);   // battery
    add_scheduler_entry(550, 280);    // GPS
    add_scheduler_entry(550, 280);    // GPS secondary
}

// The idle entry keeps its rates.
void NV_GHST_Telem::update_custom_telemetry_rates(uint8_t rf_mode)
{
    // Both race modes share one set of rates, so a switch between them needs no update. The setup
    // rates stay in force until the first race mode is seen; leaving it installs the other values
    // here, not the setup ones.
    const bool custom = rf_mode == RF_MODE_RACE250 || rf_mode == RF_MODE_RACE500;
    const EntryRates attitude = custom ? EntryRates{1000, 1000} : EntryRates{1000, 3000};
    const EntryRates battery = custom ? EntryRates{1000, 1000} : EntryRates{1000, 2000};
    const EntryRates gps = custom ? EntryRates{550, 500} : EntryRates{550, 1000};
    set_scheduler_entry(ATTITUDE, attitude.weight, attitude.min_period_ms);
    set_scheduler_entry(BATTERY, battery.weight, battery.min_period_ms);
    set_scheduler_entry(GPS, gps.weight, gps.min_period_ms);
    set_scheduler_entry(GPS_SECONDARY, gps.weight, gps.min_period_ms);
}

bool NV_GHST_Telem::is_packet_ready(uint8_t, bool)
{
    // One flag gates every entry alike: nothing is ready until a link statistics frame has shown
    // that the receiver's mode supports telemetry.
    return _telem_rf_mode_supported;
}

void NV_GHST_Telem::process_packet(uint8_t index)
{
    switch (index) {
    case ATTITUDE:
        calc_attitude();
        break;
    case BATTERY:
        calc_battery();
        break;
    case GPS:
        calc_gps();
        break;
    case GPS_SECONDARY:
        calc_gps2();
        break;
    default:
        // IDLE lands here. No frame is marked pending, so fill_frame reports that there is nothing
        // to send and the turn passes silently.
        return;
    }
}

void NV_GHST_Telem::set_frame(uint8_t type)
{
    _frame_type = type;
    _payload_size = PAYLOAD_SIZE;
    _telem_pending = true;
}

void NV_GHST_Telem::calc_battery()
{
    // The buffer still holds the previous frame, perhaps of another type. Clearing it makes the
    // fields of an absent sensor go out as zero, not as stale bytes.
    memset(_payload, 0, sizeof(_payload));
    const NV_BattMonitor *battery = NV::battery();
    if (battery != nullptr) {
        float amps = 0.0f;
        float mah = 0.0f;
        put16(_payload, unsigned16(battery->voltage(0) * 100.0f));
        put16(_payload + 2, battery->current_amps(amps, 0) ? unsigned16(amps * 100.0f) : 0);
        put16(_payload + 4, battery->consumed_mah(mah, 0) ? unsigned16(mah * 100.0f) : 0);
    }
    const float board_volts = hal.analogin != nullptr ? hal.analogin->board_voltage() : 0.0f;
    // Tenths of a volt in a single byte: 5.0 V is sent as 50, and anything above 25.5 V as 255.
    _payload[6] = uint8_t(constrain_float(roundf(board_volts * 10.0f), 0.0f, 255.0f));
    set_frame(GHST_DL_PACK_STAT);
}

void NV_GHST_Telem::calc_gps()
{
    memset(_payload, 0, sizeof(_payload));
    const NV_GPS *gps = NV::gps();
    if (gps != nullptr) {
        const Location &loc = gps->location(0);
        // The casts keep the bit pattern, so southern and western coordinates travel as two's
        // complement.
        put32(_payload, uint32_t(loc.lat));
        put32(_payload + 4, uint32_t(loc.lng));
        // Centimetres become whole metres, are clamped, and only then offset: 12345 gives 123 and
        // goes out as 1123, while -500 gives 0 and goes out as 1000.
        const int32_t metres = constrain_value(loc.alt / 100, int32_t(0), GPS_ALTITUDE_MAX_M) + GPS_ALTITUDE_OFFSET_M;
        put16(_payload + 8, uint16_t(int16_t(metres)));
    }
    set_frame(GHST_DL_GPS_PRIMARY);
}

void NV_GHST_Telem::calc_gps2()
{
    memset(_payload, 0, sizeof(_payload));
    const NV_GPS *gps = NV::gps();
    if (gps != nullptr) {
        const uint8_t primary = gps->primary_sensor();
        put16(_payload, unsigned16(gps->ground_speed(primary) * 100000.0f / 3600.0f));
        put16(_payload + 2, unsigned16(gps->ground_course(primary) * 100.0f));
        _payload[4] = gps->num_sats(primary);
        _payload[9] = gps->status() >= NV_GPS::FIX_2D ? 1 : 0;
    }
    NV_AHRS *ahrs = NV::ahrs();
    if (ahrs != nullptr) {
        // Held until the last use of home, which is a reference into the AHRS, so that position
        // and home belong together.
        WITH_SEMAPHORE(ahrs->get_semaphore());
        Location loc;
        if (ahrs->get_location(loc) && ahrs->home_is_set()) {
            const Location &home = ahrs->get_home();
            put16(_payload + 5, uint16_t(loc.get_distance(home) / 10.0f));
            // Radians to hundredths of a degree, rounded, then cut to tenths: 1.5708 gives 9000
            // and is sent as 900. The direction is from the vehicle towards home.
            const int32_t bearing = int32_t(loc.get_bearing(home) * 5729.578f + 0.5f) / 10;
            put16(_payload + 7, uint16_t(int16_t(bearing)));
        }
    }
    set_frame(GHST_DL_GPS_SECONDARY);
}

// The heading goes out as 0..359 degrees: the field is unsigned.
void NV_GHST_Telem::calc_attitude()
{
    memset(_payload, 0, sizeof(_payload));
    NV_AHRS *ahrs = NV::ahrs();
    const Compass *compass = NV::compass();
    if (ahrs != nullptr && compass != nullptr) {
        const float heading = wrap_PI(compass->calculate_heading(ahrs->copy_rotation_body_to_ned()));
        // The wrapped heading lies within -180..180 and the cast drops the fraction towards zero.
        // So -90.7 becomes -90 and is sent as 270, while -0.5 becomes 0 and needs no correction.
        int32_t degrees = int32_t(heading * 57.29578f);
        if (degrees < 0) {
            degrees += 360;
        }
        put16(_payload, uint16_t(degrees));
    }
    const NV_Baro *baro = NV::baro();
    if (baro != nullptr) {
        put16(_payload + 2, unsigned16(baro->get_altitude()));
    }
    _payload[9] = 3;
    set_frame(GHST_DL_MAGBARO);
}

bool NV_GHST_Telem::process_frame(NV_RCProtocol_GHST::FrameType frame_type, const void *)
{
    NV_GHST_Telem *telem = get_singleton();
    if (telem == nullptr) {
        return false;
    }
    // Both forms of the link statistics: receivers send either.
    if (frame_type == NV_RCProtocol_GHST::GHST_UL_RC_CHANS_LEGACY_RSSI ||
        frame_type == NV_RCProtocol_GHST::GHST_UL_RC_CHANS_RSSI) {
        telem->process_rf_mode_changes();
        const NV_RCProtocol_GHST *ghost = NV::ghost();
        telem->_telem_rf_mode_supported = ghost != nullptr && ghost->is_telemetry_supported();
    }
    // True for every frame type once the object exists, even when telemetry is unsupported;
    // is_packet_ready is what then holds frames back.
    return true;
}

bool NV_GHST_Telem::process_rf_mode_changes()
{
    const NV_RCProtocol_GHST *ghost = NV::ghost();
    const uint8_t rf_mode = ghost != nullptr ? ghost->get_rf_mode() : NV_RCProtocol_GHST::GHST_RF_MODE_NONE;
    NV_RCProtocol &rc = NV::RC();
    NV_HAL::UARTDriver *uart = rc.get_UART();
    if (ghost == nullptr || !rc.detected_with_bytes() || uart == nullptr) {
        return true;
    }
    if (rc.protocol_detected() != NV_RCProtocol::GHST || !uart->is_initialized()) {
        return false;
    }
    GCS *front = GCS::get_singleton();
    const RC_Channels *channels = RC_Channels::get_singleton();
    auto option = [&](RC_Channels::Option o) { return channels != nullptr && channels->option_is_enabled(o); };
    const char *name = ghost->get_protocol_string();
    // _telem_report is raised by the first completed evaluation below and consumed on a later
    // call, so this warning comes once, after the link has been seen working.
    if (_telem_report && !uart->is_dma_enabled() && front != nullptr) {
        front->send_text(MAV_SEVERITY_WARNING, "%s: running on non-DMA serial port", name);
    }
    const uint8_t lq_as_rssi = option(RC_Channels::Option::USE_CRSF_LQ_AS_RSSI) ? 1 : 0;
    // Apart from that first report, a change of the option while running is announced too.
    if (_telem_report || lq_as_rssi != _lq_as_rssi) {
        _lq_as_rssi = lq_as_rssi;
        if (front != nullptr) {
            front->send_text(MAV_SEVERITY_INFO, "%s: RSSI now displays %s", name, lq_as_rssi ? " as LQ" : "normally");
        }
    }
    _telem_report = false;
    const bool custom = rf_mode == RF_MODE_RACE250 || rf_mode == RF_MODE_RACE500;
    const uint32_t now_ms = NV_HAL::millis();
    // At most one evaluation per window, and none in the first 5 s after boot, as the last time
    // starts at 0. A mode that changes and returns within the window goes unnoticed. The unsigned
    // difference stays right when the millisecond counter wraps.
    if (now_ms - _telem_last_report_ms <= RF_MODE_EVALUATION_MS) {
        return true;
    }
    if (!option(RC_Channels::Option::SUPPRESS_LINK_MESSAGES) && rf_mode != _telem_last_rf_mode && front != nullptr) {
        front->send_text(MAV_SEVERITY_INFO, "%s: Link rate %dHz, Telemetry %s", name, int(ghost->get_link_rate()),
                         _telem_rf_mode_supported ? "ON" : "OFF");
    }
    if (custom != _noted_custom_rates) {
        update_custom_telemetry_rates(rf_mode);
    }
    _noted_custom_rates = custom;
    // Stored even when messages are suppressed, so enabling them later does not announce an old
    // change.
    _telem_last_rf_mode = rf_mode;
    // This test must precede the store below, since 0 is the only sign of a first evaluation.
    if (_telem_last_report_ms == 0) {
        _telem_report = true;
    }
    _telem_last_report_ms = now_ms;
    return true;
}

bool NV_GHST_Telem::fill_frame(NV_RCProtocol_GHST::Frame &frame)
{
    memset(frame.payload, 0, sizeof(frame.payload));
    // May call process_packet, which fills _payload and sets _telem_pending; the check that
    // follows relies on this happening within the call.
    run_wfq_scheduler(true);
    if (!_telem_pending) {
        return false;
    }
    frame.device_address = GHST_ADDR_RX;
    frame.length = uint8_t(_payload_size + 2);
    frame.type = _frame_type;
    memcpy(frame.payload, _payload, _payload_size);
    // Each built frame is handed out once. Without this, a turn in which no entry runs would send
    // the old frame again.
    _telem_pending = false;
    return true;
}

bool NV_GHST_Telem::get_telem_data(NV_RCProtocol_GHST::Frame *frame, bool)
{
    NV_GHST_Telem *telem = get_singleton();
    return telem != nullptr && frame != nullptr && telem->fill_frame(*frame);
}
