// FrSky telemetry: the number packing and the S.Port framing as tables, the receive
// parser on garbage, and on the booted vehicle with a FrSky receiver on serial 2 the D,
// S.Port and passthrough forms with their values against the world's truth.
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "gcs/frsky_sport.h"
#include "gcs/frsky_sport_parser.h"
#include "gcs/frsky_telem.h"
#include "sim/devices/frsky_receivers.h"
#include "tests/vehicle/support/flight.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using sim::devices::FrskyDReceiver;
using sim::devices::SportReceiver;

// The USART the simulated receivers attach to; it is the port that the SERIAL2_ parameters
// configure.
constexpr uint8_t SERIAL2_USART = 3;

TEST(FrskyNumbers, PrepNumberInEveryForm)
{
    struct Case {
        int32_t n;
        uint8_t digits, power;
        // The expected word: the power of ten in the low bits (`power` is their number), the
        // mantissa above them and the sign bit above that. -1500 with 3 digits and power 2 is 150
        // × 10, so 150 << 2 | 1 with the sign 0x1000.
        uint32_t packed;
    };
    // The rows sit on the edges. With 2 digits the power steps up at 100 (99 is 99 << 1, 100 is 10
    // << 1 | 1), and the mantissa is rounded, so 999 becomes 100 × 10. Values too large for a form
    // give its largest word, as 1270 gives 0xFF. The last row asks for 4 digits, which no form
    // has, and gives 0.
    const Case cases[] = {
        {0, 2, 0, 0},          {127, 2, 0, 127},       {200, 2, 0, 127},        {-63, 2, 0, 63 | 0x40},
        {-100, 2, 0, 63 | 0x40},
        {99, 2, 1, 198},       {100, 2, 1, 10 << 1 | 1}, {1269, 2, 1, 127 << 1 | 1}, {1270, 2, 1, 0xFF},
        {-150, 2, 1, 0x11F},
        {99, 2, 2, 99 << 2},   {999, 2, 2, 100 << 2 | 1}, {9999, 2, 2, 100 << 2 | 2}, {126999, 2, 2, 127 << 2 | 3},
        {127000, 2, 2, 0x1FF}, {-5, 2, 2, 20 | 0x200},
        {999, 3, 1, 1998},     {1000, 3, 1, 100 << 1 | 1}, {10239, 3, 1, 1024 << 1 | 1}, {10240, 3, 1, 0x7FF},
        {-10, 3, 1, 20 | 0x800},
        {999, 3, 2, 999 << 2}, {1000, 3, 2, 100 << 2 | 1}, {99999, 3, 2, 1000 << 2 | 2}, {1023999, 3, 2, 1024 << 2 | 3},
        {1024000, 3, 2, 0xFFF}, {-1500, 3, 2, (150 << 2 | 1) | 0x1000},
        {5, 4, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(NV_Frsky_SPort::prep_number(c.n, c.digits, c.power), c.packed)
            << c.n << " in " << int(c.digits) << "," << int(c.power);
    }
}

TEST(FrskyNumbers, SensorIdsAndFramesStuffedAfterTheCrc)
{
    // The low five bits are the sensor's number and the top three are check bits worked out from
    // it: 20 is 0x14 and goes as 0x34, 4 goes as 0xE4.
    const std::map<uint8_t, uint8_t> ids = {{0, 0x00}, {13, 0x0D}, {20, 0x34}, {7, 0x67}, {27, 0x1B},
                                            {2, 0x22}, {3, 0x83}, {6, 0xC6}, {4, 0xE4}};
    for (const auto &id : ids) {
        EXPECT_EQ(NV_Frsky_SPort::calc_sensor_id(id.first), id.second) << int(id.first);
    }
    // 0x7E in the data goes as 0x7D 0x5E; the CRC is taken from the bytes before.
    uint8_t out[16];
    const uint8_t n = NV_Frsky_Backend::sport_frame_bytes(0x10, 0x5000, 0x12347E56, out);
    const std::vector<uint8_t> got(out, out + n);
    EXPECT_EQ(got, SportReceiver::frame_bytes(0x10, 0x5000, 0x12347E56));
    // App id and data go low byte first: 0x5000 as 00 50, then 56 from the data, then its 7E in
    // the escaped form.
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 6),
              (std::vector<uint8_t>{0x10, 0x00, 0x50, 0x56, 0x7D, 0x5E}));
    uint8_t raw[7] = {0x10, 0x00, 0x50, 0x56, 0x7E, 0x34, 0x12};
    // The last byte of the frame is 0xFF less the sum over the seven unescaped bytes.
    EXPECT_EQ(got.back(), uint8_t(0xFF - NV_Frsky_Backend::sport_sum(raw, 7)));
}

