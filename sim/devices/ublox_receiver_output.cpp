// What the receiver model sends: the messages of each measurement epoch, the replies to
// polls and the acknowledgements, framed and paced by its own speed.
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <cmath>

#include <string>

#include "core/crc/crc.h"
#include "platform/kernel/host/simulation.h"
#include "sim/devices/ublox_receiver.h"
#include "sim/devices/ubx_bytes.h"

namespace sim::devices {

namespace {

using namespace ubx_bytes;
using world::Vec3;

// What it sent is kept for a test to take this far back.
constexpr size_t MAX_SENT_KEPT = 1 << 20;
// 6 January 1980, 00:00 UTC, in UNIX seconds. GPS time counts from here.
constexpr int64_t GPS_EPOCH_UNIX_S = 315964800;
// GPS time runs this far ahead of UTC. schedule_epoch adds it and send_navigation takes it off
// again, so both must use the same value or the UTC fields shift.
constexpr int64_t LEAP_SECONDS = 18;
constexpr uint64_t WEEK_MS = 604800000;
constexpr double PI = 3.14159265358979323846;
constexpr double WGS84_A = 6378137.0;
constexpr double WGS84_E2 = 6.69437999014e-3;

// Keys of the F9 that switch moving-baseline output on its UART1 and UART2.
constexpr uint32_t KEY_UART_OUT_RTCM3[2] = {0x10740004, 0x10760004};
constexpr uint32_t KEY_RELPOSNED[2] = {0x2091008E, 0x2091008F};
// One RTCM3 message the F9 can send. The length leaves out the 3 header bytes and the 3 CRC bytes
// that send_rtcm puts around the payload.
struct RtcmOutput {
    uint16_t type;
    uint16_t length;  // payload bytes
    uint32_t key[2];  // rate on UART1, UART2
};
// Messages due in the same epoch go out in this order. Type 4072 stands twice because each entry
// has its own length and its own pair of rate keys, so either can be on without the other.
const RtcmOutput rtcm_outputs[] = {
    {4072, 40, {0x209102FF, 0x20910300}}, {4072, 24, {0x20910382, 0x20910383}},
    {1077, 180, {0x209102CD, 0x209102CE}}, {1087, 140, {0x209102D2, 0x209102D3}},
    {1097, 140, {0x20910319, 0x2091031A}}, {1127, 140, {0x209102D7, 0x209102D8}},
    {1230, 8, {0x20910304, 0x20910305}},
};

// fmod keeps the sign of its argument, so the -90 that atan2 gives for west stays -90 and becomes
// 270 by adding a turn.
double wrap_360(double deg)
{
    deg = fmod(deg, 360.0);
    return deg < 0 ? deg + 360.0 : deg;
}

// Halves round away from zero. The scaled value must fit 32 signed bits; the tightest case here is
// a longitude of 180 degrees times 1e7, which is 1.8e9 against a limit of about 2.147e9.
int32_t rounded(double v)
{
    return int32_t(llround(v));
}

// One epoch's solution as the messages report it.
struct Solution {
    uint64_t gps_ms;
    // Milliseconds since the start of the GPS week; together with `week` it gives the epoch.
    uint32_t itow;
    uint16_t week;
    uint8_t fix_type;  // 0 none, 2 2D, 3 3D
    uint8_t num_sv;
    double lat_deg;
    double lon_deg;
    double hmsl_m;
    double height_m;  // above the ellipsoid
    // North, east, down in m/s, so a climb has a negative z.
    Vec3 velocity;
    double h_acc_m;
    double v_acc_m;
    double s_acc_mps;
    double hdop;
    double vdop;
    double pdop;
    struct tm utc;

