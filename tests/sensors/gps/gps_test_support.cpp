/*
 * Feeds scripted text lines through an in-memory serial port into the GPS front end. The prefix in
 * HELLO ties the parts together: line() writes it, the recogniser matches it byte by byte to
 * detect a receiver, and the backend requires it at the start of each line before applying the
 * fields to the front end's state. Creating a backend enters it in the recogniser's table and
 * destroying it clears the entry, so the recogniser must outlive its backends.
 */
#include "tests/sensors/gps/gps_test_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "board/hal/system.h"

namespace gps_test {

namespace {

constexpr char HELLO[] = "$SCR";

}  // namespace

uint64_t GpsPort::receive_time_constraint_us(uint16_t nbytes)
{
    arrival_queries.push_back(nbytes);
    return arrival_us != 0 ? arrival_us : NV_HAL::micros64();
}

void GpsPort::_begin(uint32_t b, uint16_t rx_space, uint16_t tx_space_arg)
{
    // A begin with baud 0 keeps the earlier rate, but the call is still recorded with its 0.
    if (b != 0) {
        baud = b;
    }
    begins.push_back({b, rx_space, tx_space_arg, NV_HAL::micros64()});
}

size_t GpsPort::_write(const uint8_t *data, size_t length)
{
    // The limit holds per call, since tx_space is not reduced by what was written; bytes beyond it
    // are dropped and the return value tells the caller.
    const size_t n = length < tx_space ? length : tx_space;
    for (size_t i = 0; i < n; i++) {
        tx.push_back(data[i]);
        tx_times.push_back(NV_HAL::micros64());
    }
    return n;
}

int32_t GpsPort::_read(uint8_t *buffer, uint16_t count)
{
    int32_t n = 0;
    while (n < count && !rx.empty()) {
        buffer[n++] = rx.front();
        rx.pop_front();
    }
    return n;
}

std::string line(const std::vector<std::pair<std::string, double>> &fields)
{
    std::string text = HELLO;
    for (const auto &[key, value] : fields) {
        char number[40];
        // Nine significant digits keep integers such as a latitude of 515000000 exact; a ten-digit
        // value would be rounded.
        snprintf(number, sizeof(number), "%.9g", value);
        text += " " + key + "=" + number;
    }
    return text + "\n";
}

ScriptedBackend::ScriptedBackend(NV_GPS &gps, NV_GPS::GPS_State &state, NV_HAL::UARTDriver *port,
                                 NV_GPS::GPS_Role role, TestRecogniser *owner)
    : NV_GPS_Backend(gps, state, port), role(role), owner(owner)
{
}

ScriptedBackend::~ScriptedBackend()
{
    // Only a slot that still holds this object is cleared, so a newer backend in the same slot
    // keeps its entry.
    for (ScriptedBackend *&b : owner->backend) {
        if (b == this) {
            b = nullptr;
        }
    }
}

bool ScriptedBackend::get_lag(float &lag) const
{
    if (use_base_lag) {
        return NV_GPS_Backend::get_lag(lag);
    }
    // The lag is written even when the result is false, so a caller can see both.
    lag = lag_sec;
    return lag_known;
}

bool ScriptedBackend::get_RTCMV3(const uint8_t *&bytes, uint16_t &len)
{
    if (rtcm.empty()) {
        return false;
    }
    // The caller gets a pointer into the vector, valid only until rtcm is changed or cleared.
    bytes = rtcm.data();
    len = uint16_t(rtcm.size());
    return true;
}

bool ScriptedBackend::read()
{
    bool fix = false;
    uint8_t byte;
    // An unfinished line stays in pending for the next call. Several complete lines in one call
    // are all applied, but give a single true.
    while (port->read(byte)) {
        pending += char(byte);
        if (byte != '\n') {
            continue;
        }
        if (pending.compare(0, strlen(HELLO), HELLO) == 0) {
            apply(pending);
            fix = true;
        }
        pending.clear();
    }
    return fix;
}

void ScriptedBackend::apply(const std::string &text)
{
    NV_GPS::GPS_State &st = state;
    bool have_itow = false;
    uint32_t itow = 0;
    float relpos[3] = {};
    bool have_relpos = false;
    const char *p = text.c_str() + strlen(HELLO);
    char key[16];
    double value;
    int used;
    // Parsing stops at the first malformed field and keeps those before it. The count of 2
    // excludes %n, and the width of 15 leaves room for the terminator in key.
    while (sscanf(p, " %15[a-z]=%lf%n", key, &value, &used) == 2) {
        p += used;
        const std::string k = key;
        const float f = float(value);
        if (k == "itow") {
            have_itow = true;
            itow = uint32_t(value);
            st.week_ms = itow;
        } else if (k == "week") {
            st.week = uint16_t(value);
        } else if (k == "status") {
            st.status = NV_GPS::GPS_Status(int(value));
        } else if (k == "lat") {
            st.location.lat = int32_t(value);
        } else if (k == "lng") {
            st.location.lng = int32_t(value);
        } else if (k == "alt") {
            st.location.alt = int32_t(value);
        } else if (k == "sats") {
            st.num_sats = uint8_t(value);
        } else if (k == "hdop") {
            st.hdop = uint16_t(value);
        } else if (k == "vdop") {
            st.vdop = uint16_t(value);
        } else if (k == "vn") {
            st.velocity.x = f;
        } else if (k == "ve") {
            st.velocity.y = f;
        } else if (k == "vd") {
            st.velocity.z = f;
            st.have_vertical_velocity = true;
        } else if (k == "hacc") {
            st.horizontal_accuracy = f;
            st.have_horizontal_accuracy = true;
        } else if (k == "vacc") {
            st.vertical_accuracy = f;
            st.have_vertical_accuracy = true;
        } else if (k == "sacc") {
            st.speed_accuracy = f;
            st.have_speed_accuracy = true;
        } else if (k == "yawcfg") {
            st.yaw_configured = value != 0;
        } else if (k == "und") {
            st.undulation = f;
            st.have_undulation = true;
        } else if (k == "rhd") {
            relpos[0] = f;
            have_relpos = true;
        } else if (k == "rdist") {
            relpos[1] = f;
        } else if (k == "rdown") {
            relpos[2] = f;
        }
    }
    // Runs after the loop because it needs both components, in whatever order they came: vn=3 and
    // ve=4 give 5 m/s at about 53.13 degrees.
    velocity_to_speed_course(st);
    st.last_update_ms = NV_HAL::millis();
    if (have_itow) {
        check_new_itow(itow, uint32_t(text.size()));
    }
    // Only rhd triggers a report; rdist or rdown left out count as 0.
    if (have_relpos) {
        yaw_results.push_back(calculate_moving_base_yaw(relpos[0], relpos[1], relpos[2]));
    }
}

bool TestRecogniser::detect(NV_GPS::UBLOX_detect_state &state, uint8_t byte) const
{
    bytes_seen++;
    // step: characters of the hello matched; past them, waiting for the line's end.
    if (state.step < strlen(HELLO)) {
        // A '$' that breaks a match may begin a new one, so "$S$SCR" still matches.
        state.step = byte == uint8_t(HELLO[state.step]) ? uint8_t(state.step + 1) : (byte == '$' ? 1 : 0);
        return false;
    }
    if (byte == '\n') {
        state.step = 0;
        return true;
    }
    return false;
}

NV_GPS_Backend *TestRecogniser::create(NV_GPS &gps, NV_GPS::GPS_State &state, NV_HAL::UARTDriver *port,
                                       NV_GPS::GPS_Role role) const
{
    ScriptedBackend *b = new ScriptedBackend(gps, state, port, role, const_cast<TestRecogniser *>(this));
    backend[state.instance] = b;
    created++;
    roles.push_back(role);
    return b;
}

}  // namespace gps_test
