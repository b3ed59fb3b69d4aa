#include "tests/io/rc_protocol/fake_rc_port.h"

#include "board/hal/system.h"

namespace rc_test {

uint64_t FakeRcPort::receive_time_constraint_us(uint16_t)
{
    return NV_HAL::micros64() - lateness_us;
}

void FakeRcPort::receive(const std::vector<uint8_t> &bytes, uint32_t lateness)
{
    rx.insert(rx.end(), bytes.begin(), bytes.end());
    lateness_us = lateness;
}

void FakeRcPort::_begin(uint32_t b, uint16_t, uint16_t)
{
    if (b != 0) {
        baud = b;
    }
}

size_t FakeRcPort::_write(const uint8_t *data, size_t length)
{
    writes.push_back({std::vector<uint8_t>(data, data + length), NV_HAL::micros64()});
    return length;
}

int32_t FakeRcPort::_read(uint8_t *buffer, uint16_t count)
{
    int32_t n = 0;
    while (n < count && !rx.empty()) {
        buffer[n++] = rx.front();
        rx.pop_front();
    }
    return n;
}

}  // namespace rc_test
