/*
 * Reads, writes, resizes and syncs an open file on a mounted FAT volume. Calls on the object start
 * with check(), then next_span() turns the position into sectors through cluster_at(), which walks
 * or grows the cluster chain. Whole sectors move directly between caller and disk, while partial
 * ones pass through a one-sector buffer, so both paths must agree on which copy is newer. Size and
 * first cluster change in memory and reach the directory entry only in sync(), which close()
 * calls.
 */
#include "platform/fat/file.h"

#include <string.h>

#include "platform/fat/bytes.h"
#include "platform/fat/volume.h"
#include "platform/fat/volume_internal.h"

namespace fat {

namespace {

constexpr uint32_t kLargestFile = 0xFFFFFFFF;

uint32_t smaller(uint32_t a, uint32_t b)
{
    return a < b ? a : b;
}

}  // namespace

Result File::check(uint8_t access) const
{
    // Differing mount ids mark an object left over from an earlier mount. check(0) tests validity
    // alone, as no access bit is then required.
    if (volume_ == nullptr || mount_id_ != volume_->mount_id_ || !volume_->mounted()) {
        return FR_INVALID_OBJECT;
    }
    return (access & mode_) == access ? FR_OK : FR_DENIED;
}

// The cluster at `index` in the chain, walking on from the last one met when possible
// and growing the chain past the file's size when `allocate` is set. A chain shorter
// than the size is damage and is not patched over.
Result File::cluster_at(uint32_t index, bool allocate, uint32_t& cluster)
{
    Volume& v = *volume_;
    const uint64_t cluster_bytes = v.sectors_per_cluster_ * kSectorSize;
    // A missing cluster may be added only if its first byte is at or past the size. With 4096-byte
    // clusters and size 4096, cluster 1 may be; with size 4097 it should already exist, and its
    // absence gives FR_INT_ERR.
    auto may_grow = [&](uint32_t at) { return allocate && at * cluster_bytes >= size_; };
    // Chains link forwards only, so an index behind the cached cluster restarts from start_.
    if (cluster_ == 0 || index < cluster_index_) {
        if (start_ == 0) {
            if (!may_grow(0)) {
                return FR_INT_ERR;
            }
            uint32_t first;
            const Result r = v.allocate(0, first);
            if (r != FR_OK) {
                return r;
            }
            start_ = first;
            modified_ = true;
        }
        cluster_ = start_;
        cluster_index_ = 0;
    }
    while (cluster_index_ < index) {
        uint32_t next;
        Result r = v.next_cluster(cluster_, next);
        if (r == FR_OK && next == 0) {
            r = may_grow(cluster_index_ + 1) ? v.allocate(cluster_, next) : FR_INT_ERR;
        }
        if (r != FR_OK) {
            return r;
        }
        cluster_ = next;
        cluster_index_++;
    }
    cluster = cluster_;
    return FR_OK;
}

// The sector holding the byte at the position and how many sectors of the same cluster
// follow from there.
Result File::next_span(bool allocate, uint32_t count, Span& span)
{
    const uint32_t per_cluster = volume_->sectors_per_cluster_;
    const uint32_t cluster_bytes = per_cluster * kSectorSize;
    uint32_t cluster;
    const Result r = cluster_at(position_ / cluster_bytes, allocate, cluster);
    if (r != FR_OK) {
        return r;
    }
    // With 2048-byte clusters, 2000 bytes at position 1000 go as 24 buffered bytes, then two whole
    // sectors up to the cluster's end, one more in the next cluster, and 440 buffered bytes.
    const uint32_t in_cluster = (position_ % cluster_bytes) / kSectorSize;
    span.sector = volume_->cluster_sector(cluster) + in_cluster;
    span.in_sector = position_ % kSectorSize;
    if (span.in_sector == 0 && count >= kSectorSize) {
        span.sectors = smaller(count / kSectorSize, per_cluster - in_cluster);
        span.bytes = span.sectors * kSectorSize;
    } else {
        span.sectors = 0;
        span.bytes = smaller(kSectorSize - span.in_sector, count);
    }
    return FR_OK;
}

bool File::buffer_within(const Span& span) const
{
    return buffer_sector_ >= span.sector && buffer_sector_ - span.sector < span.sectors;
}

Result File::flush_buffer()
{
    if (!buffer_dirty_) {
        return FR_OK;
    }
    const Result r = volume_->write_sectors(buffer_, buffer_sector_, 1);
    if (r == FR_OK) {
        buffer_dirty_ = false;
    }
    return r;
}

// Brings a sector into the file's buffer; without `fill` the buffer starts zeroed (the
// sector holds nothing of the file yet).
Result File::load_buffer(uint32_t sector, bool fill)
{
    // Reading again here would lose changes still unsaved in the buffer.
    if (sector == buffer_sector_) {
        return FR_OK;
    }
    Result r = flush_buffer();
    if (r != FR_OK) {
        return r;
    }
    if (fill) {
        r = volume_->read_sectors(buffer_, sector, 1);
    } else {
        memset(buffer_, 0, sizeof buffer_);
    }
    buffer_sector_ = r == FR_OK ? sector : kNoSector;
    return r;
}

Result File::read(void* buffer, uint32_t count, uint32_t& done)
{
    done = 0;
    Result r = check(kRead);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    // Relies on position_ not exceeding size_, which seek(), write_bytes() and truncate() keep; at
    // the end count becomes 0 and the read succeeds with nothing done.
    count = smaller(count, size_ - position_);
    while (r == FR_OK && count > 0) {
        Span span;
        r = next_span(false, count, span);
        if (r != FR_OK) {
            break;
        }
        const uint32_t n = span.bytes;
        if (span.sectors > 0) {
            // Whole sectors go straight to the caller, after any change still buffered.
            if (buffer_within(span)) {
                r = flush_buffer();
            }
            if (r == FR_OK) {
                r = volume_->read_sectors(out, span.sector, span.sectors);
            }
        } else {
            r = load_buffer(span.sector, true);
            memcpy(out, buffer_ + span.in_sector, n);
        }
        if (r == FR_OK) {
            out += n;
            position_ += n;
            done += n;
            count -= n;
        }
    }
    return r;
}

Result File::write(const void* data, uint32_t count, uint32_t& done)
{
    done = 0;
    const Result r = check(kWrite);
    if (r != FR_OK) {
        return r;
    }
    return write_bytes(static_cast<const uint8_t*>(data), count, done);
}

Result File::write_bytes(const uint8_t* in, uint32_t count, uint32_t& done)
{
    // Stops the position at 4 GiB - 1, the largest size a directory entry can hold; there a write
    // returns FR_OK with done 0.
    count = smaller(count, kLargestFile - position_);
    Result r = FR_OK;
    while (count > 0) {
        Span span;
        r = next_span(true, count, span);
        if (r != FR_OK) {
            break;
        }
        const uint32_t n = span.bytes;
        if (span.sectors > 0) {
            // Left dirty, the older buffered sector would later be flushed over the data written
            // here.
            if (buffer_within(span)) {
                buffer_sector_ = kNoSector;  // overwritten whole
                buffer_dirty_ = false;
            }
            r = volume_->write_sectors(in, span.sector, span.sectors);
        } else {
            // A sector starting below size_ must be read first to keep its other bytes: at size
            // 700 an append reads the sector from 512, at size 1024 it starts from zeros.
            const bool holds_data = position_ - span.in_sector < size_;
            r = load_buffer(span.sector, holds_data);
            if (r == FR_OK) {
                memcpy(buffer_ + span.in_sector, in, n);
                buffer_dirty_ = true;
            }
        }
        if (r != FR_OK) {
            break;
        }
        in += n;
        position_ += n;
        done += n;
        count -= n;
        if (position_ > size_) {
            size_ = position_;
        }
        modified_ = true;
    }
    if (r == FR_DENIED && done > 0) {
        return FR_OK;  // the volume filled: a short write
    }
    return r;
}

Result File::extend_to(uint32_t position)
{
    static const uint8_t kZeros[kSectorSize] = {};
    position_ = size_;
    while (position_ < position) {
        // The first piece ends on a sector edge, so one sector of zeros serves for all: from 700
        // to 2000 the pieces are 324, 512 and 464 bytes.
        const uint32_t n = smaller(position - position_, kSectorSize - position_ % kSectorSize);
        uint32_t written = 0;
        const Result r = write_bytes(kZeros, n, written);
        if (r != FR_OK || written < n) {
            return r != FR_OK ? r : FR_DENIED;
        }
    }
    return FR_OK;
}

Result File::seek(uint32_t position)
{
    const Result r = check(0);
    if (r != FR_OK) {
        return r;
    }
    if (position > size_) {
        if (mode_ & kWrite) {
            return extend_to(position);
        }
        position = size_;
    }
    position_ = position;
    return FR_OK;
}

Result File::truncate()
{
    Result r = check(kWrite);
    if (r != FR_OK || position_ >= size_) {
        return r;
    }
    r = flush_buffer();
    buffer_sector_ = kNoSector;  // it may hold a sector that is about to be freed
    Volume& v = *volume_;
    if (r == FR_OK && position_ == 0) {
        const uint32_t chain = start_;
        start_ = 0;
        r = chain != 0 ? v.free_chain(chain) : FR_OK;
    } else if (r == FR_OK) {
        const uint32_t cluster_bytes = v.sectors_per_cluster_ * kSectorSize;
        uint32_t last, next = 0;
        // Looks up the last byte kept, not the first one dropped: cutting at 4096 with 4096-byte
        // clusters keeps cluster 0 alone.
        r = cluster_at((position_ - 1) / cluster_bytes, false, last);
        if (r == FR_OK) {
            r = v.next_cluster(last, next);
        }
        if (r == FR_OK && next != 0) {
            // The end mark goes in before the tail is freed, so the kept chain does not lead into
            // free clusters.
            r = v.fat_put(last, kEndOfChain);
            if (r == FR_OK) {
                r = v.free_chain(next);
            }
        }
    }
    // The cached cluster may have been freed; 0 makes the next cluster_at() start from start_.
    cluster_ = 0;
    if (r == FR_OK) {
        size_ = position_;
        modified_ = true;
    }
    return r;
}

Result File::sync()
{
    Result r = check(0);
    if (r != FR_OK || !(mode_ & kWrite)) {
        return r;
    }
    Volume& v = *volume_;
    // File data is flushed before the entry that describes it. modified_ is cleared once the
    // change sits in the volume's window, where window_dirty_ takes over.
    r = flush_buffer();
    if (r == FR_OK && modified_) {
        r = v.load_window(entry_sector_);
        if (r == FR_OK) {
            // The stamp's upper half is the date, the lower half the time.
            const uint32_t now = get_fattime();
            uint8_t* e = v.window_ + entry_offset_;
            store32(e + 28, size_);
            v.set_entry_cluster(e, start_);
            store16(e + 18, now >> 16);  // last access
            store16(e + 22, now);
            store16(e + 24, now >> 16);
            e[11] |= kAttrArchive;
            v.window_dirty_ = true;
            modified_ = false;
        }
    }
    if (r == FR_OK) {
        r = v.commit();
    }
    if (r == FR_OK) {
        r = v.sync_disk();
    }
    return r;
}

File::~File()
{
    // Nothing is written here: bytes still buffered and a changed size are kept only if sync() or
    // close() ran before.
    if (check(0) == FR_OK) {
        release();  // the volume must not sync an object that has gone
    }
}

void File::release()
{
    volume_->unlock(lock_slot_, mode_ & kWrite);
    volume_ = nullptr;
}

// The object is released even when the last sync fails: the caller cannot do better
// with a disk that has gone.
Result File::close()
{
    Result r = check(0);
    if (r != FR_OK) {
        // release() is skipped, as volume_ may be null here.
        volume_ = nullptr;
        return r;
    }
    r = sync();
    release();
    return r;
}

}  // namespace fat
