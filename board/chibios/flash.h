#pragma once

#include "board/chibios/semaphores.h"
#include "board/hal/flash.h"

namespace ChibiOS {

// The HAL's flash: the internal flash driver, with writes and erases ordered by one
// semaphore.
class Flash : public NV_HAL::Flash {
public:
    uint32_t getpageaddr(uint32_t page) override;
    uint32_t getpagesize(uint32_t page) override;
    uint32_t getnumpages() override;
    bool erasepage(uint32_t page) override;
    bool write(uint32_t addr, const void *buf, uint32_t count) override;
    void keep_unlocked(bool set) override;
    bool ispageerased(uint32_t page) override;

private:
    Semaphore sem;
};

}  // namespace ChibiOS
