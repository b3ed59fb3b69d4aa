// A register file at an I2C address. The first byte of a write sets the register
// pointer, the following bytes write successive registers; reads continue from the
// pointer. The port does not answer its address (NACK) while the file does not, or for
// a number of address phases on request, and can refuse one byte of a coming write.
#pragma once

#include <stdint.h>

#include "platform/mcu/host/i2c_model.h"
#include "sim/devices/register_file.h"

namespace sim::devices {

class I2cRegisterPort final : public mcu::host::I2cTarget {
public:
    I2cRegisterPort(RegisterFile &file, uint8_t controller, uint8_t address);
    ~I2cRegisterPort();
    I2cRegisterPort(const I2cRegisterPort &) = delete;
    I2cRegisterPort &operator=(const I2cRegisterPort &) = delete;

    // Fault: the next `count` address phases are not acknowledged.
    void nack_next(uint32_t count) { nacks_to_give = count; }
    // Fault: byte `byte` of the next write (0 the register pointer) is not acknowledged
    // and the write ends there, a bus error in the middle of a transfer.
    void nack_write_byte(uint32_t byte) { nack_byte = int64_t(byte); }

    bool start(bool read) override;
    bool write(uint8_t byte) override;
    uint8_t read() override;
    void stop() override { file.end_of_access(); }

private:
    RegisterFile &file;
    uint32_t nacks_to_give = 0;
    int64_t nack_byte = -1;
    uint32_t write_offset = 0;
    bool pointer_set = false;
    uint8_t pointer = 0;
    // Where the present read began and how far it has come.
    uint8_t read_start = 0;
    uint32_t read_offset = 0;
};

}  // namespace sim::devices