TEST(FrskyParser, FramesWithStuffingAndGarbage)
{
    // One parser serves the whole test, so what it remembers carries over from step to step; the
    // duplicate check below depends on that.
    NV_Frsky_SPortParser parser;
    NV_Frsky_Backend::sport_packet_t packet{};
    auto feed = [&](const std::vector<uint8_t> &bytes) {
        std::vector<NV_Frsky_Backend::sport_packet_t> got;
        for (uint8_t b : bytes) {
            if (parser.process_byte(packet, b)) {
                // The parser fills the same `packet` for each frame, so a finished one is copied
                // out before the next byte goes in.
                got.push_back(packet);
            }
        }
        return got;
    };
    // What the parser sees on the wire: the start byte, the polled sensor's id, then the body with
    // its CRC. The first two bytes are put in as they are, outside the stuffing.
    auto uplink = [](uint32_t data, bool bad_crc = false) {
        std::vector<uint8_t> bytes = {0x7E, 0x0D};
        const std::vector<uint8_t> body = SportReceiver::frame_bytes(0x30, 0x7D00, data, bad_crc);
        bytes.insert(bytes.end(), body.begin(), body.end());
        return bytes;
    };
    // The data holds both 0x7E and 0x7D, the start byte and the escape byte, so the parser has to
    // undo the stuffing to get it back.
    std::vector<NV_Frsky_Backend::sport_packet_t> got = feed(uplink(0x7E7D1234));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sensor, 0x0D);
    EXPECT_EQ(got[0].frame, 0x30);
    EXPECT_EQ(got[0].appid, 0x7D00);
    EXPECT_EQ(got[0].data, 0x7E7D1234u);
    EXPECT_TRUE(feed(uplink(0x7E7D1234)).empty()) << "a duplicate";
    EXPECT_TRUE(feed(uplink(0x01020304, true)).empty()) << "a bad CRC";
    // A frame cut by a new start is dropped; the one that follows is taken.
    std::vector<uint8_t> cut = uplink(0x05060708);
    // Six bytes end before the data is complete, so the next thing the parser meets is the start
    // byte of the second frame.
    cut.resize(6);
    std::vector<uint8_t> both = cut;
    const std::vector<uint8_t> next = uplink(0x0A0B0C0D);
    both.insert(both.end(), next.begin(), next.end());
    got = feed(both);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, 0x0A0B0C0Du);
    // Garbage: no crash, nothing past the frame, and a frame after it still parses.
    uint32_t seed = 1;
    std::vector<uint8_t> garbage;
    for (int i = 0; i < 5000; i++) {
        // A fixed seed and unsigned arithmetic, which wraps by definition, give the same 5000
        // bytes on every run, so a failure can be repeated.
        seed = seed * 1103515245 + 12345;
        garbage.push_back(uint8_t(seed >> 16));
    }
    // Chance may form a valid frame in here, so the result is not looked at; what counts is that
    // the next start byte brings the parser back into step.
    feed(garbage);
    got = feed(uplink(0x11223344));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, 0x11223344u);
}

// --- On the booted vehicle -----------------------------------------------------------

struct Truth {
    double lat_deg, lon_deg, alt_m, heading_deg, voltage;
};

// The vehicle is not flown in these tests, so home's position, height and heading stand for its
// own. The voltage is that of the moment of the call, so call this after the run whose last values
// are compared.
Truth truth_of(VehicleBoard &board)
{
    const sim::world::World &world = board.attached->world_now();
    const sim::world::Home &home = world.options().home;
    return {home.lat_deg, home.lon_deg, home.alt_m, home.heading_deg, world.battery().voltage()};
}

// The degree-minute form: degrees × 100 + minutes, and the minutes' fraction × 10000.
double from_degree_minutes(uint16_t whole, uint16_t fraction)
{
    // 3723 with fraction 5000 is 37 degrees and 23.5 minutes, 37.3917 degrees. The result has no
    // sign, because the hemisphere travels as a letter of its own.
    return double(whole / 100) + (double(whole % 100) + fraction / 10000.0) / 60.0;
}

// The 0x0800 word: minutes × 10000, bit 30 south or west, bit 31 longitude.
double from_position_word(uint32_t word)
{
    // 37.5 degrees are 2250 minutes and travel as 22500000. The mask drops both flag bits; the
    // caller reads bit 31 itself to tell longitude from latitude.
    const double degrees = double(word & 0x3FFFFFFF) / 10000.0 / 60.0;
    return (word & (1U << 30)) != 0 ? -degrees : degrees;
}

// Boots with the receiver's port stored, the battery sensed and a GPS fix.
void boot_with(VehicleBoard &board)
{
    board.peer_heartbeats = true;
    board.start();
    board.set_params({{"BATT_VOLT_MULT", 11}, {"BATT_AMP_PERVLT", 40}});
    // A failed ASSERT leaves this function alone: the calling test carries on, and its own checks
    // then fail as well.
    ASSERT_TRUE(board.run_until([] { return raviri.gps.status() >= NV_GPS::FIX_3D; }, 30 * SECOND));
    // Heights and distances are compared relative to home, so the tests wait for it as well as for
    // the fix.
    ASSERT_TRUE(board.run_until([] { return raviri.ahrs.home_is_set(); }, 30 * SECOND));
}

