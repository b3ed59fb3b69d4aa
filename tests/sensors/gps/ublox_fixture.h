// The u-blox driver on the core test board, through the front end: the receiver on serial
// 3 is a script of UBX frames the test feeds, and what the driver sent is read back as
// frames.
#pragma once

#include <stdint.h>

#include <vector>

#include "sensors/gps/gps_ublox.h"
#include "tests/sensors/gps/gps_fixture.h"
#include "tests/sensors/gps/ubx_frames.h"

namespace gps_test {

// The u-blox recogniser, keeping the drivers it creates.
class RecordingRecogniser : public NV_GPS_Recogniser {
public:
    bool detect(NV_GPS::UBLOX_detect_state &state, uint8_t byte) const override
    {
        return NV_GPS_UBLOX::_detect(state, byte);
    }
    NV_GPS_Backend *create(NV_GPS &gps, NV_GPS::GPS_State &state, NV_HAL::UARTDriver *port,
                           NV_GPS::GPS_Role role) const override
    {
        driver = static_cast<NV_GPS_UBLOX *>(NV_GPS_UBLOX::recogniser().create(gps, state, port, role));
        return driver;
    }
    mutable NV_GPS_UBLOX *driver = nullptr;
};

class UbloxTest : public GpsTest {
protected:
    static constexpr uint8_t GPS_SERIAL = 3;

    // Starts the front end and lets the receiver answer in detection's windows until the
    // driver exists; then one update, and what it sent so far is dropped.
    NV_GPS_UBLOX &found();
    // A frame from the receiver, read by the next update.
    void reply(const std::vector<uint8_t> &frame) { port(GPS_SERIAL).feed(frame); }
    void reply(uint8_t cls, uint8_t id, const std::vector<uint8_t> &payload) { reply(ubx_test::frame(cls, id, payload)); }
    // The frames the driver sent since the last call.
    std::vector<ubx_test::Frame> sent();
    // The frames of one class and id among them.
    static std::vector<ubx_test::Frame> only(const std::vector<ubx_test::Frame> &frames, uint8_t cls, uint8_t id);
    uint32_t mask() const;
    // The replies that make the port, the rate and the chip known.
    void known_port();

    RecordingRecogniser ublox;
};

// Payloads of the receiver's replies.
std::vector<uint8_t> cfg_msg_rates(uint8_t cls, uint8_t id, uint8_t uart1_rate);
std::vector<uint8_t> mon_ver(const char *hardware, const char *software, const std::vector<const char *> &extensions);

}  // namespace gps_test
