/*
 * Writes one numbered copy of the storage image to the SD card. storage_backup_to_sdcard waits
 * briefly for the card, makes the directory, advances the index file and then writes the image
 * under the new number. Each step that fails ends the backup without a report, so the order
 * decides what is left on the card.
 */
#include "board/common/storage_backup.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/filesystem/filesystem.h"
#include "core/storage/storage_manager.h"

namespace {

constexpr const char BACKUP_DIR[] = "/NVX/STRG_BAK";
constexpr uint32_t BACKUP_EXPECTED_DELAY_MS = 3000;
constexpr uint32_t MOUNT_WAIT_MS = 1000;
constexpr unsigned BACKUP_COUNT = 100;

bool mount_card()
{
    const uint32_t start = NV_HAL::millis();
    while (!NV::FS().retry_mount()) {
        // The unsigned subtraction gives the right elapsed time even when millis() wraps.
        if (NV_HAL::millis() - start > MOUNT_WAIT_MS) {
            return false;
        }
        hal.scheduler->delay(1);
    }
    return true;
}

// The index after the one the index file names; 0 when there is none.
unsigned next_index(const char *index_path)
{
    const int fd = NV::FS().open(index_path, NV_O_RDONLY);
    if (fd < 0) {
        return 0;
    }
    // Reading at most 9 bytes into 10 zeroed ones keeps the text terminated.
    char text[10] = {};
    const int32_t n = NV::FS().read(fd, text, 9);
    NV::FS().close(fd);
    if (n <= 0) {
        return 0;
    }
    // strtoul stops at the line end: "41\r\n" gives 42, and "99\r\n" wraps to 0.
    return unsigned((strtoul(text, nullptr, 10) + 1) % BACKUP_COUNT);
}

bool write_piece(int fd, const uint8_t *data, uint32_t size)
{
    // An empty piece counts as written; a short write counts as a failure.
    return size == 0 || NV::FS().write(fd, data, size) == int32_t(size);
}

bool write_whole(const char *path, const void *data, uint32_t size)
{
    const int fd = NV::FS().open(path, NV_O_WRONLY | NV_O_CREAT | NV_O_TRUNC);
    if (fd < 0) {
        return false;
    }
    const bool ok = write_piece(fd, static_cast<const uint8_t *>(data), size);
    // close stands first so that it runs even after a failed write, and its own error counts too.
    return NV::FS().close(fd) == 0 && ok;
}

// The image with the signing key as zeros: the card can be read anywhere.
bool write_image(const char *path, const uint8_t *image, uint32_t size)
{
    const uint32_t secret = StorageManager::keys_secret_image_offset();
    const uint32_t secret_end = secret + StorageManager::KEYS_SECRET_SIZE;
    if (size < secret_end) {
        return write_whole(path, image, size);
    }
    const int fd = NV::FS().open(path, NV_O_WRONLY | NV_O_CREAT | NV_O_TRUNC);
    if (fd < 0) {
        return false;
    }
    static const uint8_t zeros[StorageManager::KEYS_SECRET_SIZE] = {};
    // The zeros take exactly the key's length, so everything after it keeps its offset in the
    // copy; the last piece is empty when the key ends the image.
    const bool ok = write_piece(fd, image, secret) && write_piece(fd, zeros, sizeof(zeros)) &&
                    write_piece(fd, image + secret_end, size - secret_end);
    return NV::FS().close(fd) == 0 && ok;
}

}  // namespace

void storage_backup_to_sdcard(const uint8_t *image, size_t size)
{
    if (hal.util->was_watchdog_reset() && hal.util->last_persistent_data.was_armed) {
        return;
    }
    EXPECT_DELAY_MS(BACKUP_EXPECTED_DELAY_MS);
    if (!mount_card()) {
        return;
    }
    // The directory is there from the second backup on, so NV_EEXIST is no failure.
    if (NV::FS().mkdir(BACKUP_DIR) != 0 && errno != NV_EEXIST) {
        return;
    }
    char path[48];
    snprintf(path, sizeof(path), "%s/last_storage_bak", BACKUP_DIR);
    const unsigned index = next_index(path);
    // The longest text, "99\r\n", needs 5 of these 8 bytes with its terminator.
    char text[8];
    const int length = snprintf(text, sizeof(text), "%u\r\n", index);
    // The index moves on only when the copy it names can follow.
    if (!write_whole(path, text, uint32_t(length))) {
        return;
    }
    snprintf(path, sizeof(path), "%s/STRG%u.bak", BACKUP_DIR, index);
    write_image(path, image, uint32_t(size));
}