// A heading away from zero, so that a heading field left at zero or scaled wrongly fails its
// comparison.
VehicleBoardOptions heading_120()
{
    VehicleBoardOptions options;
    options.world.home.heading_deg = 120;
    return options;
}

TEST(FrskyTelemetry, DReceiverDecodesTheVehicle)
{
    TempDir dir;
    // Stored before the board is built, so the vehicle finds the port's protocol and the battery
    // monitor when it boots.
    store_params(dir.path(), {{"SERIAL2_PROTOCOL", 3}, {"BATT_MONITOR", 4}});
    // The vehicle lives in globals such as `raviri`, so each boot gets a process of its own; the
    // surrounding EXPECT_TRUE carries the outcome back to this one.
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path(), heading_120());
        FrskyDReceiver receiver;
        // Attached before the boot, so the receiver also hears what is sent while the vehicle
        // starts.
        mcu::host::uart_attach(SERIAL2_USART, &receiver);
        boot_with(board);
        board.run(3 * SECOND);
        const Truth truth = truth_of(board);
        // The newest value under an id. An id that was not received fails the test here and reads
        // as 0, so the checks that follow still run.
        auto last = [&](uint8_t id) {
            uint16_t v = 0;
            EXPECT_TRUE(receiver.last(id, v)) << "id " << int(id);
            return v;
        };
        EXPECT_EQ(receiver.errors(), 0u);
        // One number carries both: satellites × 10 plus the fix, so 103 is ten satellites with a
        // 3-D fix.
        EXPECT_EQ(last(0x05) % 10, 3) << "a 3-D fix";
        EXPECT_GE(last(0x05) / 10, 6) << "satellites";
        EXPECT_EQ(last(0x02), raviri.get_mode());
        EXPECT_NEAR(last(0x39) / 10.0, truth.voltage, 0.2);
        EXPECT_LT(abs(int16_t(last(0x10))), 3) << "at home's height";
        EXPECT_NEAR(last(0x14), truth.heading_deg, 6);
        // Whole and fraction arrive under separate ids. The tolerance of 2e-5 degrees is about 2 m
        // of latitude.
        EXPECT_NEAR(from_degree_minutes(last(0x13), last(0x1B)), truth.lat_deg, 2e-5);
        EXPECT_EQ(last(0x23), 'N');
        // The longitude is sent without its sign, hence the comparison with the absolute value;
        // the W below carries the direction.
        EXPECT_NEAR(from_degree_minutes(last(0x12), last(0x1A)), fabs(truth.lon_deg), 2e-5);
        EXPECT_EQ(last(0x22), 'W');
        EXPECT_NEAR(last(0x01), truth.alt_m, 5);
        // The 200 ms group five times as often as the 1 s group.
        size_t fast = 0, slow = 0;
        // Id 0x39 stands for the fast group and 0x14 for the slow one. The counts run from the
        // boot on, so the tolerance has to cover a group cut off at either end.
        for (const FrskyDReceiver::Value &v : receiver.values()) {
            fast += v.id == 0x39 ? 1 : 0;
            slow += v.id == 0x14 ? 1 : 0;
        }
        EXPECT_NEAR(double(fast) / double(slow), 5.0, 0.6);
    }));
}

