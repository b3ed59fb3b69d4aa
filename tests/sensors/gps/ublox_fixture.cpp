/*
 * Brings the driver under test to a known state and builds receiver replies for it. Detection runs
 * first, then whatever it left on the line is discarded, so a test's frames and its expectations
 * start from empty buffers.
 */
#include "tests/sensors/gps/ublox_fixture.h"

namespace gps_test {

NV_GPS_UBLOX &UbloxTest::found()
{
    start();
    ublox.driver = nullptr;
    gps().set_recogniser(&ublox);
    // The receiver sends an acknowledgement whenever the line is quiet.
    for (int i = 0; i < 1000 && ublox.driver == nullptr; i++) {
        // Feeding only an empty queue keeps at most one unread acknowledgement waiting when the
        // driver appears.
        if (port(GPS_SERIAL).rx.empty()) {
            reply(ubx_test::frame(ubx::CLASS_ACK, ubx::ACK_ACK, {ubx::CLASS_CFG, ubx::CFG_MSG}));
        }
        updates(20);
    }
    EXPECT_NE(ublox.driver, nullptr);
    port(GPS_SERIAL).rx.clear();
    updates(20);
    sent();
    texts.clear();
    return *ublox.driver;
}

std::vector<ubx_test::Frame> UbloxTest::sent()
{
    // A reference, so clearing it below empties the port's own buffer and the next call returns
    // only newer frames.
    std::vector<uint8_t> &tx = port(GPS_SERIAL).tx;
    const std::vector<ubx_test::Frame> frames = ubx_test::split(tx);
    tx.clear();
    port(GPS_SERIAL).tx_times.clear();
    return frames;
}

std::vector<ubx_test::Frame> UbloxTest::only(const std::vector<ubx_test::Frame> &frames, uint8_t cls, uint8_t id)
{
    std::vector<ubx_test::Frame> out;
    for (const ubx_test::Frame &f : frames) {
        if (f.is(cls, id)) {
            out.push_back(f);
        }
    }
    return out;
}

uint32_t UbloxTest::mask() const
{
    uint32_t codes = 0;
    // Without a driver the check short-circuits: the expectation fails and 0 is returned.
    EXPECT_TRUE(ublox.driver != nullptr && ublox.driver->get_error_codes(codes));
    return codes;
}

void UbloxTest::known_port()
{
    reply(ubx::CLASS_CFG, ubx::CFG_PRT, ubx_test::Payload(20).u1(0, 1).u4(8, 230400));
    updates(20);
}

std::vector<uint8_t> cfg_msg_rates(uint8_t cls, uint8_t id, uint8_t uart1_rate)
{
    // Per-port rates start at offset 2 with port 0, so UART1, port 1, is at offset 3.
    return ubx_test::Payload(8).u1(0, cls).u1(1, id).u1(3, uart1_rate);
}

std::vector<uint8_t> mon_ver(const char *hardware, const char *software, const std::vector<const char *> &extensions)
{
    // Two extensions make 100 bytes, with the second at offset 70.
    ubx_test::Payload p(40 + 30 * extensions.size());
    p.text(0, software).text(30, hardware);
    for (size_t i = 0; i < extensions.size(); i++) {
        p.text(40 + 30 * i, extensions[i]);
    }
    return p;
}

}  // namespace gps_test
