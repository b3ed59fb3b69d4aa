// The SPI controllers: configuration, chip select, and DMA exchanges that end with a
// callback in interrupt context, or polled exchanges on a controller without DMA.
//
// Controllers are numbered 1-3 (SPI1-SPI3). A configuration names the chip-select line
// and the controller's first control word: clock phase and polarity (the SPI mode) and
// the clock divider (input clock / 2 ^ (divider bits + 1)).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/kernel/kernel.h"
#include "platform/mcu/gpio.h"

namespace mcu {

constexpr uint8_t kSpiControllers = 3;

// First control word.
constexpr uint16_t kSpiCpha = 1u << 0;
constexpr uint16_t kSpiCpol = 1u << 1;
constexpr uint8_t kSpiDividerShift = 3;
constexpr uint16_t kSpiDividerMask = 7u << kSpiDividerShift;
constexpr uint8_t kSpiMaxDividerBits = 7;

constexpr uint16_t spi_mode_bits(uint8_t mode)
{
    return uint16_t(((mode & 2u) ? kSpiCpol : 0u) | ((mode & 1u) ? kSpiCpha : 0u));
}
constexpr uint16_t spi_divider_bits(uint8_t divider)
{
    return uint16_t((divider & 7u) << kSpiDividerShift);
}

// The controller's input clock: 84 MHz for SPI1 (and 4-6), 42 MHz for SPI2 and SPI3;
// 0 for a controller that does not exist.
uint32_t spi_input_clock_hz(uint8_t controller);

struct SpiConfig {
    Line chip_select;
    uint16_t cr1;
};

// The controller's lock for the length of a transaction (a kernel mutex).
void spi_acquire_bus(uint8_t controller);
void spi_release_bus(uint8_t controller);

// Starts the controller with `config` (copied); a started controller is reconfigured.
void spi_start(uint8_t controller, const SpiConfig &config);
void spi_stop(uint8_t controller);
bool spi_started(uint8_t controller);

// Drives the configured chip select low (selected) or high.
void spi_select(uint8_t controller);
void spi_unselect(uint8_t controller);

// Called in interrupt context at the end of an exchange.
using SpiDoneFn = void (*)(void *arg);

// Starts an exchange of `n` bytes by DMA: `send` null clocks out 0xFF bytes, `receive`
// null drops what comes in. `done(arg)` runs when the last byte has moved. The buffers
// must stay valid until then or until `spi_abort`.
void spi_start_exchange(uint8_t controller, size_t n, const uint8_t *send, uint8_t *receive, SpiDoneFn done,
                        void *arg);
// Ends an exchange in progress; its callback does not run.
void spi_abort(uint8_t controller);

// A controller to which the board gives no DMA streams exchanges by polling: true
// for it, and then spi_exchange_polled moves its bytes, not spi_start_exchange.
bool spi_polled(uint8_t controller);
// Exchanges `n` bytes (null buffers as for spi_start_exchange) in the calling thread,
// waiting on the controller's flags for each byte; false when the controller is not
// started or a byte does not move.
bool spi_exchange_polled(uint8_t controller, size_t n, const uint8_t *send, uint8_t *receive);

}  // namespace mcu
