/*
 * Packs vehicle state into 32-bit words and sends them over S.Port, or hands them to another
 * protocol when external data is used. A weighted scheduler picks the next word: is_packet_ready
 * filters the candidates and process_packet builds and sends the chosen one. On the serial line
 * send runs the scheduler once per matching poll, while with external data get_telem_data runs it
 * and collects the packets from a single slot. In the other direction, uplink packets are queued,
 * and process_rx_queue decodes them and passes messages to the handler; send_message queues the
 * packets of outgoing ones.
 */
#include "gcs/frsky_sport_passthrough.h"

#include <math.h>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/uart_driver.h"
#include "board/hal/util.h"
#include "control/fence/fence.h"
#include "control/mission/mission.h"
#include "control/terrain/terrain.h"
#include "core/location/location.h"
#include "core/math/math_util.h"
#include "estimation/ahrs/ahrs.h"
#include "gcs/frsky_parameters.h"
#include "gcs/frsky_values.h"
#include "gcs/gcs.h"
#include "io/notify/notify.h"
#include "sensors/battery/battery_monitor.h"
#include "sensors/inertial_sensor/inertial_sensor.h"
#include "sensors/rangefinder/rangefinder.h"
#include "sensors/rpm/rpm.h"

namespace {

// Every value is masked to its field's width before it goes to its place: fields that
// share a bit (0x5003 bit 17, 0x500D bit 23) and negative values keep to their own.
uint32_t field(uint32_t value, uint8_t width, uint8_t shift)
{
    return (value & ((1U << width) - 1)) << shift;
}

// Texts go in chunks of up to four characters, each repeated more often as the
// scheduler runs faster.
uint8_t chunk_repeats(uint16_t rate)
{
    // Reads the average packet rate: at 25 a chunk is sent three times.
    return rate < 20 ? 2 : (rate < 30 ? 3 : 4);
}

constexpr uint8_t STATUS_TEMPERATURE_MIN_C = 19;
constexpr uint8_t STATUS_TEMPERATURE_MAX_C = 82;
constexpr uint16_t MAX_WAYPOINT = 2047;
// The passthrough's features word: bit 0, the firmware takes its words.
constexpr uint32_t TELEMETRY_FEATURES_VALUE = 1;

uint8_t physical_id(int8_t sensor_id)
{
    // 0xFF stands for no sensor. It cannot clash with a real id, since the low five bits of a wire
    // id carry the number itself and 0xFF would need number 31.
    return sensor_id < 0 || sensor_id > 27 ? 0xFF : NV_Frsky_SPort::calc_sensor_id(uint8_t(sensor_id));
}

}  // namespace

NV_Frsky_SPort_Passthrough::NV_Frsky_SPort_Passthrough(NV_HAL::UARTDriver *port, bool use_external_data)
    : NV_Frsky_SPort(port), _use_external_data(use_external_data)
{
}

bool NV_Frsky_SPort_Passthrough::init()
{
    if (!NV_RCTelemetry::init()) {
        return false;
    }
    // With external data the packets leave through get_telem_data, so the serial backend is not
    // initialised.
    return _use_external_data || NV_Frsky_Backend::init();
}

