/*
 * Mounts a FAT12, FAT16 or FAT32 volume and manages its allocation table, free-space record and
 * table of open files. mount looks for a boot sector at sector 0 and then in the partitions, and
 * mount_at takes the geometry from it. FAT and FSInfo sectors pass through a single one-sector
 * window, so a load may replace what an earlier pointer into window_ showed. Changes gather in
 * that window and in a few counters until the window is reused or commit writes them out. forget
 * drops this state without writing.
 */
#include "platform/fat/volume.h"

#include <string.h>

#include "platform/fat/bytes.h"
#include "platform/fat/volume_internal.h"

namespace fat {

namespace {

constexpr uint32_t kPartitionTable = 446;
constexpr uint32_t kPartitionCount = 4;
constexpr uint8_t kGptProtective = 0xEE;

struct BootFields {
    uint32_t sectors_per_cluster;
    uint32_t reserved;
    uint32_t fats;
    uint32_t root_entries;
    uint32_t total;
    uint32_t fat_size;
};

BootFields boot_fields(const uint8_t* b)
{
    BootFields f;
    f.sectors_per_cluster = b[13];
    f.reserved = load16(b + 14);
    f.fats = b[16];
    f.root_entries = load16(b + 17);
    // A zero 16-bit field means that the value is in the 32-bit one; the same holds for the FAT
    // size.
    f.total = load16(b + 19) != 0 ? load16(b + 19) : load32(b + 32);
    f.fat_size = load16(b + 22) != 0 ? load16(b + 22) : load32(b + 36);
    return f;
}

bool plausible_boot_sector(const uint8_t* b, const BootFields& f)
{
    const bool jump = b[0] == 0xE9 || (b[0] == 0xEB && b[2] == 0x90);
    const uint32_t spc = f.sectors_per_cluster;
    // spc & (spc - 1) is 0 only for powers of two: 8 & 7 is 0, while 6 & 5 is 4.
    return jump && has_boot_signature(b) && load16(b + 11) == kSectorSize && spc != 0 &&
           (spc & (spc - 1)) == 0 && f.reserved != 0 && (f.fats == 1 || f.fats == 2) &&
           f.total != 0 && f.fat_size != 0 && f.root_entries % kEntriesPerSector == 0;
}

// The cluster count alone decides the type; the type text in the boot sector is not consulted.
FatType type_for(uint64_t clusters)
{
    if (clusters < kMinFat16Clusters) {
        return FatType::kFat12;
    }
    return clusters < kMinFat32Clusters ? FatType::kFat16 : FatType::kFat32;
}

uint64_t fat_bytes(FatType type, uint64_t entries)
{
    switch (type) {
    case FatType::kFat32:
        return entries * 4;
    case FatType::kFat16:
        return entries * 2;
    default:
        // Two 12-bit entries share three bytes, rounded up: 5 entries take 8 bytes.
        return (entries * 3 + 1) / 2;
    }
}

}  // namespace

Result Volume::read_sectors(uint8_t* buffer, uint32_t sector, uint32_t count)
{
    return disk_read(kDrive, buffer, sector, count) == kDiskOk ? FR_OK : FR_DISK_ERR;
}

Result Volume::write_sectors(const uint8_t* buffer, uint32_t sector, uint32_t count)
{
    if (write_protected_) {
        return FR_WRITE_PROTECTED;
    }
    return disk_write(kDrive, buffer, sector, count) == kDiskOk ? FR_OK : FR_DISK_ERR;
}

Result Volume::sync_disk()
{
    return disk_ioctl(kDrive, kIoctlSync, nullptr) == kDiskOk ? FR_OK : FR_DISK_ERR;
}

Result Volume::load_window(uint32_t sector)
{
    if (sector == window_sector_) {
        return FR_OK;
    }
    // Pending changes must go out before the buffer is reused. If that fails, the window keeps its
    // sector and stays dirty.
    Result r = flush_window();
    if (r != FR_OK) {
        return r;
    }
    r = read_sectors(window_, sector, 1);
    // A failed read may have left anything in the buffer, so no later call may take it for a
    // cached sector.
    window_sector_ = r == FR_OK ? sector : kNoSector;
    return r;
}

Result Volume::flush_window()
{
    if (!window_dirty_) {
        return FR_OK;
    }
    Result r = write_sectors(window_, window_sector_, 1);
    // The first comparison keeps the unsigned subtraction from wrapping for sectors before the
    // FAT. Only the copy at fat_start_ is ever loaded, so the others are brought up to date from
    // here.
    const bool in_fat = window_sector_ >= fat_start_ && window_sector_ - fat_start_ < fat_size_;
    for (uint32_t copy = 1; r == FR_OK && in_fat && copy < fat_copies_; copy++) {
        r = write_sectors(window_, window_sector_ + copy * fat_size_, 1);
    }
    // The window stays dirty until the last copy is written, so a retry writes them all again.
    if (r == FR_OK) {
        window_dirty_ = false;
    }
    return r;
}

// Ends every operation that changed the volume: the window and the free-space record
// go to the disk.
Result Volume::commit()
{
    Result r = flush_window();
    if (r != FR_OK || !fsinfo_dirty_ || fsinfo_sector_ == 0) {
        return r;
    }
    r = load_window(fsinfo_sector_);
    if (r != FR_OK) {
        return r;
    }
    store32(window_ + kFsInfoFreeCount, free_count_);
    // A hint that names no cluster, such as the initial 1, is stored as unknown.
    store32(window_ + kFsInfoNextFree, valid_cluster(last_allocated_) ? last_allocated_ : kUnknownCount);
    window_dirty_ = true;
    r = flush_window();
    if (r == FR_OK) {
        fsinfo_dirty_ = false;
    }
    return r;
}

void Volume::unmount()
{
    if (mounted()) {
        // The volume is let go whatever this returns.
        write_back();
    }
    forget();
}

Result Volume::write_back()
{
    // Writers are synced before commit, so that what they leave in the window or the free count
    // still goes out. The first failure ends the pass.
    for (const OpenRecord& rec : open_) {
        if (rec.writer != nullptr) {
            const Result r = rec.writer->sync();
            if (r != FR_OK) {
                return r;
            }
        }
    }
    return commit();
}

void Volume::forget()
{
    type_ = FatType::kNone;
    // A File carries the mount_id_ of its own mount, so a new number sets files of an earlier
    // mount apart.
    mount_id_++;
    window_sector_ = kNoSector;
    window_dirty_ = false;
    fsinfo_dirty_ = false;
    memset(open_, 0, sizeof open_);
}

Result Volume::mount()
{
    forget();
    const DiskStatus status = disk_initialize(kDrive);
    if (status & (kDiskNotInitialised | kDiskNoMedium)) {
        return FR_NOT_READY;
    }
    write_protected_ = (status & kDiskWriteProtected) != 0;
    uint32_t disk_sectors = 0;
    if (disk_ioctl(kDrive, kIoctlSectorCount, &disk_sectors) != kDiskOk) {
        disk_sectors = 0;  // unknown: volumes are not checked against the disk size
    }
    Result r = load_window(0);
    if (r != FR_OK) {
        return r;
    }
    r = mount_at(0, disk_sectors);
    // Success and disk errors both end the search; only a sector that is no FAT boot sector leads
    // on to the partition table.
    if (r != FR_NO_FILESYSTEM) {
        return r;
    }
    r = load_window(0);
    if (r != FR_OK || !has_boot_signature(window_)) {
        return r != FR_OK ? r : FR_NO_FILESYSTEM;
    }
    // The whole table is copied first, because loading a partition's boot sector replaces sector 0
    // in the window.
    uint32_t starts[kPartitionCount], sizes[kPartitionCount];
    for (uint32_t i = 0; i < kPartitionCount; i++) {
        // Four 16-byte entries: the type is at byte 4, the first sector at 8 and the length at 12.
        // Type 0 is an unused entry.
        const uint8_t* p = window_ + kPartitionTable + 16 * i;
        const bool usable = p[4] != 0 && p[4] != kGptProtective;
        starts[i] = usable ? load32(p + 8) : 0;
        sizes[i] = load32(p + 12);
    }
    for (uint32_t i = 0; i < kPartitionCount; i++) {
        const uint32_t start = starts[i];
        if (start == 0 || sizes[i] == 0 || (disk_sectors != 0 && start >= disk_sectors)) {
            continue;
        }
        uint32_t limit = sizes[i];
        // An entry that runs past the disk is cut to it: start 2048 and size 10000 on 8000 sectors
        // give a limit of 5952.
        if (disk_sectors != 0 && uint64_t(start) + limit > disk_sectors) {
            limit = disk_sectors - start;
        }
        r = load_window(start);
        if (r == FR_OK) {
            r = mount_at(start, limit);
        }
        if (r != FR_NO_FILESYSTEM) {
            return r;
        }
    }
    return FR_NO_FILESYSTEM;
}

// Checks the boot sector in the window (sector `start`) and takes the volume's geometry
// from it. `limit`: the sectors available from start, 0 when unknown.
Result Volume::mount_at(uint32_t start, uint32_t limit)
{
    const uint8_t* b = window_;
    const BootFields f = boot_fields(b);
    // The last sector must also fit in 32 bits, or the sector arithmetic of a mounted volume could
    // wrap.
    if (!plausible_boot_sector(b, f) || (limit != 0 && f.total > limit) ||
        uint64_t(start) + f.total > 0xFFFFFFFFu) {
        return FR_NO_FILESYSTEM;
    }
    const uint64_t root_sectors = f.root_entries / kEntriesPerSector;
    const uint64_t system = f.reserved + uint64_t(f.fats) * f.fat_size + root_sectors;
    if (system >= f.total) {
        return FR_NO_FILESYSTEM;
    }
    // For example, 40000 sectors with 1 reserved, two FATs of 40 and 512 root entries (32 sectors)
    // leave 39887; at 4 sectors each that is 9971 clusters, so FAT16. Its 9973 entries need 19946
    // bytes, and 40 FAT sectors hold 20480.
    const uint64_t clusters = (f.total - system) / f.sectors_per_cluster;
    const FatType type = type_for(clusters);
    // Cluster numbers start at 2, hence the two extra entries. A FAT too short for its clusters
    // would let fat_get read beyond it.
    if (clusters == 0 || clusters > kMaxFat32Clusters ||
        fat_bytes(type, clusters + 2) > uint64_t(f.fat_size) * kSectorSize) {
        return FR_NO_FILESYSTEM;
    }
    fat_start_ = start + f.reserved;
    fat_copies_ = uint8_t(f.fats);
    if (type == FatType::kFat32) {
        const uint32_t flags = load16(b + 40);
        root_cluster_ = load32(b + 44);
        if (f.root_entries != 0 || load16(b + 22) != 0 || load16(b + 42) != 0 ||
            root_cluster_ < 2 || root_cluster_ >= clusters + 2) {
            return FR_NO_FILESYSTEM;
        }
        if (flags & 0x80) {  // one active FAT, no mirroring
            if ((flags & 0x0F) >= f.fats) {
                return FR_NO_FILESYSTEM;
            }
            // Flags of 0x81 select copy 1: fat_start_ moves on by one FAT, and flush_window then
            // writes that copy alone.
            fat_start_ += (flags & 0x0F) * f.fat_size;
            fat_copies_ = 1;
        }
        const uint32_t fsinfo = load16(b + 48);
        // 0 stands for no FSInfo sector and keeps commit from writing one.
        fsinfo_sector_ = (fsinfo != 0 && fsinfo < f.reserved) ? start + fsinfo : 0;
    } else {
        if (f.root_entries == 0) {
            return FR_NO_FILESYSTEM;
        }
        root_sector_ = start + f.reserved + f.fats * f.fat_size;
        root_entries_ = f.root_entries;
        fsinfo_sector_ = 0;
    }
    volume_start_ = start;
    fat_size_ = f.fat_size;
    sectors_per_cluster_ = uint8_t(f.sectors_per_cluster);
    fat_entries_ = uint32_t(clusters) + 2;
    data_start_ = start + uint32_t(system);
    free_count_ = kUnknownCount;
    // allocate steps forward before it looks, so 1 makes the first search begin at cluster 2.
    last_allocated_ = 1;
    // Set after the last check, so that a refused volume leaves type_ at kNone. read_fsinfo
    // follows because it needs fat_entries_.
    type_ = type;
    read_fsinfo();
    return FR_OK;
}

// Takes the free count and the allocation hint from the FSInfo sector when it is
// well formed and plausible; otherwise the free count is counted when first asked.
void Volume::read_fsinfo()
{
    if (fsinfo_sector_ == 0) {
        return;
    }
    const uint8_t* w = window_;
    // The load must stay first in this condition: w points into the window and shows the FSInfo
    // sector only afterwards.
    if (load_window(fsinfo_sector_) != FR_OK || load32(w) != kFsInfoLeadSignature ||
        load32(w + 484) != kFsInfoStructSignature || load32(w + 508) != kFsInfoTrailSignature) {
        // Forgetting the sector keeps commit from storing counts over something that is not
        // FSInfo. The mount itself goes on.
        fsinfo_sector_ = 0;
        return;
    }
    const uint32_t free_count = load32(w + kFsInfoFreeCount);
    const uint32_t next_free = load32(w + kFsInfoNextFree);
    if (free_count <= fat_entries_ - 2) {
        free_count_ = free_count;
    }
    if (valid_cluster(next_free)) {
        last_allocated_ = next_free;
    }
}

Result Volume::check_writable() const
{
    if (!mounted()) {
        return FR_NOT_ENABLED;
    }
    return write_protected_ ? FR_WRITE_PROTECTED : FR_OK;
}

// Entry values from here up end a chain.
uint32_t Volume::chain_end() const
{
    return type_ == FatType::kFat32 ? 0x0FFFFFF8 : type_ == FatType::kFat16 ? 0xFFF8 : 0xFF8;
}

uint32_t Volume::cluster_sector(uint32_t cluster) const
{
    // Cluster 2 is the first in the data area: with data_start_ 113 and 4 sectors per cluster,
    // cluster 5 begins at sector 125.
    return data_start_ + (cluster - 2) * sectors_per_cluster_;
}

Result Volume::fat_get(uint32_t cluster, uint32_t& value)
{
    if (!valid_cluster(cluster)) {
        return FR_INT_ERR;
    }
    Result r;
    switch (type_) {
    case FatType::kFat32:
        r = load_window(fat_start_ + cluster / 128);
        // The top four bits of a FAT32 entry are reserved and take no part in the value. As in the
        // other cases, value counts only with FR_OK.
        value = load32(window_ + (cluster % 128) * 4) & 0x0FFFFFFF;
        return r;
    case FatType::kFat16:
        r = load_window(fat_start_ + cluster / 256);
        value = load16(window_ + (cluster % 256) * 2);
        return r;
    default: {
        const uint32_t offset = cluster + cluster / 2;  // 12-bit entries may straddle sectors
        r = load_window(fat_start_ + offset / kSectorSize);
        if (r != FR_OK) {
            return r;
        }
        // The low byte is saved before the second load may replace the window. Cluster 341 has
        // offset 511, so its two bytes lie in different sectors.
        uint32_t pair = window_[offset % kSectorSize];
        r = load_window(fat_start_ + (offset + 1) / kSectorSize);
        pair |= uint32_t(window_[(offset + 1) % kSectorSize]) << 8;
        value = (cluster & 1) ? pair >> 4 : pair & 0xFFF;
        return r;
    }
    }
}

Result Volume::fat_put(uint32_t cluster, uint32_t value)
{
    if (!valid_cluster(cluster)) {
        return FR_INT_ERR;
    }
    Result r;
    switch (type_) {
    case FatType::kFat32: {
        r = load_window(fat_start_ + cluster / 128);
        uint8_t* p = window_ + (cluster % 128) * 4;
        // The reserved top four bits keep what the disk holds.
        store32(p, (load32(p) & 0xF0000000) | (value & 0x0FFFFFFF));
        break;
    }
    case FatType::kFat16:
        r = load_window(fat_start_ + cluster / 256);
        store16(window_ + (cluster % 256) * 2, value);
        break;
    default: {
        const uint32_t offset = cluster + cluster / 2;
        r = load_window(fat_start_ + offset / kSectorSize);
        if (r != FR_OK) {
            return r;
        }
        uint8_t* p = window_ + offset % kSectorSize;
        *p = (cluster & 1) ? uint8_t((*p & 0x0F) | (value << 4)) : uint8_t(value);
        // Marked before the second load, so that when the entry straddles sectors the first half
        // is written out. For cluster 341 and value 0xABC, byte 511 gets 0xC in its upper half and
        // the next sector starts with 0xAB.
        window_dirty_ = true;
        r = load_window(fat_start_ + (offset + 1) / kSectorSize);
        p = window_ + (offset + 1) % kSectorSize;
        *p = (cluster & 1) ? uint8_t(value >> 4) : uint8_t((*p & 0xF0) | ((value >> 8) & 0x0F));
        break;
    }
    }
    if (r == FR_OK) {
        window_dirty_ = true;
    }
    return r;
}

// The cluster after `cluster` in its chain, 0 at the end. A link to a free, reserved or
// bad cluster, or outside the volume, is corruption.
Result Volume::next_cluster(uint32_t cluster, uint32_t& next)
{
    uint32_t value;
    const Result r = fat_get(cluster, value);
    if (r != FR_OK) {
        return r;
    }
    // End marks are tested first, because they are not valid clusters and would pass for
    // corruption below.
    if (value >= chain_end()) {
        next = 0;
        return FR_OK;
    }
    if (!valid_cluster(value)) {
        return FR_INT_ERR;
    }
    next = value;
    return FR_OK;
}

// Takes a free cluster, marks it as the end of a chain and links it after `previous`
// (0: a new chain). FR_DENIED when the volume is full.
Result Volume::allocate(uint32_t previous, uint32_t& cluster)
{
    if (free_count_ == 0) {
        return FR_DENIED;
    }
    // Searching from just behind the previous cluster tends to keep a file contiguous; a new chain
    // starts behind the last allocation.
    uint32_t c = valid_cluster(previous) ? previous : last_allocated_;
    for (uint32_t tried = 0; tried < fat_entries_ - 2; tried++) {
        // Wraps so that each cluster is tried once: with 100 entries and previous 98 the order is
        // 99, 2, 3 and on to 98.
        if (++c >= fat_entries_) {
            c = 2;
        }
        uint32_t value;
        Result r = fat_get(c, value);
        if (r != FR_OK) {
            return r;
        }
        if (value != 0) {
            continue;
        }
        // The end mark comes before the link, so a failure between the two leaves an unused
        // cluster marked as taken, not a chain that runs into a free one.
        r = fat_put(c, kEndOfChain);
        if (r == FR_OK && previous != 0) {
            r = fat_put(previous, c);
        }
        if (r != FR_OK) {
            return r;
        }
        if (free_count_ != kUnknownCount) {
            free_count_--;
        }
        last_allocated_ = c;
        fsinfo_dirty_ = true;
        cluster = c;
        return FR_OK;
    }
    // A full round found nothing, so the count is now known to be 0 and the next call returns
    // without a scan.
    free_count_ = 0;
    fsinfo_dirty_ = true;
    return FR_DENIED;
}

// Frees a chain. Steps are bounded by the volume size, so a cyclic chain ends.
Result Volume::free_chain(uint32_t cluster)
{
    for (uint32_t steps = 0; steps < fat_entries_; steps++) {
        uint32_t value;
        // The link is read before the entry is cleared, as clearing destroys the only way to the
        // next cluster.
        Result r = fat_get(cluster, value);
        if (r != FR_OK || value == 0) {
            return r;  // a link to a free cluster ends a damaged chain
        }
        r = fat_put(cluster, 0);
        if (r != FR_OK) {
            return r;
        }
        // A count taken from FSInfo may have been too high; the limit keeps it within the number
        // of clusters.
        if (free_count_ != kUnknownCount && free_count_ < fat_entries_ - 2) {
            free_count_++;
        }
        fsinfo_dirty_ = true;
        if (value >= chain_end()) {
            return FR_OK;
        }
        if (!valid_cluster(value)) {
            return FR_INT_ERR;
        }
        cluster = value;
    }
    return FR_INT_ERR;
}

Result Volume::zero_cluster(uint32_t cluster)
{
    // The window serves as the zero buffer below, so its pending changes must go out first.
    Result r = flush_window();
    if (r != FR_OK) {
        return r;
    }
    memset(window_, 0, sizeof window_);
    const uint32_t first = cluster_sector(cluster);
    // While the writes run the buffer matches no known sector; after success it truly equals the
    // last one written and can serve as its cached copy.
    window_sector_ = kNoSector;
    for (uint32_t i = 0; i < sectors_per_cluster_ && r == FR_OK; i++) {
        r = write_sectors(window_, first + i, 1);
    }
    if (r == FR_OK) {
        window_sector_ = first + sectors_per_cluster_ - 1;
    }
    return r;
}

Result Volume::free_clusters(uint32_t& count)
{
    if (!mounted()) {
        return FR_NOT_ENABLED;
    }
    // The FAT is scanned only while the count is unknown; allocate and free_chain keep it current
    // afterwards, and the next commit stores it.
    if (free_count_ == kUnknownCount) {
        uint32_t n = 0;
        for (uint32_t c = 2; c < fat_entries_; c++) {
            uint32_t value;
            const Result r = fat_get(c, value);
            if (r != FR_OK) {
                return r;
            }
            n += value == 0;
        }
        free_count_ = n;
        fsinfo_dirty_ = true;
    }
    count = free_count_;
    return FR_OK;
}

Result Volume::lock(const Entry& entry, File* writer, uint8_t& slot)
{
    const bool write = writer != nullptr;
    int free_slot = -1;
    for (uint32_t i = 0; i < kMaxOpenFiles; i++) {
        OpenRecord& rec = open_[i];
        if (rec.readers == 0 && rec.writers == 0) {
            // The search goes on after a free slot is found, since a later record may already
            // belong to this entry.
            if (free_slot < 0) {
                free_slot = int(i);
            }
            continue;
        }
        // A file is known by the place of its directory entry. Readers may join a writer and a
        // writer may join readers; only a second writer is refused.
        if (rec.sector == entry.sector && rec.offset == entry.offset) {
            if (write && rec.writers != 0) {
                return FR_LOCKED;  // two writers would each grow the chain
            }
            (write ? rec.writers : rec.readers)++;
            if (write) {
                rec.writer = writer;
            }
            slot = uint8_t(i);
            return FR_OK;
        }
    }
    if (free_slot < 0) {
        return FR_TOO_MANY_OPEN_FILES;
    }
    open_[free_slot] = OpenRecord{entry.sector, entry.offset, uint8_t(write ? 0 : 1), uint8_t(write ? 1 : 0), writer};
    slot = uint8_t(free_slot);
    return FR_OK;
}

void Volume::unlock(uint8_t slot, bool write)
{
    OpenRecord& rec = open_[slot];
    uint8_t& count = write ? rec.writers : rec.readers;
    // A count that is already 0, as after forget, must not wrap to 255.
    if (count > 0) {
        count--;
    }
    if (write) {
        // Without this write_back would call sync on a file that has given up its slot.
        rec.writer = nullptr;
    }
}

bool Volume::is_open(const Entry& entry) const
{
    for (const OpenRecord& rec : open_) {
        // unlock leaves the old place in a freed record, so the counts must be checked along with
        // it.
        if ((rec.readers != 0 || rec.writers != 0) && rec.sector == entry.sector && rec.offset == entry.offset) {
            return true;
        }
    }
    return false;
}

}  // namespace fat
