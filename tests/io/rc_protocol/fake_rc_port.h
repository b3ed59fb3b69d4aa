// A serial port in memory for the RC protocols that talk back, in place of the UART that
// the serial-port manager hands the front end: the test puts the receiver's bytes in and
// says how long ago the last of them arrived; each write of the decoders is kept whole.
#pragma once

#include <stdint.h>

#include <vector>

#include "tests/gcs/gcs_test_port.h"

namespace rc_test {

class FakeRcPort : public gcs_test::MemoryPort {
public:
    // The rate of the last setting that named one.
    uint32_t get_baud_rate() const override;
    // The last byte arrived `lateness_us` before now.
    uint64_t receive_time_constraint_us(uint16_t nbytes) override;

    void receive(const std::vector<uint8_t> &bytes, uint32_t lateness = 0);

    std::vector<std::vector<uint8_t>> writes;
    uint32_t lateness_us = 0;

protected:
    size_t _write(const uint8_t *data, size_t length) override;
};

}  // namespace rc_test
