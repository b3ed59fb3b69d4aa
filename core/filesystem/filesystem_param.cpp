/*
 * Presents the parameter table as one packed file for download and takes the same kind of file as
 * an upload. A download packs entries on demand through two cursors per open file; each entry
 * depends on the name before it and on the offset it lands at, so a cursor only moves forward and
 * starts again to go back. An upload is gathered in a buffer, and nothing is set until close has
 * checked the whole layout. An open file owns either cursors or an upload buffer, and that choice
 * decides whether read or write is accepted.
 */
#include "core/filesystem/filesystem_param.h"

#include <stdlib.h>
#include <string.h>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "core/math/math_util.h"

namespace {

constexpr const char FILE_NAME[] = "param.pck";
constexpr uint16_t MAX_QUERY_VALUE = 65534;
constexpr uint8_t UPLOAD_PASSES = 4;
constexpr uint16_t ENABLE_SETTLE_MS = 100;

uint16_t le16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

void put_le16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// The stored size of a value of the file: only single values are stored, no vectors.
uint8_t value_size(uint8_t type)
{
    // The range check comes before the cast to the enum; a type above FLOAT counts as having no
    // value bytes.
    return type <= uint8_t(nv_var_type::FLOAT) ? NV_Param::type_size(nv_var_type(type)) : 0;
}

// A default in the entry's type, cut toward zero as the variable would hold it.
void put_default(uint8_t *out, nv_var_type type, float value)
{
    switch (type) {
    case nv_var_type::INT8: {
        const int8_t v = int8_t(constrain_float(value, -128.0f, 127.0f));
        memcpy(out, &v, 1);
        break;
    }
    case nv_var_type::INT16: {
        const int16_t v = int16_t(constrain_float(value, -32768.0f, 32767.0f));
        memcpy(out, &v, 2);
        break;
    }
    case nv_var_type::INT32: {
        // The upper bound is the largest float below 2^31. Clamping to 2147483647 would round up
        // to 2147483648.0, which does not fit an int32_t.
        const int32_t v = int32_t(constrain_float(value, -2147483648.0f, 2147483520.0f));
        memcpy(out, &v, 4);
        break;
    }
    default:
        memcpy(out, &value, 4);
        break;
    }
}

// "key=" followed by a decimal number up to `max`; false for anything else.
bool parse_number(const char *text, size_t length, uint32_t max, uint32_t &value)
{
    // Five digits reach 99999 at most, so v cannot overflow before the range check. An empty value
    // such as "start=" is refused.
    if (length == 0 || length > 5) {
        return false;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        v = v * 10 + uint32_t(text[i] - '0');
    }
    if (v > max) {
        return false;
    }
    value = v;
    return true;
}

}  // namespace

bool NV_Filesystem_Param::check_file_name(const char *name)
{
    const size_t n = sizeof(FILE_NAME) - 1;
    // Accepts "param.pck" alone or with a query behind it, but not "param.pckx".
    return name != nullptr && strncmp(name, FILE_NAME, n) == 0 && (name[n] == '\0' || name[n] == '?');
}

bool NV_Filesystem_Param::parse_query(const char *query, File &f)
{
    static const struct {
        const char *key;
        uint32_t max;
    } keys[] = {{"start=", MAX_QUERY_VALUE}, {"count=", MAX_QUERY_VALUE}, {"withdefaults=", 1}};
    // Takes one piece between '&' signs per round, as in "start=10&count=5&withdefaults=1".
    // Unknown keys are ignored, a repeated key overrides the earlier one, and a known key with a
    // bad number fails the open.
    while (*query != '\0') {
        const char *end = strchr(query, '&');
        const size_t length = end != nullptr ? size_t(end - query) : strlen(query);
        for (uint8_t k = 0; k < 3; k++) {
            const size_t klen = strlen(keys[k].key);
            if (length < klen || strncmp(query, keys[k].key, klen) != 0) {
                continue;
            }
            uint32_t value = 0;
            if (!parse_number(query + klen, length - klen, keys[k].max, value)) {
                return false;
            }
            if (k == 0) {
                f.start = uint16_t(value);
            } else if (k == 1) {
                f.count = uint16_t(value);
            } else {
                f.with_defaults = value == 1;
            }
        }
        query += length;
        if (*query == '&') {
            query++;
        }
    }
    return true;
}

NV_Filesystem_Param::File *NV_Filesystem_Param::file_of(int fd)
{
    if (fd < 0 || fd >= MAX_OPEN_FILES || !files[fd].open) {
        nv_set_errno(NV_EBADF);
        return nullptr;
    }
    return &files[fd];
}

