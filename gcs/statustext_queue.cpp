/*
 * Keeps pending texts packed oldest first, so dropping and ageing work from index 0.
 */
#include "gcs/statustext_queue.h"

#include <string.h>

void StatusTextQueue::push(const statustext_t &entry)
{
    if (count == CAPACITY) {
        remove(0);
    }
    items[count++] = entry;
}

void StatusTextQueue::remove(uint8_t i)
{
    if (i >= count) {
        return;
    }
    memmove(&items[i], &items[i + 1], (count - i - 1) * sizeof(statustext_t));
    count--;
}

void StatusTextQueue::prune(uint32_t now_ms)
{
    if (now_ms - last_prune_ms <= 999) {
        return;
    }
    last_prune_ms = now_ms;
    // Unsigned 16-bit subtraction survives the clock's wrap: created at 65000, now 100, gives 636
    // ms.
    const uint16_t now16 = uint16_t(now_ms);
    while (count > 0 && uint16_t(now16 - items[0].entry_created_ms) > MAX_AGE_MS) {
        remove(0);
    }
}
