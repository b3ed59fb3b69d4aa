// Directory entries of a Volume: walking directories, finding names, adding and
// removing entries with their long-name parts, and resolving paths.

#include <string.h>

#include "platform/fat/bytes.h"
#include "platform/fat/volume.h"
#include "platform/fat/volume_internal.h"

namespace fat {

namespace {

// Byte offsets of the 13 UTF-16 characters in a long-name part.
constexpr uint8_t kLongNameSlots[kCharsPerLongPart] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// The top two attribute bits are ignored. Callers rule out long-name parts before they look at the
// volume label bit, because the attribute value of a part contains that bit too.
bool is_long_name_part(const uint8_t* e)
{
    return (e[11] & 0x3F) == kAttrLongNamePart;
}

// Covers both "." and "..", as only the first byte is tested.
bool is_dot_entry(const uint8_t* e)
{
    return e[0] == '.';
}

// Follows the long-name parts before a short entry. Parts come last first, each with its
// number and the short name's checksum. In matching mode it compares them with a wanted
// name; in collecting mode it assembles the name.
struct LongNameScan {
    uint16_t* name;
    uint32_t wanted_length;  // matching mode; 0 collects
    uint8_t next = 0;        // number of the last part seen, 0 outside a sequence
    uint8_t checksum = 0;
    // Matching: every part seen so far agrees. It counts only once complete() has tied the
    // sequence to a short entry.
    bool match = false;
    uint32_t length = 0;  // collecting: the name's length
    // Directory index of the part that opened the sequence, which is the highest-numbered one;
    // removal starts there.
    uint32_t first_index = 0;

    void reset() { next = 0; }

    // Takes one long-name part. A part flagged as last opens a new sequence, whatever came before;
    // any other part must carry the next lower number and the same checksum, or the sequence is
    // dropped.
    void feed(const uint8_t* e, uint32_t index)
    {
        const uint8_t number = e[0] & 0x3F;
        if (e[0] & kLastLongPart) {
            if (number == 0 || number > kMaxLongParts) {
                next = 0;
                return;
            }
            checksum = e[13];
            first_index = index;
            // An upper bound until the terminator is seen. Two parts give 26, so a wanted name of
            // 20 characters can match (more than 13, at most 26), while one of 13 or 27 is ruled
            // out at once.
            length = number * kCharsPerLongPart;
            match = wanted_length > (number - 1) * kCharsPerLongPart && wanted_length <= length;
        } else if (next < 2 || number != next - 1 || e[13] != checksum) {
            // An orphan, a gap or a part of another name. Requiring next to be at least 2 also
            // turns away a part numbered 0 after part 1, for which the base below would wrap
            // around.
            next = 0;
            return;
        }
        next = number;
        const uint32_t base = (number - 1) * kCharsPerLongPart;
        for (uint32_t j = 0; j < kCharsPerLongPart; j++) {
            const uint16_t c = load16(e + kLongNameSlots[j]);
            const uint32_t i = base + j;
            if (wanted_length == 0) {
                // The terminator cuts the length: for a 20-character name, part 2 covers 13 to 25
                // and the zero at 20 sets length to 20. The padding behind it is then past length
                // and is skipped.
                if (c == 0 && i < length) {
                    length = i;
                } else if (i < length && i < kMaxNameLength) {
                    // Characters beyond kMaxNameLength are not stored, which keeps the write
                    // inside the buffer, but length still counts them so that collected() refuses
                    // the name.
                    name[i] = c;
                }
            } else if (i < wanted_length) {
                match = match && fold_case(c) == fold_case(name[i]);
            } else if (i == wanted_length) {
                // The stored name must end where the wanted one does, otherwise a mere prefix
                // would match. A name that fills its last part exactly has no terminator and never
                // gets here.
                match = match && c == 0;
            }
        }
    }

    // True when the parts ran down to number 1 and their checksum fits this short entry. Parts
    // left behind by a short entry that has since been replaced normally fail the checksum.
    bool complete(const uint8_t* short_entry) const
    {
        return next == 1 && short_name_checksum(short_entry) == checksum;
    }

