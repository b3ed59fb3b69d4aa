/*
 * Runs a telemetry form on its own thread and gives it framing and vehicle values.
 * init_serial_port() starts loop(), which opens the port and then calls the form's send() for
 * good, so the object must outlive the thread. From send() a form takes numbers from the static
 * calc functions and writes them with send_sport_frame() or send_uint16(). Values read from the
 * AHRS as a group are taken under its semaphore, and the arithmetic follows after.
 */
#include "gcs/frsky_backend.h"

#include <math.h>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/uart_driver.h"
#include "core/location/location.h"
#include "estimation/ahrs/ahrs.h"
#include "sensors/baro/baro.h"
#include "sensors/rpm/rpm.h"

namespace {

constexpr uint32_t THREAD_STACK = 1024;

uint8_t stuff(uint8_t byte, uint8_t *out)
{
    // The delimiter must not appear inside a frame, so 0x7E becomes 0x7D 0x5E, and the escape byte
    // 0x7D itself becomes 0x7D 0x5D.
    if (byte == NV_Frsky_Backend::FRAME_HEAD || byte == NV_Frsky_Backend::FRAME_DLE) {
        out[0] = NV_Frsky_Backend::FRAME_DLE;
        out[1] = uint8_t(byte ^ NV_Frsky_Backend::FRAME_XOR);
        return 2;
    }
    out[0] = byte;
    return 1;
}

}  // namespace

bool NV_Frsky_Backend::init_serial_port()
{
    if (_port == nullptr) {
        return false;
    }
    return hal.scheduler->thread_create(FUNCTOR_BIND_MEMBER(&NV_Frsky_Backend::loop, NV_Frsky_Backend), "FrSky",
                                        THREAD_STACK, NV_HAL::Scheduler::PRIORITY_UART, 1);
}

