// The base of the RGB LED controller models on the host board's I2C buses: a chip's
// registers at its address, the colour its outputs would light, and its traffic.
//
// Faults: the chip missing (its address is not acknowledged), the wrong chip at its
// address (its identity registers read otherwise), registers stuck (writes are
// acknowledged and change nothing), and one byte of a coming write refused (a bus error
// in the middle of a transfer).
#pragma once

#include <stdint.h>

#include <ostream>

#include "sim/devices/i2c_register_port.h"
#include "sim/devices/register_file.h"

namespace sim::devices {

// The light of the red, green and blue outputs, in the chip's own steps.
struct Light {
    uint16_t red = 0, green = 0, blue = 0;
    bool operator==(const Light &o) const { return red == o.red && green == o.green && blue == o.blue; }
    bool operator!=(const Light &o) const { return !(*this == o); }
};
std::ostream &operator<<(std::ostream &out, const Light &light);

class LedChip : public RegisterFile {
public:
    ~LedChip() override = default;
    LedChip(const LedChip &) = delete;
    LedChip &operator=(const LedChip &) = delete;

    // What the outputs light now.
    virtual Light shown() const = 0;

    void set_present(bool on) { present = on; }
    void set_wrong_identity(bool wrong);
    void set_stuck(bool on) { stuck = on; }
    void nack_write_byte(uint32_t byte) { port.nack_write_byte(byte); }

    // Transactions addressed to the chip (acknowledged or not), and register writes.
    uint32_t transactions() const { return transaction_count; }
    uint32_t register_writes() const { return write_total; }

    bool answers() override { return present; }
    void bus_write(uint8_t reg, uint8_t value) override;
    void end_of_access() override { transaction_count++; }

protected:
    // On I2C `controller` at the 7-bit `address`, its registers at their power-on values.
    LedChip(uint8_t controller, uint8_t address);
    // The chip's power-on (and reset) register values.
    virtual void power_on() = 0;
    // The identity registers of another chip, or the chip's own.
    virtual void show_identity(bool wrong) { (void)wrong; }
    bool wrong_identity() const { return identity_wrong; }

private:
    I2cRegisterPort port;
    bool present = true;
    bool stuck = false;
    bool identity_wrong = false;
    uint32_t transaction_count = 0;
    uint32_t write_total = 0;
};

}  // namespace sim::devices
