#include "core/storage/flash_storage.h"

#include <stdlib.h>
#include <string.h>

#include "core/internal_error/internal_error.h"

namespace {

constexpr uint16_t units_in_image = NV_FlashStorage::storage_size / NV_FlashStorage::block_size;
constexpr uint16_t erased_block_header = 0xFFFF;

// Block header: state in bits 0-1, block number (image offset / 8) in bits 2-12,
// number of 8-byte units minus one in bits 13-15.
uint16_t block_header(uint8_t state, uint16_t block_num, uint8_t units)
{
    return uint16_t(state | (block_num << 2) | ((units - 1) << 13));
}
uint8_t block_state(uint16_t header) { return header & 0x3; }
uint16_t block_num(uint16_t header) { return (header >> 2) & 0x7FF; }
uint16_t block_length(uint16_t header) { return uint16_t(((header >> 13) + 1) * NV_FlashStorage::block_size); }

bool bit_set(const uint8_t *bits, uint16_t i) { return (bits[i / 8] & (1U << (i % 8))) != 0; }
void set_bit(uint8_t *bits, uint16_t i) { bits[i / 8] = uint8_t(bits[i / 8] | (1U << (i % 8))); }

}  // namespace

NV_FlashStorage::NV_FlashStorage(uint8_t *image, uint32_t sector_size, FlashWrite write, FlashRead read,
                                 FlashErase erase, FlashEraseOK erase_ok) :
    mem_buffer(image), flash_sector_size(sector_size), flash_write(write), flash_read(read), flash_erase(erase),
    flash_erase_ok(erase_ok)
{
}

NV_FlashStorage::HeaderKind NV_FlashStorage::classify(uint32_t header)
{
    const uint32_t available = signature | SECTOR_STATE_AVAILABLE;
    if (header != available && (header & available) == available) {
        // Erased, and the mark that follows the erase not (or only partly) written.
        return HeaderKind::blank;
    }
    if ((header & 0xFFFFFF00U) != signature) {
        return HeaderKind::invalid;
    }
    switch (header & 0xFF) {
    case SECTOR_STATE_AVAILABLE:
        return HeaderKind::available;
    case SECTOR_STATE_IN_USE:
        return HeaderKind::in_use;
    case SECTOR_STATE_FULL:
        return HeaderKind::full;
    default:
        return HeaderKind::invalid;
    }
}

bool NV_FlashStorage::read_sector_header(uint8_t sector, uint32_t &header)
{
    uint8_t bytes[sector_header_size];
    if (!flash_read(sector, 0, bytes, sizeof(bytes))) {
        return false;
    }
    memcpy(&header, bytes, sizeof(header));
    return true;
}

bool NV_FlashStorage::write_sector_state(uint8_t sector, SectorState state)
{
    const uint32_t header = signature | state;
    uint8_t bytes[sector_header_size];
    memcpy(bytes, &header, sizeof(bytes));
    return flash_write(sector, 0, bytes, sizeof(bytes));
}

bool NV_FlashStorage::init()
{
    memset(mem_buffer, 0, storage_size);

    uint32_t headers[2];
    if (!read_sector_header(0, headers[0]) || !read_sector_header(1, headers[1])) {
        return false;
    }
    HeaderKind kind[2] = {classify(headers[0]), classify(headers[1])};
    if (kind[0] == HeaderKind::invalid || kind[1] == HeaderKind::invalid) {
        return erase_all();
    }
    auto holds_log = [](HeaderKind k) { return k == HeaderKind::in_use || k == HeaderKind::full; };
    if ((!holds_log(kind[0]) && !holds_log(kind[1])) || kind[0] == kind[1]) {
        // Nothing stored (also a fresh flash), or two logs that cannot be ordered.
        return erase_all();
    }
    // A sector erased but not yet marked available: a power cut came between the erase
    // and the header write, or during that write. Erase it again so that it is surely
    // clean, and mark it.
    for (uint8_t s = 0; s < 2; s++) {
        if (kind[s] == HeaderKind::blank) {
            if (!erase_sector(s, true)) {
                return false;
            }
            kind[s] = HeaderKind::available;
        }
    }

    uint8_t first;
    if (kind[0] == HeaderKind::full) {
        first = 0;
    } else if (kind[1] == HeaderKind::full) {
        first = 1;
    } else {
        first = kind[0] == HeaderKind::in_use ? 0 : 1;
    }
    const uint8_t other = uint8_t(1 - first);

    // When a full sector is to be merged into an in-use one, note which parts of the
    // image the in-use sector already holds: only the rest is copied, so that a copy
    // cut short by a power loss can be completed in the space left.
    uint8_t *covered = nullptr;
    if (kind[first] == HeaderKind::full && kind[other] == HeaderKind::in_use) {
        covered = static_cast<uint8_t *>(calloc(units_in_image / 8, 1));
    }

    // The in-use sector is loaded last, so its write offset is the one kept.
    bool loaded = load_sector(first, nullptr);
    if (loaded && holds_log(kind[other])) {
        loaded = load_sector(other, covered);
    }
    if (!loaded) {
        free(covered);
        return erase_all();
    }
    current_sector = kind[first] == HeaderKind::in_use ? first : other;
    write_error = false;
    reserved_space = 0;

    if (kind[first] == HeaderKind::full) {
        const bool merged = continue_in(other, kind[other], covered);
        free(covered);
        if (!merged) {
            return erase_all();
        }
        if (!erase_sector(first, true)) {
            return false;
        }
    }
    reserved_space = 0;
    return true;
}

