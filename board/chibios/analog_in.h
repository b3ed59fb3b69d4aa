#pragma once

#include <cstdint>

#include "board/chibios/board_pin_table.h"
#include "board/chibios/semaphores.h"
#include "board/hal/analog_in.h"
#include "platform/mcu/adc.h"

namespace ChibiOS {

class AnalogSource : public NV_HAL::AnalogSource {
public:
    friend class AnalogIn;

    explicit AnalogSource(int16_t pin) : _pin(pin) {}
    float read_average() override;
    float read_latest() override;
    bool set_pin(uint8_t p) override;
    float voltage_average() override;
    float voltage_latest() override;
    float voltage_average_ratiometric() override;

private:
    // Counts a new value; `vcc5V` is the 5 V rail it was measured against.
    void _add_value(float v, float vcc5V);
    float _pin_scaler() const;

    int16_t _pin;
    float _value = 0.0f;
    float _value_ratiometric = 0.0f;
    float _latest_value = 0.0f;
    uint8_t _sum_count = 0;
    float _sum_value = 0.0f;
    float _sum_ratiometric = 0.0f;
    HAL_Semaphore _semaphore;
};

// ADC1 converts the board's four analog inputs continuously into a DMA buffer; every
// 10 ms the averages of the samples collected since go to the sources of each pin.
class AnalogIn : public NV_HAL::AnalogIn {
public:
    static constexpr uint8_t ANALOG_MAX_CHANNELS = 16;
    // Rounds of the conversion sequence per DMA buffer.
    static constexpr uint8_t ADC_DMA_BUF_DEPTH = 8;
    static constexpr uint32_t TICK_PERIOD_US = 10000;
    static constexpr uint16_t ADC_SAMPLE_CYCLES = 480;

    AnalogIn() = default;
    ~AnalogIn();
    AnalogIn(const AnalogIn &) = delete;
    AnalogIn &operator=(const AnalogIn &) = delete;

    void init() override;
    NV_HAL::AnalogSource *channel(int16_t pin) override;
    float board_voltage() override { return _board_voltage; }
    float servorail_voltage() override { return _servorail_voltage; }
    uint16_t power_status_flags() override { return _power_flags; }
    uint16_t accumulated_power_status_flags() const override { return _accumulated_power_flags; }

    // From the timer thread every millisecond; acts every 10 ms.
    void _timer_tick();

private:
    static void adccallback(const uint16_t *samples, size_t depth, void *arg);
    void update_power_flags();

    AnalogSource *_channels[ANALOG_MAX_CHANNELS] = {};
    uint32_t _last_run = 0;
    float _board_voltage = 0.0f;
    float _servorail_voltage = 0.0f;
    float _rssi_voltage = 0.0f;
    uint16_t _power_flags = 0;
    uint16_t _accumulated_power_flags = 0;
    HAL_Semaphore _semaphore;

    uint16_t *samples = nullptr;
    uint32_t *sample_sum = nullptr;
    uint32_t sample_count = 0;
};

}  // namespace ChibiOS