int NV_Filesystem_Param::open(const char *path, int flags, bool)
{
    if (!check_file_name(path)) {
        nv_set_errno(NV_ENOENT);
        return -1;
    }
    int fd = -1;
    for (uint8_t i = 0; i < MAX_OPEN_FILES; i++) {
        if (!files[i].open) {
            fd = i;
            break;
        }
    }
    if (fd < 0) {
        nv_set_errno(NV_ENFILE);
        return -1;
    }
    // Built as a local copy and stored in the slot only at the end, so an early return leaves the
    // slot free.
    File f{};
    const char *query = strchr(path, '?');
    if (query != nullptr && !parse_query(query + 1, f)) {
        nv_set_errno(NV_EINVAL);
        return -1;
    }
    if ((flags & NV_O_ACCMODE) == NV_O_RDONLY) {
        f.cursors = new Cursor[2];
        if (f.cursors != nullptr) {
            // Needs the parsed query, because restart skips the first f.start parameters.
            restart(f, f.cursors[0]);
            restart(f, f.cursors[1]);
        }
    } else {
        f.upload = new ExpandingString;
    }
    if (f.cursors == nullptr && f.upload == nullptr) {
        nv_set_errno(NV_ENOMEM);
        return -1;
    }
    f.open = true;
    files[fd] = f;
    return fd;
}

int NV_Filesystem_Param::close(int fd)
{
    File *f = file_of(fd);
    if (f == nullptr) {
        return -1;
    }
    // The upload is applied before its buffer is deleted, and the slot is cleared even when the
    // upload is refused.
    const bool ok = f->upload == nullptr || finish_upload(*f->upload);
    delete[] f->cursors;
    delete f->upload;
    *f = File{};
    if (!ok) {
        nv_set_errno(NV_EINVAL);
        return -1;
    }
    return 0;
}

// Clearing the cursor also empties last_name, so the first entry carries its full name. The
// skipped parameters are not counted in idx, which therefore counts entries of this file.
void NV_Filesystem_Param::restart(const File &f, Cursor &c)
{
    c = Cursor{};
    c.param = NV_Param::first(&c.token, &c.type, &c.default_value);
    for (uint16_t i = 0; i < f.start && c.param != nullptr; i++) {
        c.param = NV_Param::next_scalar(&c.token, &c.type, &c.default_value);
    }
}

bool NV_Filesystem_Param::at_end(const File &f, const Cursor &c) const
{
    // A count of 0 means no limit: the file runs to the end of the parameter list.
    return c.param == nullptr || (f.count != 0 && c.idx >= f.count);
}

// Packs the cursor's parameter into `out` (at least MAX_ENTRY_SIZE bytes) and moves the
// cursor on; returns the entry's length with its padding.
uint8_t NV_Filesystem_Param::pack_entry(const File &f, Cursor &c, uint8_t *out)
{
    char name[NAME_SIZE + 1];
    NV_Param::copy_name_token(c.token, name, sizeof(name));
    const uint8_t name_len = uint8_t(strlen(name));
    uint8_t common = 0;
    // The shared length has four bits in the entry, hence the limit of 15. After "RATE_P", the
    // name "RATE_I" shares 5 characters and stores only "I".
    while (common < 15 && common < name_len && name[common] == c.last_name[common]) {
        common++;
    }
    // Also met when the name is a prefix of the last one. The entry stores suffix - 1, so a suffix
    // of zero could not be expressed.
    if (common == name_len && common > 0) {
        common--;  // the same name again: the suffix keeps one character
    }
    const uint8_t suffix = uint8_t(name_len - common);
    const uint8_t size = NV_Param::type_size(c.type);
    // The default is added only when it differs from the current value, which keeps the file
    // short.
    const bool with_default = f.with_defaults && !is_equal(c.param->cast_to_float(c.type), c.default_value);
    const uint8_t entry_len = uint8_t(2 + suffix + size + (with_default ? size : 0));

    uint8_t pad = 0;
    if (size > 1 && f.read_size > 0) {
        // Keeps the last field of the entry from straddling two reads. With 100-byte reads, an
        // entry of 12 bytes at file offset 90 would end at 102, splitting a 4-byte value; p is 2,
        // so 2 zero bytes go in front and the value starts at 100.
        const uint32_t p = (HEADER_SIZE + c.data_ofs + entry_len) % f.read_size;
        if (p >= 1 && p < size) {
            pad = uint8_t(size - p);
        }
    }
    uint8_t *o = out;
    memset(o, 0, pad);
    o += pad;
    *o++ = uint8_t(uint8_t(c.type) | (with_default ? FLAG_HAS_DEFAULT : 0));
    *o++ = uint8_t(common | (suffix - 1) << 4);
    memcpy(o, name + common, suffix);
    o += suffix;
    memcpy(o, c.param, size);  // a parameter object's address is its value's
    o += size;
    if (with_default) {
        put_default(o, c.type, c.default_value);
        o += size;
    }
    // Has to follow the comparison above and precede the next entry, which is shortened against
    // this name.
    memcpy(c.last_name, name, sizeof(name));
    c.param = NV_Param::next_scalar(&c.token, &c.type, &c.default_value);
    c.idx++;
    c.data_ofs += uint32_t(o - out);
    return uint8_t(o - out);
}

