// The serial drivers fed byte streams, one table per family: good frames, frames split
// across updates, bad checksums and garbage, out-of-range codes, and each driver's
// read timeout.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "sensors/rangefinder/rangefinder_nmea.h"
#include "sim/endpoints/scripted_stream.h"
#include "tests/sensors/rangefinder/rangefinder_fixture.h"

namespace rangefinder_test {
namespace {

using namespace rangefinder_frames;
using Status = RangeFinder::Status;

// Feeds hand-built sensor bytes to one rangefinder driver over a simulated serial line and
// compares status, distance and time stamps with worked-out values. A table row holds one arrival
// per update; run_rows() starts the row's driver with start_driver(), feeds the arrivals in turn
// and then judges a single reading(). Settings and line have to be in place before start(), and
// rebuild() resets the board between rows. Tests that look at a driver more than once call
// start_driver() themselves and step the updates by hand.
enum Type : int8_t {
    LIGHTWARE = 8,
    USD1 = 11,
    LEDDARONE = 12,
    MAXSONAR = 13,
    NMEA = 17,
    WASP = 18,
    TF02 = 19,
    TFMINI = 20,
    BLPING = 23,
    LANBAO = 26,
    TF03 = 27,
    LEDDARVU8 = 29,
    GYUS42 = 31,
    TERARANGER = 35,
};

// No reading came at all.
constexpr float NONE = NAN;

// The number of arrivals is also the number of updates run; an empty arrival is an update in which
// nothing came.
struct StreamRow {
    const char *name;
    int8_t type;
    // What arrives before each update.
    std::vector<Bytes> arrivals;
    // Ignored when distance_m is NONE: such a row only asks that the status is not above NO_DATA.
    Status status;     // after the last update
    float distance_m;  // NONE: no reading
    // Names come without the RNGFND1_ prefix, which start_driver() adds. Rows that leave this out
    // run on the parameter defaults, with a maximum of 7 m.
    std::vector<std::pair<const char *, float>> settings = {};
};

class StreamTest : public RangeFinderTest {
protected:
    // Starts the instance's driver on serial 1 with the row's settings.
    void start_driver(int8_t type, sim::Endpoint &line, const std::vector<std::pair<const char *, float>> &settings)
    {
        rangefinder_port(1);
        set_param("RNGFND1_TYPE", type);
        // Stored, as a user's settings are, so that no driver default replaces them.
        for (const auto &s : settings) {
            set_param((std::string("RNGFND1_") + s.first).c_str(), s.second, true);
        }
        hal.scheduler->delay(20);
        ports[1].attach(&line);
        start();
        ASSERT_NE(rangefinder().get_backend(0), nullptr);
    }

