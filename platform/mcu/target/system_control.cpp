// The system-control registers of the STM32F405, written directly.
#include "platform/mcu/system_control.h"

namespace mcu {

namespace {

// Operates the independent watchdog, the reset flags, the RTC clock and backup registers, the
// unique id and the software reset through memory-mapped registers. It keeps no state of its own
// in memory: what one call sets, another reads back from the hardware. After a reset the backup
// domain is write-protected, so backup_domain_write_enable must run before backup_write or
// rtc_clock_enable_lsi has any effect.
volatile uint32_t &reg(uint32_t address)
{
    return *reinterpret_cast<volatile uint32_t *>(address);
}

// Independent watchdog.
constexpr uint32_t IWDG = 0x40003000u;
constexpr uint32_t IWDG_KR = IWDG + 0x00;
constexpr uint32_t IWDG_PR = IWDG + 0x04;
constexpr uint32_t IWDG_RLR = IWDG + 0x08;
constexpr uint32_t IWDG_SR = IWDG + 0x0C;
constexpr uint32_t IWDG_KEY_UNLOCK = 0x5555;
constexpr uint32_t IWDG_KEY_REFRESH = 0xAAAA;
constexpr uint32_t IWDG_KEY_START = 0xCCCC;
constexpr uint32_t IWDG_SR_BUSY = 0x3;  // prescaler and reload updates pending

// Reset and clock control.
constexpr uint32_t RCC = 0x40023800u;
constexpr uint32_t RCC_APB1ENR = RCC + 0x40;
constexpr uint32_t RCC_BDCR = RCC + 0x70;
constexpr uint32_t RCC_CSR = RCC + 0x74;
constexpr uint32_t RCC_APB1ENR_PWREN = 1u << 28;
constexpr uint32_t RCC_BDCR_RTCSEL_MASK = 3u << 8;
constexpr uint32_t RCC_BDCR_RTCSEL_LSI = 2u << 8;
constexpr uint32_t RCC_BDCR_RTCEN = 1u << 15;
constexpr uint32_t RCC_CSR_LSION = 1u << 0;
constexpr uint32_t RCC_CSR_LSIRDY = 1u << 1;
constexpr uint32_t RCC_CSR_RMVF = 1u << 24;

// Power control: backup-domain write access.
constexpr uint32_t PWR_CR = 0x40007000u;
constexpr uint32_t PWR_CR_DBP = 1u << 8;

constexpr uint32_t RTC_BKP0R = 0x40002800u + 0x50;
constexpr uint32_t UNIQUE_ID = 0x1FFF7A10u;

// System control block: application interrupt and reset control.
constexpr uint32_t SCB_AIRCR = 0xE000ED0Cu;
constexpr uint32_t AIRCR_VECTKEY = 0x05FAu << 16;
constexpr uint32_t AIRCR_PRIGROUP_MASK = 7u << 8;
constexpr uint32_t AIRCR_SYSRESETREQ = 1u << 2;

}  // namespace

// The prescaler and reload registers accept writes only after the unlock key. Once started, the
// watchdog can be stopped only by a reset, so watchdog_refresh must keep coming in time.
void watchdog_start(uint8_t prescaler, uint16_t reload)
{
    reg(IWDG_KR) = IWDG_KEY_UNLOCK;
    reg(IWDG_PR) = prescaler & 7u;
    reg(IWDG_RLR) = reload & kWatchdogMaxReload;
    while ((reg(IWDG_SR) & IWDG_SR_BUSY) != 0) {
    }
    reg(IWDG_KR) = IWDG_KEY_REFRESH;
    reg(IWDG_KR) = IWDG_KEY_START;
}

void watchdog_refresh()
{
    reg(IWDG_KR) = IWDG_KEY_REFRESH;
}

uint32_t reset_flags()
{
    return reg(RCC_CSR);
}

// The flags add up over successive resets until cleared, so reset_flags has to be read first.
void clear_reset_flags()
{
    reg(RCC_CSR) |= RCC_CSR_RMVF;
}

// Registers lie four bytes apart. An index out of range reads as 0, which cannot be told from a
// register holding 0.
uint32_t backup_read(uint8_t index)
{
    return index < kBackupRegisterCount ? reg(RTC_BKP0R + 4u * index) : 0;
}

void backup_write(uint8_t index, uint32_t value)
{
    if (index < kBackupRegisterCount) {
        reg(RTC_BKP0R + 4u * index) = value;
    }
}

bool rtc_clock_enabled()
{
    return (reg(RCC_BDCR) & RCC_BDCR_RTCEN) != 0;
}

void rtc_clock_enable_lsi()
{
    reg(RCC_CSR) |= RCC_CSR_LSION;
    while ((reg(RCC_CSR) & RCC_CSR_LSIRDY) == 0) {
    }
    // The oscillator is ready by now; the source is selected before the RTC clock is enabled.
    reg(RCC_BDCR) = (reg(RCC_BDCR) & ~RCC_BDCR_RTCSEL_MASK) | RCC_BDCR_RTCSEL_LSI;
    reg(RCC_BDCR) |= RCC_BDCR_RTCEN;
}

void backup_domain_write_enable()
{
    // The power controller needs its bus clock before it takes the write to PWR_CR.
    reg(RCC_APB1ENR) |= RCC_APB1ENR_PWREN;
    reg(PWR_CR) |= PWR_CR_DBP;
}

void read_unique_id(uint8_t id[kUniqueIdLength])
{
    const volatile uint8_t *uid = reinterpret_cast<const volatile uint8_t *>(UNIQUE_ID);
    for (size_t i = 0; i < kUniqueIdLength; i++) {
        id[i] = uid[i];
    }
}

void system_reset()
{
    __asm volatile("cpsid i" ::: "memory");
    __asm volatile("dsb" ::: "memory");
    // The write is ignored without the key in the upper half. The priority grouping shares this
    // register and is carried over.
    reg(SCB_AIRCR) = AIRCR_VECTKEY | (reg(SCB_AIRCR) & AIRCR_PRIGROUP_MASK) | AIRCR_SYSRESETREQ;
    __asm volatile("dsb" ::: "memory");
    // The reset does not take effect at once; nothing after the request may run.
    for (;;) {
    }
}

}  // namespace mcu
