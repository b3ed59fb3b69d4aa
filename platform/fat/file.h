#pragma once

// An open file. The object belongs to the caller; Volume::open fills it.

#include <stdint.h>

#include "platform/fat/disk.h"
#include "platform/fat/result.h"

namespace fat {

class Volume;

// Open modes: access bits, combined with one way of opening.
constexpr uint8_t kRead = 0x01;
constexpr uint8_t kWrite = 0x02;
constexpr uint8_t kOpenExisting = 0x00;  // the file must exist
constexpr uint8_t kCreateAlways = 0x08;  // create, or empty an existing file
constexpr uint8_t kOpenAlways = 0x10;    // open, creating the file when missing

class File {
public:
    File() = default;
    // A file dropped while open gives its place up without writing anything.
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Reads up to count bytes; done < count only at the end of the file.
    Result read(void* buffer, uint32_t count, uint32_t& done);
    // Writes count bytes at the position. When the volume fills, the bytes that fitted
    // are kept and reported in done; FR_DENIED when none fitted.
    Result write(const void* data, uint32_t count, uint32_t& done);
    // Moves the position. Beyond the end a writable file grows with zeros to the new
    // position; a read-only file stops at its end.
    Result seek(uint32_t position);
    // Cuts the file at the position.
    Result truncate();
    // Puts everything written so far on the disk.
    Result sync();
    Result close();

    bool is_open() const { return volume_ != nullptr; }
    uint32_t tell() const { return position_; }
    uint32_t size() const { return size_; }

private:
    friend class Volume;

    Result check(uint8_t access) const;
    Result cluster_at(uint32_t index, bool allocate, uint32_t& cluster);
    // The next piece of a transfer of `count` bytes at the position: whole sectors
    // straight between the caller and the volume, or what fits of the position's sector,
    // through the buffer.
    struct Span {
        uint32_t sector;     // the first sector of the piece
        uint32_t in_sector;  // the position's offset in that sector
        uint32_t sectors;    // the whole sectors, 0 for a piece through the buffer
        uint32_t bytes;      // the length of the piece
    };
    Result next_span(bool allocate, uint32_t count, Span& span);
    // True when the buffered sector is one of the span's whole sectors.
    bool buffer_within(const Span& span) const;
    Result load_buffer(uint32_t sector, bool fill);
    Result flush_buffer();
    Result write_bytes(const uint8_t* data, uint32_t count, uint32_t& done);
    Result extend_to(uint32_t position);
    void release();

    Volume* volume_ = nullptr;
    uint32_t mount_id_ = 0;
    uint8_t mode_ = 0;
    uint8_t lock_slot_ = 0;
    bool modified_ = false;  // the directory entry needs an update
    bool buffer_dirty_ = false;
    uint32_t start_ = 0;     // first cluster, 0 for an empty file
    uint32_t size_ = 0;
    uint32_t position_ = 0;
    uint32_t cluster_ = 0;        // a cluster of the chain met last, 0 for none
    uint32_t cluster_index_ = 0;  // its place in the chain
    uint32_t entry_sector_ = 0;
    uint16_t entry_offset_ = 0;
    uint32_t buffer_sector_ = 0;
    uint8_t buffer_[kSectorSize] = {};
};

}  // namespace fat
