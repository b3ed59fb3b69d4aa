/*
 * Replaces the bootloader in flash with the image from ROM, but only when the two differ.
 * flash_bootloader obtains and releases the image; update compares, erases and then writes with
 * retries. Both the comparison and the write treat the image as a body of whole units plus an
 * optional padded tail. Long steps are announced through scoped ExpectDelay objects, so every
 * return path also ends its announcement.
 */
#include "board/chibios/bootloader_update.h"

#include <cstdarg>
#include <cstring>

#include "board/hal/buffer_printer.h"
#include "board/hal/flash.h"

namespace ChibiOS {

namespace {

// The image is written in whole 32-byte units.
constexpr uint32_t WRITE_UNIT = 32;
constexpr uint32_t WHOLE_UPDATE_MS = 11000;
constexpr uint32_t STEP_MS = 1000;
constexpr uint16_t RETRY_DELAY_MS = 100;
// NOR flash reads as all ones after an erase, so padding with this value looks the same as erased
// flash.
constexpr uint8_t ERASED = 0xFF;

// Announces a long operation for the length of a scope.
class ExpectDelay {
public:
    ExpectDelay(BootloaderUpdate::Board &board, uint32_t ms) : board(board) { board.expect_delay_ms(ms); }
    ~ExpectDelay() { board.expect_delay_ms(0); }
    ExpectDelay(const ExpectDelay &) = delete;
    ExpectDelay &operator=(const ExpectDelay &) = delete;

private:
    BootloaderUpdate::Board &board;
};

}  // namespace

void BootloaderUpdate::report(const char *fmt, ...)
{
    // A message has to fit in 64 bytes including its terminator.
    char text[64];
    va_list args;
    va_start(args, fmt);
    NV_HAL::vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    board.send_text(text);
}

BootloaderUpdate::Result BootloaderUpdate::flash_bootloader()
{
    ExpectDelay whole(board, WHOLE_UPDATE_MS);
    uint32_t size = 0;
    uint8_t *image = board.find_rom_file(IMAGE_NAME, size);
    if (image == nullptr) {
        report("failed to find %s\n", IMAGE_NAME);
        return NO_IMAGE;
    }
    // update has several exits; keeping it separate lets the image be freed in one place for all
    // of them.
    const Result result = update(image, size);
    board.free_rom_file(image);
    return result;
}

// The image's length rounded up to whole units: the bytes past its end are written as
// erased flash, from a tail unit of their own, never read from beyond the image.
BootloaderUpdate::Result BootloaderUpdate::update(const uint8_t *image, uint32_t size)
{
    // For a 100-byte image whole is 96, the tail holds the last 4 bytes and 28 bytes of 0xFF, and
    // length is 128. For a multiple of 32 nothing is copied into the tail and a null tail is
    // passed on.
    const uint32_t whole = size - size % WRITE_UNIT;
    uint8_t tail[WRITE_UNIT];
    memset(tail, ERASED, sizeof(tail));
    memcpy(tail, image + whole, size - whole);
    const uint32_t length = size == whole ? size : whole + WRITE_UNIT;

    const uint32_t address = flash.getpageaddr(0);
    if (matches(address, image, whole, size == whole ? nullptr : tail)) {
        report("Bootloader up-to-date\n");
        return NO_CHANGE;
    }

    report("Erasing\n");
    // The outcomes that leave the flash untouched, a missing image and an identical one, are
    // settled before this point. From here on the old bootloader is being destroyed.
    const Result erased = erase_for(length);
    if (erased != DONE) {
        return erased;
    }

    report("Flashing %s @%08x\n", IMAGE_NAME, unsigned(address));
    // Must be paired with keep_unlocked(false) on both ways out of the retry loop.
    flash.keep_unlocked(true);
    for (uint32_t attempt = 1; attempt <= WRITE_ATTEMPTS; attempt++) {
        ExpectDelay step(board, STEP_MS);
        // Every attempt starts again at the first byte of the image.
        if (write(address, image, whole, size == whole ? nullptr : tail)) {
            report("Flash OK\n");
            flash.keep_unlocked(false);
            return DONE;
        }
        report("Flash failed! (attempt=%u/%u)\n", unsigned(attempt), unsigned(WRITE_ATTEMPTS));
        board.delay_ms(RETRY_DELAY_MS);
    }
    flash.keep_unlocked(false);
    report("Flash failed after %u attempts\n", unsigned(WRITE_ATTEMPTS));
    return FAILED;
}

bool BootloaderUpdate::matches(uint32_t address, const uint8_t *image, uint32_t size, const uint8_t tail[])
{
    return board.flash_matches(address, image, size) &&
           (tail == nullptr || board.flash_matches(address + size, tail, WRITE_UNIT));
}

bool BootloaderUpdate::write(uint32_t address, const uint8_t *image, uint32_t size, const uint8_t tail[])
{
    // An image shorter than one unit has no body, only a tail. The tail is not attempted when the
    // body failed.
    return (size == 0 || flash.write(address, image, size)) &&
           (tail == nullptr || flash.write(address + size, tail, WRITE_UNIT));
}

// Erases sectors from 0 upwards until they hold `length` bytes.
BootloaderUpdate::Result BootloaderUpdate::erase_for(uint32_t length)
{
    uint32_t erased = 0;
    for (uint32_t sector = 0; erased < length; sector++) {
        // A sector past the end, or one of size 0, ends the update; otherwise the loop could run
        // on without ever reaching the length. With 16384-byte sectors, a length of 20000 erases
        // sectors 0 and 1.
        const uint32_t sector_size = sector < flash.getnumpages() ? flash.getpagesize(sector) : 0;
        if (sector_size == 0) {
            return FAILED;
        }
        ExpectDelay step(board, STEP_MS);
        if (!flash.erasepage(sector)) {
            report("Erase %u failed\n", unsigned(sector));
            return FAILED;
        }
        erased += sector_size;
    }
    return DONE;
}

}  // namespace ChibiOS
