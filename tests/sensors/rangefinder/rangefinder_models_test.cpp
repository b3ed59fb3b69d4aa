// The serial drivers against the sensor models: every model read through its driver at
// the model's own line speed, in range and beyond it, and the bytes each driver sends
// as its model checks them (LightWare wake-up, Modbus requests, the Wasp dialogue, Ping
// requests).
#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "sensors/rangefinder/rangefinder_leddarone.h"
#include "sim/devices/rangefinder/polled_rangefinders.h"
#include "sim/devices/rangefinder/streaming_rangefinders.h"
#include "tests/sensors/rangefinder/rangefinder_fixture.h"

namespace rangefinder_test {
namespace {

using Status = RangeFinder::Status;
using sim::devices::SerialRangefinder;
using Model = std::unique_ptr<SerialRangefinder>;

// NaN compares unequal even to itself, so rows are tested for it with `isnan`, not with `==`.
constexpr float NONE = NAN;

// Each test builds its model inside the body given to `run` and attaches it to the port by
// pointer, so the model has to outlive the updates of that body. A test that runs several bodies
// calls `rebuild` between them, so that the next driver starts afresh.
class ModelTest : public RangeFinderTest {
protected:
    // Starts instance 1's driver of `type` on serial 1 at the baud code `baud`, with the
    // model on the line; bytes cross only while the port runs at the model's speed.
    // The backend's own settings follow once it exists.
    void start_driver(int8_t type, SerialRangefinder &model, int32_t baud = 115,
                      const std::vector<std::pair<const char *, float>> &settings = {},
                      const std::vector<std::pair<const char *, float>> &backend_settings = {})
    {
        // Order matters: the port's assignment, the type and the instance's settings are in place
        // before `start`, which creates the backend from them.
        rangefinder_port(1, baud);
        set_param("RNGFND1_TYPE", type);
        for (const auto &s : settings) {
            set_param((std::string("RNGFND1_") + s.first).c_str(), s.second, true);
        }
        hal.scheduler->delay(20);
        // Attached before `start`, so the model is on the line for the driver's first bytes.
        ports[1].attach(&model);
        start();
        // A failed ASSERT leaves this helper but not the calling test body, which goes on with its
        // own checks.
        ASSERT_NE(rangefinder().get_backend(0), nullptr);
        for (const auto &s : backend_settings) {
            set_param((std::string("RNGFND1_") + s.first).c_str(), s.second);
        }
    }
    // Whole updates only: the division rounds down, so a time shorter than UPDATE_MS runs none.
    void run_for_ms(uint32_t ms) { updates(ms / UPDATE_MS); }
};

// Each model is read first at 3.21 m and then one metre past its own maximum range. What a driver
// makes of the second case differs by protocol: a far reading, a reading that still counts as
// good, or no reading at all.
TEST_F(ModelTest, StreamingModelsReadInRangeAndBeyond)
{
    using sim::devices::BenewakeModel;
    using sim::devices::NmeaSounderModel;
    struct Row {
        const char *name;
        // A factory instead of a finished model, so that each one is built inside the body that
        // uses it and is destroyed with it.
        std::function<Model()> make;
        int8_t type;
        int32_t baud;  // of the serial assignment
        Status beyond;
        float beyond_m;  // NONE: no reading beyond the range
    };
    // The far distances are what each driver makes of its sensor's out-of-range output, so they
    // differ from the range set. For example, 655.35 m is 65535 cm, 409.575 m is 16383 steps of
    // 2.5 cm, and 6.4516 m is 254 inches, which MaxSonar LV reports as GOOD.
    const Row rows[] = {
        {"TF02", [] { return Model(new BenewakeModel(BenewakeModel::Kind::TF02)); }, 19, 115,
         Status::OUT_OF_RANGE_HIGH, 22.0f},
        {"TFMini", [] { return Model(new BenewakeModel(BenewakeModel::Kind::TFMini)); }, 20, 115,
         Status::OUT_OF_RANGE_HIGH, 12.0f},
        {"TF03", [] { return Model(new BenewakeModel(BenewakeModel::Kind::TF03)); }, 27, 115,
         Status::OUT_OF_RANGE_HIGH, 180.0f},
        {"USD1 version 1", [] { return Model(new sim::devices::Usd1Model(1)); }, 11, 57, Status::OUT_OF_RANGE_HIGH,
         655.35f},
        {"USD1 version 0", [] { return Model(new sim::devices::Usd1Model(0)); }, 11, 57, Status::OUT_OF_RANGE_HIGH,
         409.575f},
        {"MaxSonar LV", [] { return Model(new sim::devices::MaxsonarLvModel()); }, 13, 9, Status::GOOD, 6.4516f},
        {"NMEA DBT", [] { return Model(new NmeaSounderModel(NmeaSounderModel::Sentence::DBT)); }, 17, 4,
         Status::NO_DATA, NONE},
        {"NMEA DPT", [] { return Model(new NmeaSounderModel(NmeaSounderModel::Sentence::DPT)); }, 17, 4,
         Status::NO_DATA, NONE},
        {"NMEA ED", [] { return Model(new NmeaSounderModel(NmeaSounderModel::Sentence::ED)); }, 17, 4,
         Status::NO_DATA, NONE},
        {"Lanbao", [] { return Model(new sim::devices::LanbaoModel()); }, 26, 57, Status::NO_DATA, NONE},
        {"GY-US42v2", [] { return Model(new sim::devices::Gyus42v2Model()); }, 31, 115, Status::OUT_OF_RANGE_HIGH,
         7.2f},
        {"TeraRanger", [] { return Model(new sim::devices::TeraRangerModel()); }, 35, 115,
         Status::OUT_OF_RANGE_HIGH, 30.0f},
    };
    for (const Row &row : rows) {
        run([&] {
            Model model = row.make();
            model->set_range(3.21);
            start_driver(row.type, *model, row.baud);
            run_for_ms(500);
            // Half a step of the sensor's resolution: half an inch for type 13, half of 2.5 cm for
            // type 11, and half a centimetre with a little slack for the rest. At 3.21 m, 126
            // whole inches are 3.2004 m, 9.6 mm off and within 12.7 mm; 128 steps of 2.5 cm are
            // 3.2 m, 10 mm off and within 12.5 mm.
            const float tolerance = row.type == 13 ? 0.0127f : (row.type == 11 ? 0.0125f : 0.0051f);
            EXPECT_EQ(reading().status, Status::GOOD) << row.name;
            EXPECT_NEAR(reading().distance_m, 3.21f, tolerance) << row.name;

            // Taken from the model's own maximum, so a row needs no range of its own.
            model->set_range(model->max_range_m() + 1.0);
            // No update runs between the switch and this line, so this is the time of a reading
            // made in range.
            const uint32_t in_range_reading = reading().last_reading_ms;
            // Long enough for each driver's timeout.
            run_for_ms(3200);
            EXPECT_EQ(reading().status, row.beyond) << row.name;
            if (isnan(row.beyond_m)) {
                // What was sent before the switch (within a 10 Hz period) is the last reading.
                EXPECT_LE(reading().last_reading_ms, in_range_reading + 100) << row.name;
            } else {
                EXPECT_NEAR(reading().distance_m, row.beyond_m, 1e-3f) << row.name;
            }
        });
        rebuild();
    }
}

// Garbage and bad checksums cost readings, never a wrong one; silence turns to no data.
TEST_F(ModelTest, FaultsOfAStreamingSensor)
{
    // The faults follow one another on a single driver, and it has to be GOOD again after each
    // before the next begins; otherwise a later check could pass on the state left by an earlier
    // fault.
    run([&] {
        sim::devices::BenewakeModel model(sim::devices::BenewakeModel::Kind::TFMini);
        model.set_range(2.5);
        start_driver(20, model);
        run_for_ms(300);
        ASSERT_EQ(reading().status, Status::GOOD);
        // Every frame corrupted for 300 ms: no readings, then no data.
        model.corrupt_next_frames(30);
        // The 30 bad frames span these 300 ms, one each 10 ms. The driver therefore gives up on
        // the old reading within that time, and the 100 ms that follow bring good frames again.
        run_for_ms(300);
        EXPECT_EQ(reading().status, Status::NO_DATA);
        run_for_ms(100);
        EXPECT_EQ(reading().status, Status::GOOD);
        // Garbage between frames.
        std::vector<float> seen;
        // The distance is sampled after each update, so a single wrong value, decoded from garbage
        // joined to part of a frame, would be caught even if the next frame corrected it.
        for (int i = 0; i < 20; i++) {
            model.inject_garbage(40);
            updates(1);
            seen.push_back(reading().distance_m);
        }
        for (float d : seen) {
            EXPECT_NEAR(d, 2.5f, 1e-4f);
        }
        // The distance is kept when frames are lost, so the samples alone would not show a stalled
        // driver; the status does.
        EXPECT_EQ(reading().status, Status::GOOD);
        model.set_silent(true);
        updates(1);  // reads what was sent before
        const uint32_t last = reading().last_reading_ms;
        run_for_ms(300);
        EXPECT_EQ(reading().status, Status::NO_DATA);
        EXPECT_FLOAT_EQ(reading().distance_m, 2.5f) << "the last distance is kept";
        EXPECT_EQ(reading().last_reading_ms, last);
    });
}

// The driver wakes the sensor once and then polls it with single `d` bytes. The test checks the
// bytes sent, the lost-signal report, and the second wake-up, which comes later than the loss of
// data.
TEST_F(ModelTest, LightWareIsWokenAndAskedForEachReading)
{
    using sim::devices::LightWareModel;
    // The replies differ between the formats, but the bytes sent to the sensor have to be the
    // same.
    for (LightWareModel::Format format : {LightWareModel::Format::Text, LightWareModel::Format::Binary}) {
        run([&] {
            LightWareModel model(format);
            model.set_range(4.2);
            start_driver(8, model);
            run_for_ms(500);
            EXPECT_EQ(reading().status, Status::GOOD);
            EXPECT_FLOAT_EQ(reading().distance_m, 4.2f);
            EXPECT_EQ(reading().quality, 100);
            EXPECT_EQ(model.wakeups(), 1u);
            const std::string sent = model.received_text();
            // The wake-up is five bytes long, and the rest must all be `d`. A second wake-up or a
            // stray byte anywhere in the text breaks the equality.
            EXPECT_EQ(sent, "www\r\n" + std::string(sent.size() - 5, 'd')) << "woken once, then asked";
            EXPECT_GE(model.requests(), 8u);

            // Lost signal beyond its range: far, with no signal quality.
            model.set_range(150.0);
            run_for_ms(200);
            EXPECT_EQ(reading().status, Status::OUT_OF_RANGE_HIGH);
            // The driver reports 100 m for a lost signal, not the 150 m set on the model.
            EXPECT_FLOAT_EQ(reading().distance_m, 100.0f);
            EXPECT_EQ(reading().quality, 0);

            // Asleep, it answers nothing; after a second of silence the driver wakes it.
            model.set_range(4.2);
            model.sleep();
            run_for_ms(300);
            // No data is reported well before the one-second limit for waking, so at this point
            // the wake-up count must still be 1.
            EXPECT_EQ(reading().status, Status::NO_DATA);
            EXPECT_EQ(model.wakeups(), 1u);
            ASSERT_TRUE(updates_until([&] { return model.wakeups() == 2; }, 1500));
            // The second of silence counts from the last reading, not from the moment the model
            // fell asleep.
            EXPECT_GT(NV_HAL::millis() - reading().last_reading_ms, 1000u);
            run_for_ms(200);
            EXPECT_EQ(reading().status, Status::GOOD);
        });
        rebuild();
    }
}

TEST_F(ModelTest, ModbusSensorsAnswerTheDriversRequests)
{
    run([&] {
        sim::devices::LeddarOneModel model;
        model.set_range(2.5);
        start_driver(12, model);
        run_for_ms(1000);
        EXPECT_EQ(reading().status, Status::GOOD);
        EXPECT_FLOAT_EQ(reading().distance_m, 2.5f);
        EXPECT_GE(model.requests(), 8u);
        EXPECT_EQ(model.bad_requests(), 0u);
        const std::vector<uint8_t> &sent = model.received();
        // One request is eight bytes, so a remainder would mean a cut-off request or extra bytes
        // on the line.
        ASSERT_EQ(sent.size() % 8, 0u);
        EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + 8, NV_RangeFinder_LeddarOne::request));
        // Nothing in view: no detection, no reading.
        model.set_range(60.0);
        run_for_ms(400);
        EXPECT_EQ(reading().status, Status::NO_DATA);
    });
    rebuild();
    // ADDR 0 stands for the default: the model then listens at address 1 and the driver must reach
    // it there. With ADDR 9 both use 9.
    for (uint8_t address : {0, 9}) {
        run([&] {
            sim::devices::LeddarVu8Model model(address == 0 ? 1 : address);
            model.set_range(7.5);
            // MAX_CM is raised so that 7.5 m counts as in range; the 700 cm limit seen in the
            // MAVLink test lies below it.
            start_driver(29, model, 115, {{"ADDR", address}, {"MAX_CM", 2000}});
            run_for_ms(1000);
            EXPECT_EQ(reading().status, Status::GOOD) << int(address);
            EXPECT_FLOAT_EQ(reading().distance_m, 7.5f) << "the nearest segment";
            EXPECT_GE(model.requests(), 10u) << "asked again after every reply";
            EXPECT_EQ(model.bad_requests(), 0u);
            model.set_range(200.0);
            run_for_ms(200);
            EXPECT_EQ(reading().status, Status::OUT_OF_RANGE_HIGH);
            // Beyond its range the driver reports a fixed 185 m, whatever the true distance, here
            // 200 m.
            EXPECT_FLOAT_EQ(reading().distance_m, 185.0f);
        });
        rebuild();
    }
}

