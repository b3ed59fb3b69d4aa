/*
 * Answers a receiver that polls sensors on a shared serial line, and supplies the number packing
 * that the passthrough words use. send reads the incoming bytes and passes the one after each
 * frame head to answer_poll, which sends at most one value for it. Each sensor keeps its own call
 * counter, so successive polls walk through its values. Altitude and position values are computed
 * between polls and cached, and answer_poll asks for fresh ones through the _need flags.
 */
#include "gcs/frsky_sport.h"

#include <math.h>
#include <stdlib.h>

#include "board/hal/uart_driver.h"
#include "core/location/location.h"
#include "estimation/ahrs/ahrs.h"
#include "gcs/frsky_values.h"
#include "sensors/rpm/rpm.h"

namespace {

// Value ids of the S.Port answers.
constexpr uint16_t ALT_ID = 0x010F;
constexpr uint16_t VARIO_ID = 0x011F;
constexpr uint16_t FUEL_ID = 0x060F;
constexpr uint16_t VFAS_ID = 0x021F;
constexpr uint16_t CURR_ID = 0x020F;
constexpr uint16_t GPS_LONG_LATI_ID = 0x0800;
constexpr uint16_t GPS_SPEED_ID = 0x083F;
constexpr uint16_t GPS_ALT_ID = 0x082F;
constexpr uint16_t GPS_COURS_ID = 0x084F;
constexpr uint16_t T1_ID = 0x041F;
constexpr uint16_t T2_ID = 0x040F;
constexpr uint16_t RPM1_ID = 0x050E;
constexpr uint16_t RPM2_ID = 0x050F;

// Divides to the nearest whole number, so 1234 / 10 gives 123 and 1235 / 10 gives 124.
uint32_t round_div(uint32_t a, uint32_t d)
{
    return uint32_t(lroundf(float(a) / float(d)));
}

}  // namespace

// --- Numbers ---------------------------------------------------------------------------

uint8_t NV_Frsky_SPort::calc_sensor_id(uint8_t id)
{
    // Bits 0-4 keep the id and bits 5, 6 and 7 each hold the parity of three of them. Id 2 has
    // only bit 1 set, which counts in bit 5 alone: 2 + 32 = 0x22, the battery sensor. Id 4 sets
    // all three: 4 + 224 = 0xE4, the RPM sensor.
    const uint8_t n = id;
    uint8_t result = n;
    result = uint8_t(result + 32 * (((n >> 1) ^ (n >> 2) ^ n) & 1));
    result = uint8_t(result + 64 * (((n >> 2) ^ (n >> 3) ^ (n >> 4)) & 1));
    result = uint8_t(result + 128 * ((n ^ (n >> 2) ^ (n >> 4)) & 1));
    return result;
}

// Stores the magnitude as digits above a decimal exponent held in the low `power` bits, and sets
// the sign bit above them for negative numbers. Larger numbers lose their low digits and those
// past the range give the largest code. With two digits and power 1, 57 is 57 << 1 = 114, while
// 1234 is rounded to 123 and becomes 123 << 1 | 1 = 247, read back as 1230.
uint32_t NV_Frsky_SPort::prep_number(int32_t number, uint8_t digits, uint8_t power)
{
    const uint32_t a = uint32_t(labs(long(number)));
    const bool negative = number < 0;
    uint32_t res = 0;
    uint8_t sign_bit = 0;
    if (digits == 2 && power == 0) {
        // There is no exponent here. A negative number keeps six bits under sign bit 6, but a
        // positive one may use all seven, so the reader must know whether the field is signed.
        res = a < (negative ? 63U : 127U) ? a : (negative ? 63U : 127U);
        sign_bit = 6;
    } else if (digits == 2 && power == 1) {
        if (a < 100) {
            res = a << 1;
        } else if (a < 1270) {
            res = uint32_t(uint8_t(round_div(a, 10))) << 1 | 1;
        } else {
            res = 0xFF;
        }
        sign_bit = 8;
    } else if (digits == 2 && power == 2) {
        if (a < 100) {
            res = a << 2;
        } else if (a < 1000) {
            res = uint32_t(uint8_t(round_div(a, 10))) << 2 | 1;
        } else if (a < 10000) {
            res = uint32_t(uint8_t(round_div(a, 100))) << 2 | 2;
        } else if (a <= 126999) {
            res = uint32_t(uint8_t(round_div(a, 1000))) << 2 | 3;
        } else {
            res = 0x1FF;
        }
        sign_bit = 9;
    } else if (digits == 3 && power == 1) {
        if (a < 1000) {
            res = a << 1;
        } else if (a < 10240) {
            res = round_div(a, 10) << 1 | 1;
        } else {
            res = 0x7FF;
        }
        sign_bit = 11;
    } else if (digits == 3 && power == 2) {
        if (a < 1000) {
            res = a << 2;
        } else if (a < 10000) {
            res = round_div(a, 10) << 2 | 1;
        } else if (a < 100000) {
            res = round_div(a, 100) << 2 | 2;
        } else if (a <= 1023999) {
            res = round_div(a, 1000) << 2 | 3;
        } else {
            res = 0xFFF;
        }
        sign_bit = 12;
    } else {
        // No other layout is defined; such a request packs to 0.
        return 0;
    }
    return negative ? res | 1U << sign_bit : res;
}

