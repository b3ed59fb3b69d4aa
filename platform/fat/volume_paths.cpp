// The path operations of a Volume: open, directories, stat, unlink, mkdir, rename
// and time stamps.

#include <string.h>

#include "platform/fat/bytes.h"
#include "platform/fat/volume.h"
#include "platform/fat/volume_internal.h"

namespace fat {

namespace {

// The packed stamp holds the time in its low half and the date in its high half: 0x5A216000 stores
// 0x6000 at offset 22 and 0x5A21 at offset 24.
void set_modified(uint8_t* raw, uint32_t fattime)
{
    store16(raw + 22, fattime);
    store16(raw + 24, fattime >> 16);
}

// A short entry without name: attributes and all time stamps.
void new_entry(uint8_t* raw, uint8_t attributes, uint32_t fattime)
{
    // Clearing the whole entry also sets start cluster and size to 0, which is how an empty file
    // without a chain is recorded. It wipes the name too, so a name has to be written after this
    // call.
    memset(raw, 0, kEntrySize);
    raw[11] = attributes;
    store16(raw + 14, fattime);        // created
    store16(raw + 16, fattime >> 16);
    store16(raw + 18, fattime >> 16);  // last access
    set_modified(raw, fattime);
}

// Leaves info.name alone; stat fills it separately because the raw entry does not hold the long
// name.
void fill_info(const uint8_t* raw, FileInfo& info)
{
    info.size = load32(raw + 28);
    info.time = load16(raw + 22);
    info.date = load16(raw + 24);
    info.attributes = raw[11];
}

}  // namespace

// Works in three stages: checks that change nothing, then the changes on disk (new entry or
// truncation) under a lock, and last the fields of the File. The fields are set only after the
// commit succeeded, so a failed open does not leave a half-initialised handle behind.
Result Volume::open(File& file, const char* path, uint8_t mode)
{
    if (file.check(0) == FR_OK) {
        return FR_INVALID_PARAMETER;  // still open
    }
    if (!mounted()) {
        return FR_NOT_ENABLED;
    }
    // Access must include read or write, and the two create modes exclude each other.
    // kCreateAlways alone is therefore refused with FR_INVALID_PARAMETER.
    const uint8_t access = mode & (kRead | kWrite);
    const bool create = (mode & (kCreateAlways | kOpenAlways)) != 0;
    if (access == 0 || (mode & ~(kRead | kWrite | kCreateAlways | kOpenAlways)) != 0 ||
        ((mode & kCreateAlways) && (mode & kOpenAlways))) {
        return FR_INVALID_PARAMETER;
    }
    Target t;
    Result r = resolve(path, t);
    if (r != FR_OK || t.root) {
        return r != FR_OK ? r : FR_INVALID_NAME;
    }
    const bool truncate = t.found && (mode & kCreateAlways);
    if (!t.found && !create) {
        return FR_NO_FILE;
    }
    if (t.found) {
        const uint8_t attributes = t.entry.raw[11];
        if (attributes & (kAttrDirectory | kAttrVolumeLabel)) {
            return FR_DENIED;
        }
        // Truncation counts as a change even when only read access is asked for, so a read-only
        // file refuses kRead with kCreateAlways.
        if ((access & kWrite || truncate) && (attributes & kAttrReadOnly)) {
            return FR_DENIED;
        }
        // Another open File keeps its own start cluster and size; truncating beneath it would
        // leave it using freed clusters.
        if (truncate && is_open(t.entry)) {
            return FR_LOCKED;
        }
        // Cluster 0 is legal here and means an empty file; any other value must lie in the
        // volume's range before a chain is followed or freed from it.
        if (entry_cluster(t.entry.raw) != 0 && !valid_cluster(entry_cluster(t.entry.raw))) {
            return FR_INT_ERR;
        }
    }
    if ((access & kWrite) || !t.found || truncate) {
        r = check_writable();
        if (r != FR_OK) {
            return r;
        }
    }
    const uint32_t now = get_fattime();
    if (!t.found) {
        uint8_t raw[kEntrySize];
        new_entry(raw, kAttrArchive, now);
        r = create_entry(t.dir, raw, t.entry);
    }
    uint8_t slot = 0;
    bool locked = false;
    if (r == FR_OK) {
        // A writer passes its File to the lock, a reader passes null. The slot returned is kept in
        // the File, and the failure path below needs it as well.
        r = lock(t.entry, (access & kWrite) ? &file : nullptr, slot);
        locked = r == FR_OK;
    }
    if (r == FR_OK && truncate) {
        // The entry forgets the chain before the chain is freed: a crash in between
        // loses clusters rather than leaving them in two places.
        const uint32_t old_chain = entry_cluster(t.entry.raw);
        r = load_window(t.entry.sector);
        if (r == FR_OK) {
            uint8_t* e = window_ + t.entry.offset;
            set_entry_cluster(e, 0);
            store32(e + 28, 0);
            set_modified(e, now);
            e[11] |= kAttrArchive;
            window_dirty_ = true;
            // The copy in t.entry must follow the sector: start_ and size_ are taken from it below
            // and have to come out as 0 after truncation.
            memcpy(t.entry.raw, e, kEntrySize);
        }
        if (r == FR_OK && old_chain != 0) {
            r = free_chain(old_chain);
        }
    }
    // The commit runs even when an earlier step failed, because sectors may already have been
    // changed. The first error is the one reported.
    const Result committed = commit();
    if (r == FR_OK) {
        r = committed;
    }
    if (r != FR_OK) {
        // Without this the entry would stay locked with no File left to release it.
        if (locked) {
            unlock(slot, access & kWrite);
        }
        return r;
    }
    file.volume_ = this;
    file.mount_id_ = mount_id_;
    file.mode_ = access;
    file.lock_slot_ = slot;
    file.modified_ = false;
    file.buffer_dirty_ = false;
    file.start_ = entry_cluster(t.entry.raw);
    file.size_ = load32(t.entry.raw + 28);
    file.position_ = 0;
    file.cluster_ = 0;
    file.cluster_index_ = 0;
    file.entry_sector_ = t.entry.sector;
    file.entry_offset_ = t.entry.offset;
    // kNoSector marks the buffer as holding nothing, so it cannot be mistaken for a sector already
    // read.
    file.buffer_sector_ = kNoSector;
    return FR_OK;
}

Result Volume::opendir(Dir& dir, const char* path)
{
    if (!mounted()) {
        return FR_NOT_ENABLED;
    }
    Target t;
    Result r = resolve(path, t);
    if (r != FR_OK) {
        return r;
    }
    // The root has no entry of its own, so its start comes from the volume; other directories take
    // theirs from the entry, where cluster 0 is not accepted.
    uint32_t start = root_dir();
    if (!t.root) {
        if (!t.found || !(t.entry.raw[11] & kAttrDirectory)) {
            return FR_NO_PATH;
        }
        start = entry_cluster(t.entry.raw);
        if (!valid_cluster(start)) {
            return FR_INT_ERR;
        }
    }
    r = dir_seek(dir.position_, start, 0);
    if (r != FR_OK) {
        return r;
    }
    dir.volume_ = this;
    dir.mount_id_ = mount_id_;
    dir.ended_ = false;
    return FR_OK;
}

// Shared front end of stat, unlink, rename and utime. With `change` set the volume must be
// writable, otherwise mounted is enough. The root resolves but has no entry to work on, so it
// gives FR_INVALID_NAME.
Result Volume::resolve_existing(const char* path, bool change, Target& target)
{
    Result r = change ? check_writable() : mounted() ? FR_OK : FR_NOT_ENABLED;
    if (r == FR_OK) {
        r = resolve(path, target);
    }
    if (r != FR_OK || target.root || !target.found) {
        return r != FR_OK ? r : target.root ? FR_INVALID_NAME : FR_NO_FILE;
    }
    return FR_OK;
}

Result Volume::stat(const char* path, FileInfo& info)
{
    Target t;
    const Result r = resolve_existing(path, false, t);
    if (r != FR_OK) {
        return r;
    }
    fill_info(t.entry.raw, info);
    // name_ is volume state left by resolving the path, so it has to be read before another path
    // is resolved.
    encode_name(name_, name_length_, info.name, sizeof info.name);
    return FR_OK;
}

Result Volume::unlink(const char* path)
{
    Target t;
    Result r = resolve_existing(path, true, t);
    if (r != FR_OK) {
        return r;
    }
    const uint8_t attributes = t.entry.raw[11];
    if (attributes & kAttrReadOnly) {
        return FR_DENIED;
    }
    // An open File remembers the sector and offset of its entry and its start cluster, all of
    // which would go stale.
    if (is_open(t.entry)) {
        return FR_LOCKED;
    }
    const uint32_t chain = entry_cluster(t.entry.raw);
    if (chain != 0 && !valid_cluster(chain)) {
        return FR_INT_ERR;
    }
    // A directory owns at least the cluster with its dot entries, so a chain of 0 means a damaged
    // volume. One that still has contents is refused with FR_DENIED.
    if (attributes & kAttrDirectory) {
        bool empty = false;
        r = chain != 0 ? dir_is_empty(chain, empty) : FR_INT_ERR;
        if (r != FR_OK || !empty) {
            return r != FR_OK ? r : FR_DENIED;
        }
    }
    // The entry goes before its chain is freed, as in open: an interruption can leave lost
    // clusters but no entry pointing at free ones.
    r = remove_entry(t.entry);
    if (r == FR_OK && chain != 0) {
        r = free_chain(chain);
    }
    const Result committed = commit();
    return r != FR_OK ? r : committed;
}

// A zeroed cluster with the "." and ".." entries of a new directory.
Result Volume::make_dir_cluster(uint32_t parent, uint32_t fattime, uint32_t& cluster)
{
    Result r = allocate(0, cluster);
    if (r == FR_OK) {
        // A first name byte of 0 ends a directory, so the zeroed rest of the cluster reads as
        // empty after the two dot entries.
        r = zero_cluster(cluster);
    }
    if (r == FR_OK) {
        r = load_window(cluster_sector(cluster));
    }
    if (r != FR_OK) {
        return r;
    }
    new_entry(window_, kAttrDirectory, fattime);
    // Must come after new_entry, which clears all 32 bytes. The space-padded name then gets its
    // dots.
    memset(window_, ' ', kShortNameLength);
    window_[0] = '.';
    set_entry_cluster(window_, cluster);
    new_entry(window_ + kEntrySize, kAttrDirectory, fattime);
    memset(window_ + kEntrySize, ' ', kShortNameLength);
    window_[kEntrySize] = window_[kEntrySize + 1] = '.';
    // FAT records a parent that is the root as cluster 0, even on FAT32, where the root has a real
    // cluster number.
    set_entry_cluster(window_ + kEntrySize, parent == root_dir() ? 0 : parent);
    window_dirty_ = true;
    return FR_OK;
}

// Points the ".." entry of a moved directory at its new parent.
Result Volume::point_parent(uint32_t dir_cluster, uint32_t parent)
{
    const Result r = load_window(cluster_sector(dir_cluster));
    uint8_t* e = window_ + kEntrySize;
    // Rewrites the second entry only if it really is "..". A directory lacking it is left as it is
    // and still reports FR_OK.
    if (r == FR_OK && e[0] == '.' && e[1] == '.' && (e[11] & kAttrDirectory)) {
        set_entry_cluster(e, parent == root_dir() ? 0 : parent);
        window_dirty_ = true;
    }
    return r;
}

Result Volume::mkdir(const char* path)
{
    Result r = check_writable();
    Target t;
    if (r == FR_OK) {
        r = resolve(path, t);
    }
    if (r != FR_OK || t.root || t.found) {
        return r != FR_OK ? r : FR_EXIST;
    }
    const uint32_t now = get_fattime();
    uint32_t cluster = 0;
    // The cluster is complete before an entry refers to it, so the new directory never shows old
    // cluster contents. If the entry cannot be created, the cluster is freed again and the entry's
    // error is returned.
    r = make_dir_cluster(t.dir, now, cluster);
    if (r == FR_OK) {
        uint8_t raw[kEntrySize];
        new_entry(raw, kAttrDirectory, now);
        set_entry_cluster(raw, cluster);
        r = create_entry(t.dir, raw, t.entry);
        if (r != FR_OK) {
            free_chain(cluster);
        }
    }
    const Result committed = commit();
    return r != FR_OK ? r : committed;
}

Result Volume::rename(const char* from, const char* to)
{
    Target old_target;
    Result r = resolve_existing(from, true, old_target);
    if (r != FR_OK) {
        return r;
    }
    const Entry& old_entry = old_target.entry;
    if (is_open(old_entry)) {
        return FR_LOCKED;
    }
    const bool is_dir = (old_entry.raw[11] & kAttrDirectory) != 0;
    const uint32_t cluster = entry_cluster(old_entry.raw);
    Target new_target;
    r = resolve(to, new_target, is_dir ? cluster : 0);
    if (r != FR_OK || new_target.root) {
        return r != FR_OK ? r : FR_INVALID_NAME;
    }
    // Sector and offset together identify an entry. Renaming readme.txt to README.TXT finds the
    // same entry and goes on; finding a different one ends with FR_EXIST.
    if (new_target.found &&
        (new_target.entry.sector != old_entry.sector || new_target.entry.offset != old_entry.offset)) {
        return FR_EXIST;  // only the object itself may hold the new name (a change of case)
    }
    // The new entry is written before the old one goes, so a failure cannot lose the
    // object.
    uint8_t raw[kEntrySize];
    // Copying the raw entry carries attributes, time stamps, size and start cluster over, so no
    // file data has to move.
    memcpy(raw, old_entry.raw, kEntrySize);
    Entry added;
    r = create_entry(new_target.dir, raw, added);
    if (r == FR_OK) {
        r = remove_entry(old_entry);
    }
    // A rename within one directory keeps the same parent, so ".." needs updating only when the
    // directory changes.
    if (r == FR_OK && is_dir && valid_cluster(cluster) && new_target.dir != old_entry.dir) {
        r = point_parent(cluster, new_target.dir);
    }
    const Result committed = commit();
    return r != FR_OK ? r : committed;
}

// Changes the modification stamp alone, directly in the cached sector; creation and access stamps
// stay. Directories are accepted too, except the root.
Result Volume::utime(const char* path, uint32_t fattime)
{
    Target t;
    Result r = resolve_existing(path, true, t);
    if (r != FR_OK) {
        return r;
    }
    r = load_window(t.entry.sector);
    if (r != FR_OK) {
        return r;
    }
    set_modified(window_ + t.entry.offset, fattime);
    window_dirty_ = true;
    return commit();
}

}  // namespace fat