    void run_rows(const std::vector<StreamRow> &rows)
    {
        for (const StreamRow &row : rows) {
            run([&] {
                sim::ScriptedStream line;
                start_driver(row.type, line, row.settings);
                updates(uint32_t(row.arrivals.size()), [&](uint32_t i) {
                    line.feed_at(NV_HAL::micros64(), row.arrivals[i].data(), row.arrivals[i].size());
                });
                const Reading r = reading();
                // NONE is NaN, which equals nothing, itself included, so it has to be tested with
                // isnan() and not with ==.
                if (isnan(row.distance_m)) {
                    EXPECT_EQ(r.last_reading_ms, 0u) << row.name;
                    EXPECT_LE(r.status, Status::NO_DATA) << row.name;
                } else {
                    EXPECT_EQ(r.status, row.status) << row.name;
                    // A tolerance of 0.1 mm absorbs float rounding yet still tells 12.34 m from
                    // 12.345 m, so a driver's cut to whole centimetres is checked too.
                    EXPECT_NEAR(r.distance_m, row.distance_m, 1e-4f) << row.name;
                }
            });
            // Drops this row's parameters and stored settings, which would otherwise carry over to
            // the next row's driver.
            rebuild();
        }
    }
};

// Together with rest() cuts a frame at byte n. n must not exceed b.size(), or the iterators run
// past the end.
Bytes first(const Bytes &b, size_t n)
{
    return Bytes(b.begin(), b.begin() + long(n));
}
Bytes rest(const Bytes &b, size_t n)
{
    return Bytes(b.begin() + long(n), b.end());
}

// A checksum term ended by a comma whose digits would match only if that comma counted.
Bytes nmea_checksum_with_comma(const std::string &body)
{
    uint8_t checksum = 0;
    for (char c : body) {
        checksum ^= uint8_t(c);
    }
    char tail[12];
    // XOR undoes itself: a parser that also folds the comma into its sum arrives at exactly these
    // digits and accepts the sentence. The cast brings the promoted int back to one byte, two hex
    // digits.
    snprintf(tail, sizeof(tail), "*%02X,\r\n", uint8_t(checksum ^ ','));
    return text("$" + body + tail);
}

TEST_F(StreamTest, Benewake)
{
    const Bytes noise = {0x59, 0x00, 0x59, 0x13, 0x37, 0xFF};
    // Valid frames within one update are averaged, (100 + 201) / 2 = 150.5 cm, and a frame with a
    // bad sum drops out, so 100 and 300 give 2.0 m despite the 900 between them. With only
    // out-of-range frames the distance is the larger of the model's maximum and MAX_CM + 100: 1200
    // against 800 gives 12.0 m, 1200 against 1500 gives 15.0 m. One valid frame is enough to
    // ignore the others, so 1200 and 250 give 2.5 m.
    run_rows({
        {"good frame", TFMINI, {benewake(123)}, Status::GOOD, 1.23f},
        {"two frames averaged", TFMINI, {benewake(100) + benewake(201)}, Status::GOOD, 1.505f},
        {"split across updates", TFMINI, {first(benewake(345), 4), rest(benewake(345), 4)}, Status::GOOD, 3.45f},
        {"after garbage", TF03, {noise + benewake(456)}, Status::GOOD, 4.56f},
        {"sum off by one", TFMINI, {benewake(123, 1000, 8, 1)}, Status::NO_DATA, NONE},
        {"a bad frame among good ones", TFMINI, {benewake(100) + benewake(900, 1000, 8, -1) + benewake(300)},
         Status::GOOD, 2.0f},
        // At the model's maximum: out of range, reported beyond MAX_CM.
        {"TF02 at 2200 cm, strength 100", TF02, {benewake(2200, 100, 8)}, Status::OUT_OF_RANGE_HIGH, 22.0f},
        {"TF02 weak signal", TF02, {benewake(500, 1000, 6)}, Status::OUT_OF_RANGE_HIGH, 22.0f},
        {"TF02 signal just enough", TF02, {benewake(500, 1000, 7)}, Status::GOOD, 5.0f},
        {"TFMini ignores the signal byte", TFMINI, {benewake(500, 1000, 0)}, Status::GOOD, 5.0f},
        {"TFMini at 1200 cm", TFMINI, {benewake(1200)}, Status::OUT_OF_RANGE_HIGH, 12.0f},
        {"TFMini bit 15", TFMINI, {benewake(0x8000 | 300)}, Status::OUT_OF_RANGE_HIGH, 12.0f},
        {"TFMini out of range, MAX_CM above the model's", TFMINI, {benewake(1200)}, Status::OUT_OF_RANGE_HIGH,
         15.0f, {{"MAX_CM", 1400}}},
        {"TF03 at 18000 cm", TF03, {benewake(18000)}, Status::OUT_OF_RANGE_HIGH, 180.0f},
        {"valid readings win over out-of-range ones", TFMINI, {benewake(1200) + benewake(250)}, Status::GOOD, 2.5f},
    });
}

TEST_F(StreamTest, LightWare)
{
    run_rows({
        {"text line", LIGHTWARE, {text("2.34\r")}, Status::GOOD, 2.34f},
        {"text lines averaged, other characters skipped", LIGHTWARE, {text("1.00\r\nm 3.00 m\r")}, Status::GOOD,
         2.0f},
        {"text split across updates", LIGHTWARE, {text("4.5"), text("6\r")}, Status::GOOD, 4.56f},
        {"ten characters drop the line", LIGHTWARE, {text("1234567.89\r")}, Status::NO_DATA, NONE},
        {"and what follows them in that line", LIGHTWARE, {text("1234567.891.5\r")}, Status::NO_DATA, NONE},
        {"binary pair", LIGHTWARE, {lightware_binary(234)}, Status::GOOD, 2.34f},
        {"binary low part without its high part", LIGHTWARE, {Bytes{0x12}}, Status::NO_DATA, NONE},
        {"binary split across updates", LIGHTWARE, {first(lightware_binary(456), 1), rest(lightware_binary(456), 1)},
         Status::GOOD, 4.56f},
        // Lost signal: 100 m and no signal quality.
        {"230 m is lost signal under MAX_CM 700", LIGHTWARE, {text("230.00\r")}, Status::OUT_OF_RANGE_HIGH, 100.0f},
        {"230 m is a reading under MAX_CM 25000", LIGHTWARE, {text("230.00\r")}, Status::GOOD, 230.0f,
         {{"MAX_CM", 25000}}},
        {"binary 16000 cm is lost signal", LIGHTWARE, {lightware_binary(16000)}, Status::OUT_OF_RANGE_HIGH, 100.0f},
        // A lost-signal code counts only from MAX_CM + 100 on.
        {"130 m at MAX_CM + 150 is lost signal", LIGHTWARE, {text("130.00\r")}, Status::OUT_OF_RANGE_HIGH, 129.5f,
         {{"MAX_CM", 12850}}},
        {"130 m at MAX_CM + 50 is a reading", LIGHTWARE, {text("130.00\r")}, Status::OUT_OF_RANGE_HIGH, 130.0f,
         {{"MAX_CM", 12950}}},
        {"a negative distance", LIGHTWARE, {text("-1.00\r")}, Status::OUT_OF_RANGE_HIGH, 100.0f},
    });
}

TEST_F(StreamTest, Usd1)
{
    // The mean of 1234 and 1236 cm is 12.35 m only if the first frame, from which the version is
    // found, also counts as a reading; the second alone would give 12.36 m.
    const Bytes v1 = usd1(1234) + usd1(1236);
    // The frame of 600 cm with the bad sum is left out, as a mean with it would be 5.5 m. Version
    // 0 counts in 2.5 cm steps, so 200 becomes 500 cm.
    run_rows({
        {"version 1: the version's own frame opens the stream", USD1, {v1}, Status::GOOD, 12.35f,
         {{"MAX_CM", 2000}}},
        {"version 1 split across updates", USD1, {first(v1, 4), rest(v1, 4)}, Status::GOOD, 12.35f,
         {{"MAX_CM", 2000}}},
        {"version 1 bad sum", USD1, {usd1(500) + usd1(600, 1)}, Status::GOOD, 5.0f},
        {"version 0: 2.5 cm units, one reading per six bytes", USD1, {repeat(usd1_v0(200), 4)}, Status::GOOD, 5.0f},
        {"no version found", USD1, {Bytes{'H', 1, 2, 3, 'X', 0xFE, 0x80}}, Status::NO_DATA, NONE},
    });
}

// These sensors speak when asked, so a reply must not arrive before the driver's request: the
// LeddarOne gets two empty updates first, the LeddarVu8 one.
TEST_F(StreamTest, ModbusReplies)
{
    // The LeddarOne empties its input, then asks; the reply follows in the next update.
    const Bytes ask = {};
    // LeddarOne detections are in mm and averaged, (1000 + 2000 + 3003) / 3 = 2001. The LeddarVu8
    // reports its nearest segment in cm; a segment of 0 saw nothing and is passed over, so 455 is
    // the smallest and not 0. With no segment seen it reports the larger of 185 m and MAX_CM + 100
    // cm, so 20000 gives 201 m.
    run_rows({
        {"LeddarOne, one detection", LEDDARONE, {ask, ask, leddarone_reply({2345})}, Status::GOOD, 2.345f},
        {"LeddarOne, three detections averaged", LEDDARONE, {ask, ask, leddarone_reply({1000, 2000, 3003})},
         Status::GOOD, 2.001f},
        {"LeddarOne, split", LEDDARONE, {ask, ask, first(leddarone_reply({1500}), 10), rest(leddarone_reply({1500}), 10)},
         Status::GOOD, 1.5f},
        {"LeddarOne, bad CRC", LEDDARONE, {ask, ask, leddarone_reply({2345}, 1)}, Status::NO_DATA, NONE},
        {"LeddarOne, no detection", LEDDARONE, {ask, ask, leddarone_reply({})}, Status::NO_DATA, NONE},
        {"LeddarOne, a byte too many", LEDDARONE, {ask, ask, leddarone_reply({2345}) + Bytes{0}}, Status::NO_DATA,
         NONE},
        {"LeddarVu8, the nearest segment", LEDDARVU8, {ask, leddarvu8_reply(1, {0, 900, 455, 0, 700, 0, 0, 1200})},
         Status::GOOD, 4.55f},
        {"LeddarVu8, at its address", LEDDARVU8, {ask, leddarvu8_reply(7, {300})}, Status::GOOD, 3.0f,
         {{"ADDR", 7}}},
        {"LeddarVu8, another station", LEDDARVU8, {ask, leddarvu8_reply(2, {300})}, Status::NO_DATA, NONE},
        {"LeddarVu8, bad CRC", LEDDARVU8, {ask, leddarvu8_reply(1, {300}, 1)}, Status::NO_DATA, NONE},
        {"LeddarVu8, nothing seen", LEDDARVU8, {ask, leddarvu8_reply(1, {})}, Status::OUT_OF_RANGE_HIGH, 185.0f},
        {"LeddarVu8, nothing seen, MAX_CM beyond", LEDDARVU8, {ask, leddarvu8_reply(1, {})},
         Status::OUT_OF_RANGE_HIGH, 201.0f, {{"MAX_CM", 20000}}},
    });
}

TEST_F(StreamTest, TextSensors)
{
    // MAXSONAR counts inches unless SCALING is set: 100 * 0.0254 = 2.54 m, but 150 * 0.01 = 1.5 m.
    // Its empty line pulls the mean of 200 and 0 down to 100 inches. The nan row is there because
    // NaN compares false with everything, so a plain test for negative depths lets it through.
    run_rows({
        {"MaxSonar inches", MAXSONAR, {text("R100\r")}, Status::GOOD, 2.54f},
        {"MaxSonar lines averaged, an empty line as 0", MAXSONAR, {text("R200\rR\r")}, Status::GOOD, 2.54f},
        {"MaxSonar split", MAXSONAR, {text("R1"), text("50\r")}, Status::GOOD, 3.81f},
        {"MaxSonar ten digits drop the line", MAXSONAR, {text("R1234567890\rR100\r")}, Status::GOOD, 2.54f},
        {"MaxSonar the rest of a dropped line is dropped too", MAXSONAR, {text("R123456789012\rR100\r")},
         Status::GOOD, 2.54f},
        {"MaxSonar SCALING set", MAXSONAR, {text("R150\r")}, Status::GOOD, 1.5f, {{"SCALING", 0.01f}}},
        {"NMEA DBT", NMEA, {nmea("SDDBT,12.3,f,3.75,M,2.0,F")}, Status::GOOD, 3.75f},
        {"NMEA DPT", NMEA, {nmea("SDDPT,4.25,0.0")}, Status::GOOD, 4.25f},
        {"NMEA ED", NMEA, {nmea("SDED,A,0,0,5.5")}, Status::GOOD, 5.5f},
        {"NMEA two sentences averaged", NMEA, {nmea("SDDPT,1.0,0.0") + nmea("SDDPT,2.0,0.0")}, Status::GOOD, 1.5f},
        {"NMEA split", NMEA, {first(nmea("SDDPT,4.25,0.0"), 9), rest(nmea("SDDPT,4.25,0.0"), 9)}, Status::GOOD,
         4.25f},
        {"NMEA wrong checksum", NMEA, {nmea("SDDBT,12.3,f,3.75,M,2.0,F", 1)}, Status::NO_DATA, NONE},
        {"NMEA checksum ended by a comma", NMEA, {nmea_checksum_with_comma("SDDPT,4.25,0.0")}, Status::NO_DATA,
         NONE},
        {"NMEA empty depth", NMEA, {nmea("SDDBT,,f,,M,,F")}, Status::NO_DATA, NONE},
        {"NMEA another sentence", NMEA, {nmea("GPGGA,1,2,3,4,5")}, Status::NO_DATA, NONE},
        {"NMEA a talker not in capitals", NMEA, {nmea("sdDPT,4.25,0.0")}, Status::NO_DATA, NONE},
        {"NMEA a negative depth", NMEA, {nmea("SDDPT,-1.0,0.0")}, Status::NO_DATA, NONE},
        {"NMEA a depth that is no number", NMEA, {nmea("SDDPT,nan,0.0")}, Status::NO_DATA, NONE},
        // Distances go straight to good, without the minimum or maximum.
        {"Wasp distance lines", WASP, {text("0.100\n0.120\n")}, Status::GOOD, 0.11f},
        {"Wasp far", WASP, {text("150.000\n")}, Status::GOOD, 150.0f},
    });
}

TEST_F(StreamTest, BinaryFrames)
{
    // The distance is cut to whole centimetres, so 12345 mm comes out as 12.34 m and not 12.345 m.
    const Bytes ping = blping_distance(12345, 90);
    // The short BLPING payload 0x39 0x30 0 0 is 12345 with the low byte first, a plausible
    // distance, yet the message is too short and must be refused. GYUS42 finds nothing after
    // garbage because one update reads no more than a frame's worth of bytes and so does not reach
    // the frame's end. TERARANGER reports errors at 30 m, and further out when MAX_CM lies beyond
    // that.
    run_rows({
        {"BLPing distance", BLPING, {ping}, Status::GOOD, 12.34f, {{"MAX_CM", 2000}}},
        {"BLPing split", BLPING, {first(ping, 5), rest(ping, 5)}, Status::GOOD, 12.34f, {{"MAX_CM", 2000}}},
        {"BLPing bad checksum", BLPING, {blping_distance(12345, 90, 1)}, Status::NO_DATA, NONE},
        {"BLPing another message", BLPING, {blping(1212, {1, 2, 3, 4, 5})}, Status::NO_DATA, NONE},
        {"BLPing a distance too short to hold one", BLPING, {blping(1211, {0x39, 0x30, 0, 0})}, Status::NO_DATA,
         NONE},
        {"Lanbao", LANBAO, {lanbao(1234)}, Status::GOOD, 1.234f},
        {"Lanbao, a repeated first byte", LANBAO, {Bytes{0xA5} + lanbao(2345)}, Status::GOOD, 2.345f},
        {"Lanbao, bad CRC", LANBAO, {lanbao(1234, 1)}, Status::NO_DATA, NONE},
        {"GY-US42v2", GYUS42, {gyus42v2(345)}, Status::GOOD, 3.45f},
        {"GY-US42v2 after garbage", GYUS42, {Bytes{1, 2, 'Z', 3}, gyus42v2(345)}, Status::NO_DATA, NONE},
        {"GY-US42v2 bad sum", GYUS42, {gyus42v2(345, 1)}, Status::NO_DATA, NONE},
        {"TeraRanger", TERARANGER, {teraranger(1234)}, Status::GOOD, 1.234f},
        {"TeraRanger, bad CRC", TERARANGER, {teraranger(1234, 0, 1)}, Status::NO_DATA, NONE},
        {"TeraRanger, too close", TERARANGER, {teraranger(1)}, Status::OUT_OF_RANGE_HIGH, 30.0f},
        {"TeraRanger, too far", TERARANGER, {teraranger(30000)}, Status::OUT_OF_RANGE_HIGH, 30.0f},
        {"TeraRanger, an error status", TERARANGER, {teraranger(1234, 0x01)}, Status::OUT_OF_RANGE_HIGH, 30.0f},
        {"TeraRanger, status bits above the error bits", TERARANGER, {teraranger(1234, 0xE0)}, Status::GOOD,
         1.234f},
        {"TeraRanger, MAX_CM beyond", TERARANGER, {teraranger(0xFFFF)}, Status::OUT_OF_RANGE_HIGH, 50.0f,
         {{"MAX_CM", 4000}}},
    });
}

// Lanbao: a mean beyond 6 m is kept in the distance, but is no reading.
TEST_F(StreamTest, LanbaoKeepsAFarMeanWithoutAReading)
{
    run([&] {
        sim::ScriptedStream line;
        start_driver(LANBAO, line, {});
        updates(1, [&](uint32_t) { line.feed_at(NV_HAL::micros64(), lanbao(1500).data(), 6); });
        const uint32_t read_at = reading().last_reading_ms;
        updates(1, [&](uint32_t) { line.feed_at(NV_HAL::micros64(), lanbao(6500).data(), 6); });
        // The three checks belong together: the distance moves to the far mean, while time stamp
        // and status stay those of the 1500 mm reading.
        EXPECT_FLOAT_EQ(reading().distance_m, 6.5f);
        EXPECT_EQ(reading().last_reading_ms, read_at);
        EXPECT_EQ(reading().status, Status::GOOD) << "the status of the last reading";
    });
}

// GY-US42v2: each update reads only what the frame still misses.
TEST_F(StreamTest, GyUs42v2TakesOneFramePerUpdate)
{
    run([&] {
        sim::ScriptedStream line;
        start_driver(GYUS42, line, {});
        const Bytes three = gyus42v2(100) + gyus42v2(200) + gyus42v2(300);
        line.feed_at(NV_HAL::micros64(), three.data(), three.size());
        std::vector<float> distances;
        // The distance is noted before each update, so the first entry is the 0 from before any
        // reading, and the push after the loop catches the fourth update. That one finds no bytes
        // left and keeps 3.0.
        updates(4, [&](uint32_t) { distances.push_back(reading().distance_m); });
        distances.push_back(reading().distance_m);
        EXPECT_EQ(distances, (std::vector<float>{0.0f, 1.0f, 2.0f, 3.0f, 3.0f}));
        // A frame after noise: the buffer moves on to each 'Z' it holds until one starts a frame.
        const Bytes noisy = Bytes{'Z', 7, 7} + gyus42v2(400);
        line.feed_at(NV_HAL::micros64(), noisy.data(), noisy.size());
        // How many updates the noise costs depends on where the 'Z' bytes fall, so the test waits
        // for the distance instead of counting.
        EXPECT_TRUE(updates_until([] { return reading().distance_m == 4.0f; }, 500));
    });
}

// Temperature and distance are separate results: a temperature sentence must not pass for a depth
// reading, so last_reading_ms stays 0.
TEST_F(StreamTest, NmeaTemperatureSetsOnlyTheTemperature)
{
    run([&] {
        sim::ScriptedStream line;
        start_driver(NMEA, line, {});
        const NV_RangeFinder_Backend *b = rangefinder().get_backend(0);
        float temp = 0;
        EXPECT_FALSE(b->get_temp(temp));
        updates(1, [&](uint32_t) {
            const Bytes mtw = nmea("YXMTW,17.5,C");
            line.feed_at(NV_HAL::micros64(), mtw.data(), mtw.size());
        });
        EXPECT_EQ(reading().last_reading_ms, 0u);
        ASSERT_TRUE(b->get_temp(temp));
        EXPECT_FLOAT_EQ(temp, 17.5f);
        // A wrong checksum changes nothing; an old temperature is not reported.
        updates(1, [&](uint32_t) {
            const Bytes mtw = nmea("YXMTW,30.0,C", 1);
            line.feed_at(NV_HAL::micros64(), mtw.data(), mtw.size());
        });
        ASSERT_TRUE(b->get_temp(temp));
        EXPECT_FLOAT_EQ(temp, 17.5f);
        // Runs about 3000 ms of updates with nothing arriving, after which the 17.5 is too old to
        // report.
        updates(3000 / UPDATE_MS);
        EXPECT_FALSE(b->get_temp(temp));
    });
}

// Each driver's timeout: the time from the last reading to NO_DATA, the distance kept.
TEST_F(StreamTest, ReadTimeouts)
{
    struct Row {
        int8_t type;
        std::vector<Bytes> arrivals;  // the last one gives the reading
        uint32_t timeout_ms;
    };
    const Bytes none = {};
    // The distances lie near 3 m, inside the default limits, so that each row begins from a good
    // status. MAXSONAR gets there with 118 inches, about 3.0 m.
    const std::vector<Row> rows = {
        {TFMINI, {benewake(300)}, 200},
        {LIGHTWARE, {text("3.00\r")}, 200},
        {USD1, {usd1(300) + usd1(300)}, 200},
        {LEDDARONE, {none, none, leddarone_reply({3000})}, 200},
        {MAXSONAR, {text("R118\r")}, 500},
        {NMEA, {nmea("SDDPT,3.0,0.0")}, 3000},
        {BLPING, {blping_distance(3000, 100)}, 1000},
        {LANBAO, {lanbao(3000)}, 200},
        {LEDDARVU8, {none, leddarvu8_reply(1, {300})}, 500},
        {GYUS42, {gyus42v2(300)}, 200},
        {TERARANGER, {teraranger(3000)}, 200},
    };
    for (const Row &row : rows) {
        run([&] {
            sim::ScriptedStream line;
            start_driver(row.type, line, {});
            updates(uint32_t(row.arrivals.size()), [&](uint32_t i) {
                line.feed_at(NV_HAL::micros64(), row.arrivals[i].data(), row.arrivals[i].size());
            });
            const Reading got = reading();
            ASSERT_EQ(got.status, Status::GOOD) << int(row.type);
            ASSERT_TRUE(updates_until([] { return reading().status == Status::NO_DATA; }, 5000)) << int(row.type);
            // The update that found the silence ran a step's sleep ago.
            const uint32_t silent_ms = NV_HAL::millis() - (UPDATE_MS - 1) - got.last_reading_ms;
            // Silence is noticed only when an update runs, so it may exceed the timeout by one
            // update period, plus 1 ms for a clock in whole milliseconds.
            EXPECT_GT(silent_ms, row.timeout_ms) << int(row.type);
            EXPECT_LE(silent_ms, row.timeout_ms + UPDATE_MS + 1) << int(row.type);
            EXPECT_FLOAT_EQ(reading().distance_m, got.distance_m) << int(row.type);
        });
        rebuild();
    }
}

}  // namespace
}  // namespace rangefinder_test
