// Cameras on the host board: the trigger servo on the output probe and the camera relay's
// pin, the CAM and TRIG records, when pictures are taken (shortest interval, interval
// capture, distance with its conditions), the commands and messages of the link, the
// shutter feedback pin by interrupt and by polling, video on arming and the old settings.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "board/hal/gpio.h"
#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/logger/log_structure.h"
#include "tests/core/support/test_params.h"
#include "tests/io/camera/peripheral_rig.h"
#include "tests/sim/board/fresh_process.h"

namespace {

using namespace peripheral_test;

// Key of the CAM group in the rig's parameter table. The old-settings test writes its records
// under this key, so the two numbers must stay equal.
constexpr uint16_t CAMERA_KEY = 165;
// Eight passes of 2.5 ms, 8 * 2.5 = 20. It serves as the timing slack for pictures that come out
// of a camera update, which can be noticed up to one period late.
constexpr uint32_t UPDATE_MS = 20;
// 50 Hz camera updates per main-loop pass block.
constexpr uint32_t PASSES_PER_UPDATE = 8;

// A place near the test site, 1e-7 degrees.
constexpr int32_t LAT = -353632610;
constexpr int32_t LNG = 1491652300;

// The GPS altitude is 20 cm above the location's (58420 against 58400), so a record that mixed up
// Alt and GPSAlt would fail its check. A boot that doesn't call this has a default location and no
// fix.
void fix_3d(FakeSources &sources)
{
    sources.gps.status = 3;
    sources.gps.week = 2300;
    sources.gps.week_ms = 123456000;
    sources.gps.alt_cm = 58420;
    sources.gps.epoch_usec = 1700000000000000ULL;
    sources.location = Location(LAT, LNG, 58400, Location::AltFrame::ABSOLUTE);
}

// Log times in microseconds since boot, in the order the records were written, so neighbouring
// entries can be subtracted.
std::vector<uint64_t> times_of(const std::vector<logreader::Record> &records)
{
    std::vector<uint64_t> out;
    for (const logreader::Record &r : records) {
        out.push_back(r["TimeUS"].u);
    }
    return out;
}

// Fields that aren't given stay zero. x is the integer fifth parameter, which DO_DIGICAM_CONTROL
// (203) reads as its order to shoot.
mavlink_command_int_t command(uint16_t number, float p1 = 0, float p2 = 0, float p3 = 0, float p4 = 0, int32_t x = 0)
{
    mavlink_command_int_t c{};
    c.command = number;
    c.param1 = p1;
    c.param2 = p2;
    c.param3 = p3;
    c.param4 = p4;
    c.x = x;
    return c;
}

// Lets a test compare a float by its exact bits. An ordinary comparison can't check a NaN, which
// is unequal even to itself. The copy through memcpy avoids reading the float through a pointer of
// another type.
uint32_t float_bits(float f)
{
    uint32_t bits;
    memcpy(&bits, &f, sizeof(bits));
    return bits;
}

// take_picture() without an index fires both cameras, and with an index only the one named. The
// two cameras have different trigger times, so each must be ended on its own.
TEST(Camera, ServoAndRelayCamerasTriggerAndLogEachPicture)
{
    // Camera 1 moves the servo on output 5. Camera 2 switches relay 1, which sits on the pin of
    // output 6; function -1 leaves that pin to it as plain GPIO. Camera 1 keeps the default
    // duration of 0.1 s while camera 2 gets 0.2 s.
    const Params params = {
        {"SERVO5_FUNCTION", 10}, {"CAM1_TYPE", 1},
        {"SERVO6_FUNCTION", -1}, {"RELAY1_FUNCTION", 4}, {"RELAY1_PIN", OUTPUT6_PIN},
        {"CAM2_TYPE", 2},        {"CAM2_DURATION", 0.2f},
    };
    on_board(params, [](Rig &rig) {
        fix_3d(rig.sources);
        rig.sources.attitude = {-1250, 340, 27000};
        int8_t legacy = -1;
        // The relays ask the same question through the rig's VehicleLinks. The index starts at -1
        // so that the 0 checked next can only have been written by the call.
        EXPECT_TRUE(rig.camera.get_legacy_relay_index(legacy));
        EXPECT_EQ(legacy, 0);

        rig.passes(PASSES_PER_UPDATE * 3);
        EXPECT_NEAR(rig.width(5), 1100, 1) << "at rest";
        EXPECT_EQ(Rig::level(OUTPUT6_PIN), 0);
        // Read before the trigger, so both records must lie within 3 ms after it, little more than
        // one pass of 2.5 ms.
        const uint64_t shot_us = NV_HAL::micros64();
        ASSERT_TRUE(rig.camera.take_picture());
        // Servo: 1300 us through 5 updates (0.1 s); relay: on through 10 (0.2 s).
        for (uint32_t update = 1; update <= 12; update++) {
            // The rig updates the camera on every eighth pass counted since boot, so any eight
            // passes in a row hold exactly one update, wherever the count stands when the picture
            // is taken.
            rig.passes(PASSES_PER_UPDATE);
            EXPECT_NEAR(rig.width(5), update <= 5 ? 1300 : 1100, 1) << "update " << update;
            EXPECT_EQ(Rig::level(OUTPUT6_PIN), update <= 10 ? 1 : 0) << "update " << update;
        }

        const std::vector<logreader::Record> cam = rig.records("CAM");
        ASSERT_EQ(cam.size(), 2u);
        for (uint64_t i = 0; i < 2; i++) {
            const logreader::Record &r = cam[i];
            EXPECT_EQ(r["I"].u, i);
            EXPECT_EQ(r["Img"].u, 1u);
            EXPECT_NEAR(double(r["TimeUS"].u), double(shot_us), 3000.0);
            EXPECT_EQ(r["GPSTime"].u, 123456000u);
            EXPECT_EQ(r["GPSWeek"].u, 2300u);
            EXPECT_EQ(r["Lat"].i, LAT);
            EXPECT_EQ(r["Lng"].i, LNG);
            EXPECT_EQ(r["Alt"].i, 58400);
            EXPECT_EQ(r["RelAlt"].i, 58400) << "home unknown: at sea level";
            EXPECT_EQ(r["GPSAlt"].i, 58420);
            EXPECT_EQ(r["R"].i, -1250);
            EXPECT_EQ(r["P"].i, 340);
            EXPECT_EQ(r["Y"].u, 27000u);
        }
        // Without a feedback pin a picture goes straight into a CAM record. TRIG is written where
        // the shutter moment is still to come from the pin, as TheFeedbackPinTimesTheShutter
        // shows.
        EXPECT_TRUE(rig.records("TRIG").empty());

        // Without a 3-D fix the record has no GPS altitude.
        rig.sources.gps.status = 2;
        // The index counts from 0, so this is camera 1 alone. Its image number goes to 2, and
        // index 2 further down would be a third camera.
        ASSERT_TRUE(rig.camera.take_picture(0));
        rig.passes(PASSES_PER_UPDATE);
        EXPECT_EQ(rig.records("CAM").back()["GPSAlt"].i, 0);
        EXPECT_EQ(rig.records("CAM").back()["Img"].u, 2u);
        EXPECT_FALSE(rig.camera.take_picture(2)) << "no third camera";
    });
}

// DO_DIGICAM_CONFIGURE on a servo camera: ISO pulses its output like the trigger, the
// other settings are pulse widths held on theirs.
TEST(Camera, TheServoCameraSendsItsSettingsAsPulses)
{
    // The widths checked at the end show which output carries what: 6 is ISO (90), 7 aperture
    // (91), 8 shutter speed (93) and 4 the shooting mode (92). An aperture of 1700 must therefore
    // come out on output 7 and nowhere else.
    const Params params = {{"SERVO5_FUNCTION", 10}, {"CAM1_TYPE", 1},        {"SERVO6_FUNCTION", 90},
                           {"SERVO7_FUNCTION", 91}, {"SERVO8_FUNCTION", 93}, {"SERVO4_FUNCTION", 92}};
    on_board(params, [](Rig &rig) {
        rig.passes(PASSES_PER_UPDATE * 2);
        EXPECT_NEAR(rig.width(6), 1100, 1) << "ISO at rest";
        // Shooting mode 1200, shutter speed 1400, aperture 1700, ISO 1.
        EXPECT_EQ(rig.camera.handle_command(command(202, 1200, 1400, 1700, 1)), MAV_RESULT_ACCEPTED);
        for (uint32_t update = 1; update <= 7; update++) {
            rig.passes(PASSES_PER_UPDATE);
            EXPECT_NEAR(rig.width(6), update <= 5 ? 1300 : 1100, 1) << "update " << update;
        }
        EXPECT_NEAR(rig.width(7), 1700, 1);
        EXPECT_NEAR(rig.width(8), 1400, 1);
        EXPECT_NEAR(rig.width(4), 1200, 1);
        EXPECT_NEAR(rig.width(5), 1100, 1) << "no picture";
        EXPECT_TRUE(rig.records("CAM").empty());
    });
}

// A picture asked for too early is refused with false but not forgotten: a later update takes it
// once the shortest interval is over.
TEST(Camera, TheShortestIntervalDefersAPicture)
{
    on_board({{"SERVO5_FUNCTION", 10}, {"CAM1_TYPE", 1}, {"CAM1_INTRVAL_MIN", 2}}, [](Rig &rig) {
        // More than 2 s have then gone by since the boot, so the first picture can't fall under
        // the limit, whatever that is measured from.
        rig.run_ms(3000);
        const uint64_t first_us = NV_HAL::micros64();
        EXPECT_TRUE(rig.camera.take_picture());
        rig.run_ms(1000);
        EXPECT_FALSE(rig.camera.take_picture()) << "1 s later: deferred";
        // Together with the second before it this makes 3 s, enough for the deferred picture at 2
        // s. One deferred request must give one picture, so two records are expected in all.
        rig.run_ms(2000);
        const std::vector<uint64_t> times = times_of(rig.records("CAM"));
        ASSERT_EQ(times.size(), 2u);
        EXPECT_NEAR(double(times[0]), double(first_us), 3000.0);
        // The end of the wait is noticed only in a 50 Hz update. The picture may thus come from
        // 2.000 s up to, but not including, 2.040 s after the first.
        EXPECT_GE(times[1], first_us + 2000000);
        EXPECT_LT(times[1], first_us + 2000000 + 2 * UPDATE_MS * 1000) << "the next update after 2 s";
    });
}

TEST(Camera, IntervalCaptureTakesItsCountThenStops)
{
    on_board({{"SERVO5_FUNCTION", 10}, {"CAM1_TYPE", 1}}, [](Rig &rig) {
        // An interval of 0 ms is refused outright, so this call must leave nothing running that
        // would add pictures to the count below.
        EXPECT_FALSE(rig.camera.take_multiple_pictures(0, 3)) << "no interval";
        ASSERT_TRUE(rig.camera.take_multiple_pictures(1000, 3));
        // Twice the time three pictures need. A capture that didn't stop at its count would show
        // at least two more records by then.
        rig.run_ms(6000);
        const std::vector<uint64_t> times = times_of(rig.records("CAM"));
        ASSERT_EQ(times.size(), 3u);
        for (size_t i = 1; i < times.size(); i++) {
            // Each picture waits for an update to notice that it is due, so a gap may be off by up
            // to one period of 20 ms.
            EXPECT_NEAR(double(times[i] - times[i - 1]), 1000000.0, UPDATE_MS * 1000.0);
        }
    });
}

// Distance pictures: every 10 m moved (the first place only remembered), and only with a
// 3-D fix, within CAM_MAX_ROLL and, with CAM_AUTO_ONLY, in Auto.
TEST(Camera, DistancePicturesNeedTheirConditions)
{
    struct Case {
        const char *name;
        uint8_t fix;
        bool gps_off;
        // Roll is in hundredths of a degree but the limit in degrees: -3000 is 30 degrees to one
        // side, past a limit of 20, while 1500 is 15 degrees and within it. The limit holds for
        // both signs.
        int32_t roll_cd;
        float max_roll;
        float auto_only;
        bool in_auto;
        size_t pictures;
    };
    // Each row that expects 0 pictures breaks just one condition, so a failure points at the check
    // that was lost. The rows with 5 show that the same condition, once met, lets the pictures
    // through.
    const Case cases[] = {
        {"3-D fix", 3, false, 0, 0, 0, false, 5},
        {"2-D fix", 2, false, 0, 0, 0, false, 0},
        {"GPS switched off", 3, true, 0, 0, 0, false, 0},
        {"rolled past the limit", 3, false, -3000, 20, 0, false, 0},
        {"rolled within the limit", 3, false, 1500, 20, 0, false, 5},
        {"auto only, not in Auto", 3, false, 0, 0, 1, false, 0},
        {"auto only, in Auto", 3, false, 0, 0, 1, true, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Params params = {{"SERVO5_FUNCTION", 10},
                               {"CAM1_TYPE", 1},
                               {"CAM1_TRIGG_DIST", 10},
                               {"CAM_MAX_ROLL", c.max_roll},
                               {"CAM_AUTO_ONLY", c.auto_only}};
        on_board(params, [&](Rig &rig) {
            fix_3d(rig.sources);
            rig.sources.gps.status = c.fix;
            rig.sources.gps.forced_off = c.gps_off;
            rig.sources.attitude.roll_cd = c.roll_cd;
            rig.camera.set_is_auto_mode(c.in_auto);
            // 55 m north at 10 m/s, a step of 18e-7 degrees (0.2 m) every update.
            uint32_t pass = 0;
            // 5500 ms are 2200 passes and so 275 steps, 275 * 0.2 = 55 m. Pictures fall at about
            // 10, 20, 30, 40 and 50 m, which makes 5; the one at 60 m is out of reach.
            rig.run_ms(5500, [&] {
                if (++pass % PASSES_PER_UPDATE == 0) {
                    rig.sources.location.lat += 18;
                }
            });
            EXPECT_EQ(rig.records("CAM").size(), c.pictures);
        });
    }
}

// The parts run on one camera in one boot and build on each other: picture numbers and the final
// image count include what earlier parts took, so a shot added early shifts the numbers expected
// later.
TEST(Camera, CommandsAnswerWithTheirResults)
{
    on_board({{"SERVO5_FUNCTION", 10}, {"CAM1_TYPE", 1}}, [](Rig &rig) {
        struct Case {
            const char *name;
            mavlink_command_int_t cmd;
            MAV_RESULT result;
        };
        // These commands count cameras from 1, unlike take_picture(), so on this board 2 is the
        // missing one. The answer for it depends on the command: starting a capture gives FAILED,
        // stopping one gives UNSUPPORTED.
        const Case cases[] = {
            {"IMAGE_START_CAPTURE refused camera", command(2000, -1, 0, 1), MAV_RESULT_UNSUPPORTED},
            {"IMAGE_START_CAPTURE NaN interval", command(2000, 0, NAN, 3), MAV_RESULT_UNSUPPORTED},
            {"IMAGE_START_CAPTURE missing camera", command(2000, 2, 0, 1), MAV_RESULT_FAILED},
            {"IMAGE_STOP_CAPTURE refused camera", command(2001, -1), MAV_RESULT_UNSUPPORTED},
            {"IMAGE_STOP_CAPTURE camera 1", command(2001, 1), MAV_RESULT_ACCEPTED},
            {"IMAGE_STOP_CAPTURE missing camera", command(2001, 2), MAV_RESULT_UNSUPPORTED},
            {"SET_CAMERA_ZOOM rate", command(531, 1, 1), MAV_RESULT_UNSUPPORTED},
            {"SET_CAMERA_ZOOM other type", command(531, 3, 1), MAV_RESULT_UNSUPPORTED},
            {"SET_CAMERA_FOCUS auto", command(532, 4), MAV_RESULT_UNSUPPORTED},
            {"SET_CAMERA_FOCUS type 3", command(532, 3, 1), MAV_RESULT_DENIED},
            {"CAMERA_TRACK_POINT", command(2004, 0.5f, 0.5f), MAV_RESULT_UNSUPPORTED},
            {"CAMERA_STOP_TRACKING", command(2010), MAV_RESULT_UNSUPPORTED},
            {"VIDEO_START_CAPTURE primary", command(2500, 0), MAV_RESULT_FAILED},
            {"VIDEO_STOP_CAPTURE camera 1", command(2501, 1), MAV_RESULT_FAILED},
            {"DO_DIGICAM_CONFIGURE", command(202, 1, 2, 3, 4), MAV_RESULT_ACCEPTED},
            {"DO_SET_CAM_TRIGG_DIST", command(206, 25), MAV_RESULT_ACCEPTED},
            {"an unknown camera command", command(2002), MAV_RESULT_UNSUPPORTED},
        };
        // No passes run between the cases. The distance of 25 m that one of them sets stays in
        // force for the rest of the test, but takes no pictures because the fake vehicle never
        // moves.
        for (const Case &c : cases) {
            EXPECT_EQ(rig.camera.handle_command(c.cmd), c.result) << c.name;
        }
        EXPECT_FLOAT_EQ(Rig::get("CAM1_TRIGG_DIST"), 25.0f) << "set in memory";

        // DIGICAM_CONTROL shoots, as a command and as a message through the link.
        rig.run_ms(100);
        // The 1 at the end is x, the order to shoot. The 500 ms after it let the picture be logged
        // and its feedback reach the ground station before the next shot.
        EXPECT_EQ(rig.camera.handle_command(command(203, 0, 0, 0, 0, 1)), MAV_RESULT_ACCEPTED);
        rig.run_ms(500);
        mavlink_digicam_control_t shoot{};
        shoot.target_system = 1;
        shoot.shot = 1;
        rig.peer.send(MAVLINK_MSG_ID_DIGICAM_CONTROL, shoot);
        rig.run_ms(500);
        EXPECT_EQ(rig.records("CAM").size(), 2u);
        const std::vector<mavlink_camera_feedback_t> feedback =
            rig.peer.all<mavlink_camera_feedback_t>(MAVLINK_MSG_ID_CAMERA_FEEDBACK);
        ASSERT_EQ(feedback.size(), 2u);
        // Picture numbers start at 1 while cam_idx counts cameras from 0, so the second shot of
        // the first camera reads 2 and 0.
        EXPECT_EQ(feedback[1].img_idx, 2);
        EXPECT_EQ(feedback[1].cam_idx, 0);
        EXPECT_EQ(feedback[1].flags, 0);

        // Pictures every 2 s without end until stopped; the status shows idle even so.
        const uint64_t start_us = NV_HAL::micros64();
        // Interval 2 s and count 0, which means no limit. The first picture comes after one
        // interval and not at once, hence 2, 4 and 6 s within the 7 s that follow.
        EXPECT_EQ(rig.camera.handle_command(command(2000, 0, 2, 0)), MAV_RESULT_ACCEPTED);
        rig.run_ms(7000);
        EXPECT_EQ(rig.camera.handle_command(command(2001, 0)), MAV_RESULT_ACCEPTED);
        // Pictures would also come at 8 and 10 s, in this stretch, if the stop had not taken hold.
        rig.run_ms(5000);
        size_t interval_pictures = 0;
        for (uint64_t t : times_of(rig.records("CAM"))) {
            interval_pictures += t > start_us ? 1 : 0;
        }
        EXPECT_EQ(interval_pictures, 3u) << "at 2, 4 and 6 s";
        rig.front.send_message(MSG_CAMERA_CAPTURE_STATUS);
        rig.run_ms(100);
        const std::vector<mavlink_camera_capture_status_t> status =
            rig.peer.all<mavlink_camera_capture_status_t>(MAVLINK_MSG_ID_CAMERA_CAPTURE_STATUS);
        ASSERT_EQ(status.size(), 1u);
        EXPECT_EQ(status[0].image_status, 0);
        // Two single shots and three interval pictures, 2 + 3 = 5.
        EXPECT_EQ(status[0].image_count, 5);
        EXPECT_EQ(float_bits(status[0].available_capacity), LOG_NO_VALUE_BITS);

        // A counted capture shows its interval running.
        EXPECT_EQ(rig.camera.handle_command(command(2000, 1, 5, 4)), MAV_RESULT_ACCEPTED);
        rig.front.send_message(MSG_CAMERA_CAPTURE_STATUS);
        rig.front.send_message(MSG_CAMERA_INFORMATION);
        rig.front.send_message(MSG_CAMERA_SETTINGS);
        rig.run_ms(100);
        // The peer keeps the messages it has heard since the boot, so the earlier idle status is
        // still first in the list and the new one is last.
        const mavlink_camera_capture_status_t running =
            rig.peer.all<mavlink_camera_capture_status_t>(MAVLINK_MSG_ID_CAMERA_CAPTURE_STATUS).back();
        // In this MAVLink message 2 means an interval is set but no picture is being taken. The
        // first of the four is due after 5 s, and only 100 ms have passed.
        EXPECT_EQ(running.image_status, 2);
        EXPECT_FLOAT_EQ(running.image_interval, 5.0f);
        const std::vector<mavlink_camera_information_t> info =
            rig.peer.all<mavlink_camera_information_t>(MAVLINK_MSG_ID_CAMERA_INFORMATION);
        ASSERT_EQ(info.size(), 1u);
        // 2 is MAVLink's flag for capturing images. The video flag, 1, is not set, in line with
        // the video commands answered FAILED above.
        EXPECT_EQ(info[0].flags, 2u);
        EXPECT_EQ(float_bits(info[0].focal_length), LOG_NO_VALUE_BITS);
        EXPECT_EQ(info[0].resolution_h, 0);
        EXPECT_EQ(info[0].vendor_name[0], 0);
        const std::vector<mavlink_camera_settings_t> settings =
            rig.peer.all<mavlink_camera_settings_t>(MAVLINK_MSG_ID_CAMERA_SETTINGS);
        ASSERT_EQ(settings.size(), 1u);
        EXPECT_EQ(settings[0].mode_id, 0);
        EXPECT_EQ(float_bits(settings[0].zoomLevel), LOG_NO_VALUE_BITS);
    });
}

TEST(Camera, TheFeedbackPinTimesTheShutter)
{
    struct Case {
        const char *name;
        bool pad_taken;  // another line on the pad holds its edge interrupt: polled at 1 kHz
        uint8_t polarity;
        // The interrupt stamps the edge itself, so 2 us is enough. Polling at 1 kHz may see the
        // edge up to one period late, 1000 us.
        double tolerance_us;
    };
    const Case cases[] = {
        {"interrupt, active high", false, 1, 2},
        {"interrupt, active low", false, 0, 2},
        {"polled, active high", true, 1, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Output 6's pin is PA1; output 1's, PB1, has the same pad number.
        const Params params = {{"SERVO5_FUNCTION", 10},         {"CAM1_TYPE", 1},
                               {"SERVO6_FUNCTION", -1},         {"CAM1_FEEDBAK_PIN", OUTPUT6_PIN},
                               {"CAM1_FEEDBAK_POL", c.polarity}};
        on_board(params, [&](Rig &rig) {
            fix_3d(rig.sources);
            if (c.pad_taken) {
                // Static, so that it lives on after this block and keeps the interrupt while the
                // shutter is tested. The process ends with the case, so the next one starts with
                // the interrupt free.
                static NV_HAL::PWMSource other;
                ASSERT_TRUE(other.set_pin(50, "test"));
            }
            ASSERT_TRUE(rig.camera.take_picture());
            // Nothing drives the pin yet, so this level is the pull alone: active high rests at 0,
            // active low at 1. An unconnected pin therefore never looks like a shutter.
            EXPECT_EQ(Rig::level(OUTPUT6_PIN), c.polarity ? 0 : 1) << "pulled away from the shutter level";
            rig.run_ms(100);
            ASSERT_EQ(rig.records("TRIG").size(), 1u);
            EXPECT_TRUE(rig.records("CAM").empty()) << "the moment comes from the pin";

            // Rounded down to 14 whole passes, 35 ms. With the 100 ms before, the edge comes at
            // least 135 ms after the trigger, so a record stamped with the trigger's time would
            // miss by far.
            rig.run_ms(37);
            const uint64_t shutter_us = NV_HAL::micros64();
            Rig::drive(OUTPUT6_PIN, c.polarity);
            rig.run_ms(100);
            // Back to the resting level. This second edge must not count as another picture, which
            // is why exactly one CAM record is expected.
            Rig::drive(OUTPUT6_PIN, c.polarity ? 0 : 1);
            rig.run_ms(100);
            const std::vector<logreader::Record> cam = rig.records("CAM");
            ASSERT_EQ(cam.size(), 1u);
            EXPECT_NEAR(double(cam[0]["TimeUS"].u), double(shutter_us), c.tolerance_us);
            const std::vector<mavlink_camera_feedback_t> feedback =
                rig.peer.all<mavlink_camera_feedback_t>(MAVLINK_MSG_ID_CAMERA_FEEDBACK);
            ASSERT_EQ(feedback.size(), 1u);
            EXPECT_EQ(feedback[0].time_usec, cam[0]["TimeUS"].u) << "the shutter moment";
            EXPECT_EQ(feedback[0].completed_captures, 1);
            EXPECT_EQ(feedback[0].lat, LAT);
            // The location's altitude of 58400 cm, sent in metres.
            EXPECT_FLOAT_EQ(feedback[0].alt_msl, 584.0f);
        });
    }
}

// Option 1 asks for video whenever the arming state changes. This camera can't record, so the only
// outcome a test can see is the warning for each request.
TEST(Camera, RecordingWhileArmedIsAskedForAndItsFailureTold)
{
    on_board({{"SERVO5_FUNCTION", 10}, {"CAM1_TYPE", 1}, {"CAM1_OPTIONS", 1}}, [](Rig &rig) {
        rig.run_ms(100);
        EXPECT_TRUE(rig.texts().empty()) << "disarmed as before";
        hal.util->set_soft_armed(true);
        rig.run_ms(100);
        hal.util->set_soft_armed(false);
        rig.run_ms(100);
        // Each 100 ms held five camera updates, yet each change gives one text: the request is
        // made on the change and not repeated while the state lasts. The leading 4 is the
        // severity, a warning.
        EXPECT_EQ(rig.texts(), (std::vector<std::string>{"4 Camera: failed to start recording",
                                                     "4 Camera: failed to stop recording"}));
    });
}

TEST(Camera, OldSettingsAreCarriedOverOnce)
{
    // Holds the board's flash across the three boots below; with a folder of their own the second
    // and third would find nothing to convert.
    sim::board::testing::TempDir dir;
    // What older firmware left in the camera's group: a relay trigger held 0.5 s, servo
    // pulses, a distance, the feedback pin and a 1.5 s shortest interval.
    on_board({}, [](Rig &rig) {
        // In the old units: the duration in tenths of a second (5 becomes 0.5 s) and the interval
        // in milliseconds (1500 becomes 1.5 s). The old relay type 1 becomes type 2. This boot
        // leaves the cameras uninitialised, so the conversion is left to the next one.
        const int8_t relay_type = 1, duration = 5, pin = 54, polarity = 0;
        const int16_t servo_on = 1650, interval_ms = 1500;
        const float distance = 12.5f;
        test_board::store_old_record(CAMERA_KEY, 0, nv_var_type::INT8, &relay_type);
        test_board::store_old_record(CAMERA_KEY, 1, nv_var_type::INT8, &duration);
        test_board::store_old_record(CAMERA_KEY, 2, nv_var_type::INT16, &servo_on);
        test_board::store_old_record(CAMERA_KEY, 4, nv_var_type::FLOAT, &distance);
        test_board::store_old_record(CAMERA_KEY, 6, nv_var_type::INT16, &interval_ms);
        test_board::store_old_record(CAMERA_KEY, 8, nv_var_type::INT8, &pin);
        test_board::store_old_record(CAMERA_KEY, 9, nv_var_type::INT8, &polarity);
        rig.run_ms(200);
    }, dir.path(), Cameras::LEAVE);

    on_board({}, [](Rig &) {
        EXPECT_EQ(Rig::get("CAM1_TYPE"), 2);
        EXPECT_FLOAT_EQ(Rig::get("CAM1_DURATION"), 0.5f);
        EXPECT_EQ(Rig::get("CAM1_SERVO_ON"), 1650);
        EXPECT_EQ(Rig::get("CAM1_SERVO_OFF"), 1100) << "not stored: the default";
        EXPECT_FLOAT_EQ(Rig::get("CAM1_TRIGG_DIST"), 12.5f);
        EXPECT_FLOAT_EQ(Rig::get("CAM1_INTRVAL_MIN"), 1.5f);
        EXPECT_EQ(Rig::get("CAM1_FEEDBAK_PIN"), 54);
        EXPECT_EQ(Rig::get("CAM1_FEEDBAK_POL"), 0);
        // Moves two converted values away from what the old records say and stores them. A second
        // conversion in the third boot would bring back 0.5 and 54. The flush comes before the
        // process ends, so the new values reach the flash.
        test_board::set_param("CAM1_DURATION", 0.3f, true);
        test_board::set_param("CAM1_FEEDBAK_PIN", -1, true);
        NV_Param::flush();
    }, dir.path());

    on_board({}, [](Rig &) {
        EXPECT_FLOAT_EQ(Rig::get("CAM1_DURATION"), 0.3f) << "not converted again";
        EXPECT_EQ(Rig::get("CAM1_FEEDBAK_PIN"), -1);
    }, dir.path());
}

TEST(Camera, TheTriggerSwitchTakesAPicture)
{
    on_board({{"SERVO5_FUNCTION", 10}, {"CAM1_TYPE", 1}, {"RC7_OPTION", 9}}, [](Rig &rig) {
        uint32_t pass = 0;
        // The rig's passes read the sticks but not the auxiliary switches, so the test does it:
        // every 40 passes of 2.5 ms, which is every 100 ms.
        const auto aux_task = [&] {
            if (++pass % 40 == 0) {
                rig.g2.rc_channels.read_aux_all();
            }
        };
        // Starts with the switch low, so the later frame at 1900 is a real change of position and
        // not the first one seen.
        rig.frame_with({{7, 1000}});
        rig.run_ms(1000, aux_task);
        EXPECT_TRUE(rig.records("CAM").empty());
        rig.frame_with({{7, 1900}});
        rig.run_ms(1000, aux_task);
        // The switch stays high for ten reads but takes one picture: it acts on the change, not on
        // the position.
        EXPECT_EQ(rig.records("CAM").size(), 1u);
    });
}

}  // namespace
