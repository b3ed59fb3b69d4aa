/*
 * Decodes a chip select's byte stream into accesses of a register file. The first byte sets
 * direction and register; the rest pass through exchange() one by one, after any dummy bytes of a
 * read.
 */
#include "sim/devices/spi_register_port.h"

namespace sim::devices {

SpiRegisterPort::SpiRegisterPort(RegisterFile &file, uint8_t controller, mcu::Line chip_select, uint8_t read_flag,
                                 uint8_t read_dummy_bytes)
    : file(file), read_flag(read_flag), read_dummy_bytes(read_dummy_bytes)
{
    mcu::host::spi_attach(controller, chip_select, this);
}

SpiRegisterPort::~SpiRegisterPort()
{
    mcu::host::spi_detach(this);
}

void SpiRegisterPort::select()
{
    have_address = false;
    selects++;
}

void SpiRegisterPort::deselect()
{
    // A select released before any byte arrived made no access, so the file is not told of one.
    if (have_address) {
        file.end_of_access();
    }
    have_address = false;
}

uint8_t SpiRegisterPort::exchange(uint8_t mosi)
{
    if (!have_address) {
        have_address = true;
        reading = (mosi & read_flag) != 0;
        reg = uint8_t(mosi & ~read_flag);
        dummies_left = reading ? read_dummy_bytes : 0;
        return 0xFF;
    }
    if (dummies_left > 0) {
        dummies_left--;
        return kDummyByte;
    }
    // The address moves before the access runs, so a hook that changes the increment setting
    // affects the next access.
    const uint8_t at = reg;
    if (file.increments_after(at)) {
        reg++;
    }
    if (reading) {
        return file.bus_read(at);
    }
    file.bus_write(at, mosi);
    return 0xFF;
}

}  // namespace sim::devices
