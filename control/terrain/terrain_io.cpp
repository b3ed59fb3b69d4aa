// The terrain files on the card: the main thread hands one block at a time to the io
// thread through the slot buffer; the io thread reads or writes it and hands it back.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "control/terrain/terrain.h"
#include "core/filesystem/filesystem.h"
#include "core/filesystem/posix_compat.h"

using namespace terrain;

namespace {

constexpr const char *DEFAULT_DIRECTORY = "/NVX/TERRAIN";
// "/N47E008.DAT" and the terminator.
constexpr uint8_t FILE_NAME_LEN = 13;

const char *terrain_directory()
{
    const char *custom = hal.util->get_custom_terrain_directory();
    return custom != nullptr ? custom : DEFAULT_DIRECTORY;
}

}  // namespace

// --- Main thread ---------------------------------------------------------------------------

NV_Terrain::grid_cache *NV_Terrain::find_block_entry(const grid_block &block, GridCacheState preferred)
{
    const int32_t m = margin();
    grid_cache *any = nullptr;
    for (uint8_t i = 0; i < CACHE_SIZE; i++) {
        grid_cache &c = _cache[i];
        if (!same_position(c.grid.lat, block.lat, m) || !same_position(c.grid.lon, block.lon, m) ||
            c.grid.spacing != block.spacing) {
            continue;
        }
        if (c.state.load(std::memory_order_acquire) == preferred) {
            return &c;
        }
        if (any == nullptr) {
            any = &c;
        }
    }
    return any;
}

void NV_Terrain::start_disk_io(const grid_cache &entry, DiskIoState state)
{
    memset(&_disk_block, 0, sizeof(_disk_block));
    memcpy(&_disk_block.block, &entry.grid, sizeof(entry.grid));
    _disk_io_state.store(state, std::memory_order_release);
}

void NV_Terrain::schedule_disk_io()
{
    if (!_io_registered) {
        _io_registered = true;
        hal.scheduler->register_io_process(FUNCTOR_BIND_MEMBER(&NV_Terrain::io_timer, NV_Terrain));
    }
    switch (_disk_io_state.load(std::memory_order_acquire)) {
    case DiskIoDoneRead: {
        grid_cache *c = find_block_entry(_disk_block.block, GRID_CACHE_DISKWAIT);
        if (c != nullptr) {
            if (_disk_block.block.bitmap != 0) {
                memcpy(&c->grid, &_disk_block.block, sizeof(c->grid));
            }
            c->state.store(GRID_CACHE_VALID, std::memory_order_release);
            c->last_access_ms = NV_HAL::millis();
        }
        _disk_io_state.store(DiskIoIdle, std::memory_order_release);
        break;
    }
    case DiskIoDoneWrite: {
        grid_cache *c = find_block_entry(_disk_block.block, GRID_CACHE_DIRTY);
        if (c != nullptr && c->grid.bitmap == _disk_block.block.bitmap) {
            c->state.store(GRID_CACHE_VALID, std::memory_order_release);
        }
        _disk_io_state.store(DiskIoIdle, std::memory_order_release);
        break;
    }
    case DiskIoIdle:
        for (uint8_t i = 0; i < CACHE_SIZE; i++) {
            if (_cache[i].state.load(std::memory_order_acquire) == GRID_CACHE_DISKWAIT) {
                start_disk_io(_cache[i], DiskIoWaitRead);
                return;
            }
        }
        for (uint8_t i = 0; i < CACHE_SIZE; i++) {
            if (_cache[i].state.load(std::memory_order_acquire) == GRID_CACHE_DIRTY) {
                start_disk_io(_cache[i], DiskIoWaitWrite);
                return;
            }
        }
        break;
    default:
        break;
    }
}

// --- Io thread -----------------------------------------------------------------------------

// After a disk error the card is left alone for 5 s; what waits meanwhile is handed
// back at once as if the card had failed it, so that the cache keeps filling from the
// ground station (a vehicle without a card gets its terrain all the same).
void NV_Terrain::io_timer()
{
    const uint8_t state = _disk_io_state.load(std::memory_order_acquire);
    if (state != DiskIoWaitRead && state != DiskIoWaitWrite) {
        return;
    }
    if (_disk_error) {
        if (NV_HAL::millis() - _disk_error_ms <= DISK_RETRY_MS) {
            fail_disk_io();
            return;
        }
        _disk_error = false;
        _disk_error_ms = 0;
    }
    if (!open_file()) {
        fail_disk_io();
        return;
    }
    if (state == DiskIoWaitWrite) {
        write_block();
    } else {
        read_block();
    }
}