void NV_Frsky_SPort_Passthrough::setup_wfq_scheduler()
{
    // Each entry takes a weight and a minimum period in milliseconds; a smaller weight gives a
    // packet more turns. Entries are found by position later, so their order must match the packet
    // indexes used in process_packet.
    add_scheduler_entry(35, 28);     // text chunks
    add_scheduler_entry(50, 38);     // attitude and range
    add_scheduler_entry(550, 280);   // position, the first word
    add_scheduler_entry(550, 280);   // position, the second word
    add_scheduler_entry(400, 250);   // velocity and yaw
    add_scheduler_entry(700, 500);   // status
    add_scheduler_entry(700, 500);   // GPS status
    add_scheduler_entry(400, 500);   // home
    add_scheduler_entry(1300, 500);  // battery 2
    add_scheduler_entry(1300, 500);  // battery 1
    add_scheduler_entry(1700, 1000); // parameters
    add_scheduler_entry(300, 330);   // RPM
    add_scheduler_entry(5000, 200);  // an external answer
    add_scheduler_entry(35, 25);     // the uplink's answers
    add_scheduler_entry(700, 500);   // terrain
    add_scheduler_entry(700, 500);   // wind
    add_scheduler_entry(750, 500);   // waypoint

    const NV_Frsky_Parameters *params = NV_Frsky_Parameters::get_singleton();
    if (params != nullptr) {
        _downlink_id = physical_id(params->_dnlink_id.get());
        _uplink_id = physical_id(params->_uplink_id.get());
        _downlink1_id = physical_id(params->_dnlink1_id.get());
        _downlink2_id = physical_id(params->_dnlink2_id.get());
    } else {
        _downlink_id = _uplink_id = _downlink1_id = _downlink2_id = 0xFF;
    }
    // Keeps the uplink handler from being registered again if the setup runs more than once.
    if (!_io_registered && hal.scheduler != nullptr) {
        _io_registered = true;
        hal.scheduler->register_io_process(
            FUNCTOR_BIND_MEMBER(&NV_Frsky_SPort_Passthrough::process_rx_queue, NV_Frsky_SPort_Passthrough));
    }
}

void NV_Frsky_SPort_Passthrough::adjust_packet_weight(bool queue_empty)
{
    // Answers to the transmitter go first while there are any.
    const bool mavlite_pending = !_tx_packets.is_empty();
    // Only weights change here; each entry's current minimum period is passed back as it stands. A
    // weight of 5000 puts an idle entry behind the others.
    set_scheduler_entry(MAV, mavlite_pending ? 30 : 5000, _scheduler.packet_min_period[MAV]);
    set_scheduler_entry(TEXT, queue_empty ? 5000 : 45, _scheduler.packet_min_period[TEXT]);
    // Attitude gets its favoured weight only while neither text nor MAVlite packets wait, and
    // makes way for them otherwise.
    set_scheduler_entry(ATTITUDE, queue_empty && !mavlite_pending ? 45 : 80, _scheduler.packet_min_period[ATTITUDE]);
    set_scheduler_entry(UDATA, _use_external_data && _external.pending ? 250 : 5000,
                        _scheduler.packet_min_period[UDATA]);
}

bool NV_Frsky_SPort_Passthrough::is_packet_ready(uint8_t index, bool queue_empty)
{
    switch (index) {
    case TEXT:
        return !queue_empty;
    case GPS_LAT:
    case GPS_LON:
        // On the serial line the position goes out only in answer to the main downlink id, not to
        // the two extra ones.
        return _use_external_data || (_downlink_id != 0xFF && _polled_id == _downlink_id);
    case AP_STATUS: {
        const GCS *front = GCS::get_singleton();
        // The status is held back until the vehicle has finished its initialisation; without a GCS
        // object there is nothing to wait for.
        return front == nullptr || front->vehicle_initialised();
    }
    case BATT_2:
        return frsky_values::num_batteries() > 1;
    case RPM: {
        const NV_RPM *rpm = NV_RPM::get_singleton();
        return rpm != nullptr && rpm->num_sensors() > 0;
    }
    case UDATA:
        return false;
    case MAV:
        return !_tx_packets.is_empty();
    case TERRAIN: {
        const NV_Terrain *terrain = NV_Terrain::get_singleton();
        return terrain != nullptr && terrain->enabled();
    }
    case WIND: {
        const NV_AHRS *ahrs = NV::ahrs();
        float tas;
        return ahrs != nullptr && ahrs->airspeed_estimate_true(tas);
    }
    case WAYPOINT: {
        const NV_Mission *mission = NV_Mission::get_singleton();
        const uint16_t index_now = mission != nullptr ? mission->get_current_nav_index() : 0;
        // Index 0 and CMD_INDEX_NONE both mean that there is no current waypoint to report.
        return index_now != 0 && index_now != NV_Mission::CMD_INDEX_NONE;
    }
    default:
        return true;
    }
}

