// The rangefinder front end: detection and the serial ports, the status rules, queries by
// orientation, a TYPE set to 0 at run time, the pre-arm texts, the backends' parameter
// groups, and the raw-CAN base fed on a CAN thread of the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/hal/gpio.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "sim/endpoints/scripted_stream.h"
#include "tests/sensors/rangefinder/can_thread.h"
#include "tests/sensors/rangefinder/rangefinder_fixture.h"

namespace rangefinder_test {
namespace {

using namespace rangefinder_frames;
using Status = RangeFinder::Status;

// Checks how the front end finds sensors, judges their status and answers queries and pre-arm
// checks. A test sets RNGFND parameters through set_rngfnd(), calls start(), steps the front end
// with updates() and looks at its state. The sensors are real drivers on a scripted serial line,
// test backends whose next distance or status the test dictates, or CAN backends fed through
// CanThread. Backend masks, ports and TYPE have to be set before start(), because detection runs
// there. Table tests call rebuild() after each row so that the next one starts from a fresh board.
constexpr int8_t TFMINI = 20;
constexpr int8_t TERARANGER = 35;

// Pins as the board's GPIO layer judges them: 50 is the first servo output, not a GPIO;
// 70 is no pin at all.
class FakeGpio : public NV_HAL::GPIO {
public:
    void init() override {}
    void pinMode(uint8_t, uint8_t) override {}
    void pinMode(uint8_t, uint8_t, uint8_t) override {}
    uint8_t read(uint8_t) override { return 0; }
    void write(uint8_t, uint8_t) override {}
    void toggle(uint8_t) override {}
    // Only this and pin_to_servo_channel() shape the pre-arm texts; the other overrides are stubs
    // that let the class be instantiated.
    bool valid_pin(uint8_t pin) const override { return pin != 50 && pin != 70; }
    bool pin_to_servo_channel(uint8_t pin, uint8_t &servo_ch) const override
    {
        servo_ch = 0;
        return pin == 50;
    }
    bool get_mode(uint8_t, uint32_t &) override { return false; }
    void set_mode(uint8_t, uint32_t) override {}
    NV_HAL::DigitalSource *channel(uint16_t) override { return nullptr; }
    bool attach_interrupt(uint8_t, irq_handler_fn_t, INTERRUPT_TRIGGER_TYPE) override { return false; }
    bool attach_interrupt(uint8_t, irq_handler_plain_t, INTERRUPT_TRIGGER_TYPE) override { return false; }
    bool wait_pin(uint8_t, INTERRUPT_TRIGGER_TYPE, uint32_t) override { return false; }
    bool usb_connected() override { return false; }
    void timer_tick() override {}
    bool arming_checks(size_t, char *) const override { return true; }
};

// Builds the parameter prefix from a zero-based instance: 0 gives RNGFND1_, 8 gives RNGFND9_, 9
// gives RNGFNDA_. Anything above 9 would also give A, so instances must stay within 0 to 9.
std::string prefix(uint8_t instance)
{
    const char digit = instance < 9 ? char('1' + instance) : 'A';
    return std::string("RNGFND") + digit + "_";
}

void set_rngfnd(uint8_t instance, const char *name, float value, bool save = false)
{
    set_param((prefix(instance) + name).c_str(), value, save);
}

// Returns the empty string for a healthy result, so one comparison covers both the verdict and the
// text.
std::string prearm_text()
{
    char text[60] = "";
    return NV::rangefinder()->prearm_healthy(text, sizeof(text)) ? "" : text;
}

TEST_F(RangeFinderTest, SerialSensorsTakeTheRangefinderPortsInInstanceOrder)
{
    run([&] {
        rangefinder_port(1);
        // The 57 is the port's baud setting, seen below as 57600 baud; port 1 has the default,
        // 115200.
        rangefinder_port(3, 57);
        set_rngfnd(3, "TYPE", TFMINI);
        set_rngfnd(7, "TYPE", TFMINI);
        // A third serial sensor finds no port left.
        set_rngfnd(8, "TYPE", TFMINI);
        sim::ScriptedStream serial1, serial3;
        ports[1].attach(&serial1);
        ports[3].attach(&serial3);
        start();
        // Counts up to the highest instance found, gaps included: instance 7 is the last to get a
        // port, so the result is 8 although only two sensors exist.
        EXPECT_EQ(rangefinder().num_sensors(), 8);
        EXPECT_EQ(ports[1].baud, 115200u);
        EXPECT_EQ(ports[3].baud, 57600u) << "each port keeps its own baud";
        updates(2, [&](uint32_t) {
            serial1.feed_at(NV_HAL::micros64(), benewake(150).data(), 9);
            serial3.feed_at(NV_HAL::micros64(), benewake(320).data(), 9);
        });
        EXPECT_FLOAT_EQ(reading(3).distance_m, 1.5f);
        EXPECT_FLOAT_EQ(reading(7).distance_m, 3.2f);
        EXPECT_EQ(rangefinder().get_backend(8), nullptr);
        EXPECT_EQ(prearm_text(), "Rangefinder 9: Not Detected");
    });
}

// Readings through real drivers: a TFMini in cm and a TeraRanger in mm, each exactly at a
// limit and one unit past it, after twelve good readings.
TEST_F(RangeFinderTest, TheLimitsAreInRangeAndOneUnitPastIsOut)
{
    struct Row {
        int8_t type;
        Bytes good;
        Bytes frame;
        Status status;
    };
    // The default limits are 20 and 700 cm, both inclusive. The TERARANGER rows at 7001 and 199 mm
    // need a comparison finer than a centimetre: cut to whole centimetres, 7001 mm would be 700 cm
    // and pass.
    const Row rows[] = {
        {TFMINI, benewake(300), benewake(700), Status::GOOD},
        {TFMINI, benewake(300), benewake(701), Status::OUT_OF_RANGE_HIGH},
        {TFMINI, benewake(300), benewake(20), Status::GOOD},
        {TFMINI, benewake(300), benewake(19), Status::OUT_OF_RANGE_LOW},
        {TERARANGER, teraranger(3000), teraranger(7000), Status::GOOD},
        {TERARANGER, teraranger(3000), teraranger(7001), Status::OUT_OF_RANGE_HIGH},
        {TERARANGER, teraranger(3000), teraranger(200), Status::GOOD},
        {TERARANGER, teraranger(3000), teraranger(199), Status::OUT_OF_RANGE_LOW},
    };
    for (const Row &row : rows) {
        run([&] {
            rangefinder_port(1);
            set_rngfnd(0, "TYPE", row.type);
            sim::ScriptedStream line;
            ports[1].attach(&line);
            start();
            // The valid-reading count stops at 10.
            updates(12, [&](uint32_t) { line.feed_at(NV_HAL::micros64(), row.good.data(), row.good.size()); });
            EXPECT_EQ(reading().valid_count, 10);
            updates(1, [&](uint32_t) { line.feed_at(NV_HAL::micros64(), row.frame.data(), row.frame.size()); });
            EXPECT_EQ(reading().status, row.status) << int(row.type) << " " << reading().distance_m;
            // One reading outside the limits clears the whole count, while a thirteenth good one
            // leaves it at 10.
            EXPECT_EQ(reading().valid_count, row.status == Status::GOOD ? 10 : 0);
        });
        rebuild();
    }
}

TEST_F(RangeFinderTest, QueriesByOrientationPreferAGoodSensor)
{
    run([&] {
        // One bit per instance: 0x7 puts test backends on instances 0 to 2. Instances 0 and 1 keep
        // the default orientation, ROTATION_PITCH_270, and so compete for the same queries.
        rangefinder().test_backend_mask = 0x7;
        for (uint8_t i = 0; i < 3; i++) {
            set_rngfnd(i, "TYPE", 99);
        }
        // Stored, as a user's setting is: the front end's default does not override it.
        set_rngfnd(2, "ORIENT", ROTATION_NONE, true);
        hal.scheduler->delay(20);
        set_rngfnd(1, "MAX_CM", 1500);
        set_rngfnd(1, "GNDCLEAR", 15);
        start();
        TestBackend **b = rangefinder().test_backends;
        // Instance 0 is given no distance, so it never reads. 2.5 m is in range for instance 1;
        // 9.0 m is beyond the default 7 m of instance 2, which makes it out of range but still
        // data.
        b[1]->next_m = 2.5f;
        b[2]->next_m = 9.0f;
        updates(1);
        RangeFinder &rf = rangefinder();
        EXPECT_EQ(rf.find_instance(ROTATION_PITCH_270), b[1]) << "the good one, though the other comes first";
        EXPECT_EQ(rf.status_orient(ROTATION_PITCH_270), Status::GOOD);
        EXPECT_FLOAT_EQ(rf.distance_orient(ROTATION_PITCH_270), 2.5f);
        EXPECT_EQ(rf.distance_cm_orient(ROTATION_PITCH_270), 250);
        EXPECT_EQ(rf.max_distance_cm_orient(ROTATION_PITCH_270), 1500);
        EXPECT_EQ(rf.ground_clearance_cm_orient(ROTATION_PITCH_270), 15);
        EXPECT_EQ(rf.range_valid_count_orient(ROTATION_PITCH_270), 1);
        EXPECT_TRUE(rf.has_data_orient(ROTATION_PITCH_270));
        EXPECT_EQ(rf.status_orient(ROTATION_NONE), Status::OUT_OF_RANGE_HIGH);
        EXPECT_TRUE(rf.has_data_orient(ROTATION_NONE));

        // Neither down-facing sensor good: the first of them.
        b[1]->next_m = 0.05f;
        updates(1);
        EXPECT_EQ(rf.find_instance(ROTATION_PITCH_270), b[0]);
        EXPECT_FALSE(rf.has_data_orient(ROTATION_PITCH_270)) << "instance 1 has never read";

        // No sensor faces that way.
        EXPECT_FALSE(rf.has_orientation(ROTATION_YAW_90));
        EXPECT_EQ(rf.status_orient(ROTATION_YAW_90), Status::NOT_CONNECTED);
        EXPECT_EQ(rf.distance_cm_orient(ROTATION_YAW_90), 0);
        EXPECT_EQ(rf.max_distance_cm_orient(ROTATION_YAW_90), 0);
    });
}

TEST_F(RangeFinderTest, ATypeSetToZeroAfterStartUpLeavesTheQueries)
{
    run([&] {
        rangefinder().test_backend_mask = 0x1;
        set_rngfnd(0, "TYPE", 99);
        start();
        // The test keeps its own pointer because get_backend() returns null once TYPE is 0. The
        // backend itself is only hidden, not destroyed, so its state can still be looked at.
        TestBackend *b = rangefinder().test_backends[0];
        b->next_m = 3.0f;
        updates(1);
        ASSERT_EQ(rangefinder().status_orient(ROTATION_PITCH_270), Status::GOOD);
        set_rngfnd(0, "TYPE", 0);
        updates(1);
        EXPECT_EQ(b->status(), Status::NOT_CONNECTED);
        EXPECT_EQ(b->range_valid_count(), 0);
        EXPECT_EQ(b->get_mav_distance_sensor_type(), MAV_DISTANCE_SENSOR_UNKNOWN);
        EXPECT_EQ(rangefinder().get_backend(0), nullptr);
        EXPECT_FALSE(rangefinder().has_orientation(ROTATION_PITCH_270));
        EXPECT_EQ(prearm_text(), "") << "a sensor that is off is not checked";
        mavlink_message_t msg{};
        msg.msgid = MAVLINK_MSG_ID_DISTANCE_SENSOR;
        rangefinder().handle_msg(msg);
        EXPECT_TRUE(b->messages.empty()) << "nor handed messages";
        // Back on: the backend made at start-up reads again.
        set_rngfnd(0, "TYPE", 99);
        b->next_m = 3.0f;
        updates(1);
        EXPECT_EQ(rangefinder().status_orient(ROTATION_PITCH_270), Status::GOOD);
        EXPECT_EQ(b->get_mav_distance_sensor_type(), MAV_DISTANCE_SENSOR_INFRARED);
        rangefinder().handle_msg(msg);
        // Exactly one entry: the message handled while the sensor was off was not kept for later.
        EXPECT_EQ(b->messages, std::vector<uint32_t>{MAVLINK_MSG_ID_DISTANCE_SENSOR});
    });
}

TEST_F(RangeFinderTest, DetectionRunsOnlyAtStartUp)
{
    run([&] {
        rangefinder_port(1);
        sim::ScriptedStream line;
        ports[1].attach(&line);
        start();
        // One attempt per instance, ten in all, although no sensor is configured.
        EXPECT_EQ(rangefinder().detections, 10u);
        EXPECT_EQ(rangefinder().num_sensors(), 0);
        // Configured later: not found until a reboot, whatever the port hears.
        set_rngfnd(0, "TYPE", TFMINI);
        updates(3, [&](uint32_t) { line.feed_at(NV_HAL::micros64(), benewake(150).data(), 9); });
        EXPECT_EQ(rangefinder().get_backend(0), nullptr);
        EXPECT_EQ(prearm_text(), "Rangefinder 1: Not Detected");
        // Once a sensor exists, a second init changes nothing.
        rebuild();
        rangefinder_port(1);
        set_rngfnd(0, "TYPE", TFMINI);
        start();
        const uint32_t detections = rangefinder().detections;
        rangefinder().init(ROTATION_PITCH_270);
        EXPECT_EQ(rangefinder().detections, detections);
    });
}

// Both pin and status have to pass: a good status does not excuse a bad pin, and a usable pin does
// not excuse NO_DATA.
TEST_F(RangeFinderTest, PrearmTexts)
{
    struct Row {
        const char *name;
        uint8_t instance;
        int8_t type;
        int8_t pin;
        bool backend;
        Status status;
        std::string text;
    };
    // Type 1 only needs its pin to be set, so 70 passes there, while types 5 and 22 also go
    // through the GPIO layer. For those, pin 50 gives the servo text because FakeGpio maps it to
    // an output, and 70, which is neither a GPIO nor an output, is invalid. Instance 9 shows as A
    // in sensor and parameter names alike.
    const Row rows[] = {
        {"no backend", 0, TFMINI, -1, false, Status::GOOD, "Rangefinder 1: Not Detected"},
        {"no backend, tenth", 9, TFMINI, -1, false, Status::GOOD, "Rangefinder A: Not Detected"},
        {"not connected", 4, 99, -1, true, Status::NOT_CONNECTED, "Rangefinder 5: Not Connected"},
        {"no data", 9, 99, -1, true, Status::NO_DATA, "Rangefinder A: No Data"},
        {"out of range low", 0, 99, -1, true, Status::OUT_OF_RANGE_LOW, ""},
        {"out of range high", 0, 99, -1, true, Status::OUT_OF_RANGE_HIGH, ""},
        {"good", 0, 99, -1, true, Status::GOOD, ""},
        {"analog without pin", 0, 1, -1, true, Status::GOOD, "RNGFND1_PIN not set"},
        {"analog on any pin", 0, 1, 70, true, Status::GOOD, ""},
        {"PWM without pin, tenth", 9, 5, -1, true, Status::GOOD, "RNGFNDA_PIN not set"},
        {"PWM on a servo output", 1, 5, 50, true, Status::GOOD, "RNGFND2_PIN=50, set SERVO1_FUNCTION=-1"},
        {"PWM on no pin", 0, 22, 70, true, Status::GOOD, "RNGFND1_PIN=70 invalid"},
        {"PWM on a GPIO", 0, 22, 51, true, Status::NO_DATA, "Rangefinder 1: No Data"},
    };
    FakeGpio gpio;
    for (const Row &row : rows) {
        run([&] {
            test_board::hal_object().gpio = &gpio;
            if (row.backend) {
                rangefinder().test_backend_mask = uint16_t(1U << row.instance);
            }
            set_rngfnd(row.instance, "TYPE", row.type);
            set_rngfnd(row.instance, "PIN", row.pin);
            start();
            if (row.backend) {
                TestBackend *b = rangefinder().test_backends[row.instance];
                // The status is forced because some states in the table, such as NOT_CONNECTED,
                // are not ones a distance would produce.
                b->force_status = true;
                b->forced_status = row.status;
                updates(1);
            }
            EXPECT_EQ(prearm_text(), row.text) << row.name;
        });
        rebuild();
    }
}

// A radar that sees nothing reports no data and is healthy; the sensors after it are
// still checked.
TEST_F(RangeFinderTest, PrearmPassesASilentRadarAndChecksTheRest)
{
    run([&] {
        rangefinder().test_backend_mask = 0x3;
        // TYPE 39 is the radar. Both instances use the same test backend class, so the different
        // verdicts on NO_DATA come from TYPE alone.
        set_rngfnd(0, "TYPE", 39);
        set_rngfnd(1, "TYPE", 99);
        start();
        for (TestBackend *b : {rangefinder().test_backends[0], rangefinder().test_backends[1]}) {
            b->force_status = true;
            b->forced_status = Status::NO_DATA;
        }
        updates(1);
        EXPECT_EQ(prearm_text(), "Rangefinder 2: No Data");
        rangefinder().test_backends[1]->forced_status = Status::GOOD;
        updates(1);
        EXPECT_EQ(prearm_text(), "");
        // The allowance covers NO_DATA only; a radar that is not connected still fails the check.
        rangefinder().test_backends[0]->forced_status = Status::NOT_CONNECTED;
        updates(1);
        EXPECT_EQ(prearm_text(), "Rangefinder 1: Not Connected");
    });
}

TEST_F(RangeFinderTest, TheCanBaseAveragesFramesAndTimesOut)
{
    run([&] {
        rangefinder().can_backend_mask = 0x3;
        set_rngfnd(0, "TYPE", 99);
        set_rngfnd(1, "TYPE", 99);
        start();
        // The backends' own group, by name once they exist.
        set_rngfnd(0, "RECV_ID", 0x10);
        set_rngfnd(1, "RECV_ID", 0x20);
        EXPECT_EQ(get_param("RNGFND2_SNR_MIN"), 0.0f);
        CanThread can;
        std::vector<bool> used;
        // The data is a distance in cm, high byte first: 0x0064 is 100 and 0x012C is 300, which
        // average to 2.0 m, and 0x01C2 is 450. The 999 sent to id 0x30 must show up in neither
        // reading.
        for (const NV_HAL::CANFrame &frame : {can_frame(0x10, {0x00, 0x64}), can_frame(0x10, {0x01, 0x2C}),
                                              can_frame(0x20, {0x01, 0xC2}), can_frame(0x30, {0x03, 0xE7})}) {
            used.push_back(can.receive(frame));
        }
        updates(2);
        EXPECT_EQ(used, (std::vector<bool>{true, true, true, false})) << "an id nobody takes is unused";
        EXPECT_FLOAT_EQ(reading(0).distance_m, 2.0f) << "the mean of the frames since the last update";
        EXPECT_FLOAT_EQ(reading(1).distance_m, 4.5f) << "the newer backend passed the older one's frames on";
        EXPECT_EQ(reading(0).status, Status::GOOD);
        EXPECT_EQ(rangefinder().get_backend(0)->get_mav_distance_sensor_type(), MAV_DISTANCE_SENSOR_RADAR);

        // Silence: no data once 200 ms passed, the distance kept.
        const uint32_t last = reading(0).last_reading_ms;
        ASSERT_TRUE(updates_until([] { return reading(0).status == Status::NO_DATA; }, 1000));
        // Silence is seen only when an update runs, so the measured time may exceed 200 ms by an
        // update period and a little clock rounding.
        const uint32_t silent_ms = NV_HAL::millis() - last;
        EXPECT_GE(silent_ms, 200u);
        EXPECT_LT(silent_ms, 200u + UPDATE_MS + 2);
        EXPECT_FLOAT_EQ(reading(0).distance_m, 2.0f);
    });
}

TEST_F(RangeFinderTest, BackendGroupsLoadFromStorageAfterDetection)
{
    run([&] {
        rangefinder().can_backend_mask = 0x1;
        // TYPE is saved as well as RECV_ID, since the second run sets neither: TYPE must come from
        // storage for the backend to be made at all.
        set_rngfnd(0, "TYPE", 99, true);
        start();
        set_rngfnd(0, "RECV_ID", 0x123, true);
        hal.scheduler->delay(20);  // the io thread stores the saves
    });
    // Power cycle: the stored storage image stays.
    std::vector<uint8_t> image(test_board::ram_storage().image,
                               test_board::ram_storage().image + sizeof(test_board::ram_storage().image));
    rebuild();
    // The copy was taken before rebuild(), which resets the storage, and must be back before the
    // second start() reads it.
    memcpy(test_board::ram_storage().image, image.data(), image.size());
    run([&] {
        // The mask is a plain member and not a stored parameter, so it has to be set again.
        rangefinder().can_backend_mask = 0x1;
        start();
        EXPECT_EQ(get_param("RNGFND1_RECV_ID"), float(0x123));
        // Looks at the backend's own variable as well as the lookup by name, so a value loaded
        // into the wrong place would show. 0x123 is above 0xFF, so a value cut to one byte would
        // show too.
        EXPECT_EQ(rangefinder().can_backends[0]->receive_id.get(), 0x123);
    });
}

}  // namespace
}  // namespace rangefinder_test
