/*
 * Maps typed storage areas onto one board image through a fixed table, so that callers can treat
 * an area scattered over several chunks as one contiguous range. A StorageAccess sums its chunk
 * lengths when built, and its block reads and writes share one walk over the table that cuts a
 * request into pieces for hal.storage. Chunks join in table order, so reordering rows of one type
 * moves its data as surely as changing offsets.
 */
#include "core/storage/storage_manager.h"

#include <string.h>

#include "board/chibios/raw_console.h"
#include "board/hal/hal.h"
#include "board/hal/storage.h"

const StorageManager::StorageArea StorageManager::layout[LAYOUT_NUM_AREAS] = {
    {AREA_PARAMS, 0, 1536},
    {AREA_MISSION, 1536, 2422},
    {AREA_RALLY, 3958, 90},
    {AREA_FENCE, 4048, 48},
    {AREA_PARAMS, 4096, 1280},
    {AREA_RALLY, 5376, 300},
    {AREA_FENCE, 5676, 256},
    {AREA_MISSION, 5932, 2132},
    {AREA_KEYS, 8064, 64},
    {AREA_BIND_INFO, 8128, 56},
    {AREA_PARAMS, 8192, 6144},
    {AREA_CAN_DNA, 14336, 1024},
};

void StorageManager::erase()
{
    if (!hal.storage->erase()) {
        console_printf("StorageManager: erase failed\n");
    }
}

uint16_t StorageManager::keys_secret_image_offset()
{
    for (const StorageArea &area : layout) {
        if (area.type == AREA_KEYS) {
            return uint16_t(area.offset + KEYS_SECRET_OFFSET);
        }
    }
    // Reached only if the table has no keys area; with the present table the result is 8064 + 16 =
    // 8080.
    return 0;
}

StorageAccess::StorageAccess(StorageManager::StorageType type_) : type(type_), total_size(0)
{
    for (const StorageManager::StorageArea &area : StorageManager::layout) {
        if (area.type == type) {
            total_size = uint16_t(total_size + area.length);
        }
    }
}

// Walks the area's chunks in layout order, calling chunk(image offset, position in the
// request, length) for each piece of the request.
template <typename Transfer>
bool StorageAccess::transfer(uint16_t offset, size_t n, Transfer &&chunk) const
{
    size_t done = 0;
    for (const StorageManager::StorageArea &area : StorageManager::layout) {
        if (done == n) {
            break;
        }
        if (area.type != type) {
            continue;
        }
        // An offset beyond this chunk is carried into the next one of the type, less this chunk's
        // length.
        if (offset >= area.length) {
            offset = uint16_t(offset - area.length);
            continue;
        }
        size_t count = area.length - offset;
        if (count > n - done) {
            count = n - done;
        }
        // For example, 100 bytes of AREA_PARAMS at offset 1500 become 36 bytes at image offset
        // 1500, then 64 bytes at 4096.
        chunk(uint16_t(area.offset + offset), done, count);
        done += count;
        offset = 0;
    }
    // False when the chunks ran out first; the pieces that fitted have already been transferred.
    return done == n;
}

bool StorageAccess::read_block(void *data, uint16_t offset, size_t n) const
{
    uint8_t *bytes = static_cast<uint8_t *>(data);
    return transfer(offset, n, [bytes](uint16_t image_offset, size_t at, size_t count) {
        hal.storage->read_block(bytes + at, image_offset, count);
    });
}

bool StorageAccess::write_block(uint16_t offset, const void *data, size_t n) const
{
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    return transfer(offset, n, [bytes](uint16_t image_offset, size_t at, size_t count) {
        hal.storage->write_block(image_offset, bytes + at, count);
    });
}
