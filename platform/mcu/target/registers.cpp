// The bus clocks as the reset code set them up.
#include "platform/mcu/target/registers.h"

namespace mcu::target {

namespace {
BusClocks clocks;
}  // namespace

void set_bus_clocks(const BusClocks &c)
{
    clocks = c;
}

const BusClocks &bus_clocks()
{
    return clocks;
}

}  // namespace mcu::target