// The receiver polls a fixed list of sensor ids, and the answers are checked by app id against the
// world. The last two ids on the list are there to stay unanswered.
TEST(FrskyTelemetry, SportAnswersEachSensorInTurn)
{
    TempDir dir;
    store_params(dir.path(), {{"SERIAL2_PROTOCOL", 4}, {"BATT_MONITOR", 4}});
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path(), heading_120());
        SportReceiver receiver({0x00, 0x22, 0x83, 0xC6, 0xE4, 0x45});
        mcu::host::uart_attach(SERIAL2_USART, &receiver);
        boot_with(board);
        // One damaged poll in the middle of the run: the vehicle must neither answer it wrongly
        // nor lose its place for the polls after it.
        receiver.faults().corrupt_next_poll = true;
        // Position words sent before this moment may predate the fix, so the loop below passes
        // over them.
        const uint64_t located_us = board.now();
        board.run(3 * SECOND);
        const Truth truth = truth_of(board);
        EXPECT_EQ(receiver.bad_answers(), 0u);
        auto last = [&](uint16_t appid) {
            const std::vector<SportReceiver::Answer> a = receiver.answers_of(appid);
            EXPECT_FALSE(a.empty()) << std::hex << appid;
            // The EXPECT above does not stop the test, so an empty list has to be caught here:
            // back() on an empty vector is undefined.
            return a.empty() ? 0u : a.back().data;
        };
        // The word is unsigned but the height may be just below home: -5 cm arrives as 4294967291
        // and becomes -5 again through the cast.
        EXPECT_LT(abs(int32_t(last(0x010F))), 300) << "cm above home";
        EXPECT_LT(abs(int32_t(last(0x011F))), 30) << "cm/s";
        EXPECT_NEAR(last(0x021F) / 100.0, truth.voltage, 0.2);
        EXPECT_EQ(last(0x041F) % 10, 3u);
        EXPECT_EQ(last(0x040F), raviri.get_mode());
        // Hundredths of a degree: a heading of 120 arrives as 12000.
        EXPECT_NEAR(last(0x084F) / 100.0, truth.heading_deg, 6);
        EXPECT_NEAR(last(0x082F) / 100.0, truth.alt_m, 5);
        bool lat = false, lon = false;
        for (const SportReceiver::Answer &a : receiver.answers_of(0x0800)) {
            if (a.time_us < located_us) {
                continue;
            }
            if ((a.data & (1U << 31)) != 0) {
                lon = true;
                EXPECT_NEAR(from_position_word(a.data), truth.lon_deg, 2e-5);
            } else {
                lat = true;
                EXPECT_NEAR(from_position_word(a.data), truth.lat_deg, 2e-5);
            }
        }
        // Without this the loop would also pass with no position words, or with one half of the
        // pair missing.
        EXPECT_TRUE(lat && lon);
        for (const SportReceiver::Answer &a : receiver.answers()) {
            EXPECT_NE(a.sensor, 0xE4) << "no RPM sensor";
            EXPECT_NE(a.sensor, 0x45) << "no such sensor";
        }
    }));
}

// Words of the passthrough since `from_us`, by value id.
std::map<uint16_t, std::vector<uint32_t>> words_of(const SportReceiver &receiver, uint64_t from_us = 0)
{
    // Words keep their order of arrival within an id. The callers index the result with [], which
    // adds an empty list for an id that was not received, so asking for an absent id is allowed.
    std::map<uint16_t, std::vector<uint32_t>> words;
    for (const SportReceiver::Answer &a : receiver.answers()) {
        if (a.time_us < from_us) {
            continue;
        }
        EXPECT_EQ(a.frame, 0x10);
        words[a.appid].push_back(a.data);
    }
    return words;
}

// Texts put together from their chunks: each chunk repeated, the last with the severity.
struct Text {
    std::string text;
    uint8_t severity;
};
// Rebuilds the texts from four-character chunks. Neighbouring equal chunks count as one, because
// the sender repeats them, and the severity is read from the top bits of the chunk's bytes.
std::vector<Text> texts_of(const std::vector<uint32_t> &chunks)
{
    std::vector<Text> texts;
    std::string text;
    uint32_t previous = 0xFFFFFFFF;
    for (uint32_t c : chunks) {
        if (c == previous) {
            continue;
        }
        previous = c;
        bool last = false;
        // The first character is in the highest byte, so 0x41424344 reads "ABCD". The mask keeps
        // seven bits, since the eighth can belong to the severity.
        for (int shift = 24; shift >= 0; shift -= 8) {
            const char ch = char((c >> shift) & 0x7F);
            if (ch == 0) {
                last = true;
                break;
            }
            text += ch;
        }
        // Bits 7, 15 and 23 are the severity's bits 0, 1 and 2: a chunk with just bit 23 set has
        // severity 4.
        const uint8_t severity = uint8_t((c >> 7 & 1) | (c >> 15 & 1) << 1 | (c >> 23 & 1) << 2);
        // A text whose length is a multiple of four has no zero byte to end it; a severity other
        // than 0, or the length of 50, closes it instead.
        if (last || severity != 0 || text.size() >= 50) {
            texts.push_back({text, severity});
            text.clear();
        }
    }
    return texts;
}