// Copies the carry-over, then whole entries, into `out`; an entry that does not fit
// leaves its rest in the carry-over.
uint32_t NV_Filesystem_Param::deliver(const File &f, Cursor &c, uint8_t *out, uint32_t room, bool &end)
{
    // Bytes left over from the last entry come first, as they precede anything still to be packed.
    uint32_t n = c.trailer_len < room ? c.trailer_len : room;
    memcpy(out, c.trailer, n);
    memmove(c.trailer, c.trailer + n, c.trailer_len - n);
    c.trailer_len = uint8_t(c.trailer_len - n);
    // Entered only with the carry-over empty, since otherwise the room is already used up; the
    // copy into c.trailer below thus overwrites nothing.
    while (n < room && !at_end(f, c)) {
        uint8_t entry[MAX_ENTRY_SIZE];
        const uint8_t len = pack_entry(f, c, entry);
        // With 5 bytes of room and an entry of 12, 5 are copied and 7 wait in the carry-over for
        // the next read.
        const uint32_t take = len < room - n ? len : room - n;
        memcpy(out + n, entry, take);
        n += take;
        memcpy(c.trailer, entry + take, len - take);
        c.trailer_len = uint8_t(len - take);
    }
    // Carried bytes still belong to the file, so the end is reached only when they are gone too.
    end = c.trailer_len == 0 && at_end(f, c);
    return n;
}

bool NV_Filesystem_Param::seek_cursor(const File &f, Cursor &c, uint32_t data_ofs)
{
    if (c.position() == data_ofs) {
        return true;
    }
    // Entries cannot be unpacked backwards, so an earlier offset means packing again from the
    // start.
    if (c.position() > data_ofs || data_ofs == 0) {
        restart(f, c);
    }
    while (c.position() < data_ofs) {
        if (c.trailer_len > 0) {
            // Carried bytes are packed but not yet read; dropping them moves the position without
            // packing anything.
            const uint32_t gap = data_ofs - c.position();
            const uint8_t drop = uint8_t(gap < c.trailer_len ? gap : c.trailer_len);
            memmove(c.trailer, c.trailer + drop, c.trailer_len - drop);
            c.trailer_len = uint8_t(c.trailer_len - drop);
            continue;
        }
        // The offset lies past the end: read then returns what it has so far, possibly 0 bytes,
        // and no error.
        if (at_end(f, c)) {
            return false;
        }
        uint8_t entry[MAX_ENTRY_SIZE];
        const uint8_t len = pack_entry(f, c, entry);
        // The entry spans the wanted offset. If it ends at 104 and 100 is wanted, its last 4 bytes
        // become the carry-over and the loop ends.
        if (c.data_ofs > data_ofs) {
            const uint8_t keep = uint8_t(c.data_ofs - data_ofs);
            memcpy(c.trailer, entry + len - keep, keep);
            c.trailer_len = keep;
        }
    }
    return true;
}

uint32_t NV_Filesystem_Param::read_header(const File &f, uint8_t *out, uint32_t room, bool &error)
{
    const uint16_t total = NV_Param::count_parameters();
    // A start past the last parameter is reported on the first read of the header, not by open.
    if (f.start >= total) {
        error = true;
        return 0;
    }
    // The number of entries that follow: with 900 parameters, start 850 and count 100 it is 50.
    // The third field keeps the full 900.
    uint16_t number = uint16_t(total - f.start);
    if (f.count != 0 && number > f.count) {
        number = f.count;
    }
    uint8_t header[HEADER_SIZE];
    put_le16(header, f.with_defaults ? MAGIC_WITH_DEFAULTS : MAGIC);
    put_le16(header + 2, number);
    put_le16(header + 4, total);
    // The caller guarantees file_ofs < HEADER_SIZE, so this cannot wrap; a header read in small
    // pieces continues where it stopped.
    uint32_t n = HEADER_SIZE - f.file_ofs;
    if (n > room) {
        n = room;
    }
    memcpy(out, header + f.file_ofs, n);
    return n;
}

