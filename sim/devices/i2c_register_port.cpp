/*
 * Answers the I2C model's calls for a register file, keeping the register pointer from a write
 * phase for the read phase after it.
 */
#include "sim/devices/i2c_register_port.h"

namespace sim::devices {

I2cRegisterPort::I2cRegisterPort(RegisterFile &file, uint8_t controller, uint8_t address) : file(file)
{
    mcu::host::i2c_attach(controller, address, this);
}

I2cRegisterPort::~I2cRegisterPort()
{
    mcu::host::i2c_detach(this);
}

bool I2cRegisterPort::start(bool read)
{
    if (nacks_to_give > 0) {
        nacks_to_give--;
        return false;
    }
    if (!file.answers()) {
        return false;
    }
    if (!read) {
        pointer_set = false;
        write_offset = 0;
    } else {
        read_start = pointer;
        read_offset = 0;
    }
    return true;
}

bool I2cRegisterPort::write(uint8_t byte)
{
    const int64_t offset = write_offset++;
    // The fault stays armed through writes too short to reach this byte and clears once it
    // strikes.
    if (offset == nack_byte) {
        nack_byte = -1;
        return false;
    }
    if (!pointer_set) {
        pointer = byte;
        pointer_set = true;
        return true;
    }
    file.bus_write(pointer, byte);
    if (file.increments_after(pointer)) {
        pointer++;
    }
    return true;
}

uint8_t I2cRegisterPort::read()
{
    // Moves on with each byte while read_start stays, so a later read without a new pointer
    // continues here.
    pointer++;
    return file.bus_read_at(read_start, read_offset++);
}

}  // namespace sim::devices