// The test sends one known text, lets the vehicle run for six seconds and unpacks the last word of
// each kind by its bit fields. Order and repetition are then checked on the complete lists.
TEST(FrskyTelemetry, PassthroughWordsDecodeToTheVehicle)
{
    TempDir dir;
    store_params(dir.path(), {{"SERIAL2_PROTOCOL", 10}, {"BATT_MONITOR", 4}});
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path(), heading_120());
        // The vehicle should answer on the first three ids; 0x00 and 0x22 are polled to show that
        // it leaves other sensors' slots alone.
        SportReceiver receiver({0x1B, 0x34, 0x67, 0x00, 0x22});
        mcu::host::uart_attach(SERIAL2_USART, &receiver);
        boot_with(board);
        const uint64_t located_us = board.now();
        // Ten characters make the chunks "ABCD", "EFGH" and "IJ", and the warning has severity 4.
        // It is sent from within the vehicle's loop, after `located_us`, so its chunks fall into
        // the words read below.
        board.in_loop([] { gcs().send_text(MAV_SEVERITY_WARNING, "ABCDEFGHIJ"); });
        board.run(6 * SECOND);
        const Truth truth = truth_of(board);
        EXPECT_EQ(receiver.bad_answers(), 0u);
        std::map<uint16_t, std::vector<uint32_t>> words = words_of(receiver, located_us);
        for (uint16_t id : {0x5000, 0x5001, 0x5002, 0x5003, 0x5004, 0x5005, 0x5006, 0x5007, 0x0800}) {
            // An ASSERT, because the checks below take back() of these lists, which must not be
            // empty.
            ASSERT_FALSE(words[id].empty()) << std::hex << id;
        }
        for (uint16_t id : {0x5008, 0x500A, 0x500D}) {
            EXPECT_TRUE(words[id].empty()) << std::hex << id;
        }
        for (const SportReceiver::Answer &a : receiver.answers()) {
            EXPECT_TRUE(a.sensor == 0x1B || a.sensor == 0x34 || a.sensor == 0x67) << int(a.sensor);
            if (a.appid == 0x0800) {
                EXPECT_EQ(a.sensor, 0x1B) << "positions only on DNLINK_ID";
            }
        }

        const uint32_t status = words[0x5001].back();
        // The low five bits hold the mode plus one, so mode 0 goes as 1. Bit 8 is the armed flag,
        // and the throttle starts at bit 19.
        EXPECT_EQ(status & 0x1F, raviri.get_mode() + 1u);
        EXPECT_EQ(status >> 8 & 1, 0u) << "disarmed";
        EXPECT_EQ(status >> 19 & 0x7F, 0u) << "throttle";
        const uint32_t gps = words[0x5002].back();
        // Satellites are in the low four bits, which hold 15 at most, and the fix is in the two
        // bits above them.
        EXPECT_GE(gps & 0xF, 6u);
        EXPECT_EQ(gps >> 4 & 3, 3u);
        const uint32_t battery = words[0x5003].back();
        // Nine bits in tenths of a volt: 12.6 V is 126.
        EXPECT_NEAR((battery & 0x1FF) / 10.0, truth.voltage, 0.2);
        const uint32_t home = words[0x5004].back();
        // In the form with 3 digits and power 2, 4 m is 16 and 5 m is 20, so the limit means less
        // than 5 m.
        EXPECT_LT(home & 0xFFF, 20u) << "metres from home, packed";
        const uint32_t attitude = words[0x5006].back();
        // Steps of 0.2 degrees with an offset that keeps the field positive: a level vehicle has
        // 900 in the roll field and 450 in the pitch field. The tolerance is 3 degrees.
        EXPECT_NEAR((attitude & 0x7FF) * 20.0 - 18000.0, 0.0, 300) << "roll, cdeg";
        EXPECT_NEAR((attitude >> 11 & 0x3FF) * 20.0 - 9000.0, 0.0, 300) << "pitch, cdeg";
        const uint32_t velocity = words[0x5005].back();
        // The heading sits above the speeds in steps of 0.2 degrees: 120 degrees is 600, and 600 /
        // 0.05 gives 12000 hundredths.
        EXPECT_NEAR((velocity >> 17 & 0x7FF) / 0.05 / 100.0, truth.heading_deg, 6);
        bool lat = false, lon = false;
        for (uint32_t w : words[0x0800]) {
            const bool is_lon = (w & (1U << 31)) != 0;
            (is_lon ? lon : lat) = true;
            EXPECT_NEAR(from_position_word(w), is_lon ? truth.lon_deg : truth.lat_deg, 2e-5);
        }
        EXPECT_TRUE(lat && lon);
        // Longitude, then latitude at once after it.
        const std::vector<uint32_t> &positions = words[0x0800];
        // The words begin at `located_us`, which may fall between the two halves of a pair; a
        // leading latitude is skipped so that the pairs start on a longitude.
        const size_t pair_start = positions.empty() || (positions[0] & (1U << 31)) != 0 ? 0 : 1;
        for (size_t i = pair_start; i + 1 < positions.size(); i += 2) {
            EXPECT_NE(positions[i] & (1U << 31), 0u) << i;
            EXPECT_EQ(positions[i + 1] & (1U << 31), 0u) << i;
        }
        // The parameter words: the frame type first with id 0, then 1, 4 and 6 in turn.
        const std::vector<uint32_t> params = words_of(receiver)[0x5007];
        ASSERT_GE(params.size(), 4u);
        EXPECT_EQ(params[0] >> 24, 0u);
        EXPECT_EQ(params[0] & 0xFFFFFF, 2u) << "quadrotor";
        // After the frame type the turn enters at 4 and goes on with 6, then 1.
        EXPECT_EQ(params[1] >> 24, 4u);
        EXPECT_EQ(params[2] >> 24, 6u);
        EXPECT_EQ(params[3] >> 24, 1u);
        // The text in three chunks, the severity in the last only, each chunk repeated.
        bool found = false;
        for (const Text &t : texts_of(words[0x5000])) {
            if (t.text == "ABCDEFGHIJ") {
                found = true;
                EXPECT_EQ(t.severity, 4);
            }
        }
        EXPECT_TRUE(found);
        // Just neighbours are merged, so the list keeps the sending order and the three chunks
        // must stand side by side in it.
        std::vector<uint32_t> distinct;
        for (uint32_t c : words[0x5000]) {
            if (distinct.empty() || distinct.back() != c) {
                distinct.push_back(c);
            }
        }
        // Each chunk repeated 2, 3 or 4 times, as the scheduler's rate asks.
        const std::vector<uint32_t> &chunks = words[0x5000];
        const auto chunk_at = std::find(chunks.begin(), chunks.end(), 0x41424344u);
        ASSERT_NE(chunk_at, chunks.end());
        // The first word that differs ends the run of "ABCD", so the distance between the two is
        // the number of repeats.
        const auto other = std::find_if(chunk_at, chunks.end(), [](uint32_t c) { return c != 0x41424344u; });
        const long repeats = other - chunk_at;
        EXPECT_GE(repeats, 2);
        EXPECT_LE(repeats, 4);
        const auto first = std::find(distinct.begin(), distinct.end(), 0x41424344u);
        ASSERT_NE(first, distinct.end());
        // Ensures that the two elements after `first` exist before they are indexed.
        ASSERT_LT(first + 2, distinct.end());
        EXPECT_EQ(first[1], 0x45464748u);
        // "IJ" followed by two zero bytes, which end the text. Bit 23 is the top bit of the J's
        // byte, so the seven-bit character is untouched.
        EXPECT_EQ(first[2], 0x494A0000u | 1U << 23) << "severity 4: bit 23 only";
    }));
}

