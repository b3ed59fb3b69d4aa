// A register file on an SPI chip select. After each select the first byte is the
// register number with the read flag; the following bytes read or write successive
// registers (the address increments, except after a register of the file that keeps
// it). A chip may clock dummy bytes between the address and the first data byte of a
// read.
#pragma once

#include <stdint.h>

#include "platform/mcu/gpio.h"
#include "platform/mcu/host/spi_model.h"
#include "sim/devices/register_file.h"

namespace sim::devices {

class SpiRegisterPort final : public mcu::host::SpiTarget {
public:
    // What a dummy byte reads as.
    static constexpr uint8_t kDummyByte = 0xFF;

    // Attaches `file` to `controller` behind `chip_select`; `read_flag` marks a read in
    // the first byte (the remaining bits are the register); `read_dummy_bytes` bytes of
    // a read answer kDummyByte before the data.
    SpiRegisterPort(RegisterFile &file, uint8_t controller, mcu::Line chip_select, uint8_t read_flag = 0x80,
                    uint8_t read_dummy_bytes = 0);
    ~SpiRegisterPort();
    SpiRegisterPort(const SpiRegisterPort &) = delete;
    SpiRegisterPort &operator=(const SpiRegisterPort &) = delete;

    void select() override;
    void deselect() override;
    uint8_t exchange(uint8_t mosi) override;

    // Selections seen so far.
    uint32_t selections() const { return selects; }

private:
    RegisterFile &file;
    uint8_t read_flag;
    uint8_t read_dummy_bytes;
    bool have_address = false;
    bool reading = false;
    uint8_t dummies_left = 0;
    uint8_t reg = 0;
    uint32_t selects = 0;
};

}  // namespace sim::devices