void NV_Frsky_SPort_Passthrough::process_packet(uint8_t index)
{
    // get_telem_data uses this to tell which type of packet is in the external slot.
    _last_packet_index = index;
    switch (index) {
    case TEXT:
        if (get_next_msg_chunk()) {
            send_packet(TEXT_ID, _msg_chunk.chunk);
        }
        break;
    case ATTITUDE:
        send_packet(ATTIANDRNG_ID, calc_attiandrng());
        break;
    case GPS_LAT: {
        // The longitude now, the latitude prepared and due at once.
        Location loc;
        const NV_AHRS *ahrs = NV::ahrs();
        if (ahrs == nullptr || !ahrs->get_location(loc)) {
            loc = Location();
        }
        // Both words are made from the same location, so a longitude is not paired with a latitude
        // taken later. The flag is flipped twice and ends as it began, which keeps the order the
        // same each time.
        send_packet(GPS_LONG_LATI_FIRST_ID, calc_gps_latlng(_send_latitude ? loc.lat : loc.lng, !_send_latitude));
        _send_latitude = !_send_latitude;
        _latlng = calc_gps_latlng(_send_latitude ? loc.lat : loc.lng, !_send_latitude);
        _send_latitude = !_send_latitude;
        // Moves the timer of the second word ten seconds back, far beyond its 280 ms period, so
        // that it counts as overdue.
        _scheduler.packet_timer[GPS_LON] = NV_HAL::millis() - 10000;
        break;
    }
    case GPS_LON:
        send_packet(GPS_LONG_LATI_FIRST_ID, _latlng);
        break;
    case VEL_YAW:
        send_packet(VEL_YAW_ID, calc_velandyaw());
        break;
    case AP_STATUS:
        send_packet(AP_STATUS_ID, calc_ap_status());
        break;
    case GPS_STATUS:
        send_packet(GPS_STATUS_ID, calc_gps_status());
        break;
    case HOME:
        send_packet(HOME_ID, calc_home());
        break;
    case BATT_2:
        send_packet(BATT_2_ID, calc_batt(1));
        break;
    case BATT_1:
        send_packet(BATT_1_ID, calc_batt(0));
        break;
    case PARAM:
        send_packet(PARAM_ID, calc_param());
        break;
    case RPM:
        send_packet(RPM_ID, calc_rpm());
        break;
    case TERRAIN:
        send_packet(TERRAIN_ID, calc_terrain());
        break;
    case WIND:
        send_packet(WIND_ID, calc_wind());
        break;
    case WAYPOINT:
        send_packet(WAYPOINT_ID, calc_waypoint());
        break;
    case MAV:
        send_mavlite_packet();
        break;
    default:
        break;
    }
}

// The common way out for all words. With external data the packet is parked in a slot that holds
// just one, so the caller must take it before the scheduler runs again; otherwise it goes straight
// to the serial line.
void NV_Frsky_SPort_Passthrough::send_packet(uint16_t appid, uint32_t data, uint8_t frame)
{
    if (_use_external_data) {
        _external.packet = sport_packet_t{0, frame, appid, data};
        _external.pending = true;
        return;
    }
    send_sport_frame(frame, appid, data);
}

// With external data each packet goes twice: the receiver protocol may lose one.
void NV_Frsky_SPort_Passthrough::send_mavlite_packet()
{
    sport_packet_t packet;
    // The packet is only looked at here and leaves the queue after its last sending, so the first
    // of two sendings does not lose it.
    if (!_tx_packets.peek(packet)) {
        return;
    }
    send_packet(packet.appid, packet.data, SPORT_DOWNLINK_FRAME);
    if (_use_external_data && !_tx_packet_sent_once) {
        _tx_packet_sent_once = true;
        return;
    }
    _tx_packet_sent_once = false;
    _tx_packets.pop();
}

bool NV_Frsky_SPort_Passthrough::send_message(const NV_Frsky_MAVlite_Message &msg)
{
    // The encoder keeps the packet under construction and the checksum in members, and its check
    // for room holds only if no other message is being queued at the same time.
    WITH_SEMAPHORE(_encoder_sem);
    return _encoder.process(_tx_packets, msg);
}