void NV_Frsky_Backend::loop()
{
    _port->begin(initial_baud());
    _port->set_flow_control(NV_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    while (true) {
        hal.scheduler->delay(1);
        send();
    }
}

uint8_t NV_Frsky_Backend::sport_frame_bytes(uint8_t frame, uint16_t appid, uint32_t data, uint8_t out[16])
{
    uint8_t raw[8] = {frame,
                      uint8_t(appid),
                      uint8_t(appid >> 8),
                      uint8_t(data),
                      uint8_t(data >> 8),
                      uint8_t(data >> 16),
                      uint8_t(data >> 24),
                      0};
    // The checksum covers the unstuffed bytes and is then stuffed like the rest. For frame 0x10,
    // appid 0x0100 and data 0 the sum is 0x11 and the last byte 0xEE. If all 8 bytes need an
    // escape, the output fills its 16 bytes exactly.
    raw[7] = uint8_t(0xFF - sport_sum(raw, 7));
    uint8_t n = 0;
    for (uint8_t b : raw) {
        n = uint8_t(n + stuff(b, out + n));
    }
    return n;
}

void NV_Frsky_Backend::send_sport_frame(uint8_t frame, uint16_t appid, uint32_t data)
{
    uint8_t bytes[16];
    _port->write(bytes, sport_frame_bytes(frame, appid, data, bytes));
}

void NV_Frsky_Backend::send_uint16(uint16_t id, uint16_t value)
{
    const uint8_t raw[3] = {uint8_t(id), uint8_t(value), uint8_t(value >> 8)};
    // One head byte plus three bytes that may each double gives the 7. Only the low byte of the id
    // is sent; id 0x10 with value 0x5E12 goes out as 5E 10 12 5D 3E.
    uint8_t out[7] = {D_FRAME_HEAD};
    uint8_t n = 1;
    for (uint8_t b : raw) {
        if (b == D_FRAME_HEAD) {
            out[n++] = D_FRAME_ESCAPE;
            out[n++] = 0x3E;
        } else if (b == D_FRAME_ESCAPE) {
            out[n++] = D_FRAME_ESCAPE;
            out[n++] = 0x3D;
        } else {
            out[n++] = b;
        }
    }
    _port->write(out, n);
}

float NV_Frsky_Backend::get_vspeed_ms()
{
    NV_AHRS *ahrs = NV::ahrs();
    Vector3f velocity;
    if (ahrs != nullptr) {
        WITH_SEMAPHORE(ahrs->get_semaphore());
        if (ahrs->get_velocity_NED(velocity)) {
            // NED velocity is positive downward, so the sign is turned to make climbing positive.
            // The barometer's climb rate serves only when this velocity is unavailable.
            return -velocity.z;
        }
    }
    NV_Baro *baro = NV::baro();
    return baro != nullptr ? baro->get_climb_rate() : 0.0f;
}

NV_Frsky_Backend::NavAlt NV_Frsky_Backend::calc_nav_alt()
{
    NavAlt out{};
    out.vario_cms = int32_t(get_vspeed_ms() * 100.0f);
    NV_AHRS *ahrs = NV::ahrs();
    if (ahrs == nullptr) {
        return out;
    }
    Location loc;
    int32_t above_home_cm = 0;
    {
        WITH_SEMAPHORE(ahrs->get_semaphore());
        if (!ahrs->get_location(loc) || !loc.get_alt_cm(Location::AltFrame::ABOVE_HOME, above_home_cm)) {
            return out;
        }
    }
    const float metres = float(above_home_cm) * 0.01f;
    // Both casts cut toward zero, so the two parts share a sign: -1250 cm becomes -12 m and -50
    // cm.
    out.alt_m = int32_t(metres);
    out.alt_cm = int32_t((metres - float(out.alt_m)) * 100.0f);
    return out;
}

float NV_Frsky_Backend::format_gps(float dec)
{
    // Degrees move up two decimal places to make room for the minutes: 47.5 becomes 4700 + 30 =
    // 4730.
    const float whole = float(int32_t(dec));
    return whole * 100.0f + (dec - whole) * 60.0f;
}

NV_Frsky_Backend::GpsPosition NV_Frsky_Backend::calc_gps_position()
{
    GpsPosition out{};
    NV_AHRS *ahrs = NV::ahrs();
    if (ahrs == nullptr) {
        return out;
    }
    Location loc;
    float speed;
    {
        WITH_SEMAPHORE(ahrs->get_semaphore());
        if (!ahrs->get_location(loc)) {
            return out;
        }
        speed = ahrs->groundspeed_vector().length();
    }
    // The unsigned fields hold only the magnitude; the hemisphere letter carries the sign. A
    // latitude of -47.5125 degrees gives 4730, a fraction of about 7500 and S.
    const float lat = format_gps(fabsf(float(loc.lat) * 1e-7f));
    out.lat_deg_min = uint16_t(lat);
    out.lat_frac = uint16_t((lat - float(out.lat_deg_min)) * 10000.0f);
    out.lat_ns = loc.lat < 0 ? 'S' : 'N';
    const float lon = format_gps(fabsf(float(loc.lng) * 1e-7f));
    out.lon_deg_min = uint16_t(lon);
    out.lon_frac = uint16_t((lon - float(out.lon_deg_min)) * 10000.0f);
    out.lon_ew = loc.lng < 0 ? 'W' : 'E';
    const float alt = float(loc.alt) * 0.01f;
    out.alt_m = int16_t(alt);
    out.alt_cm = int16_t((alt - float(out.alt_m)) * 100.0f);
    out.speed_ms = int16_t(speed);
    out.speed_cm = int16_t((speed - float(out.speed_ms)) * 100.0f);
    return out;
}

uint16_t NV_Frsky_Backend::heading_deg()
{
    const NV_AHRS *ahrs = NV::ahrs();
    if (ahrs == nullptr) {
        return 0;
    }
    // The remainder keeps the sign of the yaw, so -9000 centidegrees gives -90 and is then shifted
    // to 270.
    const int32_t degrees = (ahrs->yaw_sensor() / 100) % 360;
    return uint16_t(degrees < 0 ? degrees + 360 : degrees);
}

bool NV_Frsky_Backend::calc_rpm(uint8_t instance, int32_t &value)
{
    const NV_RPM *rpm = NV_RPM::get_singleton();
    float v;
    if (rpm == nullptr || !rpm->get_rpm(instance, v)) {
        return false;
    }
    value = int32_t(roundf(v));
    return true;
}
