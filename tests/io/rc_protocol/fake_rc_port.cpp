/*
 * Bytes queued by receive share one lateness, subtracted from the current clock at each query to
 * give their arrival time; writes are recorded, then passed on.
 */
#include "tests/io/rc_protocol/fake_rc_port.h"

#include "board/hal/system.h"

namespace rc_test {

uint32_t FakeRcPort::get_baud_rate() const
{
    // Searched newest first, skipping zeros: after 115200 then 0 the answer stays 115200.
    for (auto b = begin_bauds.rbegin(); b != begin_bauds.rend(); ++b) {
        if (*b != 0) {
            return *b;
        }
    }
    return 0;
}

uint64_t FakeRcPort::receive_time_constraint_us(uint16_t)
{
    return NV_HAL::micros64() - lateness_us;
}

void FakeRcPort::receive(const std::vector<uint8_t> &bytes, uint32_t lateness)
{
    rx.insert(rx.end(), bytes.begin(), bytes.end());
    lateness_us = lateness;
}

size_t FakeRcPort::_write(const uint8_t *data, size_t length)
{
    writes.emplace_back(data, data + length);
    return MemoryPort::_write(data, length);
}

}  // namespace rc_test