// Runs as an IO process, away from the telemetry sending. A call ends after one complete message
// or a fixed number of packets, so a busy uplink cannot hold it for long.
void NV_Frsky_SPort_Passthrough::process_rx_queue()
{
    for (uint8_t i = 0; i < MAVLITE_RX_PER_CALL; i++) {
        sport_packet_t packet;
        if (!_rx_packets.pop(packet)) {
            return;
        }
        NV_Frsky_MAVlite_Message msg;
        if (_decoder.process(msg, packet)) {
            _handler.process_message(msg);
            return;
        }
    }
}

bool NV_Frsky_SPort_Passthrough::is_physical_id(uint8_t id) const
{
    return id != 0xFF && (id == _downlink_id || id == _downlink1_id || id == _downlink2_id);
}

void NV_Frsky_SPort_Passthrough::send()
{
    if (_port == nullptr || _port->txspace() < SEND_ROOM) {
        return;
    }
    uint32_t available = _port->available();
    // Limits the work of one call when many bytes are waiting.
    if (available > MAX_READ) {
        available = MAX_READ;
    }
    uint8_t previous = 0;
    uint8_t last = 0;
    uint32_t read = 0;
    for (; read < available; read++) {
        uint8_t byte;
        if (!_port->read(byte)) {
            break;
        }
        sport_packet_t packet;
        // Frames of other sensors on the line and other frame types are parsed but not kept.
        if (_parser.process_byte(packet, byte) && packet.sensor == _uplink_id && packet.frame == SPORT_UPLINK_FRAME) {
            _rx_packets.push_force(packet);
        }
        previous = last;
        last = byte;
    }
    // Answers only a poll that ends the bytes read. If anything follows it, another device may
    // already be talking, and sending then would collide on the shared line.
    if (read >= 2 && previous == FRAME_HEAD && is_physical_id(last)) {
        _polled_id = last;
        run_wfq_scheduler(true);
    }
}

// Fills the caller's array with up to max_size packets and returns whether there is at least one.
// It may give fewer than asked, since an entry may have nothing ready or come up twice.
bool NV_Frsky_SPort_Passthrough::get_telem_data(sport_packet_t *packets, uint8_t &count, uint8_t max_size)
{
    count = 0;
    if (packets == nullptr || max_size == 0) {
        return false;
    }
    // Each packet type at most once in one call.
    uint32_t taken = 0;
    auto take = [&]() {
        if (!_external.pending) {
            return;
        }
        // Cleared even when the packet is then dropped, so the next step does not find it again.
        _external.pending = false;
        const uint32_t bit = 1U << _last_packet_index;
        if ((taken & bit) != 0 || count >= max_size) {
            return;
        }
        taken |= bit;
        packets[count++] = _external.packet;
    };
    // With too little room for every type the scheduler chooses by weight. With enough room each
    // entry is tried once in order.
    if (max_size <= WFQ_LAST_ITEM - 1) {
        for (uint8_t i = 0; i < max_size; i++) {
            run_wfq_scheduler(false);
            take();
        }
    } else {
        for (uint8_t i = 0; i < WFQ_LAST_ITEM; i++) {
            if (process_scheduler_entry(i)) {
                take();
            }
        }
    }
    return count > 0;
}

bool NV_Frsky_SPort_Passthrough::set_telem_data(uint8_t frame, uint16_t appid, uint32_t data)
{
    if (frame != SPORT_UPLINK_FRAME && frame != SPORT_UPLINK_FRAME_RW) {
        return false;
    }
    // The sensor is set to 0 because this path has no sensor poll; process_rx_queue does not look
    // at that field.
    _rx_packets.push_force(sport_packet_t{0, frame, appid, data});
    return true;
}

