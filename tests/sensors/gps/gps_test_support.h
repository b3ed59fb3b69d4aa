// Test stand-ins for the GPS front end: a serial port in memory, a scripted receiver
// that speaks a line protocol of its own, and a recogniser that finds it.
//
// Receiver lines are "$SCR key=value ...\n"; each line is one complete fix that changes
// only the fields it names (itow, week, status, lat, lng, alt, sats, hdop, vdop, vn, ve,
// vd, hacc, vacc, sacc, yawcfg, und; rhd, rdist, rdown report a moving-baseline relative
// position). Detection recognises the first complete "$SCR" line.
#pragma once

#include <stdint.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "board/hal/uart_driver.h"
#include "sensors/gps/gps.h"
#include "sensors/gps/gps_backend.h"

namespace gps_test {

// A serial port whose output is recorded with the time of each write.
class GpsPort : public NV_HAL::UARTDriver {
public:
    struct Begin {
        uint32_t baud;
        uint16_t rx_space;
        uint16_t tx_space;
        uint64_t time_us;
    };

    bool is_initialized() override { return true; }
    bool tx_pending() override { return false; }
    uint32_t txspace() override { return tx_space; }
    void uart_info(ExpandingString &) override {}
    uint32_t get_baud_rate() const override { return baud; }
    void set_flow_control(flow_control f) override { flow = f; }
    uint64_t receive_time_constraint_us(uint16_t nbytes) override;

    void feed(const std::string &bytes) { rx.insert(rx.end(), bytes.begin(), bytes.end()); }
    void feed(const std::vector<uint8_t> &bytes) { rx.insert(rx.end(), bytes.begin(), bytes.end()); }

    std::deque<uint8_t> rx;
    std::vector<uint8_t> tx;
    std::vector<uint64_t> tx_times;
    std::vector<Begin> begins;
    uint32_t baud = 0;
    uint32_t tx_space = 4096;
    flow_control flow = FLOW_CONTROL_AUTO;
    // When set, the time the last received byte arrived; otherwise now.
    uint64_t arrival_us = 0;
    std::vector<uint16_t> arrival_queries;

protected:
    void _begin(uint32_t b, uint16_t rx_space, uint16_t tx_space_arg) override;
    size_t _write(const uint8_t *data, size_t length) override;
    int32_t _read(uint8_t *buffer, uint16_t count) override;
    void _end() override {}
    void _flush() override {}
    uint32_t _available() override { return uint32_t(rx.size()); }
    bool _discard_input() override
    {
        rx.clear();
        return true;
    }
};

// One "$SCR" line from its fields, in order.
std::string line(const std::vector<std::pair<std::string, double>> &fields);

class TestRecogniser;

// A receiver driven by the lines it reads; its lag, health and RTCM output are set by
// the test.
class ScriptedBackend : public NV_GPS_Backend {
public:
    ScriptedBackend(NV_GPS &gps, NV_GPS::GPS_State &state, NV_HAL::UARTDriver *port, NV_GPS::GPS_Role role,
                    TestRecogniser *owner);
    ~ScriptedBackend() override;

    bool read() override;
    const char *name() const override { return "scripted"; }
    bool get_lag(float &lag_sec) const override;
    bool is_healthy() const override { return healthy; }
    bool is_configured() override { return configured; }
    bool get_RTCMV3(const uint8_t *&bytes, uint16_t &len) override;
    void clear_RTCMV3() override { rtcm.clear(); }
    void set_pps_desired_freq(uint8_t freq_hz) override { pps_requests.push_back(freq_hz); }

    using NV_GPS_Backend::calculate_moving_base_yaw;
    NV_HAL::UARTDriver *uart() const { return port; }

    NV_GPS::GPS_Role role;
    float lag_sec = 0.2f;
    bool lag_known = true;
    bool use_base_lag = true;
    bool healthy = true;
    bool configured = true;
    std::vector<uint8_t> rtcm;
    // The result of each moving-baseline report, in order.
    std::vector<bool> yaw_results;
    std::vector<uint8_t> pps_requests;

private:
    void apply(const std::string &text);

    TestRecogniser *owner;
    std::string pending;
};

// Finds the scripted receiver and counts what it was shown.
class TestRecogniser : public NV_GPS_Recogniser {
public:
    bool detect(NV_GPS::UBLOX_detect_state &state, uint8_t byte) const override;
    NV_GPS_Backend *create(NV_GPS &gps, NV_GPS::GPS_State &state, NV_HAL::UARTDriver *port,
                           NV_GPS::GPS_Role role) const override;

    // The live backend of each instance (null once the front end deleted it).
    mutable ScriptedBackend *backend[NV_GPS::GPS_MAX_RECEIVERS] = {};
    mutable uint32_t bytes_seen = 0;
    mutable uint32_t created = 0;
    mutable std::vector<NV_GPS::GPS_Role> roles;
};

}  // namespace gps_test
