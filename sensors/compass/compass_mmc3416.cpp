/*
 * Drives an MMC3416 magnetometer whose offset is measured by magnetising it in opposite
 * directions. timer() advances a state machine by at most one state per call: refill the
 * capacitor, pulse SET and measure, refill, pulse RESET and measure, then take a run of plain
 * measurements before the next pair. The difference of a pair gives the field and its sum the
 * offset, which then corrects the plain measurements. A failed transfer, or too long without a
 * sample, sends the machine back to the first refill.
 */
#include "sensors/compass/compass_mmc3416.h"

#include "board/chibios/raw_console.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"

namespace {

constexpr uint8_t DATA_X_L = 0x00;
constexpr uint8_t STATUS = 0x06;
constexpr uint8_t STATUS_MEASUREMENT_DONE = 0x01;
constexpr uint8_t STATUS_PUMP_ON = 0x02;
constexpr uint8_t CONTROL0 = 0x07;
constexpr uint8_t CONTROL0_TAKE_MEASUREMENT = 0x01;
constexpr uint8_t CONTROL0_SET = 0x20;
constexpr uint8_t CONTROL0_RESET = 0x40;
constexpr uint8_t CONTROL0_REFILL = 0x80;
constexpr uint8_t CONTROL1 = 0x08;
constexpr uint8_t CONTROL1_SOFT_RESET = 0x80;
constexpr uint8_t PRODUCT_ID = 0x20;
constexpr uint8_t PRODUCT_ID_VALUE = 0x06;

constexpr uint32_t SAMPLE_PERIOD_US = 10000;
constexpr uint16_t RESET_WAIT_MS = 10;
// The first set/reset pair is done by the end of this.
constexpr uint16_t START_WAIT_MS = 250;
constexpr uint32_t REFILL_MS = 50;
// A chip that gave nothing for this long starts again with a set/reset pair.
constexpr uint32_t RESTART_MS = 500;
// Plain measurements after each set/reset pair: this many plus one.
constexpr uint8_t PLAIN_SAMPLES = 50;
// Readings are unsigned with zero field at mid-scale: a raw 34816 is 2048 counts, or 1000
// milligauss.
constexpr float ZERO_COUNTS = 32768.0f;
// 2048 counts a gauss: a set/reset difference is twice the field.
constexpr float MGAUSS_PER_LSB = 1000.0f / 2048.0f;
constexpr float MGAUSS_PER_HALF_LSB = MGAUSS_PER_LSB * 0.5f;
// The offset follows the pairs slowly.
constexpr float OFFSET_FILTER = 0.95f;

}  // namespace

NV_Compass_Backend *NV_Compass_MMC3416::probe(NV_HAL::OwnPtr<NV_HAL::Device> dev, bool force_external,
                                            Rotation rotation)
{
    return probe_driver<NV_Compass_MMC3416>(std::move(dev), force_external, rotation);
}

bool NV_Compass_MMC3416::init()
{
    {
        WITH_SEMAPHORE(_dev->get_semaphore());
        _dev->set_retries(10);
        uint8_t id = 0;
        if (!_dev->read_registers(PRODUCT_ID, &id, 1) || id != PRODUCT_ID_VALUE) {
            return false;
        }
        if (!_dev->write_register(CONTROL1, CONTROL1_SOFT_RESET)) {
            return false;
        }
        hal.scheduler->delay(RESET_WAIT_MS);
        // Clears both control registers, so the state machine starts with no command or option bit
        // left set.
        if (!_dev->write_register(CONTROL0, 0x00) || !_dev->write_register(CONTROL1, 0x00)) {
            return false;
        }
    }

    _dev->set_device_type(DEVTYPE_MMC3416);
    if (!register_chip(_dev->get_bus_id())) {
        return false;
    }
    _dev->set_retries(1);
    console_printf("Found a MMC3416 on 0x%x as compass %u\n", unsigned(_dev->get_bus_id()), unsigned(_instance));
    // Starts the restart clock here, so that timer() allows the first pair its full 500 ms.
    _last_sample_ms = NV_HAL::millis();
    _dev->register_periodic_callback(SAMPLE_PERIOD_US, FUNCTOR_BIND_MEMBER(&NV_Compass_MMC3416::timer, NV_Compass_MMC3416));
    // Two refills of a little over 50 ms each and their measurements fit into this wait.
    hal.scheduler->delay(START_WAIT_MS);
    return true;
}

void NV_Compass_MMC3416::timer()
{
    const uint32_t now_ms = NV_HAL::millis();
    // The unsigned difference stays right when the millisecond counter wraps: a last sample 100 ms
    // before the wrap and a call 100 ms after it give 200.
    if (now_ms - _last_sample_ms > RESTART_MS) {
        // Starting again gives the new pair its own time.
        _state = State::REFILL_SET;
        _last_sample_ms = now_ms;
    }
    // False means a failed bus transfer. The offset learned so far is kept through the restart.
    if (!step(now_ms)) {
        _state = State::REFILL_SET;
    }
}