// Prepares _msg_chunk for the next text packet. repeats counts the sendings of the current chunk:
// while it is not 0 the same chunk goes out again, and at 0 the next four characters are taken. A
// new text is popped only after the last chunk of the one before has had all its repeats. Returns
// false when there is nothing to send.
bool NV_Frsky_SPort_Passthrough::get_next_msg_chunk()
{
    {
        WITH_SEMAPHORE(_sem);
        if (!_statustext.available && _msg_chunk.repeats == 0) {
            if (!_queue.pop(_statustext.next)) {
                return false;
            }
            _statustext.available = true;
            _msg_chunk.char_index = 0;
        }
    }
    if (_msg_chunk.repeats == 0) {
        uint32_t chunk = 0;
        bool last = false;
        const char *text = _statustext.next.text;
        for (uint8_t k = 0; k < 4; k++) {
            const uint8_t c = _msg_chunk.char_index < TEXT_LENGTH ? uint8_t(text[_msg_chunk.char_index]) : 0;
            _msg_chunk.char_index++;
            // The first character goes to the top byte, so a short chunk leaves its low bytes
            // zero.
            chunk |= uint32_t(c) << (24 - 8 * k);
            // A text whose length is a multiple of four, below the limit, ends with an extra chunk
            // without characters: after eight characters the third chunk starts with the zero.
            if (c == 0 || _msg_chunk.char_index >= TEXT_LENGTH) {
                last = true;
                break;
            }
        }
        if (last) {
            const uint8_t severity = _statustext.next.severity;
            // The three severity bits take the top bits of the lower three bytes, which ASCII
            // characters leave clear. Severity 6, binary 110, sets bits 23 and 15 but not bit 7.
            chunk |= uint32_t(severity & 0x1) << 7 | uint32_t((severity & 0x2) >> 1) << 15 |
                     uint32_t((severity & 0x4) >> 2) << 23;
        }
        _msg_chunk.chunk = chunk;
        _msg_chunk.last_chunk = last;
    }
    _msg_chunk.repeats++;
    // The limit is worked out at each sending, so a change in the packet rate can shorten or
    // lengthen the repeats of a chunk already begun.
    if (_msg_chunk.repeats >= chunk_repeats(avg_packet_rate())) {
        _msg_chunk.repeats = 0;
        if (_msg_chunk.last_chunk) {
            WITH_SEMAPHORE(_sem);
            _statustext.available = false;
        }
    }
    return true;
}

// --- The words ----------------------------------------------------------------------------

uint32_t NV_Frsky_SPort_Passthrough::calc_ap_status()
{
    const NV_Notify::notify_flags_and_values_type &flags = NV_Notify::flags;
    const GCS *front = GCS::get_singleton();
    const NV_BattMonitor *battery = NV::battery();
    // Either the battery monitor or the notify flag is enough to report the battery failsafe.
    const bool battery_failsafe = (battery != nullptr && battery->has_failsafed()) || flags.battery_failsafe;
    // The mode is sent plus one in bits 0-4, so mode 0 travels as 1.
    uint32_t status = field(frsky_values::flight_mode() + 1, 5, 0);
    if (front != nullptr && front->simple_input_active()) {
        status |= 1U << 5;
    }
    if (front != nullptr && front->supersimple_input_active()) {
        status |= 1U << 6;
    }
    status |= uint32_t(flags.in_flight) << 7;
    status |= uint32_t(hal.util->get_soft_armed()) << 8;
    status |= uint32_t(battery_failsafe) << 9;
    status |= uint32_t(flags.ekf_failsafe) << 10;
    // Gathers the failsafes into one bit. The GCS and radio failsafes have no bit of their own
    // here, so they show only in bit 12.
    const bool any_failsafe = battery_failsafe || flags.ekf_failsafe || flags.gcs_failsafe || flags.radio_failsafe;
    status |= uint32_t(any_failsafe) << 12;
    if (const SK_Fence *fence = NV::fence()) {
        status |= uint32_t(fence->enabled() && fence->present()) << 13;
        status |= uint32_t(fence->get_breaches() != 0) << 14;
    }
    // Scales 0-100 percent to 0-63, the range that keeps a sign: -50 percent becomes -31, packed
    // as 31 | 64 = 95.
    status |= field(prep_number(int32_t(float(frsky_values::throttle_pct()) * 0.63f), 2, 0), 7, 19);
    const NV_InertialSensor *ins = NV::ins();
    const float temperature = ins != nullptr ? ins->get_temperature(0) : 0.0f;
    const int32_t limited = constrain_value(int32_t(roundf(temperature)), int32_t(STATUS_TEMPERATURE_MIN_C),
                                            int32_t(STATUS_TEMPERATURE_MAX_C));
    // Sent as degrees above 19 in the top six bits, which hold exactly the 64 values from 19 to
    // 82: 25 degrees is sent as 6, and colder readings as 0.
    status |= field(uint32_t(limited - STATUS_TEMPERATURE_MIN_C), 6, 26);
    return status;
}

