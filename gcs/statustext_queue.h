#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "platform/mavlink/mavlink.h"

// The operator texts waiting to be sent: at most 7 STATUSTEXT chunks shared by all
// channels, each with the channels that still have to send it. A new entry in a full
// queue drops the oldest, and entries older than 5 s are pruned, so that a channel
// that cannot send never blocks the others.
class StatusTextQueue {
public:
    struct statustext_t {
        mavlink_statustext_t msg;
        uint16_t entry_created_ms;  // 16-bit millisecond clock
        uint8_t bitmask;            // bit n: channel n has still to send it
    };

    static constexpr uint8_t CAPACITY = 7;
    static constexpr uint16_t MAX_AGE_MS = 5000;

    uint8_t available() const { return count; }
    bool empty() const { return count == 0; }
    // The i-th entry from the oldest, null past the end.
    statustext_t *operator[](uint8_t i) { return i < count ? &items[i] : nullptr; }
    // Appends, first dropping the oldest entry when the queue is full.
    void push(const statustext_t &entry);
    void remove(uint8_t i);
    // At most once a second: drops entries from the front while they are more than
    // 5 s old.
    void prune(uint32_t now_ms);

    HAL_Semaphore &semaphore() { return sem; }

private:
    statustext_t items[CAPACITY]{};
    uint8_t count = 0;
    uint32_t last_prune_ms = 0;
    HAL_Semaphore sem;
};
