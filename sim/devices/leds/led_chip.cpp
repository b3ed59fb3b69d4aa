/*
 * Holds what the LED chip models share: the bus attachment, the identity fault and the write path,
 * which the stuck fault cuts off before the registers.
 */
#include "sim/devices/leds/led_chip.h"

namespace sim::devices {

std::ostream &operator<<(std::ostream &out, const Light &light)
{
    return out << "{" << light.red << ", " << light.green << ", " << light.blue << "}";
}

LedChip::LedChip(uint8_t controller, uint8_t address) : port(*this, controller, address) {}

void LedChip::set_wrong_identity(bool wrong)
{
    identity_wrong = wrong;
    show_identity(wrong);
}

void LedChip::bus_write(uint8_t reg, uint8_t value)
{
    // Counted first, so stuck writes count too.
    write_total++;
    if (!stuck) {
        RegisterFile::bus_write(reg, value);
    }
}

}  // namespace sim::devices