uint32_t NV_Frsky_SPort_Passthrough::calc_gps_status()
{
    const frsky_values::Gps gps = frsky_values::gps();
    uint8_t fix = gps.fix_type < 3 ? gps.fix_type : 3;
    // A GPS that is not enabled is reported with a fix of at most 1.
    if (!gps.enabled && fix > 1) {
        fix = 1;
    }
    uint32_t word = field(gps.num_sats < 15 ? gps.num_sats : 15, 4, 0);
    word |= field(fix, 2, 4);
    // The value is divided by ten before packing: an hdop of 121 becomes 12 and is stored as 12 <<
    // 1 = 24.
    word |= field(prep_number(int32_t(lroundf(float(gps.hdop) * 0.1f)), 2, 1), 8, 6);
    // The basic fix stops at 3, and types 4, 5 and 6 are told apart here as 1, 2 and 3.
    word |= field(gps.fix_type >= 4 && gps.fix_type <= 6 ? uint32_t(gps.fix_type - 3) : 0, 2, 14);
    // Altitude in decimetres with two digits kept: 123456 cm becomes 12346, then 12 with exponent
    // 3, which reads back as 1200 m.
    word |= field(prep_number(int32_t(lroundf(float(gps.alt_cm) * 0.1f)), 2, 2), 10, 22);
    return word;
}

uint32_t NV_Frsky_SPort_Passthrough::calc_batt(uint8_t instance)
{
    const frsky_values::Battery battery = frsky_values::battery(instance);
    uint32_t word = field(uint32_t(lroundf(battery.voltage * 10.0f)), 9, 0);
    // Tenths of an ampere in nine bits, sign included: 12.3 A becomes 123, which is rounded to 12
    // with exponent 1 and stored as 25.
    word |= field(prep_number(int32_t(lroundf(battery.current_a * 10.0f)), 2, 1), 9, 9);
    const int32_t mah = int32_t(lroundf(battery.consumed_mah));
    // Consumption stops at 32767, the most that 15 bits hold, instead of wrapping to a small
    // number.
    word |= field(mah < 32767 ? uint32_t(mah) : 0x7FFF, 15, 17);
    return word;
}

uint32_t NV_Frsky_SPort_Passthrough::calc_home()
{
    NV_AHRS *ahrs = NV::ahrs();
    if (ahrs == nullptr) {
        return 0;
    }
    Location loc;
    Location home;
    {
        // Location and home are read under one lock, so both belong to the same state.
        WITH_SEMAPHORE(ahrs->get_semaphore());
        if (!ahrs->get_location(loc)) {
            return 0;
        }
        home = ahrs->get_home();
    }
    uint32_t word = 0;
    // A home at 0, 0 counts as not set, and distance and bearing then stay 0. The altitude below
    // is filled in regardless.
    if (home.lat != 0 || home.lng != 0) {
        word |= field(prep_number(int32_t(lroundf(loc.get_distance(home))), 3, 2), 12, 0);
        // The factor is 100 * 180 / pi, from radians to hundredths of a degree. The next step
        // makes units of three degrees, which fit seven bits: 90 degrees is 9000, then 30.
        const int32_t bearing = int32_t(loc.get_bearing(home) * 5729.578f + 0.5f);
        word |= field(uint32_t(lroundf(float(bearing) * 0.00333f)), 7, 25);
    }
    int32_t above_home_cm = 0;
    if (!loc.get_alt_cm(Location::AltFrame::ABOVE_HOME, above_home_cm)) {
        above_home_cm = 0;
    }
    // Height in decimetres with its sign, 13 bits between the distance and the bearing.
    word |= field(prep_number(int32_t(lroundf(float(above_home_cm) * 0.1f)), 3, 2), 13, 12);
    return word;
}

