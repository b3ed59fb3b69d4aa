// GHST telemetry in the booted vehicle, with a GHST receiver on serial 2: nothing before
// the receiver's first link statistics, then the battery, GPS, GPS-secondary and heading
// frames with their fields from the world's truth, the RF-mode and RSSI texts, and the
// frame rates of the racing modes.
#include <gtest/gtest.h>
#include <math.h>

#include <map>
#include <string>
#include <vector>

#include "gcs/ghst_telem.h"
#include "tests/io/rc_protocol/listening_receiver.h"
#include "tests/io/rc_protocol/rc_frames.h"
#include "tests/vehicle/support/flight.h"

namespace {

using namespace vehicle_test;
using rc_frames::Bytes;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

constexpr uint8_t SERIAL2_USART = 3;
constexpr uint32_t GHST_BAUD = 420000;
constexpr uint32_t FRAME_PERIOD_US = 4000;
// RC_PROTOCOLS with GHST alone.
constexpr float GHST_ONLY = 1 << 15;

// Plays both directions of the line: a channel or statistics frame goes out every 4 ms, and the
// vehicle's replies are collected. The UART holds the address of `line` and the stream captures
// `this`, so the object must stay where it was built.
struct GhstReceiver {
    GhstReceiver() : line(format())
    {
        mcu::host::uart_attach(SERIAL2_USART, &line);
        line.stream([this] { return frame(n++); }, FRAME_PERIOD_US);
    }
    static sim::LineFormat format()
    {
        sim::LineFormat f;
        f.baud = GHST_BAUD;
        return f;
    }
    // Channel frames, and once link statistics are on every fourth is one.
    Bytes frame(uint32_t i) const
    {
        // Frames 3, 7, 11 and so on carry the statistics, one every 16 ms. The flag and the mode
        // are read for each frame, so a test can change them while the line runs.
        if (send_link_statistics && i % 4 == 3) {
            return rc_frames::ghst_link_statistics(100, 60, rf_mode, link_statistics_type);
        }
        // The type cycles through 0x30, 0x31 and 0x32. Since 3 and 4 share no factor, the
        // statistics frames do not keep displacing the same type.
        return rc_frames::ghst_channels(uint8_t(0x30 + i % 3), {2048, 2048, 1024, 2048}, {100, 100, 100, 100});
    }
    // The telemetry frames heard (type, payload), each checked as a receiver checks it.
    std::vector<Bytes> telemetry() const
    {
        std::vector<Bytes> frames;
        for (const rc_test::ListeningReceiver::Reply &r : line.replies()) {
            EXPECT_EQ(r.bytes.size(), 14u);
            // A reply of another size has already failed the test; skipping it keeps the indexing
            // below within bounds.
            if (r.bytes.size() != 14) {
                continue;
            }
            EXPECT_EQ(r.bytes[0], 0x89);
            // The length counts what follows it: type, ten payload bytes and CRC make 12, and with
            // address and length itself 14.
            EXPECT_EQ(r.bytes[1], 12);
            // The CRC covers bytes 2 to 12, the type and payload, leaving out address and length.
            EXPECT_EQ(r.bytes[13], rc_frames::crc8_d5(r.bytes.data() + 2, 11));
            frames.emplace_back(r.bytes.begin() + 2, r.bytes.begin() + 13);
        }
        return frames;
    }

