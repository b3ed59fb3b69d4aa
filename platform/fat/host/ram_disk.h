#pragma once

// A disk in host memory behind the file system's disk hooks, for tests and tools.
// Sectors that were never written, or were written with zeros, take no memory, so a
// card of many gigabytes costs only what is on it. Faults can be injected.

#include <stdint.h>

#include <array>
#include <string>
#include <unordered_map>

#include "platform/fat/disk.h"

namespace fat::host {

class RamDisk {
public:
    explicit RamDisk(uint32_t sectors);

    // Makes this disk drive 0 of the hooks (null: no disk).
    static void attach(RamDisk* disk);

    // Image files: one sector per 512 bytes.
    bool load(const std::string& path);
    bool save(const std::string& path) const;

    uint32_t sectors() const { return sectors_; }
    uint8_t peek(uint64_t offset) const;
    void poke(uint64_t offset, uint8_t value);
    void read(uint32_t sector, uint8_t* out) const;
    void write(uint32_t sector, const uint8_t* data);

    // Faults: a missing card, a write-protect switch, and a countdown after which every
    // read or write fails (negative: never).
    bool present = true;
    bool write_protected = false;
    int64_t writes_before_failure = -1;
    int64_t reads_before_failure = -1;
    uint64_t reads = 0;   // sector operations served
    uint64_t writes = 0;

private:
    using Sector = std::array<uint8_t, kSectorSize>;
    uint32_t sectors_;
    std::unordered_map<uint32_t, Sector> data_;
};

// The value get_fattime returns (default 1980-01-01 00:00:00).
void set_fattime(uint32_t fattime);

}  // namespace fat::host