uint32_t NV_Frsky_SPort_Passthrough::calc_velandyaw()
{
    const NV_AHRS *ahrs = NV::ahrs();
    if (ahrs == nullptr) {
        return 0;
    }
    uint32_t word = field(prep_number(int32_t(lroundf(get_vspeed_ms() * 10.0f)), 2, 1), 9, 0);
    float airspeed = 0.0f;
    const bool have_airspeed = ahrs->airspeed_estimate(airspeed);
    const NV_Frsky_Parameters *params = NV_Frsky_Parameters::get_singleton();
    const bool alternate = params != nullptr &&
                           (params->_options.get() & NV_Frsky_Parameters::OPTION_AIRSPEED_AND_GROUNDSPEED) != 0;
    bool use_airspeed = have_airspeed;
    if (alternate) {
        // When alternating, airspeed and ground speed take turns. The flag flips even without an
        // airspeed estimate, in which case ground speed fills both turns.
        use_airspeed = have_airspeed && _send_airspeed;
        _send_airspeed = !_send_airspeed;
    }
    const float speed = use_airspeed ? airspeed : ahrs->groundspeed_vector().length();
    word |= field(prep_number(int32_t(lroundf(speed * 10.0f)), 2, 1), 8, 9);
    // Takes hundredths of a degree to steps of 0.2 degree: 18000 gives 900, and a full turn of
    // 1800 fits 11 bits.
    word |= field(uint32_t(lroundf(float(ahrs->yaw_sensor()) * 0.05f)), 11, 17);
    // Bit 28 marks the speed as airspeed. It is set only while alternating; without that option an
    // airspeed goes out unmarked.
    if (use_airspeed && alternate) {
        word |= 1U << 28;
    }
    return word;
}

uint32_t NV_Frsky_SPort_Passthrough::calc_attiandrng()
{
    float roll, pitch;
    frsky_values::osd_roll_pitch(roll, pitch);
    // Adding 180 degrees makes the angle positive, then steps of 0.2 degree are counted: a roll of
    // 10 degrees gives (1000 + 18000) * 0.05 = 950. Pitch does the same with 90 degrees, so level
    // flight is 450.
    uint32_t word = field(uint32_t(lroundf((degrees(roll) * 100.0f + 18000.0f) * 0.05f)), 11, 0);
    word |= field(uint32_t(lroundf((degrees(pitch) * 100.0f + 9000.0f) * 0.05f)), 10, 11);
    const RangeFinder *rangefinder = RangeFinder::get_singleton();
    const uint16_t range_cm = rangefinder != nullptr ? rangefinder->distance_cm_orient(ROTATION_PITCH_270) : 0;
    // The range has no sign, so 11 bits are enough: 523 cm is stored as 523 << 1 = 1046.
    word |= field(prep_number(range_cm, 3, 1), 11, 21);
    return word;
}

// Sends one value per call and sets _paramID to the one for the next call: frame type, first
// battery's capacity, the second's if there is one, features, then the frame type again. The id
// goes in the top byte and the value in the lower 24 bits.
uint32_t NV_Frsky_SPort_Passthrough::calc_param()
{
    const uint8_t id = _paramID;
    uint32_t value = 0;
    switch (id) {
    case BATT_CAPACITY_1:
        value = uint32_t(frsky_values::battery(0).capacity_mah);
        _paramID = frsky_values::num_batteries() > 1 ? BATT_CAPACITY_2 : TELEMETRY_FEATURES;
        break;
    case BATT_CAPACITY_2:
        value = uint32_t(frsky_values::battery(1).capacity_mah);
        _paramID = TELEMETRY_FEATURES;
        break;
    case TELEMETRY_FEATURES:
        value = TELEMETRY_FEATURES_VALUE;
        _paramID = FRAME_TYPE;
        break;
    default:  // the first packet, id 0, and the frame type
        if (const GCS *front = GCS::get_singleton()) {
            value = front->frame_type();
        }
        _paramID = BATT_CAPACITY_1;
        break;
    }
    return uint32_t(id) << 24 | (value & 0xFFFFFF);
}