    rc_test::ListeningReceiver line;
    uint32_t n = 0;
    bool send_link_statistics = false;
    uint8_t rf_mode = 5;
    uint8_t link_statistics_type = 0x33;
};

// `at` counts from the start of the payload, so 1 is added to step over the type. The low byte
// comes first: 0x1B, 0x06 read as 0x061B, which is 1563.
uint16_t u16(const Bytes &f, size_t at)
{
    return uint16_t(f[1 + at] | f[2 + at] << 8);
}

int32_t i32(const Bytes &f, size_t at)
{
    // The halves are joined unsigned and converted last, so a set top bit yields a negative
    // coordinate without shifting a signed value.
    return int32_t(uint32_t(u16(f, at)) | uint32_t(u16(f, at + 2)) << 16);
}

// The last frame of `type` heard.
const Bytes *last_of(const std::vector<Bytes> &frames, uint8_t type)
{
    // The result points into `frames`, which must outlive it, and stays null when the type was not
    // heard.
    const Bytes *found = nullptr;
    for (const Bytes &f : frames) {
        if (f[0] == type) {
            found = &f;
        }
    }
    return found;
}

// Call this before building the board on the same folder, so that the settings are there when it
// boots.
void store_receiver_settings(const std::string &folder)
{
    store_params(folder, {{"SERIAL2_PROTOCOL", 23}, {"RC_PROTOCOLS", GHST_ONLY}, {"BATT_MONITOR", 4}});
}

TEST(GhstTelemetry, FramesFromTheTruthAfterTheFirstLinkStatistics)
{
    struct Case {
        double home_alt_m;
        uint16_t gps_altitude;  // as sent
        uint8_t link_statistics_type;
    };
    // The expected altitudes match a height held to 0 to 5000 m with 1000 added: 563 gives 1563,
    // -50 gives 0 + 1000, and 6000 gives 5000 + 1000.
    const Case cases[] = {{563, 1563, 0x33}, {-50, 1000, 0x13}, {6000, 6000, 0x33}};
    for (const Case &c : cases) {
        TempDir dir;
        store_receiver_settings(dir.path());
        EXPECT_TRUE(in_fresh_process([&] {
            VehicleBoardOptions options;
            options.world.home.alt_m = c.home_alt_m;
            options.world.home.heading_deg = 120;
            VehicleBoard board(dir.path(), options);
            GhstReceiver receiver;
            receiver.link_statistics_type = c.link_statistics_type;
            board.peer_heartbeats = true;
            board.start();
            board.set_params({{"BATT_VOLT_MULT", 11}, {"BATT_AMP_PERVLT", 40}});  // the board's sense
            // The position checks need a fix. A failed ASSERT returns from this lambda only, so
            // the remaining cases still run.
            ASSERT_TRUE(board.run_until([] { return raviri.gps.status() >= NV_GPS::FIX_3D; }, 30 * SECOND));
            // Checked before the silence below, so that an empty list cannot merely mean that the
            // receiver was not recognised.
            EXPECT_EQ(NV::RC().protocol_detected(), NV_RCProtocol::GHST);
            board.run(SECOND);
            EXPECT_TRUE(receiver.telemetry().empty()) << "nothing before the link statistics";

            receiver.send_link_statistics = true;
            board.run(3 * SECOND);
            const std::vector<Bytes> frames = receiver.telemetry();
            // An ASSERT, because the references below dereference these results.
            for (uint8_t type : {0x23, 0x25, 0x26, 0x27}) {
                ASSERT_NE(last_of(frames, type), nullptr) << int(type);
            }
            const sim::world::World &world = board.attached->world_now();
            const sim::world::Home &home = world.options().home;

            const Bytes &battery = *last_of(frames, 0x23);
            // Voltage and current travel in hundredths: 1260 stands for 12.60 V.
            EXPECT_NEAR(u16(battery, 0) / 100.0, world.battery().voltage(), 0.2);
            EXPECT_NEAR(u16(battery, 2) / 100.0, world.battery().current_a(), 0.3);

            const Bytes &gps = *last_of(frames, 0x25);
            // Positions are in 1e-7 degrees; the tolerance of 2e-5 degrees is about 2.2 m of
            // latitude.
            EXPECT_NEAR(i32(gps, 0) * 1e-7, home.lat_deg, 2e-5);
            EXPECT_NEAR(i32(gps, 4) * 1e-7, home.lon_deg, 2e-5);
            EXPECT_NEAR(u16(gps, 8), c.gps_altitude, 5);

            const Bytes &gps2 = *last_of(frames, 0x26);
            EXPECT_LT(u16(gps2, 0), 30) << "standing";
            // A direct index includes the type byte, so `gps2[5]` is payload byte 4, just ahead of
            // the distance that `u16(gps2, 5)` reads.
            EXPECT_GE(gps2[5], 6) << "satellites";
            EXPECT_LT(u16(gps2, 5), 2) << "tens of metres to home";
            EXPECT_EQ(gps2[10], 1) << "a fix";

            const Bytes &attitude = *last_of(frames, 0x27);
            EXPECT_LT(u16(attitude, 0), 360);
            EXPECT_NEAR(u16(attitude, 0), 120, 6) << "heading";
            EXPECT_LT(u16(attitude, 2), 3) << "barometer altitude at the ground";
            EXPECT_EQ(attitude[10], 3);
        }));
    }
}

TEST(GhstTelemetry, RfModeTextsAndTheRacingModesRates)
{
    TempDir dir;
    store_receiver_settings(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        GhstReceiver receiver;
        receiver.send_link_statistics = true;
        board.peer_heartbeats = true;
        board.start();
        ASSERT_TRUE(board.run_until([&] { return heard(board, "GHST: Link rate 55Hz, Telemetry ON"); }, 10 * SECOND));
        EXPECT_TRUE(board.run_until([&] { return heard(board, "GHST: RSSI now displays normally"); }, SECOND));
        NV_GHST_Telem *telem = NV_GHST_Telem::get_singleton();
        ASSERT_NE(telem, nullptr);
        EXPECT_EQ(telem->packet_min_period(0), 120u) << "the set-up rates until a racing mode";

        struct Step {
            uint8_t rf_mode;
            const char *text;
            uint32_t weights[5], periods[5];
        };
        // The weights are the same in all three steps, so the periods tell the modes apart. Mode 5
        // comes last to show that leaving the faster modes sets its own periods and does not bring
        // back the 120 seen after boot.
        const Step steps[] = {
            {6, "GHST: Link rate 160Hz, Telemetry ON", {1000, 200, 1000, 550, 550}, {1000, 1000, 1000, 500, 500}},
            {10, "GHST: Link rate 500Hz, Telemetry ON", {1000, 200, 1000, 550, 550}, {1000, 1000, 1000, 500, 500}},
            {5, "GHST: Link rate 55Hz, Telemetry ON", {1000, 200, 1000, 550, 550}, {3000, 1000, 2000, 1000, 1000}},
        };
        for (const Step &s : steps) {
            receiver.rf_mode = s.rf_mode;
            // Drops the texts heard so far; otherwise the 55Hz text from the start could satisfy
            // the last step at once.
            board.gcs.clear();
            EXPECT_TRUE(board.run_until([&] { return heard(board, s.text); }, 6 * SECOND)) << s.text;
            for (uint8_t i = 0; i < 5; i++) {
                EXPECT_EQ(telem->packet_weight(i), s.weights[i]) << int(s.rf_mode) << " entry " << int(i);
                EXPECT_EQ(telem->packet_min_period(i), s.periods[i]) << int(s.rf_mode) << " entry " << int(i);
            }
        }
        board.set_params({{"RC_OPTIONS", 2048}});
        // The two spaces before "as" belong to the expected text.
        EXPECT_TRUE(board.run_until([&] { return heard(board, "GHST: RSSI now displays  as LQ"); }, SECOND));
    }));
}

