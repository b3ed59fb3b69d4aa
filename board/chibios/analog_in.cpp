/*
 * Turns a continuous ADC stream into per-pin averages that drivers read as counts or volts. The
 * DMA callback adds every buffer into one sum per input, _timer_tick turns the sums into window
 * averages and clears them, and each matching AnalogSource gathers those until a reader drains it.
 * The kernel lock guards the first hand-over, because the callback runs in interrupt context; each
 * source's own semaphore guards the second. The sums must be allocated before the conversion
 * starts, and _timer_tick does nothing until they exist.
 */
#include "board/chibios/analog_in.h"

#include "board/chibios/raw_console.h"
#include "board/common/memory.h"
#include "board/hal/semaphores.h"
#include "board/hal/system.h"
#include "platform/kernel/kernel.h"

namespace ChibiOS {

namespace {

// A pin outside the table scales by this.
constexpr float VOLTAGE_SCALING = 3.3f / 4095.0f;
// A source's sums are halved when this many values have been added.
constexpr uint8_t SUM_COUNT_LIMIT = 254;
// Below this the 5 V rail is taken as unmeasured and values are not rescaled.
constexpr float VCC_MIN_FOR_RATIOMETRIC = 3.0f;
constexpr uint8_t NO_PIN = 255;

// Also accepts the RSSI pin, which _timer_tick feeds from _rssi_voltage instead of an ADC average.
bool is_analog_pin(int16_t pin)
{
    for (const board_pins::AnalogPin &ap : board_pins::ANALOG_PINS) {
        if (ap.pin == pin) {
            return true;
        }
    }
    return pin == board_pins::SERVORAIL_RSSI_PIN;
}

}  // namespace

float AnalogSource::_pin_scaler() const
{
    for (const board_pins::AnalogPin &ap : board_pins::ANALOG_PINS) {
        if (ap.pin == _pin) {
            return ap.scale;
        }
    }
    return VOLTAGE_SCALING;
}

// Averages what was added since the previous call and starts a new window, so two users of one
// source split the samples between them. With nothing new it returns the previous average again.
float AnalogSource::read_average()
{
    WITH_SEMAPHORE(_semaphore);
    if (_sum_count == 0) {
        return _value;
    }
    _value = _sum_value / _sum_count;
    _value_ratiometric = _sum_ratiometric / _sum_count;
    _sum_value = 0.0f;
    _sum_ratiometric = 0.0f;
    _sum_count = 0;
    return _value;
}

float AnalogSource::read_latest()
{
    return _latest_value;
}

float AnalogSource::voltage_average()
{
    return _pin_scaler() * read_average();
}

float AnalogSource::voltage_latest()
{
    return _pin_scaler() * read_latest();
}

float AnalogSource::voltage_average_ratiometric()
{
    // Called for its side effect: it refreshes _value_ratiometric, and it uses up the same window
    // as voltage_average.
    read_average();
    return _pin_scaler() * _value_ratiometric;
}

bool AnalogSource::set_pin(uint8_t pin)
{
    if (pin == NO_PIN) {
        return false;
    }
    // Setting the same pin again must not reach the reset below, or repeated calls would discard
    // the gathered samples.
    if (_pin == pin) {
        return true;
    }
    if (!is_analog_pin(pin)) {
        return false;
    }
    WITH_SEMAPHORE(_semaphore);
    _pin = pin;
    // Values of the old pin must not mix into the first average of the new one.
    _sum_value = 0.0f;
    _sum_ratiometric = 0.0f;
    _sum_count = 0;
    _latest_value = 0.0f;
    _value = 0.0f;
    _value_ratiometric = 0.0f;
    return true;
}

void AnalogSource::_add_value(float v, float vcc5V)
{
    WITH_SEMAPHORE(_semaphore);
    _latest_value = v;
    _sum_value += v;
    // Scales the count to what a rail of exactly 5 V would give: 960 counted at 4.8 V is added as
    // 960 * 5 / 4.8 = 1000.
    _sum_ratiometric += vcc5V < VCC_MIN_FOR_RATIOMETRIC ? v : v * 5.0f / vcc5V;
    _sum_count++;
    // Halving sums and count together (254 becomes 127) keeps the average, gives older values less
    // weight than new ones, and stops the 8-bit count from wrapping.
    if (_sum_count == SUM_COUNT_LIMIT) {
        _sum_value /= 2.0f;
        _sum_ratiometric /= 2.0f;
        _sum_count /= 2;
    }
}

void AnalogIn::init()
{
    samples = static_cast<uint16_t *>(malloc_dma(sizeof(uint16_t) * ADC_DMA_BUF_DEPTH * board_pins::ANALOG_PIN_COUNT));
    sample_sum = static_cast<uint32_t *>(board_calloc(board_pins::ANALOG_PIN_COUNT, sizeof(uint32_t)));
    if (samples == nullptr || sample_sum == nullptr) {
        NV_HAL::panic("Failed to allocate ADC DMA buffer");
    }
    mcu::AdcGroup group{};
    group.length = board_pins::ANALOG_PIN_COUNT;
    for (uint8_t i = 0; i < board_pins::ANALOG_PIN_COUNT; i++) {
        group.sequence[i] = board_pins::ANALOG_PINS[i].channel;
    }
    group.sample_cycles = ADC_SAMPLE_CYCLES;
    group.callback = adccallback;
    group.arg = this;
    mcu::adc_start();
    mcu::adc_start_conversion(group, samples, ADC_DMA_BUF_DEPTH);
}

// A full DMA buffer, in interrupt context.
void AnalogIn::adccallback(const uint16_t *buffer, size_t depth, void *arg)
{
    AnalogIn &self = *static_cast<AnalogIn *>(arg);
    for (size_t round = 0; round < depth; round++) {
        for (uint8_t i = 0; i < board_pins::ANALOG_PIN_COUNT; i++) {
            // Samples are interleaved by round: with four inputs, input 1 of round 2 is at index 2
            // * 4 + 1 = 9.
            self.sample_sum[i] += buffer[round * board_pins::ANALOG_PIN_COUNT + i];
        }
    }
    self.sample_count += depth;
}

AnalogIn::~AnalogIn()
{
    for (AnalogSource *source : _channels) {
        delete source;
    }
}

// Each call uses up a slot, even for a pin that already has a source, and slots are only released
// by the destructor. The pin is not checked; a source on an unknown pin gets no values until
// set_pin gives it a known one.
NV_HAL::AnalogSource *AnalogIn::channel(int16_t pin)
{
    WITH_SEMAPHORE(_semaphore);
    for (AnalogSource *&slot : _channels) {
        if (slot == nullptr) {
            slot = new AnalogSource(pin);
            return slot;
        }
    }
    console_printf("Out of analog channels\n");
    return nullptr;
}

void AnalogIn::update_power_flags()
{
    _accumulated_power_flags |= _power_flags;
}

// A window without samples (a stalled conversion) hands nothing on: the sources keep
// their last averages rather than reading 0 V, which would look like a dead battery.
void AnalogIn::_timer_tick()
{
    const uint32_t now = NV_HAL::micros();
    // The unsigned difference stays correct when the microsecond counter wraps.
    if (sample_sum == nullptr || now - _last_run < TICK_PERIOD_US) {
        return;
    }
    _last_run = now;
    update_power_flags();

    float averages[board_pins::ANALOG_PIN_COUNT];
    // Sums and count must be read and cleared as one step; a DMA callback in between would have
    // its samples lost or divided by the wrong count.
    kernel::sys_lock();
    const uint32_t count = sample_count;
    for (uint8_t i = 0; i < board_pins::ANALOG_PIN_COUNT; i++) {
        averages[i] = count == 0 ? 0.0f : float(sample_sum[i]) / float(count);
        sample_sum[i] = 0;
    }
    sample_count = 0;
    kernel::sys_unlock();

    for (AnalogSource *source : _channels) {
        if (source == nullptr) {
            continue;
        }
        if (source->_pin == board_pins::SERVORAIL_RSSI_PIN) {
            // For a pin outside the table _pin_scaler multiplies by the same constant, so the
            // voltage readers get _rssi_voltage back. The 0 V rail turns ratiometric rescaling
            // off.
            source->_add_value(_rssi_voltage / VOLTAGE_SCALING, 0.0f);
            continue;
        }
        for (uint8_t i = 0; i < board_pins::ANALOG_PIN_COUNT && count != 0; i++) {
            if (source->_pin == board_pins::ANALOG_PINS[i].pin) {
                source->_add_value(averages[i], _board_voltage);
            }
        }
    }
}

}  // namespace ChibiOS