uint32_t NV_Frsky_SPort_Passthrough::calc_rpm()
{
    int32_t rpm1 = 0;
    int32_t rpm2 = 0;
    // The class name is needed because this class's own calc_rpm, without arguments, hides the
    // backend's.
    NV_Frsky_Backend::calc_rpm(0, rpm1);
    // Tens of revolutions as a signed 16-bit number: 2400 is sent as 240. The mask keeps a
    // negative value out of the second sensor's half.
    uint32_t word = field(uint32_t(int16_t(lroundf(float(rpm1) * 0.1f))), 16, 0);
    if (NV_Frsky_Backend::calc_rpm(1, rpm2)) {
        word |= field(uint32_t(int16_t(lroundf(float(rpm2) * 0.1f))), 16, 16);
    }
    return word;
}

uint32_t NV_Frsky_SPort_Passthrough::calc_terrain()
{
    NV_Terrain *terrain = NV_Terrain::get_singleton();
    if (terrain == nullptr || !terrain->enabled()) {
        return 0;
    }
    float height = 0.0f;
    // A height that cannot be given is sent as 0, while bit 13 reports separately whether the
    // terrain data are unhealthy.
    if (!terrain->height_above_terrain(height, true)) {
        height = 0.0f;
    }
    uint32_t word = field(prep_number(int32_t(lroundf(height * 10.0f)), 3, 2), 13, 0);
    word |= uint32_t(terrain->status() == NV_Terrain::TerrainStatusUnhealthy) << 13;
    return word;
}

uint32_t NV_Frsky_SPort_Passthrough::calc_wind()
{
    const NV_AHRS *ahrs = NV::ahrs();
    Vector3f wind;
    if (ahrs == nullptr || !ahrs->wind_estimate(wind)) {
        wind.zero();
    }
    // The vector is negated to turn the direction the wind blows to into the one it comes from.
    // For x = 0 and y = 5 this gives -90, wrapped to 270, which is sent as 90 in steps of three
    // degrees.
    const float from_deg = wrap_360(degrees(atan2f(-wind.y, -wind.x)));
    uint32_t word = field(prep_number(int32_t(lroundf(from_deg / 3.0f)), 2, 0), 7, 0);
    word |= field(prep_number(int32_t(lroundf(wind.length() * 10.0f)), 2, 1), 9, 7);
    return word;
}

uint32_t NV_Frsky_SPort_Passthrough::calc_waypoint()
{
    float distance_m, bearing_deg;
    if (!frsky_values::wp_distance_bearing(distance_m, bearing_deg)) {
        return 0;
    }
    const NV_Mission *mission = NV_Mission::get_singleton();
    uint16_t index = mission != nullptr ? mission->get_current_nav_index() : 0;
    // CMD_INDEX_NONE must become 0 before the limit below, which could otherwise turn it into a
    // waypoint number.
    if (index == NV_Mission::CMD_INDEX_NONE) {
        index = 0;
    }
    uint32_t word = field(index < MAX_WAYPOINT ? index : MAX_WAYPOINT, 11, 0);
    // Distance in metres takes bits 11-23. A distance is not negative, so its sign bit 23 stays
    // clear and the bearing can start there.
    word |= field(prep_number(int32_t(distance_m), 3, 2), 13, 11);
    // Steps of about three degrees: a bearing of 90 gives 29.97, sent as 30.
    word |= field(uint8_t(lroundf(wrap_360(bearing_deg) * 0.333f)), 8, 23);
    return word;
}
