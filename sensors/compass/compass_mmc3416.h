#pragma once

#include "core/math/vector3.h"
#include "sensors/compass/compass_chip.h"

// The MMC3416: single measurements, each pair taken after a SET and a RESET pulse of the
// sensor's magnetisation to recover the chip's own offset, followed by plain
// measurements corrected by that offset.
class NV_Compass_MMC3416 : public NV_Compass_Chip {
public:
    static NV_Compass_Backend *probe(NV_HAL::OwnPtr<NV_HAL::Device> dev, bool force_external, Rotation rotation);

private:
    friend class NV_Compass_Chip;
    NV_Compass_MMC3416(NV_HAL::OwnPtr<NV_HAL::Device> dev, bool force_external, Rotation rotation)
        : NV_Compass_Chip(force_external, rotation), _dev(std::move(dev))
    {
    }

    enum class State : uint8_t {
        REFILL_SET,
        MEASURE_SET,
        READ_SET,
        MEASURE_RESET,
        READ_RESET,
        READ_PLAIN,
    };

    bool init();
    void timer();
    // One step of the measurement cycle; false when a transfer failed.
    bool step(uint32_t now_ms);
    // Refills the set/reset capacitor, then goes on to `next`.
    bool refill(uint32_t now_ms, State next);
    // A SET or RESET pulse and a measurement of what it left.
    bool pulse_and_measure(uint32_t now_ms, uint8_t pulse, State next);
    bool measure(State next);
    bool measurement_done(bool &done);
    // A reading with its 32768 bias removed, counts.
    bool read_measurement(Vector3f &counts);
    // Plain measurements are corrected by the offset of the last pair.
    void publish(Vector3f field, uint32_t now_ms);

    NV_HAL::OwnPtr<NV_HAL::Device> _dev;
    State _state = State::REFILL_SET;
    uint32_t _refill_start_ms = 0;
    uint32_t _last_sample_ms = 0;
    uint8_t _plain_count = 0;
    bool _have_offset = false;
    Vector3f _set_reading;
    Vector3f _offset;
};