// Makes `sector` the current one and writes into it whatever of the image it does not
// yet hold. A sector still available (a power cut came in a switch after the other
// was marked full) is first marked in use.
bool NV_FlashStorage::continue_in(uint8_t sector, HeaderKind kind, const uint8_t *covered)
{
    current_sector = sector;
    if (kind == HeaderKind::available) {
        if (!write_sector_state(sector, SECTOR_STATE_IN_USE)) {
            return false;
        }
        write_offset = sector_header_size;
    }
    if (covered == nullptr) {
        return write_all();
    }
    for (uint16_t offset = 0; offset < storage_size; offset = uint16_t(offset + max_write)) {
        if (slice_needs_copy(offset, covered) && !write(offset, max_write)) {
            return false;
        }
    }
    return true;
}

bool NV_FlashStorage::slice_needs_copy(uint16_t offset, const uint8_t *covered) const
{
    for (uint16_t unit = offset / block_size; unit < (offset + max_write) / block_size; unit++) {
        if (!bit_set(covered, unit) && !all_zero(uint16_t(unit * block_size), block_size)) {
            return true;
        }
    }
    return false;
}

bool NV_FlashStorage::load_sector(uint8_t sector, uint8_t *covered)
{
    uint32_t offset = sector_header_size;
    while (offset < flash_sector_size - block_header_size) {
        uint16_t header;
        if (!flash_read(sector, offset, reinterpret_cast<uint8_t *>(&header), sizeof(header))) {
            return false;
        }
        if (header == erased_block_header) {
            write_offset = offset;
            return true;
        }
        const uint16_t length = block_length(header);
        const uint32_t image_offset = uint32_t(block_num(header)) * block_size;
        const bool inside = offset + block_header_size + length <= flash_sector_size;
        if (block_state(header) == BLOCK_STATE_WRITING) {
            // Cut short while being written: its data is not trusted.
            offset += block_header_size + length;
            continue;
        }
        if (block_state(header) != BLOCK_STATE_VALID || !inside || image_offset + length > storage_size) {
            // Not a block this log writes. Keep what was loaded and take the rest of
            // the sector as used, so that nothing is written over it.
            break;
        }
        if (!flash_read(sector, offset + block_header_size, mem_buffer + image_offset, length)) {
            return false;
        }
        if (covered != nullptr) {
            for (uint16_t unit = 0; unit < length / block_size; unit++) {
                set_bit(covered, uint16_t(image_offset / block_size + unit));
            }
        }
        offset += block_header_size + length;
    }
    write_offset = flash_sector_size;
    return true;
}

bool NV_FlashStorage::write(uint16_t offset, uint16_t length)
{
    if (write_error || uint32_t(offset) + length > storage_size) {
        return false;
    }
    while (length > 0) {
        const uint8_t n = length > max_write ? max_write : uint8_t(length);
        if (flash_sector_size - write_offset < reserved_space + max_write + block_header_size) {
            if (!switch_sectors()) {
                if (!flash_erase_ok()) {
                    return false;
                }
                if (!switch_full_sector()) {
                    return false;
                }
            }
        }
        const uint8_t units = uint8_t((n + block_size - 1) / block_size);
        const uint16_t start = uint16_t(offset - offset % block_size);
        const uint16_t data_length = uint16_t(units * block_size);

        uint16_t header = block_header(BLOCK_STATE_WRITING, uint16_t(offset / block_size), units);
        if (!flash_write(current_sector, write_offset, reinterpret_cast<const uint8_t *>(&header), sizeof(header)) ||
            !flash_write(current_sector, write_offset + block_header_size, mem_buffer + start, data_length)) {
            return false;
        }
        header = uint16_t(header & ~0x3U);
        if (!flash_write(current_sector, write_offset, reinterpret_cast<const uint8_t *>(&header), sizeof(header))) {
            return false;
        }
        write_offset += block_header_size + data_length;

        const uint16_t written = uint16_t(data_length - offset % block_size);
        if (written >= length) {
            return true;
        }
        offset = uint16_t(offset + written);
        length = uint16_t(length - written);
    }
    return true;
}

