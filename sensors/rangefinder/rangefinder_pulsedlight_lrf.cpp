/*
 * Configures a LidarLite according to its model, then measures from a 20 ms bus callback. init()
 * settles the model first because the model picks the settings, and registers timer() last.
 * timer() alternates between starting an acquisition and collecting it, except that a second
 * generation sensor stays in the collect phase after its first start. A collected value is
 * published only when it lies close to the raw value before it.
 */
#include "sensors/rangefinder/rangefinder_pulsedlight_lrf.h"

#include "board/chibios/raw_console.h"

namespace {

constexpr uint8_t REG_COMMAND = 0x00;
constexpr uint8_t ACQUIRE_WITH_BIAS_CORRECTION = 0x04;
constexpr uint8_t REG_SIG_COUNT_VAL = 0x02;
constexpr uint8_t REG_ACQ_CONFIG = 0x04;
constexpr uint8_t REG_OUTER_LOOP_COUNT = 0x11;
constexpr uint8_t REG_HW_VERSION = 0x41;
constexpr uint8_t REG_SW_VERSION = 0x4F;
// The distance's two registers, read with the address incrementing (bit 7).
constexpr uint8_t REG_DISTANCE_AUTO_INCREMENT = 0x8F;

// Hardware versions from this one up measure on their own.
constexpr uint8_t FIRST_GENERATION_2_HW = 21;
constexpr uint8_t CHECK_EVERY_CALLS = 11;
constexpr uint32_t SAMPLE_PERIOD_US = 20000;
// A raw value further than this from the previous one is taken as a glitch.
constexpr uint16_t MAX_JUMP_CM = 99;

struct Setting {
    uint8_t reg;
    uint8_t value;
};
// Second generation: short acquisitions, measuring with the delay register's pause, and
// for ever (free running).
constexpr Setting GENERATION_2_SETTINGS[] = {
    {REG_SIG_COUNT_VAL, 0x1D},
    {REG_ACQ_CONFIG, 0x21},
    {REG_OUTER_LOOP_COUNT, 0xFF},
};
// The high-performance sensor: the longest acquisitions.
constexpr Setting V3HP_SETTINGS[] = {{REG_SIG_COUNT_VAL, 0xFF}};
// Others: short acquisitions, for fast measurements.
constexpr Setting OTHER_SETTINGS[] = {{REG_SIG_COUNT_VAL, 0x1D}};

// N is taken from the table itself, so the number of checked registers fits the number of
// settings. The room for them is set up before the writes that fill it.
template <size_t N>
bool write_settings(NV_HAL::I2CDevice &dev, const Setting (&settings)[N])
{
    if (!dev.setup_checked_registers(N, CHECK_EVERY_CALLS)) {
        return false;
    }
    for (const Setting &s : settings) {
        if (!dev.write_register(s.reg, s.value, true)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Types other than the two named start as Model::any, which makes init() read the versions.
NV_RangeFinder_PulsedLightLRF::NV_RangeFinder_PulsedLightLRF(RangeFinder::RangeFinder_State &state_,
                                                             NV_RangeFinder_Params &params_,
                                                             NV_HAL::OwnPtr<NV_HAL::I2CDevice> dev,
                                                             RangeFinder::Type type)
    : NV_RangeFinder_Backend_I2C(state_, params_, std::move(dev)),
      _model(type == RangeFinder::Type::PLI2CV3     ? Model::generation_2
             : type == RangeFinder::Type::PLI2CV3HP ? Model::v3hp
                                                    : Model::any)
{
}

bool NV_RangeFinder_PulsedLightLRF::init()
{
    {
        WITH_SEMAPHORE(_dev->get_semaphore());
        _dev->set_retries(3);
        _dev->set_split_transfers(true);
        // A sensor whose hardware version is below 21 stays Model::any here and gets
        // OTHER_SETTINGS.
        if (_model == Model::any && !read_versions()) {
            return false;
        }
        const bool written = _model == Model::generation_2 ? write_settings(*_dev, GENERATION_2_SETTINGS)
                             : _model == Model::v3hp       ? write_settings(*_dev, V3HP_SETTINGS)
                                                           : write_settings(*_dev, OTHER_SETTINGS);
        if (!written) {
            return false;
        }
    }
    console_printf("Found LidarLite device=0x%x v2=%d v3hp=%d\n", unsigned(_dev->get_bus_id()),
                   int(_model == Model::generation_2), int(_model == Model::v3hp));
    // Registered after the settings are written, so timer() does not run on a sensor that is not
    // set up yet.
    _dev->register_periodic_callback(
        SAMPLE_PERIOD_US, FUNCTOR_BIND_MEMBER(&NV_RangeFinder_PulsedLightLRF::timer, NV_RangeFinder_PulsedLightLRF));
    return true;
}

// Both versions must be set; the hardware version tells the second generation.
bool NV_RangeFinder_PulsedLightLRF::read_versions()
{
    uint8_t hw = 0;
    uint8_t sw = 0;
    // The chain stops at the first failure, so the software version is logged as 0 when the
    // hardware version could not be read.
    if (!_dev->read_registers(REG_HW_VERSION, &hw, 1) || !_dev->read_registers(REG_SW_VERSION, &sw, 1) || hw == 0 ||
        sw == 0) {
        console_printf("PulsedLightI2C: bad version 0x%02x 0x%02x\n", unsigned(hw), unsigned(sw));
        return false;
    }
    if (hw >= FIRST_GENERATION_2_HW) {
        _model = Model::generation_2;
    }
    return true;
}

bool NV_RangeFinder_PulsedLightLRF::start_acquisition()
{
    return _dev->write_register(REG_COMMAND, ACQUIRE_WITH_BIAS_CORRECTION);
}

void NV_RangeFinder_PulsedLightLRF::timer()
{
    if (!_dev->check_next_register()) {
        // A setting was lost and written again: measure with it.
        start_acquisition();
    }
    // A failed start leaves the phase as it is, so the next call tries again.
    if (_phase == Phase::start) {
        if (start_acquisition()) {
            _phase = Phase::collect;
        } else {
            set_no_data();
        }
        return;
    }
    collect();
    // The sensor measures freely from here on, so the phase stays at collect and each later call
    // reads a value.
    if (_model == Model::generation_2) {
        return;
    }
    _phase = Phase::start;
    // Starting the next acquisition in the same call gives this model a value every 20 ms. The
    // others start on the next call and so give one every 40 ms. After a failed start the phase
    // remains at start.
    if (_model == Model::v3hp && start_acquisition()) {
        _phase = Phase::collect;
    }
}

void NV_RangeFinder_PulsedLightLRF::collect()
{
    uint8_t raw[2];
    if (!_dev->read_registers(REG_DISTANCE_AUTO_INCREMENT, raw, sizeof(raw))) {
        set_no_data();
        return;
    }
    const uint16_t cm = uint16_t(raw[0] << 8 | raw[1]);
    const uint16_t jump = cm > _last_raw_cm ? cm - _last_raw_cm : _last_raw_cm - cm;
    // The raw value is kept even when it is refused, so a real step gets through once it repeats:
    // after 300, the values 500 and 505 drop the 500 and publish the 505. As the first comparison
    // is with 0, a first value above 99 cm is dropped too.
    _last_raw_cm = cm;
    if (jump <= MAX_JUMP_CM) {
        set_distance_cm(cm);
    }
}