uint32_t NV_Frsky_SPort::calc_gps_latlng(int32_t coordinate, bool longitude)
{
    // Gives ten-thousandths of a minute: one degree, 10000000, becomes 100000 * 6 = 600000.
    // Dividing first keeps the product within 32 bits. Even 180 degrees, 108000000, stays below
    // bit 27, which leaves bits 30 and 31 free for the sign and the kind of coordinate.
    uint32_t word = uint32_t(labs(long(coordinate)) / 100 * 6);
    if (coordinate < 0) {
        word |= 1U << 30;
    }
    if (longitude) {
        word |= 1U << 31;
    }
    return word;
}

// --- Answers ---------------------------------------------------------------------------

void NV_Frsky_SPort::send()
{
    // Nothing is read without room for an answer, so a waiting poll stays in the port's buffer for
    // a later call.
    if (_port->txspace() < SEND_ROOM) {
        return;
    }
    uint32_t available = _port->available();
    if (available == 0) {
        // Between polls: the values the answers take, fresh.
        if (_need_nav_alt) {
            _nav = calc_nav_alt();
            _need_nav_alt = false;
        }
        if (_need_gps_position) {
            _position = calc_gps_position();
            _need_gps_position = false;
        }
        return;
    }
    if (available > MAX_READ) {
        available = MAX_READ;
    }
    for (uint32_t i = 0; i < available; i++) {
        uint8_t byte;
        if (!_port->read(byte)) {
            break;
        }
        // _previous_byte outlives the call, so a poll whose head and id arrive in different calls
        // is still recognised.
        if (_previous_byte == FRAME_HEAD) {
            answer_poll(byte);
        }
        _previous_byte = byte;
    }
}

void NV_Frsky_SPort::answer_poll(uint8_t sensor)
{
    switch (sensor) {
    case SENSOR_ID_VARIO:
        if (_vario_call++ % 2 == 0) {
            // Whole metres and the remaining centimetres are joined: 12 and 34 give 1234. The
            // refresh asked for next means that the vertical speed of the following poll comes
            // from a newer set.
            send_sport_frame(SPORT_DATA_FRAME, ALT_ID, uint32_t(_nav.alt_m * 100 + _nav.alt_cm));
            _need_nav_alt = true;
        } else {
            send_sport_frame(SPORT_DATA_FRAME, VARIO_ID, uint32_t(_nav.vario_cms));
        }
        break;
    case SENSOR_ID_FAS: {
        const frsky_values::Battery battery = frsky_values::battery(0);
        switch (_fas_call++ % 3) {
        case 0:
            send_sport_frame(SPORT_DATA_FRAME, FUEL_ID, battery.remaining_pct);
            break;
        case 1:
            // Voltage goes in hundredths and current in tenths: 12.6 V is sent as 1260.
            send_sport_frame(SPORT_DATA_FRAME, VFAS_ID, uint32_t(lroundf(battery.voltage * 100.0f)));
            break;
        default:
            send_sport_frame(SPORT_DATA_FRAME, CURR_ID, uint32_t(lroundf(battery.current_a * 10.0f)));
            break;
        }
        break;
    }
    case SENSOR_ID_GPS:
        switch (_gps_call++ % 4) {
        case 0: {
            Location loc;
            const NV_AHRS *ahrs = NV::ahrs();
            if (ahrs == nullptr || !ahrs->get_location(loc)) {
                loc = Location();
            }
            // The coordinates take turns, latitude first, and this case comes up on every fourth
            // poll, so a complete position takes two rounds of the GPS sensor.
            send_sport_frame(SPORT_DATA_FRAME, GPS_LONG_LATI_ID,
                             _gps_lat_next ? calc_gps_latlng(loc.lat, false) : calc_gps_latlng(loc.lng, true));
            _gps_lat_next = !_gps_lat_next;
            break;
        }
        case 1:
            send_sport_frame(SPORT_DATA_FRAME, GPS_SPEED_ID,
                             uint32_t(_position.speed_ms * 1000 + _position.speed_cm * 10));
            break;
        case 2:
            send_sport_frame(SPORT_DATA_FRAME, GPS_ALT_ID, uint32_t(_position.alt_m * 100 + _position.alt_cm));
            // Altitude is the last cached value of the round, so speed and altitude in one round
            // can come from the same position set.
            _need_gps_position = true;
            break;
        default:
            send_sport_frame(SPORT_DATA_FRAME, GPS_COURS_ID, uint32_t(heading_deg()) * 100);
            break;
        }
        break;
    case SENSOR_ID_SP2UR: {
        if (_various_call++ % 2 == 0) {
            const frsky_values::Gps gps = frsky_values::gps();
            // Satellites and fix type share one number: 12 satellites with fix type 3 are sent as
            // 123.
            send_sport_frame(SPORT_DATA_FRAME, T1_ID, uint32_t(gps.num_sats * 10 + gps.fix_type));
        } else {
            send_sport_frame(SPORT_DATA_FRAME, T2_ID, frsky_values::flight_mode());
        }
        break;
    }
    case SENSOR_ID_RPM: {
        const NV_RPM *rpm = NV_RPM::get_singleton();
        // Without an RPM sensor the poll is left unanswered.
        if (rpm == nullptr || rpm->num_sensors() == 0) {
            break;
        }
        int32_t value;
        const uint8_t instance = uint8_t(_rpm_call++ % 2);
        if (calc_rpm(instance, value)) {
            send_sport_frame(SPORT_DATA_FRAME, instance == 0 ? RPM1_ID : RPM2_ID, uint32_t(value));
        }
        break;
    }
    default:
        break;
    }
}
