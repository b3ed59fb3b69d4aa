#pragma once

#include <cstdint>

#include "board/hal/object_buffer.h"

namespace ChibiOS {

// Captures both edges of the receiver signal on one timer pin: the pin's own channel
// latches each falling edge, its pair channel (routed to the same pin) each rising
// edge and interrupts. Each interrupt queues the two capture values; the reader turns
// them into the high and low times of the signal.
class SoftSigReaderInt {
public:
    struct pulse_t {
        uint16_t w0;  // capture of the falling edge
        uint16_t w1;  // capture of the rising edge that follows
    };
    static constexpr uint32_t QUEUE_RECORDS = 128;
    static constexpr uint32_t COUNTER_HZ = 1000000;
    static constexpr uint8_t INPUT_FILTER = 2;  // four samples at the timer clock

    SoftSigReaderInt();
    SoftSigReaderInt(const SoftSigReaderInt &) = delete;
    SoftSigReaderInt &operator=(const SoftSigReaderInt &) = delete;

    // Starts capture on `timer` channel `channel` (0-3).
    bool init(uint8_t timer, uint8_t channel);
    // The next pulse pair in us (high time, low time); false unless two records wait.
    bool read(uint32_t &widths0, uint32_t &widths1);
    // Stops the capture timer.
    void disable();

private:
    static void _irq_handler(void *self, uint8_t channel);

    ObjectBuffer<pulse_t> sigbuf;
    uint8_t timer = 0;
    uint8_t channel = 0;
    uint8_t aux_channel = 0;
    uint16_t last_value = 0;
};

}  // namespace ChibiOS
