/*
 * Passes the HAL's flash calls on to the STM32 flash driver. Erases and writes hold one semaphore
 * for the whole driver call, so neither starts while another is under way; the page queries don't
 * take it.
 */
#include "board/chibios/flash.h"

#include "board/common/flash.h"

namespace ChibiOS {

uint32_t Flash::getpageaddr(uint32_t page) { return stm32_flash_getpageaddr(page); }
uint32_t Flash::getpagesize(uint32_t page) { return stm32_flash_getpagesize(page); }
uint32_t Flash::getnumpages() { return stm32_flash_getnumpages(); }
bool Flash::ispageerased(uint32_t page) { return stm32_flash_ispageerased(page); }
void Flash::keep_unlocked(bool set) { stm32_flash_keep_unlocked(set); }

bool Flash::erasepage(uint32_t page)
{
    WITH_SEMAPHORE(sem);
    return stm32_flash_erasepage(page);
}

bool Flash::write(uint32_t addr, const void *buf, uint32_t count)
{
    WITH_SEMAPHORE(sem);
    return stm32_flash_write(addr, buf, count);
}

}  // namespace ChibiOS
