/*
 * Presents the mission, fence and rally stores as files. Reading builds the header or one item at
 * a time straight from the store, so a download needs no buffer. Writing only collects bytes in a
 * buffer owned by the open file; the store changes when close checks that buffer and passes its
 * items to the finish step for the file's type, so the result of close tells whether an upload was
 * taken. The store adaptor is one pointer shared by all instances: until it is set, files read as
 * a header with no items and uploads fail at close.
 */
#include "core/filesystem/filesystem_mission.h"

#include <stddef.h>
#include <string.h>

#include "board/hal/gcs_text.h"
#include "board/hal/system.h"

// Places mission_type at byte 37, the last of the 38 copied, so one memcpy from the start of the
// struct covers the whole wire item.
static_assert(offsetof(mavlink_mission_item_int_t, mission_type) == NV_Filesystem_Mission::ITEM_SIZE - 1,
              "mission items are copied in wire order");

namespace {

// Null until set_stores is called, so each path that reaches a store tests it first.
NV_MissionFileStores *stores;

// Works byte by byte, so p needs no alignment: the bytes 0x3D, 0x76 give 0x763D.
uint16_t le16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

void put_le16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

bool all_zero(const uint8_t *p, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

void NV_Filesystem_Mission::set_stores(NV_MissionFileStores *s)
{
    stores = s;
}

bool NV_Filesystem_Mission::check_file_name(const char *name, Type &type)
{
    static const struct {
        const char *name;
        Type type;
    } names[] = {{"mission.dat", Type::MISSION}, {"fence.dat", Type::FENCE}, {"rally.dat", Type::RALLY}};
    for (const auto &n : names) {
        if (name != nullptr && strcmp(name, n.name) == 0) {
            type = n.type;
            return true;
        }
    }
    return false;
}

uint32_t NV_Filesystem_Mission::get_num_items(Type type)
{
    return stores != nullptr && stores->exists(type) ? stores->num_items(type) : 0;
}

bool NV_Filesystem_Mission::get_item(Type type, uint32_t index, uint8_t bytes[ITEM_SIZE])
{
    if (stores == nullptr || !stores->exists(type)) {
        return false;
    }
    mavlink_mission_item_int_t item{};
    if (!stores->get_item(type, index, item)) {
        return false;
    }
    // The type of the file is stamped over whatever the store left in this field.
    item.mission_type = uint8_t(type);
    memcpy(bytes, &item, ITEM_SIZE);
    return true;
}

void NV_Filesystem_Mission::decode_item(const uint8_t *bytes, mavlink_mission_item_int_t &item)
{
    // Clears the whole struct first, so anything beyond the 38 copied bytes is zero.
    memset(&item, 0, sizeof(item));
    memcpy(&item, bytes, ITEM_SIZE);
}

NV_Filesystem_Mission::File *NV_Filesystem_Mission::file_of(int fd)
{
    if (fd < 0 || fd >= MAX_OPEN_FILES || !files[fd].open) {
        nv_set_errno(NV_EBADF);
        return nullptr;
    }
    return &files[fd];
}

void NV_Filesystem_Mission::release(File &f)
{
    delete f.upload;
    f.upload = nullptr;
    f.open = false;
}

// Runs only from open. An upload dropped here never reaches finish_upload, so its store stays as
// it was, and the old descriptor then fails with EBADF until its slot is reused.
void NV_Filesystem_Mission::close_idle_files()
{
    const uint32_t now = NV_HAL::millis();
    for (File &f : files) {
        // The unsigned difference survives the wrap of the millisecond clock: now 5 and last
        // access 0xFFFFFFF0 give 21 ms.
        if (f.open && now - f.last_access_ms > IDLE_CLOSE_MS) {
            release(f);
        }
    }
}

bool NV_Filesystem_Mission::upload_in_progress() const
{
    for (const File &f : files) {
        if (f.open && f.upload != nullptr) {
            return true;
        }
    }
    return false;
}

int NV_Filesystem_Mission::open(const char *path, int flags, bool)
{
    Type type;
    if (!check_file_name(path, type)) {
        nv_set_errno(NV_ENOENT);
        return -1;
    }
    // Must come before the busy check, or an upload abandoned by its client would block new ones
    // for good.
    close_idle_files();
    const bool writing = (flags & NV_O_ACCMODE) != NV_O_RDONLY;
    if (writing && upload_in_progress()) {
        nv_set_errno(NV_EBUSY);
        return -1;
    }
    for (uint8_t i = 0; i < MAX_OPEN_FILES; i++) {
        File &f = files[i];
        if (f.open) {
            continue;
        }
        f = File{};
        f.type = type;
        // Fixed at open, so the header keeps announcing the same count even if the store changes
        // during the download.
        f.num_items = get_num_items(type);
        if (writing) {
            f.upload = new ExpandingString;
            if (f.upload == nullptr) {
                nv_set_errno(NV_ENOMEM);
                return -1;
            }
        }
        // Set last, so a failed allocation leaves the slot free.
        f.open = true;
        f.last_access_ms = NV_HAL::millis();
        return i;
    }
    nv_set_errno(NV_ENFILE);
    return -1;
}

int NV_Filesystem_Mission::close(int fd)
{
    File *f = file_of(fd);
    if (f == nullptr) {
        return -1;
    }
    // The upload has to be stored before release deletes its buffer. The slot is freed whether or
    // not that succeeds, so a client cannot retry close on the same descriptor.
    const bool ok = f->upload == nullptr || finish_upload(*f);
    release(*f);
    if (!ok) {
        nv_set_errno(NV_EINVAL);
        return -1;
    }
    return 0;
}

int32_t NV_Filesystem_Mission::read(int fd, void *buffer, uint32_t count)
{
    File *f = file_of(fd);
    if (f == nullptr) {
        return -1;
    }
    f->last_access_ms = NV_HAL::millis();
    uint8_t *out = static_cast<uint8_t *>(buffer);
    uint32_t total = 0;
    // Each round builds the one piece, header or item, that holds the current offset and copies
    // the part still wanted, so reads may start and stop anywhere.
    while (total < count) {
        uint8_t piece[ITEM_SIZE];
        uint32_t piece_start = 0;
        uint32_t piece_length = 0;
        if (f->offset < HEADER_SIZE) {
            put_le16(piece, MAGIC);
            put_le16(piece + 2, uint16_t(f->type));
            put_le16(piece + 4, 0);
            put_le16(piece + 6, 0);
            put_le16(piece + 8, uint16_t(f->num_items));
            piece_length = HEADER_SIZE;
        } else {
            // Offset 50 falls in item (50 - 10) / 38 = 1, which starts at 48; the copy then skips
            // 2 bytes and has 36 left to give.
            const uint32_t item = (f->offset - HEADER_SIZE) / ITEM_SIZE;
            if (!get_item(f->type, item, piece)) {
                break;  // end of file
            }
            piece_start = HEADER_SIZE + item * ITEM_SIZE;
            piece_length = ITEM_SIZE;
        }
        const uint32_t skip = f->offset - piece_start;
        uint32_t n = piece_length - skip;
        if (n > count - total) {
            n = count - total;
        }
        memcpy(out + total, piece + skip, n);
        total += n;
        f->offset += n;
    }
    return int32_t(total);
}

int32_t NV_Filesystem_Mission::write(int fd, const void *data, uint32_t count)
{
    File *f = file_of(fd);
    if (f == nullptr) {
        return -1;
    }
    if (f->upload == nullptr) {
        nv_set_errno(NV_EBADF);
        return -1;
    }
    f->last_access_ms = NV_HAL::millis();
    ExpandingString &buf = *f->upload;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    // Only a first write holding the complete header can announce a size: 100 items reserve 10 +
    // 100 * 38 = 3810 bytes. A count of 0xFFFF reserves nothing.
    if (f->offset == 0 && count >= HEADER_SIZE && le16(bytes + 8) != 0xFFFF) {
        // Reserve the whole file the header announces at once.
        const uint32_t announced = HEADER_SIZE + uint32_t(le16(bytes + 8)) * ITEM_SIZE;
        if (!reserve_upload(buf, announced, MAX_FILE_SIZE)) {
            return -1;
        }
    }
    return write_upload(buf, f->offset, data, count, MAX_FILE_SIZE);
}

int32_t NV_Filesystem_Mission::lseek(int fd, int32_t offset, int whence)
{
    File *f = file_of(fd);
    if (f == nullptr) {
        return -1;
    }
    uint32_t to = 0;
    if (!seek_within(f->offset, offset, whence, MAX_FILE_SIZE, to)) {
        return -1;
    }
    f->last_access_ms = NV_HAL::millis();
    f->offset = to;
    return int32_t(to);
}

int NV_Filesystem_Mission::stat(const char *path, NV_Stat *st)
{
    Type type;
    if (!check_file_name(path, type)) {
        nv_set_errno(NV_ENOENT);
        return -1;
    }
    memset(st, 0, sizeof(*st));
    // A fixed size, not the real length; a reader finds the end when read returns fewer bytes than
    // asked.
    st->size = MAX_FILE_SIZE;
    return 0;
}

bool NV_Filesystem_Mission::parse_header(const uint8_t *data, uint32_t length, Header &header)
{
    if (data == nullptr || length < HEADER_SIZE) {
        return false;
    }
    header = Header{le16(data), le16(data + 2), le16(data + 4), le16(data + 6), le16(data + 8)};
    // The count must agree with the bytes received: 86 bytes hold (86 - 10) / 38 = 2 items.
    if (header.magic != MAGIC || header.num_items != (length - HEADER_SIZE) / ITEM_SIZE) {
        return false;
    }
    for (uint32_t i = 0; i < header.num_items; i++) {
        if (all_zero(data + HEADER_SIZE + i * ITEM_SIZE, ITEM_SIZE)) {
            return false;  // a slot the client never wrote
        }
    }
    return true;
}

bool NV_Filesystem_Mission::finish_upload(const File &f)
{
    const uint8_t *data = reinterpret_cast<const uint8_t *>(f.upload->get_string());
    Header header;
    // All checks on the data come before the first change to a store.
    if (stores == nullptr || !parse_header(data, f.upload->get_length(), header) || !stores->exists(f.type)) {
        return false;
    }
    const uint8_t *items = data + HEADER_SIZE;
    // The name the file was opened under picks the store; the type field in the header is not
    // consulted.
    switch (f.type) {
    case Type::MISSION:
        return finish_upload_mission(header, items);
    case Type::FENCE:
        return finish_upload_fence(header, items);
    case Type::RALLY:
        return finish_upload_rally(header, items);
    }
    return false;
}

bool NV_Filesystem_Mission::finish_upload_mission(const Header &header, const uint8_t *items)
{
    NV_HAL::Semaphore *sem = stores->mission_semaphore();
    if (sem != nullptr) {
        sem->take_blocking();
    }
    // A partial upload keeps the stored mission and writes over it from header.start; any other
    // clears it first.
    bool ok = (header.options & OPTION_PARTIAL) || stores->mission_clear();
    for (uint32_t i = 0; ok && i < header.num_items; i++) {
        mavlink_mission_item_int_t item;
        decode_item(items + i * ITEM_SIZE, item);
        // With 5 items a jump may target 1 to 4. The negated form also refuses NaN, for which both
        // comparisons are false. Leaving by break, not return, still gives the semaphore back.
        if (item.command == MAV_CMD_DO_JUMP &&
            !(item.param1 >= 1.0f && item.param1 <= float(header.num_items - 1))) {
            ok = false;
            break;
        }
        ok = stores->mission_store(uint32_t(header.start) + i, item);
    }
    if (sem != nullptr) {
        sem->give();
    }
    return ok;
}

bool NV_Filesystem_Mission::finish_upload_fence(const Header &header, const uint8_t *items)
{
    // The fence is written in one call that replaces all of it, so a partial upload has no meaning
    // here.
    if (header.options & OPTION_PARTIAL) {
        return false;
    }
    mavlink_mission_item_int_t *list = new mavlink_mission_item_int_t[header.num_items > 0 ? header.num_items : 1];
    if (list == nullptr) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "Out of memory for upload");
        return false;
    }
    for (uint32_t i = 0; i < header.num_items; i++) {
        decode_item(items + i * ITEM_SIZE, list[i]);
    }
    const bool ok = stores->fence_write(list, header.num_items);
    delete[] list;
    return ok;
}

bool NV_Filesystem_Mission::finish_upload_rally(const Header &header, const uint8_t *items)
{
    // The option is tested first, so a refused partial upload does not truncate the list.
    if ((header.options & OPTION_PARTIAL) || !stores->rally_truncate(0)) {
        return false;
    }
    for (uint32_t i = 0; i < header.num_items; i++) {
        mavlink_mission_item_int_t item;
        decode_item(items + i * ITEM_SIZE, item);
        // The list is already empty at this point, so a failure here leaves just the points
        // appended before it.
        if (!stores->rally_append(item)) {
            return false;
        }
    }
    return true;
}