int32_t NV_Filesystem_Param::read(int fd, void *buffer, uint32_t count)
{
    File *f = file_of(fd);
    if (f == nullptr) {
        return -1;
    }
    if (f->upload != nullptr) {
        nv_set_errno(NV_EINVAL);
        return -1;
    }
    // The read size is kept in 16 bits.
    if (count > UINT16_MAX) {
        count = UINT16_MAX;
    }
    // The first read fixes the size for as long as the file is open, because the padding depends
    // on it; another size would change the bytes at a given offset.
    if (f->read_size == 0) {
        f->read_size = uint16_t(count);
    } else if (count != f->read_size) {
        nv_set_errno(NV_EINVAL);
        return -1;
    }
    // Once the end has been found, reads are cut to it, and a read at or past it returns 0.
    if (f->file_size != 0) {
        const uint32_t left = f->file_ofs < f->file_size ? f->file_size - f->file_ofs : 0;
        count = count < left ? count : left;
    }
    uint8_t *out = static_cast<uint8_t *>(buffer);
    uint32_t n = 0;
    if (f->file_ofs < HEADER_SIZE && count > 0) {
        bool error = false;
        n = read_header(*f, out, count, error);
        if (error) {
            nv_set_errno(NV_EINVAL);
            return -1;
        }
    }
    if (n < count) {
        // Cannot go negative: room is left after the header only when the header was copied to its
        // end.
        const uint32_t data_ofs = f->file_ofs + n - HEADER_SIZE;
        Cursor &c0 = f->cursors[0];
        Cursor &c1 = f->cursors[1];
        // Lets a client fetch an early block again cheaply. With cursor 0 at 500 and cursor 1
        // still at 0, a read at 0 uses cursor 1, and cursor 0 keeps its place for the next read at
        // 500.
        Cursor &c = (c1.position() >= data_ofs && c1.position() < c0.position()) ? c1 : c0;
        if (seek_cursor(*f, c, data_ofs)) {
            bool end = false;
            n += deliver(*f, c, out + n, count - n, end);
            if (end) {
                const uint32_t size = HEADER_SIZE + c.position();
                // If the end is found more than once, the smallest size stays in force.
                if (f->file_size == 0 || size < f->file_size) {
                    f->file_size = size;
                }
                if (c.param == nullptr && f->count == 0 && c.idx != NV_Param::count_parameters()) {
                    NV_Param::invalidate_count();
                }
            }
        }
    }
    f->file_ofs += n;
    return int32_t(n);
}

int32_t NV_Filesystem_Param::write(int fd, const void *data, uint32_t count)
{
    File *f = file_of(fd);
    if (f == nullptr) {
        return -1;
    }
    if (f->upload == nullptr) {
        nv_set_errno(NV_EBADF);
        return -1;
    }
    ExpandingString &buf = *f->upload;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    // In an upload the third header field is the length of the file in bytes, not the parameter
    // total as in a download, so the buffer can be reserved at once.
    if (f->file_ofs == 0 && count > 5 && le16(bytes) == MAGIC) {
        if (!reserve_upload(buf, le16(bytes + 4), MAX_UPLOAD_SIZE)) {
            return -1;
        }
    }
    return write_upload(buf, f->file_ofs, data, count, MAX_UPLOAD_SIZE);
}

int32_t NV_Filesystem_Param::lseek(int fd, int32_t offset, int whence)
{
    File *f = file_of(fd);
    if (f == nullptr) {
        return -1;
    }
    uint32_t to = 0;
    // The limit keeps the new offset within the int32_t that is returned. Cursors are not moved
    // here; the next read brings one to the offset.
    if (!seek_within(f->file_ofs, offset, whence, INT32_MAX, to)) {
        return -1;
    }
    f->file_ofs = to;
    return int32_t(to);
}

int NV_Filesystem_Param::stat(const char *path, NV_Stat *st)
{
    if (!check_file_name(path)) {
        nv_set_errno(NV_ENOENT);
        return -1;
    }
    memset(st, 0, sizeof(*st));
    // A flat estimate of 12 bytes per parameter that ignores any query; the packed length is known
    // only once a cursor has reached the end.
    st->size = 12U * NV_Param::count_parameters();
    return 0;
}