// Sensor 0x1B is still polled, so its silence comes from the parameter and not from a receiver
// that did not ask.
TEST(FrskyTelemetry, NoPositionWordsWithoutDownlinkId)
{
    TempDir dir;
    store_params(dir.path(), {{"SERIAL2_PROTOCOL", 10}, {"FRSKY_DNLINK_ID", -1}, {"BATT_MONITOR", 4}});
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        SportReceiver receiver({0x1B, 0x34, 0x67});
        mcu::host::uart_attach(SERIAL2_USART, &receiver);
        boot_with(board);
        board.run(5 * SECOND);
        std::map<uint16_t, std::vector<uint32_t>> words = words_of(receiver);
        // Status words still come through, which shows that the link works and that the missing
        // positions are no sign of a dead port.
        EXPECT_FALSE(words[0x5001].empty());
        EXPECT_TRUE(words[0x0800].empty());
        for (const SportReceiver::Answer &a : receiver.answers()) {
            EXPECT_NE(a.sensor, 0x1B) << "no longer a downlink";
        }
    }));
}

// --- MAVlite from the transmitter ---------------------------------------------------

using Mavlite = SportReceiver::Mavlite;
// The id of sensor 13, which the test below reads back as the value of FRSKY_UPLINK_ID.
constexpr uint8_t UPLINK_SENSOR = 0x0D;

// Low byte first, whatever the host's order: 1.0 is 0x3F800000 and goes as 00 00 80 3F. `value_of`
// is the inverse.
void append_float(std::vector<uint8_t> &out, float v)
{
    uint32_t bits;
    memcpy(&bits, &v, 4);
    for (int i = 0; i < 4; i++) {
        out.push_back(uint8_t(bits >> (8 * i)));
    }
}

// Message 20 carries the bare name; there is no terminator, so the payload's length ends it.
Mavlite param_read(const std::string &name)
{
    return {20, std::vector<uint8_t>(name.begin(), name.end())};
}

// In message 23 the value's four bytes come first and the name takes the rest, the same
// arrangement `value_of` and `name_of` expect in an answer.
Mavlite param_set(const std::string &name, float value)
{
    Mavlite m{23, {}};
    append_float(m.payload, value);
    for (char c : name) {
        m.payload.push_back(uint8_t(c));
    }
    return m;
}

// Message 76: the command's id low byte first, the number of parameters, then the floats.
// `announced` puts a different number in that byte, to build a message shorter than it claims.
Mavlite command(uint16_t id, const std::vector<float> &params, int announced = -1)
{
    Mavlite m{76, {uint8_t(id), uint8_t(id >> 8), uint8_t(announced < 0 ? params.size() : size_t(announced))}};
    for (float p : params) {
        append_float(m.payload, p);
    }
    return m;
}

struct MavliteLink {
    explicit MavliteLink(VehicleBoard &b) : board(b) {}