void NV_Terrain::note_disk_error()
{
    _disk_error = true;
    _disk_error_ms = NV_HAL::millis();
}

void NV_Terrain::close_file()
{
    if (_fd != -1) {
        NV::FS().close(_fd);
        _fd = -1;
    }
}

// The block goes back as if it were missing from the card: a read becomes an empty block
// for the ground station to fill, a write is dropped (the data stays in the cache).
void NV_Terrain::fail_disk_io()
{
    if (_disk_io_state.load(std::memory_order_acquire) == DiskIoWaitRead) {
        empty_disk_block();
        _disk_io_state.store(DiskIoDoneRead, std::memory_order_release);
    } else {
        _disk_io_state.store(DiskIoDoneWrite, std::memory_order_release);
    }
}

// An empty block at the requested position and spacing.
void NV_Terrain::empty_disk_block()
{
    const int32_t lat = _disk_block.block.lat;
    const int32_t lon = _disk_block.block.lon;
    const uint16_t spacing = _disk_block.block.spacing;
    memset(&_disk_block, 0, sizeof(_disk_block));
    _disk_block.block.lat = lat;
    _disk_block.block.lon = lon;
    _disk_block.block.spacing = spacing;
}

bool NV_Terrain::open_file()
{
    const grid_block &block = _disk_block.block;
    if (_fd != -1 && block.lat_degrees == _file_lat_degrees && block.lon_degrees == _file_lon_degrees) {
        return true;
    }
    const char *directory = terrain_directory();
    const size_t directory_len = strlen(directory);
    if (_file_path == nullptr) {
        _file_path = new (std::nothrow) char[directory_len + FILE_NAME_LEN];
        if (_file_path == nullptr) {
            note_disk_error();
            return false;
        }
    }
    _file_path[0] = '\0';
    strcat(_file_path, directory);
    _file_path[directory_len] = '/';
    file_name(_file_path + directory_len + 1, FILE_NAME_LEN - 1, block.lat_degrees, block.lon_degrees);

    if (!_directory_created) {
        if (NV::FS().mkdir(directory) != 0 && errno != NV_EEXIST) {
            note_disk_error();
            return false;
        }
        _directory_created = true;
    }
    close_file();
    _fd = NV::FS().open(_file_path, NV_O_RDWR | NV_O_CREAT);
    if (_fd == -1) {
        note_disk_error();
        return false;
    }
    _file_lat_degrees = block.lat_degrees;
    _file_lon_degrees = block.lon_degrees;
    return true;
}

// A failed seek is a disk error: the file is closed and the block handed back.
bool NV_Terrain::seek_slot()
{
    const int32_t offset = int32_t(file_offset(_disk_block.block));
    if (NV::FS().lseek(_fd, offset, NV_SEEK_SET) == offset) {
        return true;
    }
    close_file();
    note_disk_error();
    fail_disk_io();
    return false;
}

void NV_Terrain::write_block()
{
    if (!seek_slot()) {
        return;
    }
    _disk_block.block.crc = block_crc(_disk_block.block);
    // A card that refuses the data may say so only when it is flushed.
    if (NV::FS().write(_fd, _disk_block.buffer, SLOT_SIZE) != int32_t(SLOT_SIZE) || NV::FS().fsync(_fd) != 0) {
        close_file();
        note_disk_error();
    }
    _disk_io_state.store(DiskIoDoneWrite, std::memory_order_release);
}

void NV_Terrain::read_block()
{
    const grid_block requested = _disk_block.block;
    // A slot beyond the file's end is missing; seeking there would grow the file to it,
    // holding the card (and the log's writes) for as long as that takes.
    const int32_t file_size = NV::FS().lseek(_fd, 0, NV_SEEK_END);
    if (file_size >= 0 && uint32_t(file_size) < file_offset(requested) + SLOT_SIZE) {
        empty_disk_block();
        _disk_io_state.store(DiskIoDoneRead, std::memory_order_release);
        return;
    }
    if (!seek_slot()) {
        return;
    }
    const int32_t got = NV::FS().read(_fd, _disk_block.buffer, SLOT_SIZE);
    if (got < 0 ||
        !slot_holds_block(_disk_block, uint32_t(got), requested.lat, requested.lon, grid_spacing(), margin())) {
        // A missing or bad block reads as empty and is filled from the ground station.
        _disk_block.block = requested;
        empty_disk_block();
    }
    _disk_io_state.store(DiskIoDoneRead, std::memory_order_release);
}