// The driver configures the sensor command by command before readings come. The model records what
// it receives, so the whole dialogue can be compared, including the part repeated after a silence.
TEST_F(ModelTest, WaspDialogueAndItsRestartAfterSilence)
{
    // The sequence with default settings. With a threshold set, `AUT 1` gives way to `AUT 0` and a
    // `THR` command, as in the second body.
    const std::vector<std::string> low_sequence = {"BAUD LOW", "LBE LITTLE", "FMT ASCII", "FRQ 20", "GO",
                                                   "AUT 1",    "MAVG 4",     "MEDF 4",    "AVG 2",  "AUV 1"};
    run([&] {
        sim::devices::WaspModel model;
        // 12 cm is below the 20 cm minimum that applies to the MAVLink instances, so a GOOD status
        // shows that no such limit is used here.
        model.set_range(0.12);
        // The board has run for a while: the driver starts from the baud command.
        hal.scheduler->delay(600);
        start_driver(18, model);
        run_for_ms(1000);
        EXPECT_EQ(model.commands(), low_sequence);
        EXPECT_TRUE(model.running());
        EXPECT_EQ(reading().status, Status::GOOD) << "no minimum for the Wasp";
        EXPECT_NEAR(reading().distance_m, 0.12f, 1e-4f);

        // Silent for 500 ms: configured again from the baud command.
        model.set_silent(true);
        // Longer than the 500 ms of silence that restart the dialogue. The model goes on recording
        // commands while it is silent.
        run_for_ms(700);
        EXPECT_EQ(reading().status, Status::NO_DATA);
        // The two elements read next lie just past the first sequence, so both must exist before
        // they are indexed.
        ASSERT_GT(model.commands().size(), low_sequence.size() + 1);
        EXPECT_EQ(model.commands()[low_sequence.size()], "BAUD LOW");
        EXPECT_EQ(model.commands()[low_sequence.size() + 1], "LBE LITTLE");
        model.set_silent(false);
        // Time for the whole dialogue to run again; its last command, `AUV 1`, shows that it
        // reached the end.
        run_for_ms(1500);
        EXPECT_EQ(reading().status, Status::GOOD);
        EXPECT_EQ(model.commands().back(), "AUV 1");
    });
    rebuild();
    // The fast line, a threshold and a rate above the slow line's limit.
    run([&] {
        sim::devices::WaspModel model;
        model.set_range(35.0);
        hal.scheduler->delay(600);
        // Two settings are out of range on purpose, and the commands show them limited: 300
        // becomes `THR 255` and 20000 becomes `FRQ 10000`.
        start_driver(18, model, 115, {}, {{"WSP_BAUD", 1}, {"WSP_THR", 300}, {"WSP_FRQ", 20000}});
        run_for_ms(1000);
        EXPECT_EQ(model.commands(), (std::vector<std::string>{"BAUD HIGH", "LBE LITTLE", "FMT ASCII", "FRQ 10000", "GO",
                                                              "AUT 0", "THR 255", "MAVG 4", "MEDF 4", "AVG 2",
                                                              "AUV 1"}));
        // Both ends are checked because the driver has to switch its own port after telling the
        // sensor to change speed; bytes cross only when the two agree.
        EXPECT_EQ(ports[1].baud, 921600u);
        EXPECT_EQ(model.baud(), 921600u);
        EXPECT_EQ(reading().status, Status::GOOD);
        EXPECT_NEAR(reading().distance_m, 35.0f, 1e-3f);
    });
}

