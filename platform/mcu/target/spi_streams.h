// The DMA streams of the SPI controllers as the board assigns them, registered by the
// board's start-up code from its definition.
#pragma once

#include <stdint.h>

namespace mcu {

struct SpiStreams {
    uint8_t rx;
    uint8_t tx;
};

void set_spi_streams(uint8_t controller, SpiStreams streams);
SpiStreams spi_streams(uint8_t controller);

}  // namespace mcu
