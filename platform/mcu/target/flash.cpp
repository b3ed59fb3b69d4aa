// The flash interface of the STM32F405, written directly.
#include "platform/mcu/flash.h"

namespace mcu {

namespace {

// Provides the single register steps of erasing and programming flash, and leaves their order and
// the waiting to the caller. The control register must be unlocked with flash_write_key first. The
// erase and program functions return without waiting, so the caller polls flash_busy before it
// starts another step, and finishes with flash_end_programming and flash_lock.
volatile uint32_t &reg(uint32_t address)
{
    return *reinterpret_cast<volatile uint32_t *>(address);
}

constexpr uint32_t FLASH_R = 0x40023C00u;
constexpr uint32_t FLASH_ACR = FLASH_R + 0x00;
constexpr uint32_t FLASH_KEYR = FLASH_R + 0x04;
constexpr uint32_t FLASH_SR = FLASH_R + 0x0C;
constexpr uint32_t FLASH_CR = FLASH_R + 0x10;

constexpr uint32_t ACR_DCEN = 1u << 10;
constexpr uint32_t ACR_DCRST = 1u << 12;
constexpr uint32_t SR_EOP = 1u << 0;
constexpr uint32_t SR_OPERR = 1u << 1;
constexpr uint32_t SR_WRPERR = 1u << 4;
constexpr uint32_t SR_PGAERR = 1u << 5;
constexpr uint32_t SR_PGPERR = 1u << 6;
constexpr uint32_t SR_PGSERR = 1u << 7;
constexpr uint32_t SR_BSY = 1u << 16;
constexpr uint32_t CR_PG = 1u << 0;
constexpr uint32_t CR_SER = 1u << 1;
constexpr uint32_t CR_SNB_SHIFT = 3;
constexpr uint32_t CR_SNB_MASK = 0xFu << CR_SNB_SHIFT;
constexpr uint32_t CR_PSIZE_SHIFT = 8;
constexpr uint32_t CR_PSIZE_MASK = 3u << CR_PSIZE_SHIFT;
constexpr uint32_t CR_STRT = 1u << 16;
constexpr uint32_t CR_LOCK = 1u << 31;

constexpr uint32_t RCC_CR = 0x40023800u;
constexpr uint32_t RCC_CR_HSION = 1u << 0;
constexpr uint32_t RCC_CR_HSIRDY = 1u << 1;

void set_parallelism(FlashParallelism parallelism)
{
    reg(FLASH_CR) = (reg(FLASH_CR) & ~CR_PSIZE_MASK) | (uint32_t(parallelism) << CR_PSIZE_SHIFT);
}

}  // namespace

bool flash_busy() { return (reg(FLASH_SR) & SR_BSY) != 0; }
bool flash_locked() { return (reg(FLASH_CR) & CR_LOCK) != 0; }
// The control register opens after two keys written in the right order, so unlocking takes two
// calls; a wrong one keeps it locked until the next reset.
void flash_write_key(uint32_t key) { reg(FLASH_KEYR) = key; }
void flash_lock() { reg(FLASH_CR) |= CR_LOCK; }

void flash_clear_status()
{
    // Each flag is cleared by writing a one to it, hence the plain write.
    reg(FLASH_SR) = SR_EOP | SR_OPERR | SR_WRPERR | SR_PGAERR | SR_PGPERR | SR_PGSERR;
}

void flash_data_cache_enable(bool on)
{
    if (on) {
        reg(FLASH_ACR) |= ACR_DCEN;
    } else {
        reg(FLASH_ACR) &= ~ACR_DCEN;
    }
}

void flash_data_cache_reset()
{
    // The cache can be reset only while it is disabled, so flash_data_cache_enable(false) has to
    // come before.
    reg(FLASH_ACR) |= ACR_DCRST;
    reg(FLASH_ACR) &= ~ACR_DCRST;
}

void flash_start_sector_erase(uint8_t sector, FlashParallelism parallelism)
{
    set_parallelism(parallelism);
    // Drops the previous sector number and the programming bit: sector 5 becomes 0x28, with the
    // erase bit 0x2A. The start bit follows in a write of its own, once the sector is set.
    reg(FLASH_CR) = (reg(FLASH_CR) & ~(CR_SNB_MASK | CR_PG)) | CR_SER | (uint32_t(sector) << CR_SNB_SHIFT);
    reg(FLASH_CR) |= CR_STRT;
}

void flash_program_word(uint32_t address, uint32_t value)
{
    set_parallelism(FlashParallelism::x32);
    // The store below programs flash only with this bit set, and its width must match the
    // parallelism just chosen.
    reg(FLASH_CR) = (reg(FLASH_CR) & ~CR_SER) | CR_PG;
    *reinterpret_cast<volatile uint32_t *>(address) = value;
}

void flash_program_halfword(uint32_t address, uint16_t value)
{
    set_parallelism(FlashParallelism::x16);
    reg(FLASH_CR) = (reg(FLASH_CR) & ~CR_SER) | CR_PG;
    *reinterpret_cast<volatile uint16_t *>(address) = value;
}

void flash_end_programming()
{
    reg(FLASH_CR) &= ~(CR_PG | CR_SER | CR_SNB_MASK);
}

const volatile uint8_t *flash_memory(uint32_t address)
{
    return reinterpret_cast<const volatile uint8_t *>(address);
}

bool hsi_running()
{
    // Both bits count, because the oscillator may be switched on but not yet stable.
    return (reg(RCC_CR) & (RCC_CR_HSION | RCC_CR_HSIRDY)) == (RCC_CR_HSION | RCC_CR_HSIRDY);
}

}  // namespace mcu