    // The messages answering `msg`, sent now, within a second.
    std::vector<Mavlite> exchange(const Mavlite &msg, int skip = -1)
    {
        // The receiver keeps all it has received, so the answers to this message are those past
        // the present count.
        const size_t before = receiver.mavlite_received().size();
        // `skip` is the packet left out of the message; the default of -1 sends them all.
        receiver.send_mavlite(UPLINK_SENSOR, msg, skip);
        board.run(SECOND);
        return std::vector<Mavlite>(receiver.mavlite_received().begin() + long(before),
                                    receiver.mavlite_received().end());
    }
    // The result of the COMMAND_ACK answering `msg`, -1 without one.
    int ack_of(const Mavlite &msg)
    {
        for (const Mavlite &m : exchange(msg)) {
            if (m.msgid == 77 && m.payload.size() >= 3) {
                // The acknowledgement repeats the command's id in its first two bytes and has the
                // result in the third; an answer to a different command fails here.
                EXPECT_EQ(m.payload[0] | m.payload[1] << 8, msg.payload[0] | msg.payload[1] << 8);
                return m.payload[2];
            }
        }
        return -1;
    }

    VehicleBoard &board;
    SportReceiver receiver{{0x1B, 0x34, 0x67}};
};

float value_of(const Mavlite &m)
{
    uint32_t bits = 0;
    // Bytes missing from a short payload count as zero, so the read stays within it.
    for (size_t i = 0; i < 4 && i < m.payload.size(); i++) {
        bits |= uint32_t(m.payload[i]) << (8 * i);
    }
    float v;
    memcpy(&v, &bits, 4);
    return v;
}

// Needs a payload of at least the value's four bytes; check the message's id first.
std::string name_of(const Mavlite &m)
{
    return std::string(m.payload.begin() + 4, m.payload.end());
}

// One booted vehicle takes all the messages in turn, so settings carry over from one step to the
// next. A refusal shows as an empty answer list, together with a text to the operator where one is
// checked.
TEST(FrskyMavlite, ParametersAndCommandsFromTheTransmitter)
{
    TempDir dir;
    store_params(dir.path(), {{"SERIAL2_PROTOCOL", 10}});
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        MavliteLink link(board);
        mcu::host::uart_attach(SERIAL2_USART, &link.receiver);
        board.peer_heartbeats = true;
        board.start();

        // Reads: the value and its name; a missing one is reported to the operator.
        std::vector<Mavlite> got = link.exchange(param_read("FRSKY_UPLINK_ID"));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].msgid, 22);
        EXPECT_EQ(value_of(got[0]), 13.0f);
        EXPECT_EQ(name_of(got[0]), "FRSKY_UPLINK_ID");
        EXPECT_TRUE(link.exchange(param_read("NO_SUCH_PARAM")).empty());
        EXPECT_TRUE(heard(board, "Param read failed (NO_SUCH_PARAM)"));

        // Writes: set and answered; NaN, a missing name and an internal parameter are not.
        got = link.exchange(param_set("FRSKY_OPTIONS", 1));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(value_of(got[0]), 1.0f);
        mavlink_param_value_t stored{};
        // Read back by a way other than the FrSky link, so that the value is known to be stored
        // and not merely echoed.
        ASSERT_TRUE(board.read_param("FRSKY_OPTIONS", stored));
        EXPECT_EQ(stored.param_value, 1.0f);
        EXPECT_TRUE(link.exchange(param_set("FRSKY_OPTIONS", NAN)).empty());
        EXPECT_TRUE(link.exchange(param_set("NO_SUCH_PARAM", 1)).empty());
        EXPECT_TRUE(link.exchange(param_set("BARO1_GND_PRESS", 1)).empty());
        EXPECT_TRUE(heard(board, "Param write denied (BARO1_GND_PRESS)"));
        ASSERT_TRUE(board.read_param("FRSKY_OPTIONS", stored));
        EXPECT_EQ(stored.param_value, 1.0f) << "NaN left it";

        // A message with a packet missing is dropped; the next one is taken whole.
        EXPECT_TRUE(link.exchange(param_read("FRSKY_UPLINK_ID"), 1).empty());
        EXPECT_EQ(link.exchange(param_read("FRSKY_DNLINK_ID")).size(), 1u);
        // A frame with a bad CRC loses its message; a frame sent twice counts once.
        link.receiver.faults().bad_crc_next_uplink = true;
        EXPECT_TRUE(link.exchange(param_read("FRSKY_OPTIONS")).empty());
        // The repeated frame must not disturb the message's packet sequence, and the request must
        // be answered once, not twice.
        link.receiver.faults().duplicate_next_uplink = true;
        EXPECT_EQ(link.exchange(param_read("FRSKY_OPTIONS")).size(), 1u);

        // Commands, each answered with COMMAND_ACK.
        struct Case {
            const char *what;
            Mavlite msg;
            // The expected result, or -1 where no acknowledgement may come.
            int result;
        };
        // The numbers are MAVLink commands: 176 sets the mode, 207 switches the fence, 241
        // calibrates and 246 reboots. The barometer is chosen by the third parameter of 241. The
        // reboot rows are ones that must be refused, because an accepted one would end the run.
        const Case cases[] = {
            {"a known mode", command(176, {0}), MAV_RESULT_ACCEPTED},
            {"no such mode", command(176, {99}), MAV_RESULT_FAILED},
            {"fence on", command(207, {1}), MAV_RESULT_ACCEPTED},
            {"fence off", command(207, {0}), MAV_RESULT_ACCEPTED},
            {"fence 2", command(207, {2}), MAV_RESULT_FAILED},
            {"barometer", command(241, {0, 0, 1, 0, 0, 0, 0}), MAV_RESULT_ACCEPTED},
            {"other calibration", command(241, {1, 0, 0, 0, 0, 0, 0}), MAV_RESULT_FAILED},
            {"reboot into the bootloader", command(246, {3, 0}), MAV_RESULT_FAILED},
            {"reboot with param2", command(246, {1, 1}), MAV_RESULT_FAILED},
            {"unknown", command(999, {}), MAV_RESULT_UNSUPPORTED},
            {"shorter than announced", command(176, {0}, 3), -1},
        };
        for (const Case &c : cases) {
            EXPECT_EQ(link.ack_of(c.msg), c.result) << c.what;
        }
        EXPECT_TRUE(heard(board, "Updating barometer calibration"));
        EXPECT_TRUE(heard(board, "Barometer calibration complete"));
        // Armed: no barometer calibration and no reboot.
        board.in_loop([] { hal.util->set_soft_armed(true); });
        EXPECT_EQ(link.ack_of(command(241, {0, 0, 1})), MAV_RESULT_DENIED);
        EXPECT_EQ(link.ack_of(command(246, {1, 0})), MAV_RESULT_FAILED);
        board.in_loop([] { hal.util->set_soft_armed(false); });
    }));
}