    // A 2D fix counts as well as a 3D one. The result depends on fix_type alone, so that field
    // must be set before anything asks.
    bool ok() const { return fix_type >= 2; }
    double ground_speed() const { return std::hypot(velocity.x, velocity.y); }
    // Clockwise from north, because east is the first argument of atan2. Moving due west gives
    // 270, and a zero velocity gives 0.
    double course_deg() const { return wrap_360(atan2(velocity.y, velocity.x) * 180.0 / PI); }
    uint8_t fix_flags() const { return ok() ? 0x0D : 0x0C; }  // fix OK, week and time of week set
};

// Position in earth-centred, earth-fixed metres. `n` is the ellipsoid's radius of curvature in the
// east-west direction; at latitude, longitude and height 0 it equals WGS84_A and the result is
// (6378137, 0, 0).
Vec3 ecef(const Solution &s)
{
    const double lat = s.lat_deg * PI / 180.0;
    const double lon = s.lon_deg * PI / 180.0;
    const double n = WGS84_A / sqrt(1.0 - WGS84_E2 * sin(lat) * sin(lat));
    return {(n + s.height_m) * cos(lat) * cos(lon), (n + s.height_m) * cos(lat) * sin(lon),
            (n * (1.0 - WGS84_E2) + s.height_m) * sin(lat)};
}

// Turns the north-east-down velocity into the earth-fixed axes of ecef(). At latitude and
// longitude 0, north becomes +z, east becomes +y and down becomes -x.
Vec3 ecef_velocity(const Solution &s)
{
    const double lat = s.lat_deg * PI / 180.0;
    const double lon = s.lon_deg * PI / 180.0;
    const Vec3 &v = s.velocity;
    return {-sin(lat) * cos(lon) * v.x - sin(lon) * v.y - cos(lat) * cos(lon) * v.z,
            -sin(lat) * sin(lon) * v.x + cos(lon) * v.y - cos(lat) * sin(lon) * v.z, cos(lat) * v.x - sin(lat) * v.z};
}

std::vector<uint8_t> nav_pvt(const Solution &s)
{
    // Fields that are not put below stay zero, so the size given here also fixes the content of
    // the reserved bytes.
    std::vector<uint8_t> p(92, 0);
    put(p, 0, 4, s.itow);
    // struct tm counts years from 1900 and months from 0: January 2024 is held as 124 and 0 and
    // goes out as 2024 and 1.
    put(p, 4, 2, uint16_t(s.utc.tm_year + 1900));
    put(p, 6, 1, uint8_t(s.utc.tm_mon + 1));
    put(p, 7, 1, uint8_t(s.utc.tm_mday));
    put(p, 8, 1, uint8_t(s.utc.tm_hour));
    put(p, 9, 1, uint8_t(s.utc.tm_min));
    put(p, 10, 1, uint8_t(s.utc.tm_sec));
    put(p, 11, 1, s.ok() ? 0x07 : 0x03);  // date and time valid, fully resolved with a fix
    put(p, 12, 4, 25);                    // time accuracy, ns
    put(p, 20, 1, s.fix_type);
    put(p, 21, 1, s.ok() ? 0x01 : 0x00);  // gnssFixOK
    put(p, 22, 1, 0xE0);                  // date and time confirmed
    put(p, 23, 1, s.num_sv);
    // The cast to unsigned keeps the two's complement bits, so a western longitude of -122.5 goes
    // out as -1225000000. The other signed fields rely on the same cast.
    put(p, 24, 4, uint32_t(rounded(s.lon_deg * 1e7)));
    put(p, 28, 4, uint32_t(rounded(s.lat_deg * 1e7)));
    put(p, 32, 4, uint32_t(rounded(s.height_m * 1e3)));
    put(p, 36, 4, uint32_t(rounded(s.hmsl_m * 1e3)));
    put(p, 40, 4, uint32_t(rounded(s.h_acc_m * 1e3)));
    put(p, 44, 4, uint32_t(rounded(s.v_acc_m * 1e3)));
    put(p, 48, 4, uint32_t(rounded(s.velocity.x * 1e3)));
    put(p, 52, 4, uint32_t(rounded(s.velocity.y * 1e3)));
    put(p, 56, 4, uint32_t(rounded(s.velocity.z * 1e3)));
    put(p, 60, 4, uint32_t(rounded(s.ground_speed() * 1e3)));
    put(p, 64, 4, uint32_t(rounded(s.course_deg() * 1e5)));
    put(p, 68, 4, uint32_t(rounded(s.s_acc_mps * 1e3)));
    put(p, 72, 4, 150000);  // heading accuracy 1.5 deg
    put(p, 76, 2, uint16_t(rounded(s.pdop * 100)));
    return p;
}

// The solution carries only horizontal, vertical and position DOP, so the others are fixed shares
// of these. A pdop of 1.64 is sent as 164, with 197 for the geometric and 98 for the time value;
// 0.7 for north and east is close to an even split, as 0.7 squared twice is 0.98.
std::vector<uint8_t> nav_dop(const Solution &s)
{
    std::vector<uint8_t> p(18, 0);
    put(p, 0, 4, s.itow);
    put(p, 4, 2, uint16_t(rounded(s.pdop * 120)));  // geometric
    put(p, 6, 2, uint16_t(rounded(s.pdop * 100)));
    put(p, 8, 2, uint16_t(rounded(s.pdop * 60)));  // time
    put(p, 10, 2, uint16_t(rounded(s.vdop * 100)));
    put(p, 12, 2, uint16_t(rounded(s.hdop * 100)));
    put(p, 14, 2, uint16_t(rounded(s.hdop * 70)));  // northing
    put(p, 16, 2, uint16_t(rounded(s.hdop * 70)));  // easting
    return p;
}

// This layout has no fix field. Without a fix it repeats the last known position, and only the
// accuracies of 9999 m, sent as 9999000 mm, tell the reader not to use it.
std::vector<uint8_t> nav_posllh(const Solution &s)
{
    std::vector<uint8_t> p(28, 0);
    put(p, 0, 4, s.itow);
    put(p, 4, 4, uint32_t(rounded(s.lon_deg * 1e7)));
    put(p, 8, 4, uint32_t(rounded(s.lat_deg * 1e7)));
    put(p, 12, 4, uint32_t(rounded(s.height_m * 1e3)));
    put(p, 16, 4, uint32_t(rounded(s.hmsl_m * 1e3)));
    put(p, 20, 4, uint32_t(rounded(s.h_acc_m * 1e3)));
    put(p, 24, 4, uint32_t(rounded(s.v_acc_m * 1e3)));
    return p;
}

std::vector<uint8_t> nav_status(const Solution &s, uint32_t msss)
{
    std::vector<uint8_t> p(16, 0);
    put(p, 0, 4, s.itow);
    put(p, 4, 1, s.fix_type);
    put(p, 5, 1, s.fix_flags());
    put(p, 7, 1, 0x01);  // tracking
    put(p, 8, 4, 28000);  // time to first fix, ms
    // The caller passes the board clock in milliseconds cut to 32 bits, so it wraps after about
    // 49.7 days.
    put(p, 12, 4, msss);
    return p;
}

// Lengths and speeds are in centimetres here, where nav_pvt uses millimetres, and position and
// velocity are earth-fixed instead of geodetic and north-east-down.
std::vector<uint8_t> nav_sol(const Solution &s)
{
    std::vector<uint8_t> p(52, 0);
    const Vec3 x = ecef(s);
    const Vec3 v = ecef_velocity(s);
    put(p, 0, 4, s.itow);
    put(p, 8, 2, s.week);
    put(p, 10, 1, s.fix_type);
    put(p, 11, 1, s.fix_flags());
    put(p, 12, 4, uint32_t(rounded(x.x * 100)));
    put(p, 16, 4, uint32_t(rounded(x.y * 100)));
    put(p, 20, 4, uint32_t(rounded(x.z * 100)));
    // One figure for all three axes: 3 m horizontal and 4 m vertical give 5 m, sent as 500.
    put(p, 24, 4, uint32_t(rounded(std::hypot(s.h_acc_m, s.v_acc_m) * 100)));
    put(p, 28, 4, uint32_t(rounded(v.x * 100)));
    put(p, 32, 4, uint32_t(rounded(v.y * 100)));
    put(p, 36, 4, uint32_t(rounded(v.z * 100)));
    put(p, 40, 4, uint32_t(rounded(s.s_acc_mps * 100)));
    put(p, 44, 2, uint16_t(rounded(s.pdop * 100)));
    put(p, 47, 1, s.num_sv);
    return p;
}

std::vector<uint8_t> nav_velned(const Solution &s)
{
    std::vector<uint8_t> p(36, 0);
    put(p, 0, 4, s.itow);
    put(p, 4, 4, uint32_t(rounded(s.velocity.x * 100)));
    put(p, 8, 4, uint32_t(rounded(s.velocity.y * 100)));
    put(p, 12, 4, uint32_t(rounded(s.velocity.z * 100)));
    // Speed through all three axes, then over ground only: 3 m/s north with 4 m/s down gives 500
    // here and 300 in the next field.
    put(p, 16, 4, uint32_t(rounded(s.velocity.norm() * 100)));
    put(p, 20, 4, uint32_t(rounded(s.ground_speed() * 100)));
    put(p, 24, 4, uint32_t(rounded(s.course_deg() * 1e5)));
    put(p, 28, 4, uint32_t(rounded(s.s_acc_mps * 100)));
    put(p, 32, 4, 150000);  // course accuracy 1.5 deg
    return p;
}

std::vector<uint8_t> nav_timegps(const Solution &s)
{
    std::vector<uint8_t> p(16, 0);
    put(p, 0, 4, s.itow);
    put(p, 8, 2, s.week);
    put(p, 10, 1, uint8_t(LEAP_SECONDS));
    // Set with or without a fix, since the time comes from the epoch grid and not from the
    // solution.
    put(p, 11, 1, 0x07);  // time of week, week and leap seconds valid
    put(p, 12, 4, 25);
    return p;
}

// The 60-byte form, or the u-blox 6's 68-byte one with the jamming indicator further on.
std::vector<uint8_t> mon_hw(bool ublox6)
{
    std::vector<uint8_t> p(ublox6 ? 68 : 60, 0);
    put(p, 16, 2, 82);    // noise per ms
    put(p, 18, 2, 4700);  // AGC monitor
    put(p, 20, 1, 2);     // antenna OK
    put(p, 21, 1, 1);     // antenna powered
    put(p, 22, 1, 0x05);  // RTC calibrated, jamming OK
    put(p, ublox6 ? 53 : 45, 1, 12);
    return p;
}

std::vector<uint8_t> mon_hw2()
{
    std::vector<uint8_t> p(28, 0);
    // Signed byte: -3 goes out as 0xFD.
    put(p, 0, 1, uint8_t(int8_t(-3)));
    put(p, 1, 1, 142);
    put(p, 2, 1, 4);
    put(p, 3, 1, 139);
    put(p, 4, 1, 111);  // low-level configuration from OTP
    return p;
}

// Raw measurements of `s.num_sv` satellites: pseudoranges about 20,000 km, the carrier
// phase of the L1 wavelength and Dopplers of a few hundred hertz.
double pseudorange(uint8_t i)
{
    // Depends on the satellite's index alone, so it is the same in every epoch: satellite 5 is
    // always at 20885000 m.
    return 2.02e7 + 1.37e5 * i;
}

std::vector<uint8_t> rxm_raw(const Solution &s)
{
    // The message grows by 24 bytes per satellite and is just the 8-byte header when none is used.
    // The count in byte 6 must match, as a reader finds the blocks by it.
    std::vector<uint8_t> p(8 + 24 * size_t(s.num_sv), 0);
    put(p, 0, 4, s.itow);
    put(p, 4, 2, s.week);
    put(p, 6, 1, s.num_sv);
    for (uint8_t i = 0; i < s.num_sv; i++) {
        const size_t b = 8 + 24 * size_t(i);
        // Carrier phase in cycles: the range divided by the L1 wavelength of about 0.19 m, roughly
        // 106 million cycles for the first satellite.
        put_double(p, b, pseudorange(i) / 0.190293673);
        put_double(p, b + 8, pseudorange(i));
        // Dopplers climb from -800 Hz in steps of 150, so satellite 5 has -50 Hz and later ones
        // are positive.
        put_float(p, b + 16, float(-800 + 150 * i));
        put(p, b + 20, 1, uint8_t(2 + 3 * i));
        put(p, b + 21, 1, 7);
        put(p, b + 22, 1, uint8_t(38 + i % 8));
    }
    return p;
}

std::vector<uint8_t> rxm_rawx(const Solution &s)
{
    std::vector<uint8_t> p(16 + 32 * size_t(s.num_sv), 0);
    // Time of week is in seconds as a double here, while the other messages send it as whole
    // milliseconds.
    put_double(p, 0, s.itow * 1e-3);
    put(p, 8, 2, s.week);
    put(p, 10, 1, uint8_t(LEAP_SECONDS));
    put(p, 11, 1, s.num_sv);
    put(p, 12, 1, 0x01);  // leap seconds known
    put(p, 13, 1, 0x01);
    for (uint8_t i = 0; i < s.num_sv; i++) {
        const size_t b = 16 + 32 * size_t(i);
        // The pseudorange comes before the carrier phase, the reverse of rxm_raw.
        put_double(p, b, pseudorange(i));
        put_double(p, b + 8, pseudorange(i) / 0.190293673);
        put_float(p, b + 16, float(-800 + 150 * i));
        put(p, b + 21, 1, uint8_t(2 + 3 * i));  // GPS satellites
        put(p, b + 24, 2, 64500);
        put(p, b + 26, 1, uint8_t(38 + i % 8));
        put(p, b + 27, 1, 3);
        put(p, b + 28, 1, 2);
        put(p, b + 29, 1, 4);
        put(p, b + 30, 1, 0x07);  // pseudorange and phase valid, half cycle resolved
    }
    return p;
}

// $..GGA and $..RMC with their checksums.
std::string nmea_lat_lon(double deg, bool latitude)
{
    // The sign leaves the number here and returns as the hemisphere letter; exactly 0 counts as N
    // or E.
    const double a = fabs(deg);
    const int whole = int(a);
    char text[32];
    // Whole degrees followed directly by minutes, with leading zeros that keep the width fixed:
    // latitude -33.5 gives "3330.00000,S" and longitude 7.25 gives "00715.00000,E".
    snprintf(text, sizeof(text), latitude ? "%02d%08.5f,%c" : "%03d%08.5f,%c", whole, (a - whole) * 60.0,
             latitude ? (deg >= 0 ? 'N' : 'S') : (deg >= 0 ? 'E' : 'W'));
    return text;
}

}  // namespace

void UbloxReceiver::start()
{
    // run_epoch posts its own successor, so a second start would set a second chain of epochs
    // running beside the first and double the output.
    if (started_) {
        return;
    }
    started_ = true;
    schedule_epoch();
}

// The event queue takes a plain function and a pointer. The pointer is the receiver given in
// schedule_epoch, which must still exist when the event fires.
void UbloxReceiver::epoch_event(void *self)
{
    static_cast<UbloxReceiver *>(self)->run_epoch();
}

void UbloxReceiver::schedule_epoch()
{
    // Three times meet here: the board clock, the world's time and GPS time. The epoch is chosen
    // on the GPS grid and then carried back to the board clock, where the event is posted. The
    // arithmetic is signed because the differences may be negative.
    sim::Clock &clock = kernel::host::clock();
    const int64_t now = int64_t(clock.now());
    const int64_t world_now = int64_t(truth_.world_time_us(clock.now()));
    const int64_t latency = int64_t(truth_.latency_us());
    // GPS time at world time 0, in microseconds. A start at UNIX 1700000000 gives 1384035218
    // seconds.
    const int64_t gps_offset_us = (truth_.start_unix_s() - GPS_EPOCH_UNIX_S + LEAP_SECONDS) * 1000000;
    // Neither rate may be 0, since this period and the one in due() are divisors. 200 ms with a
    // navigation rate of 1 and 100 ms with a rate of 2 both give 200000.
    const int64_t period_us = int64_t(meas_rate_ms_) * nav_rate_ * 1000;
    // Solutions lie on a grid of GPS time; each is reported when it is `latency` old.
    const int64_t earliest = gps_offset_us + world_now - latency + 1;
    // Rounds up to the grid. With a 200 ms period and 100 ms latency, at GPS time 10.000000 s the
    // earliest is 9.900001 s and the epoch 10.0 s, reported at 10.1 s. At that moment the earliest
    // is 10.000001 s, so the next epoch is 10.2 s; without the added microsecond the 10.0 s epoch
    // would be chosen again.
    const int64_t epoch_gps_us = (earliest + period_us - 1) / period_us * period_us;
    // From here until the event fires this names the coming epoch, so a reply sent in between,
    // such as send_svinfo's, carries that time. The division is exact because the period is a
    // whole number of milliseconds.
    epoch_gps_ms_ = uint64_t(epoch_gps_us / 1000);
    // Back from GPS to world time, later by the latency, then from world time to the board clock
    // by their present difference.
    const int64_t report_clock = epoch_gps_us - gps_offset_us + latency - (world_now - now);
    epoch_event_ = clock.events().post(uint64_t(report_clock > now ? report_clock : now), epoch_event, this);
}

void UbloxReceiver::run_epoch()
{
    // The event has fired, so its id no longer stands for anything pending.
    epoch_event_ = kNoEvent;
    send_navigation(truth_.fix(kernel::host::clock().now()));
    // Must follow the sending: it overwrites epoch_gps_ms_, from which the messages take their
    // time and due() its count.
    schedule_epoch();
}

bool UbloxReceiver::due(uint8_t cls, uint8_t id) const
{
    // A rate is a divider of epochs: with a 200 ms period, 5 sends once a second. Epochs are
    // numbered from the start of GPS time, not from start(), so messages of equal rate fall in the
    // same epoch. Rate 0 means off and is tested before the modulo.
    const uint8_t r = rate(cls, id);
    const uint64_t epoch = epoch_gps_ms_ / (uint64_t(meas_rate_ms_) * nav_rate_);
    return r != 0 && epoch % r == 0;
}

void UbloxReceiver::send_navigation(const world::GpsFix &fix)
{
    // The last good fix is kept so that a loss of fix freezes the reported position instead of
    // sending it to zero.
    if (fix.has_fix) {
        last_fix_ = fix;
        have_fix_ = true;
    }
    const world::GpsFix &pos = fix.has_fix ? fix : last_fix_;
    Solution s{};
    s.gps_ms = epoch_gps_ms_;
    s.itow = uint32_t(epoch_gps_ms_ % WEEK_MS);
    s.week = uint16_t(epoch_gps_ms_ / WEEK_MS);
    // The fault overrides the count even with 0; only a negative value leaves the world's number
    // in force.
    const int sats = faults_.satellites >= 0 ? faults_.satellites : (fix.has_fix ? fix.satellites : 0);
    s.num_sv = uint8_t(sats);
    // Without a world fix the type is 0 whatever the satellite count says. With one, 4 or more
    // satellites give 3D, exactly 3 give 2D and fewer give none.
    s.fix_type = !fix.has_fix ? 0 : sats >= 4 ? 3 : sats == 3 ? 2 : 0;
    s.lat_deg = pos.position.lat_deg;
    s.lon_deg = pos.position.lon_deg;
    s.hmsl_m = pos.position.alt_m;
    s.height_m = pos.position.alt_m - options_.geoid_separation_m;
    s.velocity = fix.has_fix ? fix.velocity_ned : Vec3{};
    // From here on ok() is asked, which works only because fix_type is already set. Without a fix
    // the accuracies and DOPs take large values that a reader should reject.
    s.h_acc_m = s.ok() ? fix.horizontal_accuracy_m : 9999.0;
    s.v_acc_m = s.ok() ? fix.vertical_accuracy_m : 9999.0;
    s.s_acc_mps = s.ok() ? fix.speed_accuracy_mps : 20.0;
    s.hdop = s.ok() ? fix.hdop : 99.99;
    // The world gives only a horizontal DOP; a value of 1.0 yields 1.3 vertical and 1.64 for
    // position.
    s.vdop = s.ok() ? 1.3 * fix.hdop : 99.99;
    s.pdop = std::hypot(s.hdop, s.vdop);
    // The reverse of the offset in schedule_epoch: GPS seconds plus the 1980 epoch, less the leap
    // seconds, give UNIX time.
    const time_t unix_s = time_t((int64_t(epoch_gps_ms_) / 1000) + GPS_EPOCH_UNIX_S - LEAP_SECONDS);
    gmtime_r(&unix_s, &s.utc);

    // The port's protocol mask gates the periodic messages on top of their rates. Replies and
    // acknowledgements call send_ubx directly and do not pass this test.
    if ((port_.out_proto & PROTO_UBX) != 0) {
        if (due(NAV, 0x07)) {
            send_ubx(NAV, 0x07, nav_pvt(s));
        }
        if (due(NAV, 0x04)) {
            send_ubx(NAV, 0x04, nav_dop(s));
        }
        if (due(NAV, 0x02)) {
            send_ubx(NAV, 0x02, nav_posllh(s));
        }
        if (due(NAV, 0x03)) {
            send_ubx(NAV, 0x03, nav_status(s, uint32_t(kernel::host::clock().now() / 1000)));
        }
        if (due(NAV, 0x06)) {
            send_ubx(NAV, 0x06, nav_sol(s));
        }
        if (due(NAV, 0x12)) {
            send_ubx(NAV, 0x12, nav_velned(s));
        }
        if (due(NAV, 0x20)) {
            send_ubx(NAV, 0x20, nav_timegps(s));
        }
        if (due(MON, 0x09)) {
            send_ubx(MON, 0x09, mon_hw(options_.chip == Chip::UBLOX6));
        }
        if (due(MON, 0x0B)) {
            send_ubx(MON, 0x0B, mon_hw2());
        }
        if (due(RXM, 0x10)) {
            send_ubx(RXM, 0x10, rxm_raw(s));
        }
        if (due(RXM, 0x15)) {
            send_ubx(RXM, 0x15, rxm_rawx(s));
        }
        send_relposned(fix);
    }
    // Outside both protocol masks, because it checks a key of its own for RTCM3 output.
    send_rtcm();
    if ((port_.out_proto & PROTO_NMEA) != 0) {
        char time_text[16];
        snprintf(time_text, sizeof(time_text), "%02d%02d%02d.00", s.utc.tm_hour, s.utc.tm_min, s.utc.tm_sec);
        char text[120];
        if (due(NMEA_STD, 0x00)) {
            snprintf(text, sizeof(text), "GPGGA,%s,%s,%s,%d,%02d,%.2f,%.1f,M,%.1f,M,,", time_text,
                     nmea_lat_lon(s.lat_deg, true).c_str(), nmea_lat_lon(s.lon_deg, false).c_str(), s.ok() ? 1 : 0,
                     s.num_sv, s.hdop, s.hmsl_m, options_.geoid_separation_m);
            send_nmea(text);
        }
        if (due(NMEA_STD, 0x04)) {
            // Status A or V follows the fix, speed is in knots (10 m/s gives 19.438), and the year
            // keeps two digits: tm_year 124 becomes 24.
            snprintf(text, sizeof(text), "GPRMC,%s,%c,%s,%s,%.3f,%.2f,%02d%02d%02d,,,%c", time_text, s.ok() ? 'A' : 'V',
                     nmea_lat_lon(s.lat_deg, true).c_str(), nmea_lat_lon(s.lon_deg, false).c_str(),
                     s.ground_speed() * 1.943844, s.course_deg(), s.utc.tm_mday, s.utc.tm_mon + 1, s.utc.tm_year % 100,
                     s.ok() ? 'A' : 'N');
            send_nmea(text);
        }
    }
}

void UbloxReceiver::send_relposned(const world::GpsFix &fix)
{
    // Index into the key pairs: port 2 reads the UART2 keys and any other port those of UART1.
    const uint8_t uart = options_.port_id == 2 ? 1 : 0;
    const uint64_t rate = config_value(KEY_RELPOSNED[uart]);
    const uint64_t epoch = epoch_gps_ms_ / (uint64_t(meas_rate_ms_) * nav_rate_);
    // Order matters: a rate of 0 has to be caught before it is used as a divisor.
    if (options_.chip != Chip::F9 || rate == 0 || epoch % rate != 0) {
        return;
    }
    // Base to rover, north-east-down.
    const Vec3 rel = -truth_.attitude(kernel::host::clock().now()).rotate(options_.base_antenna_body);
    // Corrections count for less than one second after the last RTCM frame heard. The count is
    // tested too because the time starts at 0, which would otherwise look recent during the
    // clock's first second.
    const bool corrected = rtcm_heard_ > 0 && kernel::host::clock().now() - last_rtcm_heard_us_ < 1000000;
    // Gives 0x20 without a fix, 0x21 with one, and 0x137 with a fix and fresh corrections.
    uint32_t flags = 0x20;  // moving base
    if (fix.has_fix) {
        flags |= 0x01;
        if (corrected) {
            flags |= 0x02 | 0x04 | 0x10 | 0x100;  // differential, valid, carrier fixed, heading valid
        }
    }
    std::vector<uint8_t> p(64, 0);
    put(p, 0, 1, 1);
    put(p, 4, 4, uint32_t(epoch_gps_ms_ % WEEK_MS));
    const double components[4] = {rel.x, rel.y, rel.z, rel.norm()};
    for (int i = 0; i < 4; i++) {
        // Truncating, not rounding, leaves a remainder of the same sign that fits a signed byte.
        // -1.23456 m becomes -123 cm and -46 tenths of a millimetre, which add up to -123.46 cm.
        const int32_t cm = int32_t(trunc(components[i] * 100));
        const int32_t hp = rounded((components[i] * 100 - cm) * 100);  // 0.1 mm
        put(p, 8 + 4 * i, 4, uint32_t(cm));
        put(p, 32 + i, 1, uint8_t(int8_t(hp)));
        put(p, 36 + 4 * i, 4, 80);  // 8 mm
    }
    // Direction from base to rover: with the base 1 m ahead of this antenna and the vehicle facing
    // north, the vector is (-1, 0, 0) and the heading 180 degrees.
    put(p, 24, 4, uint32_t(rounded(wrap_360(atan2(rel.y, rel.x) * 180.0 / PI) * 1e5)));
    put(p, 52, 4, 40000);  // heading accuracy 0.4 deg
    put(p, 60, 4, flags);
    send_ubx(NAV, 0x3C, p);
}

void UbloxReceiver::send_rtcm()
{
    const uint8_t uart = options_.port_id == 2 ? 1 : 0;
    // Two levels of switch: this key enables RTCM3 on the port as a whole, and each message then
    // needs a nonzero rate of its own below.
    if (options_.chip != Chip::F9 || config_value(KEY_UART_OUT_RTCM3[uart]) == 0) {
        return;
    }
    const uint64_t epoch = epoch_gps_ms_ / (uint64_t(meas_rate_ms_) * nav_rate_);
    for (const RtcmOutput &out : rtcm_outputs) {
        const uint64_t rate = config_value(out.key[uart]);
        if (rate == 0 || epoch % rate != 0) {
            continue;
        }
        // Preamble, six zero bits and the length, the message number in the first 12 bits.
        std::vector<uint8_t> frame(3 + out.length + 3, 0);
        frame[0] = 0xD3;
        frame[1] = uint8_t(out.length >> 8);
        frame[2] = uint8_t(out.length);
        // Type 1077 is 0x435, so the two bytes are 0x43 and 0x50; the low four bits of the second
        // are no longer part of the number.
        frame[3] = uint8_t(out.type >> 4);
        frame[4] = uint8_t((out.type & 0x0F) << 4);
        // Starts at 2 to leave the message number alone. The rest is filler that changes with the
        // epoch, not measurements; a reader can check framing and CRC but not decode observations
        // from it.
        for (uint16_t i = 2; i < out.length; i++) {
            frame[3 + i] = uint8_t(epoch * 7 + i * 13);
        }
        // Covers the header and the payload, and goes out highest byte first.
        const uint32_t crc = crc_crc24(frame.data(), 3 + out.length);
        frame[3 + out.length] = uint8_t(crc >> 16);
        frame[4 + out.length] = uint8_t(crc >> 8);
        frame[5 + out.length] = uint8_t(crc);
        send_bytes(frame);
        // Counts frames made, including those that send_bytes drops while the receiver is silent.
        rtcm_sent_++;
    }
}

// --- Replies ----------------------------------------------------------------------------

void UbloxReceiver::send_ack(bool ack, uint8_t cls, uint8_t id)
{
    // The payload names the message being answered, not the acknowledgement itself.
    send_ubx(ACK, ack ? 0x01 : 0x00, {cls, id});
}

void UbloxReceiver::send_cfg_prt()
{
    std::vector<uint8_t> p(20, 0);
    put(p, 0, 1, options_.port_id);
    put(p, 4, 4, 0x000008D0);  // 8 bits, no parity, 1 stop bit
    put(p, 8, 4, port_.baud);
    put(p, 12, 2, port_.in_proto);
    put(p, 14, 2, port_.out_proto);
    send_ubx(CFG, 0x00, p);
}

void UbloxReceiver::send_cfg_msg(uint8_t cls, uint8_t id)
{
    std::vector<uint8_t> p = {cls, id};
    // at() throws for a message missing from the table, so the caller must know the pair to be
    // there. The six port rates follow the two id bytes, 8 in all.
    for (uint8_t r : rates_.at({cls, id})) {
        p.push_back(r);
    }
    send_ubx(CFG, 0x01, p);
}

void UbloxReceiver::send_cfg_rate()
{
    std::vector<uint8_t> p(6, 0);
    put(p, 0, 2, meas_rate_ms_);
    put(p, 2, 2, nav_rate_);
    put(p, 4, 2, time_ref_);
    send_ubx(CFG, 0x08, p);
}

void UbloxReceiver::send_cfg_gnss()
{
    send_ubx(CFG, 0x3E, gnss_);
}

void UbloxReceiver::send_mon_ver()
{
    struct Version {
        const char *software;
        const char *hardware;
        std::vector<const char *> extensions;
    };
    static const Version ublox6{"7.03 (45969)", "00040007", {}};
    static const Version m8{"ROM CORE 3.01 (107888)",
                            "00080000",
                            {"FWVER=SPG 3.01", "PROTVER=18.00", "GPS;GLO;GAL;BDS", "SBAS;IMES;QZSS"}};
    static const Version f9{"EXT CORE 1.00 (61ce84)",
                            "00190000",
                            {"ROM BASE 0x118B2060", "FWVER=HPG 1.32", "PROTVER=27.31", "MOD=ZED-F9P",
                             "GPS;GLO;GAL;BDS", "QZSS"}};
    const Version &v = options_.chip == Chip::UBLOX6 ? ublox6 : options_.chip == Chip::F9 ? f9 : m8;
    // Starts empty and is filled by fixed-width fields: 30 bytes of software, 10 of hardware, then
    // 30 for each extension, so the extension count sets where the message ends.
    std::vector<uint8_t> p;
    put_text(p, 0, 30, v.software);
    put_text(p, 30, 10, v.hardware);
    for (size_t i = 0; i < v.extensions.size(); i++) {
        put_text(p, 40 + 30 * i, 30, v.extensions[i]);
    }
    send_ubx(MON, 0x04, p);
}

void UbloxReceiver::send_svinfo()
{
    // A fixed sky of 12 channels, 152 bytes in all. Neither a lost fix nor the satellite fault
    // changes it.
    const uint8_t channels = 12;
    std::vector<uint8_t> p(8 + 12 * channels, 0);
    put(p, 0, 4, uint32_t(epoch_gps_ms_ % WEEK_MS));
    put(p, 4, 1, channels);
    put(p, 5, 1, options_.chip == Chip::UBLOX6 ? 2 : 4);  // chip generation
    for (uint8_t i = 0; i < channels; i++) {
        const size_t b = 8 + 12 * i;
        put(p, b, 1, i);
        put(p, b + 1, 1, uint8_t(2 + 3 * i));  // satellite
        put(p, b + 2, 1, 0x0D);                // used, orbit and ephemeris
        put(p, b + 3, 1, 7);                   // code and carrier locked
        put(p, b + 4, 1, uint8_t(38 + i % 8));
        // Elevations run from 15 to 60 degrees and start over at the eleventh channel; azimuths
        // step by 30 degrees from 0 to 330.
        put(p, b + 5, 1, uint8_t(15 + 5 * (i % 10)));
        put(p, b + 6, 2, uint16_t(30 * i));
    }
    send_ubx(NAV, 0x30, p);
}

void UbloxReceiver::send_valget(uint8_t layer, const std::vector<uint32_t> &keys)
{
    std::vector<uint8_t> p = {1, layer, 0, 0};
    for (uint32_t key : keys) {
        // Taken before the key is added, since the vector grows with each pair. Values differ in
        // width by key and follow each other without padding, so a reader must know each key's
        // size to find the next.
        const size_t at = p.size();
        put(p, at, 4, key);
        put(p, at + 4, key_value_size(key), config_value(key));
    }
    send_ubx(CFG, 0x8B, p);
}

// --- Framing and the line ------------------------------------------------------------------

void UbloxReceiver::send_ubx(uint8_t cls, uint8_t id, std::vector<uint8_t> payload)
{
    const size_t n = payload.size();
    // Six bytes of header and two of checksum around the payload.
    std::vector<uint8_t> frame(n + 8, 0);
    frame[0] = 0xB5;
    frame[1] = 0x62;
    frame[2] = cls;
    frame[3] = id;
    frame[4] = uint8_t(n);
    frame[5] = uint8_t(n >> 8);
    std::copy(payload.begin(), payload.end(), frame.begin() + 6);
    // The checksum leaves out the two sync bytes and itself: class, id, length and payload, which
    // is n + 4 bytes.
    crc_fletcher8(frame.data() + 2, n + 4, frame[n + 6], frame[n + 7]);
    // Done after the checksum so that it no longer matches; a NAV-PVT frame of 100 bytes is
    // changed at byte 50. These two faults touch UBX frames only, may hit the same frame, and are
    // used up even while the receiver is silent.
    if (faults_.corrupt_frames > 0) {
        faults_.corrupt_frames--;
        frame[frame.size() / 2] ^= 0x5A;
    }
    if (faults_.truncate_frames > 0) {
        faults_.truncate_frames--;
        frame.resize(frame.size() / 2);
    }
    send_bytes(frame);
}

void UbloxReceiver::send_nmea(const std::string &body)
{
    // The checksum is the XOR of the characters between "$" and "*", so the body must come without
    // either.
    uint8_t sum = 0;
    for (char c : body) {
        sum = uint8_t(sum ^ uint8_t(c));
    }
    char tail[8];
    snprintf(tail, sizeof(tail), "*%02X\r\n", sum);
    const std::string line = "$" + body + tail;
    send_bytes(std::vector<uint8_t>(line.begin(), line.end()));
}

void UbloxReceiver::send_bytes(const std::vector<uint8_t> &bytes)
{
    // Silence is applied at this one point that all three protocols pass through, and before the
    // copy is kept, so take_sent does not show dropped bytes.
    if (faults_.silent) {
        return;
    }
    sent_.insert(sent_.end(), bytes.begin(), bytes.end());
    // The oldest bytes go first, so after a long run the kept data may begin in the middle of a
    // frame.
    while (sent_.size() > MAX_SENT_KEPT) {
        sent_.pop_front();
    }
    send(bytes);
}

}  // namespace sim::devices
