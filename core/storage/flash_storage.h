#pragma once

#include <stddef.h>
#include <stdint.h>

// Keeps the storage image persistent in two flash sectors without erasing on every
// change. Each sector is a log: a 4-byte sector header, then blocks of up to 64 bytes
// of the image, each at its image offset. Loading replays the blocks in order (the
// newest copy of a byte wins). When the current sector fills, the log continues in the
// other, erased sector, which keeps a reserve for a complete copy of the image; when
// that one fills too, the whole image goes into the reserve, the old sector is erased
// and the log continues there. Every state change of a header only clears bits.
//
// The object does no flash access itself: its owner passes the four flash operations.
// Not thread-safe: the owner serialises every call.
class NV_FlashStorage {
public:
    static constexpr uint16_t storage_size = 15360;
    static constexpr uint8_t block_size = 8;
    static constexpr uint8_t max_write = 64;
    static constexpr uint8_t block_header_size = 2;
    static constexpr uint8_t sector_header_size = 4;
    // Room for a complete rewrite of the image.
    static constexpr uint32_t reserve_size =
        (storage_size / max_write) * (block_header_size + max_write) + max_write;

    // Sector header word: the signature in the upper 24 bits, the state in the low byte.
    static constexpr uint32_t signature = 0x51685B00;
    enum SectorState : uint8_t {
        SECTOR_STATE_AVAILABLE = 0xFF,
        SECTOR_STATE_IN_USE = 0xFE,
        SECTOR_STATE_FULL = 0xFC,
    };

    // Block header state, bits 0-1.
    enum BlockState : uint8_t {
        BLOCK_STATE_VALID = 0,
        BLOCK_STATE_WRITING = 1,
        BLOCK_STATE_INVALID = 2,
        BLOCK_STATE_AVAILABLE = 3,
    };

    // A call bound to an object: `Callback<R, Args...>::bind<T, &T::method>(object)`.
    template <typename R, typename... Args>
    class Callback {
    public:
        template <class T, R (T::*Method)(Args...)>
        static Callback bind(T *object)
        {
            return Callback(object, [](void *o, Args... args) { return (static_cast<T *>(o)->*Method)(args...); });
        }
        R operator()(Args... args) const { return call(object, args...); }
        // No call bound.
        Callback() = default;
        explicit operator bool() const { return call != nullptr; }

    private:
        Callback(void *o, R (*c)(void *, Args...)) : object(o), call(c) {}
        void *object = nullptr;
        R (*call)(void *, Args...) = nullptr;
    };

    using FlashWrite = Callback<bool, uint8_t, uint32_t, const uint8_t *, uint16_t>;
    using FlashRead = Callback<bool, uint8_t, uint32_t, uint8_t *, uint16_t>;
    using FlashErase = Callback<bool, uint8_t>;
    using FlashEraseOK = Callback<bool>;
    // Whether image units n and n + 1 (8 bytes each) were changed together by a write
    // the owner has not yet made persistent.
    using UnitsJoined = Callback<bool, uint16_t>;

    NV_FlashStorage(uint8_t *image, uint32_t flash_sector_size, FlashWrite write, FlashRead read,
                    FlashErase erase, FlashEraseOK erase_ok);

    // Loads the image from flash; true when ready. False only when a header read or a
    // final erase fails.
    bool init();
    // Makes the image bytes [offset, offset + length) persistent. Refused at once after a
    // failed start-over, until the next succeeds.
    bool write(uint16_t offset, uint16_t length);
    // Writes every 64-byte slice of the image that is not all zero; a slice ends early
    // rather than between units the owner joined, so that a power cut in the copy
    // leaves each such write either in it whole or not at all.
    bool write_all();
    // The owner's joined units (none unless told).
    void set_units_joined(UnitsJoined joined) { units_joined = joined; }
    // Starts over with both sectors erased and sector 0 in use.
    bool erase_all();
    // erase_all then write_all, when erasing is allowed now.
    bool re_initialise();

private:
    enum class HeaderKind : uint8_t { available, in_use, full, blank, invalid };

    static HeaderKind classify(uint32_t header);
    bool read_sector_header(uint8_t sector, uint32_t &header);
    bool write_sector_state(uint8_t sector, SectorState state);
    bool load_sector(uint8_t sector, uint8_t *covered);
    bool switch_sectors();
    bool erase_sector(uint8_t sector, bool mark_available);
    bool switch_full_sector();
    bool protected_switch_full_sector();
    bool all_zero(uint16_t offset, uint16_t length) const;
    bool continue_in(uint8_t sector, HeaderKind kind, const uint8_t *covered);
    bool slice_needs_copy(uint16_t offset, const uint8_t *covered) const;
    uint16_t whole_writes_length(uint16_t offset, uint16_t length) const;

    uint8_t *mem_buffer;
    const uint32_t flash_sector_size;
    FlashWrite flash_write;
    FlashRead flash_read;
    FlashErase flash_erase;
    FlashEraseOK flash_erase_ok;
    UnitsJoined units_joined;
    uint8_t current_sector = 0;
    uint32_t write_offset = 0;
    uint32_t reserved_space = 0;
    bool write_error = false;
    bool in_switch_full_sector = false;
};
