/*
 * Sets up a lidar over I2C with command frames and then samples it from a periodic bus callback.
 * `init()` checks the firmware, sends the settings and the trigger, and registers `timer()` last.
 * From then on `timer()` requests a frame and adds its distance in cm, and `update()` publishes
 * the mean in metres.
 */
#include "sensors/rangefinder/rangefinder_benewake_tfminiplus.h"

#include "board/chibios/raw_console.h"
#include "board/hal/gcs_text.h"
#include "board/hal/scheduler.h"
#include "board/hal/hal.h"
#include "sensors/rangefinder/rangefinder_i2c_replies.h"

namespace {

using rangefinder_i2c::FirmwareVersion;

constexpr uint8_t VERSION_REQUEST[] = {0x5A, 0x04, 0x01, 0x5F};
// Settings, each with the wait it needs: distances in cm, 250 frames a second, output
// on, saved.
constexpr uint8_t OUTPUT_IN_CM[] = {0x5A, 0x05, 0x05, 0x01, 0x65};
constexpr uint8_t FRAME_RATE_250[] = {0x5A, 0x06, 0x03, 0xFA, 0x00, 0x5D};
constexpr uint8_t OUTPUT_ENABLE[] = {0x5A, 0x05, 0x07, 0x01, 0x67};
constexpr uint8_t SAVE_SETTINGS[] = {0x5A, 0x04, 0x11, 0x6F};
constexpr uint8_t TRIGGER[] = {0x5A, 0x04, 0x04, 0x62};
constexpr uint8_t OBTAIN_DATA_FRAME[] = {0x5A, 0x05, 0x00, 0x07, 0x66};

// Carries the length beside the pointer, since the frames differ in size.
struct Command {
    const uint8_t *frame;
    uint8_t length;
};
// Sent in this order; the save comes last so that it follows the settings it is to keep.
constexpr Command SETTINGS[] = {
    {OUTPUT_IN_CM, sizeof(OUTPUT_IN_CM)},
    {FRAME_RATE_250, sizeof(FRAME_RATE_250)},
    {OUTPUT_ENABLE, sizeof(OUTPUT_ENABLE)},
    {SAVE_SETTINGS, sizeof(SAVE_SETTINGS)},
};

constexpr uint16_t COMMAND_WAIT_MS = 100;
// At 20 ms a sample, an update every 50 ms averages two or three of them.
constexpr uint32_t SAMPLE_PERIOD_US = 20000;
// Firmware before 2.0.3 does not answer reliably on I2C.
constexpr uint32_t MIN_FIRMWARE = 20003;
constexpr uint16_t MIN_STRENGTH = 100;
constexpr uint16_t BAD_STRENGTH = 65535;
constexpr uint16_t MIN_DISTANCE_CM = 10;
constexpr uint16_t MAX_DISTANCE_CM = 1200;

}  // namespace

bool NV_RangeFinder_Benewake_TFMiniPlus::init()
{
    {
        // Held through the whole exchange, including its waits: one after the version request and
        // four after the settings, 500 ms in all.
        WITH_SEMAPHORE(_dev->get_semaphore());
        _dev->set_retries(0);
        if (!check_firmware_version() || !configure() || !_dev->transfer(TRIGGER, sizeof(TRIGGER), nullptr, 0)) {
            return false;
        }
    }
    hal.scheduler->delay(COMMAND_WAIT_MS);
    // Registered only after every step succeeded, because `probe_i2c_driver()` deletes a driver
    // whose `init()` fails and the callback would then point to a deleted object.
    _dev->register_periodic_callback(SAMPLE_PERIOD_US, FUNCTOR_BIND_MEMBER(&NV_RangeFinder_Benewake_TFMiniPlus::timer,
                                                                           NV_RangeFinder_Benewake_TFMiniPlus));
    return true;
}

bool NV_RangeFinder_Benewake_TFMiniPlus::check_firmware_version()
{
    if (!_dev->transfer(VERSION_REQUEST, sizeof(VERSION_REQUEST), nullptr, 0)) {
        return false;
    }
    // The reply is read in a separate transfer, after the sensor has had time to prepare it.
    hal.scheduler->delay(COMMAND_WAIT_MS);
    uint8_t reply[rangefinder_i2c::TFMINIPLUS_VERSION_LEN];
    FirmwareVersion version;
    if (!_dev->read(reply, sizeof(reply)) || !rangefinder_i2c::tfminiplus_version(reply, version)) {
        return false;
    }
    // The version is compared as a single number, 20003 for 2.0.3. An older one makes `init()`
    // fail, so the reason is sent to the ground station.
    if (version.code() < MIN_FIRMWARE) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_ERROR, "TFMini: FW ver %u.%u.%u (need>=2.0.3)", unsigned(version.major),
                              unsigned(version.minor), unsigned(version.patch));
        return false;
    }
    console_printf("TFMiniPlus: found fw version %u.%u.%u\n", unsigned(version.major), unsigned(version.minor),
                   unsigned(version.patch));
    return true;
}

bool NV_RangeFinder_Benewake_TFMiniPlus::configure()
{
    for (const Command &command : SETTINGS) {
        if (!_dev->transfer(command.frame, command.length, nullptr, 0)) {
            // The third byte differs in all four settings, so it tells which one failed.
            console_printf("TFMiniPlus: Unable to set configuration register %u\n", unsigned(command.frame[2]));
            return false;
        }
        hal.scheduler->delay(COMMAND_WAIT_MS);
    }
    return true;
}

void NV_RangeFinder_Benewake_TFMiniPlus::timer()
{
    uint8_t frame[rangefinder_i2c::TFMINIPLUS_READING_LEN];
    rangefinder_i2c::TfminiPlusReading reading;
    // A failed transfer or a rejected frame adds nothing; when this lasts more than 200 ms,
    // `update_from_readings()` reports NO_DATA.
    if (!_dev->transfer(OBTAIN_DATA_FRAME, sizeof(OBTAIN_DATA_FRAME), nullptr, 0) ||
        !_dev->read(frame, sizeof(frame)) || !rangefinder_i2c::tfminiplus_reading(frame, reading)) {
        return;
    }
    uint16_t cm;
    if (reading.strength < MIN_STRENGTH || reading.strength == BAD_STRENGTH || reading.distance_cm > MAX_DISTANCE_CM) {
        // Nothing the sensor can trust: beyond the limit, and beyond its own range.
        const int32_t beyond = max_distance_cm() + 100;
        // A configured maximum of 700 cm gives 1200, one of 1500 cm gives 1600. The value is added
        // like any other distance and so takes part in the mean.
        cm = uint16_t(beyond > MAX_DISTANCE_CM ? beyond : MAX_DISTANCE_CM);
    } else {
        // Anything shorter is raised to the lower bound: 4 cm is added as 10.
        cm = reading.distance_cm < MIN_DISTANCE_CM ? MIN_DISTANCE_CM : reading.distance_cm;
    }
    add_reading(cm);
}

void NV_RangeFinder_Benewake_TFMiniPlus::update()
{
    update_from_readings(100.0f, 200);
}