// Any frame type with any payload, then a request: no frame longer than the protocol's,
// only the four telemetry types, nothing read past the payload.
TEST(GhstTelemetry, AnyFrameThenARequest)
{
    TempDir dir;
    store_receiver_settings(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        GhstReceiver receiver;
        receiver.send_link_statistics = true;
        board.start();
        // A fixed seed gives the same byte sequence on each run, so a failure can be repeated.
        uint32_t seed = 7;
        auto next = [&] {
            seed = seed * 1103515245 + 12345;
            // Takes bits 16 to 23, because the lowest bits of such a generator repeat after short
            // cycles.
            return uint8_t(seed >> 16);
        };
        size_t frames = 0;
        for (int round = 0; round < 200; round++) {
            board.in_loop([&] {
                for (int i = 0; i < 20; i++) {
                    uint8_t payload[NV_RCProtocol_GHST::GHST_FRAME_PAYLOAD_MAX];
                    for (uint8_t &b : payload) {
                        b = next();
                    }
                    // The type is any byte value, including ones the enumeration may not name, and
                    // the payload is filled to its maximum size.
                    NV_GHST_Telem::process_frame(NV_RCProtocol_GHST::FrameType(next()), payload);
                    // Zeroed for each request, so fields left unwritten cannot pass the checks
                    // with values from an earlier frame.
                    NV_RCProtocol_GHST::Frame frame{};
                    if (NV_GHST_Telem::get_telem_data(&frame, true)) {
                        frames++;
                        EXPECT_EQ(frame.device_address, 0x89);
                        EXPECT_EQ(frame.length, 12);
                        EXPECT_TRUE(frame.type >= 0x23 && frame.type <= 0x27 && frame.type != 0x24) << int(frame.type);
                    }
                }
            });
        }
        // The checks above run only when a frame was produced; this keeps the test from passing
        // with none at all.
        EXPECT_GT(frames, 0u);
    }));
}

}  // namespace