// Without a FrSky port, a receiver protocol that carries S.Port (FPort, FPort2) drives
// the passthrough: each call hands over packets of distinct kinds, the uplink's MAVlite
// goes in through set_telem_data, and each answer packet comes out twice.
TEST(FrskyMavlite, ExternalDataForAReceiverProtocol)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.peer_heartbeats = true;
        board.start();
        using Packet = NV_Frsky_Backend::sport_packet_t;
        // Lives outside the loop callbacks, because the answer is gathered over many calls.
        std::vector<Packet> packets;
        board.in_loop([&] {
            EXPECT_FALSE(NV_Frsky_Telem::set_telem_data(0x10, 0x5000, 0)) << "only uplink frames";
            Packet got[16];
            uint8_t count = 0;
            EXPECT_TRUE(NV_Frsky_Telem::get_telem_data(got, count, 16));
            // Inside the callback a failed ASSERT ends just the callback; the rest of the test
            // goes on.
            ASSERT_GT(count, 3);
            // Distinct kinds: the position words once as longitude, once as latitude.
            std::vector<uint32_t> seen;
            for (uint8_t i = 0; i < count; i++) {
                // App ids have 16 bits, so 0x10000 for latitude and 0x10001 for longitude cannot
                // collide with one.
                const uint32_t kind = got[i].appid == 0x0800 ? 0x10000 | (got[i].data >> 31) : got[i].appid;
                EXPECT_EQ(std::count(seen.begin(), seen.end(), kind), 0) << std::hex << kind;
                seen.push_back(kind);
            }
            // All packets of the request go in during a single loop call, in their sequence, under
            // the uplink's frame type 0x30.
            for (const auto &p : SportReceiver::mavlite_packets(param_read("FRSKY_DNLINK_ID"))) {
                EXPECT_TRUE(NV_Frsky_Telem::set_telem_data(0x30, p.first, p.second));
            }
        });
        board.run(SECOND);  // the input/output thread takes the message
        // Each call asks for one packet and may get ordinary telemetry; just those with frame
        // 0x32, the MAVlite answer, are kept, hence many more calls than packets needed.
        for (int i = 0; i < 60; i++) {
            board.in_loop([&] {
                Packet got[1];
                uint8_t count = 0;
                if (NV_Frsky_Telem::get_telem_data(got, count, 1) && got[0].frame == 0x32) {
                    packets.push_back(got[0]);
                }
            });
        }
        ASSERT_GE(packets.size(), 8u);
        // Checks the first eight packets as four pairs: both of a pair are equal, and the low six
        // bits of the app id count the pairs, so packets 4 and 5 carry 2.
        for (size_t i = 0; i + 1 < 8; i += 2) {
            EXPECT_EQ(packets[i].appid, packets[i + 1].appid) << "twice";
            EXPECT_EQ(packets[i].data, packets[i + 1].data) << "twice";
            EXPECT_EQ(packets[i].appid & 0x3F, i / 2) << "in sequence";
        }
    }));
}

}  // namespace