bool NV_FlashStorage::write_all()
{
    uint16_t offset = 0;
    while (offset < storage_size) {
        const uint16_t slice = storage_size - offset < max_write ? uint16_t(storage_size - offset) : max_write;
        const uint16_t n = whole_writes_length(offset, slice);
        if (!all_zero(offset, n) && !write(offset, n)) {
            return false;
        }
        offset = uint16_t(offset + n);
    }
    return true;
}

// The longest start of the slice at `offset` that ends where no joined units meet; the
// whole slice when the joined units fill it. Each write held back costs at most one
// more block header, which the reserve's spare bytes hold for dozens of them.
uint16_t NV_FlashStorage::whole_writes_length(uint16_t offset, uint16_t length) const
{
    if (!units_joined) {
        return length;
    }
    const uint16_t first = offset / block_size;
    for (uint16_t units = length / block_size; units > 0; units--) {
        const uint16_t last = uint16_t(first + units - 1);
        if (last + 1 >= units_in_image || !units_joined(last)) {
            return uint16_t(units * block_size);
        }
    }
    return length;
}

bool NV_FlashStorage::all_zero(uint16_t offset, uint16_t length) const
{
    for (uint16_t i = 0; i < length; i++) {
        if (mem_buffer[offset + i] != 0) {
            return false;
        }
    }
    return true;
}

bool NV_FlashStorage::switch_sectors()
{
    if (reserved_space != 0) {
        // This sector was entered by a switch and still holds its reserve.
        return false;
    }
    const uint8_t other = uint8_t(1 - current_sector);
    uint32_t header;
    if (!read_sector_header(other, header)) {
        return false;
    }
    if (classify(header) != HeaderKind::available) {
        write_error = true;
        return false;
    }
    // Full first: a power cut between the two writes leaves (full, available), from
    // which the next start-up continues in the available sector.
    if (!write_sector_state(current_sector, SECTOR_STATE_FULL) || !write_sector_state(other, SECTOR_STATE_IN_USE)) {
        return false;
    }
    current_sector = other;
    write_offset = sector_header_size;
    reserved_space = reserve_size;
    return true;
}

bool NV_FlashStorage::erase_sector(uint8_t sector, bool mark_available)
{
    if (!flash_erase(sector)) {
        return false;
    }
    return !mark_available || write_sector_state(sector, SECTOR_STATE_AVAILABLE);
}

bool NV_FlashStorage::erase_all()
{
    write_error = false;
    current_sector = 0;
    write_offset = sector_header_size;
    reserved_space = 0;
    if (!erase_sector(0, false) || !erase_sector(1, true) || !write_sector_state(0, SECTOR_STATE_IN_USE)) {
        // No valid log to write into: refuse writes until the owner starts over again.
        write_error = true;
        return false;
    }
    return true;
}

bool NV_FlashStorage::re_initialise()
{
    if (!flash_erase_ok()) {
        return false;
    }
    if (erase_all() && write_all()) {
        return true;
    }
    // A partial copy would lose the rest of the image at the next boot: refuse writes
    // until the owner starts over again.
    write_error = true;
    return false;
}

bool NV_FlashStorage::switch_full_sector()
{
    if (in_switch_full_sector) {
        NV::internalerror().error(NV_InternalError::error_t::sfs_recursion, __LINE__);
        return false;
    }
    in_switch_full_sector = true;
    const bool ok = protected_switch_full_sector();
    in_switch_full_sector = false;
    return ok;
}

// Both sectors hold logs: write the whole image into this sector's reserve, erase the
// other one and continue there.
bool NV_FlashStorage::protected_switch_full_sector()
{
    write_error = false;
    reserved_space = 0;
    if (!write_all()) {
        return false;
    }
    if (!erase_sector(uint8_t(1 - current_sector), true)) {
        return false;
    }
    return switch_sectors();
}