// Walks the upload. Without `apply` it only checks the layout: every field must lie
// inside the file, every name must be built from an existing prefix, and the entries
// must end exactly at the end of the file. With `apply` it sets and saves each known
// parameter; `retry` tells that an enable parameter was switched on.
bool NV_Filesystem_Param::param_upload_parse(const ExpandingString &upload, bool apply, bool &retry)
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(upload.get_string());
    const uint32_t len = upload.get_length();
    // The length test comes first, so the header fields are read only when all six bytes are
    // there.
    if (len <= 5 || le16(b) != MAGIC || le16(b + 4) != len) {
        return false;
    }
    const uint16_t entries = le16(b + 2);
    uint32_t pos = HEADER_SIZE;
    char name[NAME_SIZE + 1] = {};
    for (uint16_t i = 0; i < entries; i++) {
        if (len - pos < 2) {
            return false;
        }
        const uint8_t type = b[pos];
        const uint8_t common = b[pos + 1] & 0x0F;
        const uint8_t suffix = uint8_t((b[pos + 1] >> 4) + 1);
        pos += 2;
        // Refuses flag bits in the type byte, names over 16 characters, a prefix longer than the
        // previous name, and a suffix that runs out of the file or contains a zero. After "ABCD",
        // the byte 0x13 keeps "ABC" and adds 2 characters.
        if (type > 15 || common + suffix - 1 > 15 || common > strlen(name) || len - pos < suffix ||
            memchr(b + pos, 0, suffix) != nullptr) {
            return false;
        }
        memcpy(name + common, b + pos, suffix);
        name[common + suffix] = '\0';
        pos += suffix;
        const uint8_t vsize = value_size(type);
        if (len - pos < vsize) {
            return false;
        }
        const uint8_t *v = b + pos;
        pos += vsize;
        if (!apply || vsize == 0) {
            continue;
        }
        nv_var_type ptype;
        uint16_t flags = 0;
        NV_Param *ap = NV_Param::find(name, &ptype, &flags);
        // Unknown names and parameters that are not single values are skipped, so they do not stop
        // the rest of the upload.
        if (ap == nullptr || ptype == nv_var_type::NONE || ptype > nv_var_type::FLOAT) {
            continue;
        }
        int32_t i32 = 0;
        float value = 0;
        // Decodes by the type in the file, which may differ from the parameter's own type;
        // set_float then stores it as ptype.
        switch (nv_var_type(type)) {
        case nv_var_type::INT8:
            value = float(int8_t(v[0]));
            break;
        case nv_var_type::INT16:
            value = float(int16_t(le16(v)));
            break;
        case nv_var_type::INT32:
            memcpy(&i32, v, 4);
            value = float(i32);
            break;
        default:
            memcpy(&value, v, 4);
            break;
        }
        const bool enable = (flags & NV_Param::FLAG_ENABLE) && ptype == nv_var_type::INT8;
        const bool was_off = enable && ap->cast_to_float(ptype) == 0.0f;
        // Bypasses float, which holds whole numbers exactly only up to 2^24: 16777217 would be
        // stored as 16777216.
        if (nv_var_type(type) == nv_var_type::INT32 && ptype == nv_var_type::INT32) {
            static_cast<NV_Int32 *>(ap)->set(i32);
        } else {
            ap->set_float(value, ptype);
        }
        ap->save_sync(false, false);
        // Only a change from zero to nonzero asks for another pass, so a parameter that stays on
        // does not ask again.
        if (was_off && ap->cast_to_float(ptype) != 0.0f) {
            retry = true;
        }
    }
    return pos == len;
}

bool NV_Filesystem_Param::finish_upload(const ExpandingString &upload)
{
    bool retry = false;
    if (!param_upload_parse(upload, false, retry)) {
        return false;  // malformed: nothing has been changed
    }
    // Switching on an enable parameter may make further names known that this pass skipped, so the
    // whole upload is applied again, at most 4 times in all.
    for (uint8_t pass = 0; pass < UPLOAD_PASSES; pass++) {
        retry = false;
        param_upload_parse(upload, true, retry);
        if (!retry) {
            break;
        }
        // Runs inside close, which can therefore block for up to 4 * 100 ms plus the time to set
        // and save.
        hal.scheduler->delay(ENABLE_SETTLE_MS);
    }
    return true;
}
