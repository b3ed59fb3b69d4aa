#pragma once

#include <cstdint>

namespace NV_HAL {
class Flash;
}

namespace ChibiOS {

// Rewrites the bootloader in the first flash sectors from the copy compiled into the image.
class BootloaderUpdate {
public:
    enum Result : uint8_t {
        DONE = 0,
        NO_CHANGE = 1,
        FAILED = 2,
        NO_IMAGE = 3,
    };

    static constexpr const char *IMAGE_NAME = "bootloader.bin";
    static constexpr uint32_t WRITE_ATTEMPTS = 10;

    // What the update needs of the rest of the board.
    class Board {
    public:
        // The decompressed ROM file, null when it is missing; freed with free_rom_file.
        virtual uint8_t *find_rom_file(const char *name, uint32_t &size) = 0;
        virtual void free_rom_file(uint8_t *data) = 0;
        // Whether flash at `address` holds exactly `data`.
        virtual bool flash_matches(uint32_t address, const uint8_t *data, uint32_t length) = 0;
        // The scheduler's announcement of a long main-thread operation (0 ends one).
        virtual void expect_delay_ms(uint32_t ms) = 0;
        virtual void delay_ms(uint16_t ms) = 0;
        // An operator text at info severity.
        virtual void send_text(const char *text) = 0;

    protected:
        ~Board() = default;
    };

    BootloaderUpdate(Board &board, NV_HAL::Flash &flash) : board(board), flash(flash) {}
    Result flash_bootloader();

private:
    Result update(const uint8_t *image, uint32_t size);
    bool matches(uint32_t address, const uint8_t *image, uint32_t size, const uint8_t tail[]);
    bool write(uint32_t address, const uint8_t *image, uint32_t size, const uint8_t tail[]);
    Result erase_for(uint32_t length);
    void report(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

    Board &board;
    NV_HAL::Flash &flash;
};

}  // namespace ChibiOS
