#include "sim/devices/spi_register_port.h"

namespace sim::devices {

SpiRegisterPort::SpiRegisterPort(RegisterFile &file, uint8_t controller, mcu::Line chip_select, uint8_t read_flag)
    : file(file), read_flag(read_flag)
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
    have_address = false;
}

uint8_t SpiRegisterPort::exchange(uint8_t mosi)
{
    if (!have_address) {
        have_address = true;
        reading = (mosi & read_flag) != 0;
        reg = uint8_t(mosi & ~read_flag);
        return 0xFF;
    }
    if (reading) {
        return file.bus_read(reg++);
    }
    file.bus_write(reg++, mosi);
    return 0xFF;
}

}  // namespace sim::devices