// Requests go out in pairs, and only while the driver lacks data. The message count therefore
// tells how many rounds were sent: 2 at start, 4 just after the loss, 6 a second later.
TEST_F(ModelTest, PingIsAskedForDistancesWhileItHasNoData)
{
    run([&] {
        sim::devices::BlpingModel model;
        model.set_range(6.4);
        start_driver(23, model);
        ASSERT_TRUE(updates_until([] { return reading().status == Status::GOOD; }, 2000));
        ASSERT_EQ(model.messages().size(), 2u);
        EXPECT_EQ(model.bad_messages(), 0u);
        EXPECT_EQ(model.messages()[0].id, 1004);
        // Payload numbers are sent low byte first: 50, 0 is 50, and 0xBB, 0x04 is 187 + 4 * 256 =
        // 1211.
        EXPECT_EQ(model.messages()[0].payload, (std::vector<uint8_t>{50, 0}));
        EXPECT_EQ(model.messages()[1].id, 1400);
        EXPECT_EQ(model.messages()[1].payload, (std::vector<uint8_t>{0xBB, 0x04})) << "1211";
        run_for_ms(2000);
        EXPECT_EQ(model.messages().size(), 2u) << "no requests while readings come";
        EXPECT_FLOAT_EQ(reading().distance_m, 6.4f);
        EXPECT_EQ(reading().quality, 100);

        model.set_silent(true);
        ASSERT_TRUE(updates_until([] { return reading().status == Status::NO_DATA; }, 1500));
        // Still the first pair: the update that notices the loss does not send the request itself,
        // a later one does.
        EXPECT_EQ(model.messages().size(), 2u);
        run_for_ms(500);
        EXPECT_EQ(model.messages().size(), 4u) << "asked at once";
        run_for_ms(1000);
        EXPECT_EQ(model.messages().size(), 6u) << "and again a second later";
        EXPECT_EQ(reading().quality, 100) << "kept from the last reading";
    });
}

}  // namespace
}  // namespace rangefinder_test