    bool collected() const { return length > 0 && length <= kMaxNameLength; }
};

}  // namespace

// Joins the two halves of the first cluster number: 0x0001 at byte 20 and 0x0002 at byte 26 give
// 0x10002. Bytes 20 and 21 count only on FAT32.
uint32_t Volume::entry_cluster(const uint8_t* raw) const
{
    const uint32_t high = type_ == FatType::kFat32 ? load16(raw + 20) : 0;
    return (high << 16) | load16(raw + 26);
}

// Counterpart of entry_cluster; on FAT12/16 the upper half is written as zero.
void Volume::set_entry_cluster(uint8_t* raw, uint32_t cluster) const
{
    store16(raw + 26, cluster);
    store16(raw + 20, type_ == FatType::kFat32 ? cluster >> 16 : 0);
}

// Sets pos to the entry with the given index. A start of 0 means the fixed root of FAT12/16, which
// is one contiguous run of sectors; any other start is a cluster chain that has to be followed
// from its beginning.
Result Volume::dir_seek(DirPosition& pos, uint32_t start, uint32_t index)
{
    pos.start = start;
    pos.index = index;
    if (start == 0) {
        if (index >= root_entries_) {
            return FR_INT_ERR;
        }
        pos.cluster = 0;
        pos.sector = root_sector_ + index / kEntriesPerSector;
        return FR_OK;
    }
    if (!valid_cluster(start) || index >= kMaxDirEntries) {
        return FR_INT_ERR;
    }
    const uint32_t per_cluster = kEntriesPerSector * sectors_per_cluster_;
    uint32_t cluster = start;
    // With 16 entries per sector and 8 sectors per cluster, index 300 follows 300 / 128 = 2 links;
    // the remainder 44 then lies in sector 44 / 16 = 2 of that cluster.
    for (uint32_t n = index / per_cluster; n > 0; n--) {
        const Result r = next_cluster(cluster, cluster);
        if (r != FR_OK || cluster == 0) {
            // The chain ended before the index, so the caller's position does not exist in this
            // directory.
            return r != FR_OK ? r : FR_INT_ERR;
        }
    }
    pos.cluster = cluster;
    pos.sector = cluster_sector(cluster) + (index % per_cluster) / kEntriesPerSector;
    return FR_OK;
}

// Moves to the next entry. At the end of the directory: FR_NO_FILE, or with `extend` a
// new zeroed cluster (FR_DENIED when the directory cannot grow).
Result Volume::dir_next(DirPosition& pos, bool extend)
{
    // pos is changed only after everything that can fail has succeeded, so on an error it still
    // names the old entry. The limit also ends the walk on a chain that loops.
    const uint32_t index = pos.index + 1;
    const uint32_t limit = pos.start == 0 ? root_entries_ : kMaxDirEntries;
    if (index >= limit) {
        return extend ? FR_DENIED : FR_NO_FILE;
    }
    if (index % kEntriesPerSector == 0) {
        // The sector changes every kEntriesPerSector entries, the cluster only when the sector
        // count is a multiple of the cluster size. With 16 entries and 8 sectors, index 112 just
        // steps to the next sector and index 128 follows the chain.
        if (pos.start != 0 && (index / kEntriesPerSector) % sectors_per_cluster_ == 0) {
            uint32_t next;
            Result r = next_cluster(pos.cluster, next);
            if (r == FR_OK && next == 0) {
                if (!extend) {
                    return FR_NO_FILE;
                }
                // The new cluster is zeroed before it joins the directory, so a failed
                // write cannot leave stale bytes that read as entries.
                r = allocate(0, next);
                if (r == FR_OK) {
                    r = zero_cluster(next);
                    if (r == FR_OK) {
                        r = fat_put(pos.cluster, next);
                    } else {
                        // The cluster is not linked to anything yet, so it is given back; the
                        // caller gets the error of the failed write.
                        free_chain(next);
                    }
                }
            }
            if (r != FR_OK) {
                return r;
            }
            pos.cluster = next;
            pos.sector = cluster_sector(next);
        } else {
            pos.sector++;
        }
    }
    pos.index = index;
    return FR_OK;
}

// The entry pointer leads into the shared window: it holds only until another sector is loaded,
// and only when the result is FR_OK. Whoever changes the entry must set window_dirty_.
Result Volume::dir_entry(const DirPosition& pos, uint8_t*& entry)
{
    const Result r = load_window(pos.sector);
    entry = window_ + (pos.index % kEntriesPerSector) * kEntrySize;
    return r;
}

// Looks for the name in name_ in a directory, by its long or its short name.
Result Volume::find(uint32_t dir, Entry& entry)
{
    DirPosition pos;
    Result r = dir_seek(pos, dir, 0);
    LongNameScan scan{name_, name_length_};
    // Room for eight characters, a dot and three more.
    uint16_t text[12];
    while (r == FR_OK) {
        uint8_t* e;
        r = dir_entry(pos, e);
        if (r != FR_OK || e[0] == 0) {
            return r != FR_OK ? r : FR_NO_FILE;
        }
        // Such an entry cannot sit between the parts and their short entry, so it breaks the
        // sequence.
        if (e[0] == kDeletedEntry || (!is_long_name_part(e) && (e[11] & kAttrVolumeLabel))) {
            scan.reset();
        } else if (is_long_name_part(e)) {
            scan.feed(e, pos.index);
        } else {
            const bool has_long_name = scan.complete(e);
            bool hit = has_long_name && scan.match;
            // A long name that is incomplete or differs still leaves the short name to try. Dot
            // entries are kept out of this comparison, so a path component "." or ".." does not
            // match them by short name.
            if (!hit && !is_dot_entry(e)) {
                const uint32_t n = short_name_text(e, e[12], text);
                hit = n == name_length_ && same_name(text, name_, n);
            }
            if (hit) {
                entry.dir = dir;
                // Without valid parts the range is the short entry alone, so that remove_entry
                // leaves unrelated parts before it untouched.
                entry.first_index = has_long_name ? scan.first_index : pos.index;
                entry.index = pos.index;
                entry.sector = pos.sector;
                entry.offset = uint16_t((pos.index % kEntriesPerSector) * kEntrySize);
                // A copy, because the window will move on to other sectors.
                memcpy(entry.raw, e, kEntrySize);
                return FR_OK;
            }
            scan.reset();
        }
        r = dir_next(pos, false);
    }
    return r;
}

// Reads the next entry at pos into info and moves past it.
Result Volume::read_next(DirPosition& pos, FileInfo& info, bool& end)
{
    // name_ serves as the assembly buffer here, so a component left in it by resolve is lost.
    LongNameScan scan{name_, 0};
    // Stays empty when the end is reached without an entry, which the caller can tell from a last
    // entry returned together with end.
    info.name[0] = '\0';
    while (!end) {
        uint8_t* e;
        Result r = dir_entry(pos, e);
        if (r != FR_OK) {
            return r;
        }
        if (e[0] == 0) {
            end = true;
            return FR_OK;
        }
        bool take = false;
        if (e[0] == kDeletedEntry || (!is_long_name_part(e) && (e[11] & kAttrVolumeLabel))) {
            scan.reset();
        } else if (is_long_name_part(e)) {
            scan.feed(e, pos.index);
        } else if (is_dot_entry(e)) {
            scan.reset();
        } else {
            take = true;
            info.size = load32(e + 28);
            info.time = load16(e + 22);
            info.date = load16(e + 24);
            info.attributes = e[11];
            // The short name stands in when the long one is broken, too long or does not fit
            // info.name as encoded.
            if (!scan.complete(e) || !scan.collected() ||
                !encode_name(name_, scan.length, info.name, sizeof info.name)) {
                uint16_t text[12];
                encode_name(text, short_name_text(e, e[12], text), info.name, sizeof info.name);
            }
        }
        // Advancing before returning lets the next call start at a fresh entry. If this was the
        // directory's last one, end is set now and the entry is still delivered.
        r = dir_next(pos, false);
        if (r == FR_NO_FILE) {
            end = true;
        } else if (r != FR_OK) {
            return r;
        }
        if (take) {
            return FR_OK;
        }
    }
    return FR_OK;
}

// Picks a short name not used in the directory: the plain one when it lost nothing and
// is free, else the lowest free "~N" tail. Each pass over the directory looks at 256
// tail numbers.
Result Volume::choose_short_name(uint32_t dir, ShortName& name)
{
    constexpr uint32_t kWindow = 256;
    constexpr uint32_t kLargestTail = 999999;
    for (uint32_t low = 1; low <= kLargestTail; low += kWindow) {
        // One bit per tail number from low to low + 255. In the second pass low is 257, so tail
        // 300 is offset 43: byte 5, bit 3.
        uint8_t used[kWindow / 8] = {};
        bool plain_taken = false;
        DirPosition pos;
        Result r = dir_seek(pos, dir, 0);
        while (r == FR_OK) {
            uint8_t* e;
            r = dir_entry(pos, e);
            if (r != FR_OK || e[0] == 0) {
                break;
            }
            if (e[0] != kDeletedEntry && !is_long_name_part(e) && !(e[11] & kAttrVolumeLabel)) {
                plain_taken = plain_taken || memcmp(e, name.bytes, kShortNameLength) == 0;
                const uint32_t n = tail_of(e, name);
                // A tail of 0 is below every low and is ignored.
                if (n >= low && n - low < kWindow) {
                    used[(n - low) / 8] |= uint8_t(1u << ((n - low) % 8));
                }
            }
            r = dir_next(pos, false);
        }
        // Reaching the end of the directory is the normal way out of the walk.
        if (r != FR_OK && r != FR_NO_FILE) {
            return r;
        }
        if (low == 1 && !name.lossy && !plain_taken) {
            return FR_OK;
        }
        // With tails 1, 2 and 4 in use, k = 2 is the first clear bit and the name gets tail 3.
        // Another pass is made only when all 256 numbers are taken.
        for (uint32_t k = 0; k < kWindow && low + k <= kLargestTail; k++) {
            if (!(used[k / 8] & (1u << (k % 8)))) {
                apply_tail(name, low + k);
                // The tail makes the short name differ from the wanted one, so the real name, with
                // its case, must go into long-name parts.
                name.needs_long_name = true;
                name.case_flags = 0;
                return FR_OK;
            }
        }
    }
    return FR_DENIED;
}

// Finds count adjacent free entries, growing the directory if needed; the run may cross sectors
// and clusters. first is meaningful only with FR_OK: it is rewritten whenever a new run begins.
Result Volume::find_free_run(uint32_t dir, uint32_t count, uint32_t& first)
{
    DirPosition pos;
    Result r = dir_seek(pos, dir, 0);
    uint32_t run = 0;
    while (r == FR_OK) {
        uint8_t* e;
        r = dir_entry(pos, e);
        if (r != FR_OK) {
            break;
        }
        if (e[0] == 0 || e[0] == kDeletedEntry) {
            if (run++ == 0) {
                first = pos.index;
            }
            if (run == count) {
                return FR_OK;
            }
        } else {
            run = 0;
        }
        r = dir_next(pos, true);
    }
    return r;
}

// Writes the long-name parts of name_ (when wanted) and the short entry raw.
Result Volume::add_entry(uint32_t dir, const uint8_t* raw, bool long_name, Entry& entry)
{
    // Rounded up: 20 characters need (20 + 12) / 13 = 2 parts, and with the short entry a run of
    // 3.
    const uint32_t parts = long_name ? (name_length_ + kCharsPerLongPart - 1) / kCharsPerLongPart : 0;
    uint32_t first = 0;
    Result r = find_free_run(dir, parts + 1, first);
    DirPosition pos;
    if (r == FR_OK) {
        r = dir_seek(pos, dir, first);
    }
    const uint8_t checksum = short_name_checksum(raw);
    // The highest part goes first on disk, the order in which LongNameScan expects them.
    for (uint32_t part = parts; part >= 1 && r == FR_OK; part--) {
        uint8_t* e;
        r = dir_entry(pos, e);
        if (r != FR_OK) {
            break;
        }
        memset(e, 0, kEntrySize);
        e[0] = uint8_t(part | (part == parts ? kLastLongPart : 0));
        e[11] = kAttrLongNamePart;
        e[13] = checksum;
        for (uint32_t j = 0; j < kCharsPerLongPart; j++) {
            const uint32_t i = (part - 1) * kCharsPerLongPart + j;
            // After the name comes one zero, then 0xFFFF as filler. A name of exactly 13
            // characters fills its part and gets neither.
            store16(e + kLongNameSlots[j], i < name_length_ ? name_[i] : i == name_length_ ? 0 : 0xFFFF);
        }
        // Must be set before moving on, since following the chain or loading the next entry can
        // reuse the window. No extension is needed below: find_free_run has already made the room.
        window_dirty_ = true;
        r = dir_next(pos, false);
    }
    uint8_t* e;
    if (r == FR_OK) {
        r = dir_entry(pos, e);
    }
    if (r != FR_OK) {
        return r;
    }
    memcpy(e, raw, kEntrySize);
    window_dirty_ = true;
    entry.dir = dir;
    entry.first_index = first;
    entry.index = pos.index;
    entry.sector = pos.sector;
    entry.offset = uint16_t((pos.index % kEntriesPerSector) * kEntrySize);
    memcpy(entry.raw, raw, kEntrySize);
    return FR_OK;
}

// Adds an entry named name_ with the fields of raw (its name bytes are set here).
Result Volume::create_entry(uint32_t dir, uint8_t* raw, Entry& entry)
{
    // name_ must still hold the new name. raw must not point into the window, which the directory
    // walks below reload.
    ShortName name = make_short_name(name_, name_length_);
    const Result r = choose_short_name(dir, name);
    if (r != FR_OK) {
        return r;
    }
    memcpy(raw, name.bytes, kShortNameLength);
    // Only the two case flags are replaced; other bits of this byte stay as the caller set them.
    raw[12] = uint8_t((raw[12] & ~(kLowerBase | kLowerExtension)) | name.case_flags);
    return add_entry(dir, raw, name.needs_long_name, entry);
}

// Marks the entries from first_index to index as deleted, such as 5, 6 and 7 for a name with two
// parts. The short entry goes last, so a failure on the way leaves it in place. The file's
// clusters are not freed here.
Result Volume::remove_entry(const Entry& entry)
{
    if (entry.index < entry.first_index || entry.index - entry.first_index > kMaxLongParts) {
        return FR_INT_ERR;
    }
    DirPosition pos;
    Result r = dir_seek(pos, entry.dir, entry.first_index);
    while (r == FR_OK) {
        uint8_t* e;
        r = dir_entry(pos, e);
        if (r != FR_OK) {
            break;
        }
        e[0] = kDeletedEntry;
        window_dirty_ = true;
        if (pos.index == entry.index) {
            return FR_OK;
        }
        r = dir_next(pos, false);
    }
    return r == FR_NO_FILE ? FR_INT_ERR : r;
}

// Dot entries, labels, deleted entries and stray long-name parts do not count as content. empty is
// valid only with FR_OK, as it starts out true.
Result Volume::dir_is_empty(uint32_t cluster, bool& empty)
{
    DirPosition pos;
    Result r = dir_seek(pos, cluster, 0);
    empty = true;
    while (r == FR_OK) {
        uint8_t* e;
        r = dir_entry(pos, e);
        if (r != FR_OK || e[0] == 0) {
            break;
        }
        if (e[0] != kDeletedEntry && !is_long_name_part(e) && !is_dot_entry(e) &&
            !(e[11] & kAttrVolumeLabel)) {
            empty = false;
            return FR_OK;
        }
        r = dir_next(pos, false);
    }
    return r == FR_NO_FILE ? FR_OK : r;
}

// Walks a path from the root. name_ is left holding the last component. A directory on
// the way whose first cluster is forbidden_dir fails with FR_INVALID_NAME (a directory
// cannot move into itself).
Result Volume::resolve(const char* path, Target& target, uint32_t forbidden_dir)
{
    if (path == nullptr) {
        return FR_INVALID_PARAMETER;
    }
    while (*path == '/') {
        path++;
    }
    // Both an empty path and one of slashes only name the root; name_ is then left as it was.
    target.root = *path == '\0';
    target.found = false;
    target.dir = root_dir();
    while (*path != '\0') {
        const char* end = path;
        while (*end != '\0' && *end != '/') {
            end++;
        }
        if (!decode_name(path, end, name_, name_length_)) {
            return FR_INVALID_NAME;
        }
        // One trailing slash is accepted: "a/b/" resolves like "a/b", because next is then at the
        // end of the string.
        const char* next = *end == '/' ? end + 1 : end;
        if (*next == '/') {
            return FR_INVALID_NAME;  // empty component
        }
        const Result r = find(target.dir, target.entry);
        if (r == FR_NO_FILE) {
            // A missing last component is no error: found stays false, and target.dir with name_
            // tells the caller where an entry could be created.
            return *next == '\0' ? FR_OK : FR_NO_PATH;
        }
        if (r != FR_OK) {
            return r;
        }
        if (*next == '\0') {
            target.found = true;
            return FR_OK;
        }
        if (!(target.entry.raw[11] & kAttrDirectory)) {
            return FR_NO_PATH;
        }
        const uint32_t cluster = entry_cluster(target.entry.raw);
        if (!valid_cluster(cluster)) {
            return FR_INT_ERR;
        }
        // The default of 0 never matches, as valid clusters start at 2. The last component is not
        // checked, since the function has returned by then.
        if (cluster == forbidden_dir) {
            return FR_INVALID_NAME;
        }
        target.dir = cluster;
        path = next;
    }
    // Only a path naming the root gets here; every other path returns from inside the loop.
    return FR_OK;
}

}  // namespace fat