// Returns true also when there is nothing to do yet; the state is then unchanged and the next call
// tries again.
bool NV_Compass_MMC3416::step(uint32_t now_ms)
{
    switch (_state) {
    case State::REFILL_SET:
        return refill(now_ms, State::MEASURE_SET);
    case State::MEASURE_SET:
        return pulse_and_measure(now_ms, CONTROL0_SET, State::READ_SET);
    case State::MEASURE_RESET:
        return pulse_and_measure(now_ms, CONTROL0_RESET, State::READ_RESET);
    default:
        break;
    }

    // The other states wait for their measurement.
    bool done = false;
    Vector3f reading;
    if (!measurement_done(done)) {
        return false;
    }
    if (!done) {
        return true;
    }
    if (!read_measurement(reading)) {
        return false;
    }
    switch (_state) {
    case State::READ_SET:
        _set_reading = reading;
        return refill(now_ms, State::MEASURE_RESET);
    // Worked example in counts: with offset 200 and field 2048, SET reads 2248 and RESET -1848.
    // Half the sum is 200 (about 97.7 milligauss), half the difference 2048 (1000 milligauss).
    case State::READ_RESET: {
        // After SET the chip reads offset + field, after RESET offset - field.
        const Vector3f new_offset = (_set_reading + reading) * MGAUSS_PER_HALF_LSB;
        // The first pair is taken whole, as there is nothing to blend it with. Later ones count
        // for a twentieth: an offset of 100 and a new value of 120 give 101.
        _offset = _have_offset ? _offset * OFFSET_FILTER + new_offset * (1.0f - OFFSET_FILTER) : new_offset;
        _have_offset = true;
        publish((_set_reading - reading) * MGAUSS_PER_HALF_LSB, now_ms);
        return measure(State::READ_PLAIN);
    }
    // With the numbers above, a plain reading of -1848 counts becomes about 902.3 milligauss, and
    // adding the offset of 97.7 gives 1000 again.
    default:
        // Still magnetised by the RESET pulse: offset - field.
        publish(reading * -MGAUSS_PER_LSB + _offset, now_ms);
        // Tested before counting up, so the run ends with the sample published while the count
        // stands at 50, the 51st.
        if (_plain_count == PLAIN_SAMPLES) {
            _plain_count = 0;
            _state = State::REFILL_SET;
            return true;
        }
        _plain_count++;
        return measure(State::READ_PLAIN);
    }
}

// Records the start time that pulse_and_measure() waits on. The state moves on only after the
// write has succeeded.
bool NV_Compass_MMC3416::refill(uint32_t now_ms, State next)
{
    if (!_dev->write_register(CONTROL0, CONTROL0_REFILL)) {
        return false;
    }
    _refill_start_ms = now_ms;
    _state = next;
    return true;
}

// Once the capacitor is full again and the chip ready for it.
bool NV_Compass_MMC3416::pulse_and_measure(uint32_t now_ms, uint8_t pulse, State next)
{
    // Still charging is no error: true with the state unchanged makes the next call look again.
    if (now_ms - _refill_start_ms <= REFILL_MS) {
        return true;
    }
    uint8_t status = 0;
    if (!_dev->read_registers(STATUS, &status, 1)) {
        return false;
    }
    if ((status & STATUS_PUMP_ON) != 0) {
        return true;
    }
    // The pulse has to come first, since it sets the magnetisation that the measurement is taken
    // with; measure() then moves the state on.
    return _dev->write_register(CONTROL0, pulse) && measure(next);
}

bool NV_Compass_MMC3416::measure(State next)
{
    if (!_dev->write_register(CONTROL0, CONTROL0_TAKE_MEASUREMENT)) {
        return false;
    }
    _state = next;
    return true;
}

// The return value tells whether the status could be read, `done` whether the measurement is
// finished; `done` is left alone on a failed read.
bool NV_Compass_MMC3416::measurement_done(bool &done)
{
    uint8_t status = 0;
    if (!_dev->read_registers(STATUS, &status, 1)) {
        return false;
    }
    done = (status & STATUS_MEASUREMENT_DONE) != 0;
    return true;
}

bool NV_Compass_MMC3416::read_measurement(Vector3f &counts)
{
    uint8_t raw[6];
    if (!_dev->read_registers(DATA_X_L, raw, sizeof(raw))) {
        return false;
    }
    // Low byte first. The bytes 0x00, 0x80 make 32768, which is a count of zero.
    const auto axis = [&raw](uint8_t i) { return float(uint16_t(raw[2 * i] | (raw[2 * i + 1] << 8))) - ZERO_COUNTS; };
    counts = Vector3f(axis(0), axis(1), axis(2));
    return true;
}

// Both kinds of sample pass through here, which also restarts the clock that timer() checks. The
// sign is turned on a copy, so _offset and _set_reading stay in the chip's own axes.
void NV_Compass_MMC3416::publish(Vector3f field, uint32_t now_ms)
{
    // The chip's y axis points left.
    field.y = -field.y;
    _last_sample_ms = now_ms;
    accumulate_sample(field, _instance, 10);
}
