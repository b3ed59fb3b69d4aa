// Detection: baud windows, the detection text, which bytes the recogniser is shown, and
// a receiver lost and found again.
#include <gtest/gtest.h>

#include <string>

#include "board/hal/system.h"
#include "io/notify/notify.h"
#include "platform/kernel/kernel.h"
#include "tests/sensors/gps/gps_fixture.h"

namespace gps_test {
namespace {

// Serial 3 carries GPS by default; serials 1 and 2 are MAVLink.
constexpr uint8_t GPS_SERIAL = 3;

std::string text_of(const uint8_t *bytes, size_t n)
{
    return std::string(reinterpret_cast<const char *>(bytes), n);
}

// The NMEA checksum of the text between '$' and '*', as two capital hex digits.
std::string nmea_checksum(const std::string &sentence)
{
    uint8_t sum = 0;
    for (size_t i = sentence.find('$') + 1; i < sentence.find('*'); i++) {
        sum ^= uint8_t(sentence[i]);
    }
    char hex[3];
    snprintf(hex, sizeof(hex), "%02X", sum);
    return hex;
}

class GpsDetect : public GpsTest {
protected:
    // Updates until detection has opened the port for the window with this table index
    // (the first window, at the port's own baud, has index 0).
    void run_to_window(uint8_t windows)
    {
        // The serial manager's begin, then one per window.
        while (port(GPS_SERIAL).begins.size() < size_t(windows) + 1) {
            updates(20);
        }
    }
};

TEST_F(GpsDetect, BytesReachTheRecogniserOnlyAtTheTableBaudsTheReceiverMayUse)
{
    struct Row {
        int8_t auto_config;
        int16_t options;
        int8_t type;
        uint8_t window;  // 1: the first window (table index 0 at the port's own baud)
        bool reaches;
    };
    const Row rows[] = {
        // Configured receivers are asked for 230400; bit 2 also allows 115200 and above.
        {1, 0, 1, 7, true},    {1, 0, 2, 7, true},   {1, 0, 1, 2, false},  {1, 0, 1, 8, false},
        {1, 4, 1, 2, true},    {1, 4, 2, 8, true},   {1, 4, 1, 4, false},  {1, 4, 1, 9, false},
        // The first window listens at the port's 230400 but its table entry is 9600.
        {1, 0, 1, 1, false},
        // Left as they are, receivers are tried from 38400 up.
        {0, 0, 1, 5, true},    {0, 0, 1, 4, false},  {0, 0, 2, 2, true},   {0, 0, 1, 3, false},
        // A moving-baseline pair runs at 460800, or 230400 when linked on their second UART.
        {1, 0, 17, 8, true},   {1, 0, 18, 7, false}, {1, 1, 18, 7, true},  {1, 1, 17, 8, false},
        // No recogniser takes any other type.
        {1, 0, 5, 7, false},
    };
    for (const Row &row : rows) {
        rebuild();
        run([&] {
            set_param("GPS_AUTO_CONFIG", row.auto_config);
            set_param("GPS_DRV_OPTIONS", row.options);
            set_param("GPS_TYPE", row.type);
            start();
            run_to_window(row.window);
            recogniser.bytes_seen = 0;
            port(GPS_SERIAL).feed("abc");
            updates(20);
            EXPECT_EQ(recogniser.bytes_seen, row.reaches ? 3u : 0u)
                << "auto config " << int(row.auto_config) << " options " << row.options << " type "
                << int(row.type) << " window " << int(row.window);
            EXPECT_TRUE(port(GPS_SERIAL).rx.empty()) << "bytes are read either way";
        });
    }
}

TEST_F(GpsDetect, EachWindowStartsWithTheDetectionTextForTheReceiversBaud)
{
    struct Row {
        int8_t type;
        int16_t options;
        const char *baud_field;
    };
    const Row rows[] = {
        {1, 0, "230400,0*1E"}, {1, 4, "230400,0*1E"}, {2, 0, "230400,0*1E"},  {2, 4, "115200,0*1C"},
        {17, 0, "460800,0*11"}, {18, 0, "460800,0*11"}, {17, 1, "230400,0*1E"}, {5, 0, "230400,0*1E"},
    };
    const uint8_t ubx[] = {0xB5, 0x62, 0x06, 0x01, 0x03, 0x00, 0x01, 0x06, 0x01, 0x12, 0x4F};
    for (const Row &row : rows) {
        rebuild();
        run([&] {
            set_param("GPS_TYPE", row.type);
            set_param("GPS_DRV_OPTIONS", row.options);
            start();
            run_to_window(2);
            const std::vector<uint8_t> &tx = port(GPS_SERIAL).tx;
            ASSERT_EQ(tx.size(), 2u * NV_GPS::DETECTION_BLOB_LEN) << int(row.type);
            for (size_t window = 0; window < 2; window++) {
                const uint8_t *blob = tx.data() + window * NV_GPS::DETECTION_BLOB_LEN;
                EXPECT_EQ(text_of(blob, sizeof(ubx)), text_of(ubx, sizeof(ubx)));
                const std::string nmea = text_of(blob + sizeof(ubx), NV_GPS::DETECTION_BLOB_LEN - sizeof(ubx));
                EXPECT_EQ(nmea, std::string("$PUBX,41,1,0023,0001,") + row.baud_field + "\r\n" + std::string(1, '\0'))
                    << int(row.type) << " " << row.options;
                EXPECT_EQ(nmea.substr(nmea.find('*') + 1, 2), nmea_checksum(nmea));
            }
        });
    }
    // The UBX frame's own checksum: a += byte; b += a over class, id, length and payload.
    uint8_t a = 0;
    uint8_t b = 0;
    for (size_t i = 2; i < sizeof(ubx) - 2; i++) {
        a = uint8_t(a + ubx[i]);
        b = uint8_t(b + a);
    }
    EXPECT_EQ(a, ubx[9]);
    EXPECT_EQ(b, ubx[10]);
}

TEST_F(GpsDetect, WindowsWalkTheBaudTableAndNothingIsReadWhileTheTextIsGoingOut)
{
    run([&] {
        GpsPort &p = port(GPS_SERIAL);
        p.tx_space = 10;
        start();
        run_to_window(11);
        // The first window at the port's own rate, then the table from index 1 on, wrapping.
        const uint32_t expected[] = {230400, 230400, 115200, 4800,  19200, 38400,
                                     57600,  230400, 460800, 9600,  115200, 4800};
        ASSERT_EQ(p.begins.size(), sizeof(expected) / sizeof(expected[0]));
        for (size_t i = 0; i < p.begins.size(); i++) {
            EXPECT_EQ(p.begins[i].baud, expected[i]) << i;
            EXPECT_EQ(p.begins[i].rx_space, i == 0 ? 256u : 0u) << "the port's default buffers";
        }
        for (size_t i = 2; i < p.begins.size(); i++) {
            const uint64_t gap_us = p.begins[i].time_us - p.begins[i - 1].time_us;
            EXPECT_GT(gap_us, NV_GPS::GPS_BAUD_TIME_MS * 1000U) << i;
            EXPECT_LE(gap_us, (NV_GPS::GPS_BAUD_TIME_MS + 20) * 1000U) << i;
        }
        EXPECT_EQ(p.flow, NV_HAL::UARTDriver::FLOW_CONTROL_DISABLE);

        // At a baud the recogniser may see, the text goes out 10 bytes an update and the
        // port is not read until all 46 are out.
        run_to_window(15);  // table index 6, 230400
        const size_t start = p.tx.size();
        EXPECT_EQ(start % NV_GPS::DETECTION_BLOB_LEN, 10u);
        recogniser.bytes_seen = 0;
        p.feed("xy");
        for (int update = 0; update < 3; update++) {
            updates(20);
            EXPECT_EQ(recogniser.bytes_seen, 0u) << update;
            EXPECT_EQ(p.rx.size(), 2u);
        }
        // The update that sends the last bytes reads.
        updates(20);
        EXPECT_EQ(p.tx.size() % NV_GPS::DETECTION_BLOB_LEN, 0u);
        EXPECT_EQ(recogniser.bytes_seen, 2u);
    });
}

TEST_F(GpsDetect, AFoundReceiverIsAnnouncedAndASilentOneIsDroppedAfterFourSeconds)
{
    run([&] {
        set_param("GPS_AUTO_CONFIG", 0);
        start();
        ScriptedBackend *backend = detect(0);
        ASSERT_NE(backend, nullptr);
        EXPECT_EQ(backend->role, NV_GPS::GPS_ROLE_NORMAL);
        EXPECT_EQ(gps().status(0), NV_GPS::NO_FIX);
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), "GPS 1: detected as scripted at 115200 baud");

        // Fixes keep it; 4001 ms of silence loses it and detection goes on from the
        // next table entry.
        fix(0, {{"status", 3}, {"sats", 9}});
        updates(20);
        EXPECT_EQ(gps().status(0), NV_GPS::FIX_3D);
        EXPECT_EQ(NV_Notify::flags.gps_fix_type, 3);
        EXPECT_EQ(NV_Notify::flags.gps_satellites, 9);
        // The pilot's switch turns the GPS off: no fix is reported.
        gps().force_disable(true);
        fix(0, {{"status", 3}});
        updates(20);
        EXPECT_EQ(gps().status(0), NV_GPS::NO_FIX);
        EXPECT_EQ(NV_Notify::flags.gps_fix_type, 1);
        gps().force_disable(false);
        const size_t begins = port(GPS_SERIAL).begins.size();
        sleep_ms(3980);
        gps().update();
        EXPECT_NE(recogniser.backend[0], nullptr) << "4000 ms is not yet a timeout";
        sleep_ms(1);
        gps().update();
        EXPECT_EQ(recogniser.backend[0], nullptr);
        EXPECT_EQ(gps().status(0), NV_GPS::NO_GPS);
        EXPECT_EQ(gps().num_sats(0), 0);
        EXPECT_EQ(gps().get_hdop(0), NV_GPS::GPS_UNKNOWN_DOP);
        updates(20);
        ASSERT_EQ(port(GPS_SERIAL).begins.size(), begins + 1);
        EXPECT_EQ(port(GPS_SERIAL).begins.back().baud, 4800u);
        EXPECT_NE(detect(0), nullptr);
    });
}

TEST_F(GpsDetect, MovingBaselineReceiversGetTheirRoleAndLargeBuffers)
{
    run([&] {
        set_param("SERIAL2_PROTOCOL", 5);
        set_param("GPS_TYPE", 17);
        set_param("GPS_TYPE2", 18);
        start();
        ASSERT_NE(detect(0), nullptr);
        ASSERT_NE(detect(1), nullptr);
        EXPECT_EQ(recogniser.backend[0]->role, NV_GPS::GPS_ROLE_MB_BASE);
        EXPECT_EQ(recogniser.backend[1]->role, NV_GPS::GPS_ROLE_MB_ROVER);
        // The base is on serial 2 (the first GPS port), the rover on serial 3.
        EXPECT_EQ(port(2).begins.back().rx_space, 2048u);
        EXPECT_EQ(port(2).begins.back().tx_space, 0u);
        EXPECT_EQ(port(3).begins.back().rx_space, 0u);
        EXPECT_EQ(port(3).begins.back().tx_space, 2048u);
        EXPECT_EQ(port(3).begins.back().baud, 460800u);
    });
}

}  // namespace
}  // namespace gps_test
