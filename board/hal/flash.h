#pragma once

#include <cstdint>

namespace NV_HAL {

// The processor's internal flash, sector by sector ("pages"). Bits only go from 1 to 0
// when written; an erase sets a whole sector to 0xFF.
class Flash {
public:
    virtual uint32_t getpageaddr(uint32_t page) = 0;
    virtual uint32_t getpagesize(uint32_t page) = 0;
    virtual uint32_t getnumpages() = 0;
    virtual bool erasepage(uint32_t page) = 0;
    virtual bool write(uint32_t addr, const void *buf, uint32_t count) = 0;
    virtual void keep_unlocked(bool set) = 0;
    virtual bool ispageerased(uint32_t page) = 0;

protected:
    ~Flash() = default;
};

}  // namespace NV_HAL
