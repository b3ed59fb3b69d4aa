// Parameter tables: the start-up check, names, lookups by name, address and stored
// identity, values and defaults.
#include <string.h>
#include <strings.h>

#include <new>

#include "board/hal/system.h"
#include "core/param/param.h"
#include "core/param/param_internal.h"

using param_internal::at;
using param_internal::is_scalar;
using param_internal::saturate;

// Resolves parameters described by constant tables, turning names, variable addresses and stored
// headers into table rows and memory locations, and supplies their default values. The constructor
// records the table and its row count in static members that the lookups share, so it has to run
// before them. Name lookup and pointer-to-key lookup recurse through nested groups themselves,
// while token, address and header lookups hand a visitor to param_walk::walk. Either way a
// member's address is the row's base plus a running group offset plus the member's own offset.
// Defaults come from the override array first and from the table row second, with a separate
// linked list for defaults added at run time.
NV_Param *NV_Param::_singleton;
const NV_Param::Info *NV_Param::_var_info;
uint16_t NV_Param::_num_vars;
uint16_t NV_Param::_frame_type_flags;
NV_Param::default_entry *NV_Param::default_list;

namespace {

constexpr uint8_t kVectorSuffixLength = 2;  // "_X"

// Appends `text` to the name in `buffer`, cut so that the NUL always fits.
void append_name(char *buffer, size_t size, const char *text)
{
    // The buffer must already hold a terminated string, which is why callers store a NUL in
    // buffer[0] before the first append.
    const size_t used = strlen(buffer);
    if (used + 1 >= size) {
        return;
    }
    // strncpy writes no NUL when the text fills the space, so the last byte is set separately.
    // With size 8 and "ABC" in the buffer, at most 4 characters are copied and buffer[7] ends the
    // string.
    strncpy(buffer + used, text, size - used - 1);
    buffer[size - 1] = '\0';
}

}  // namespace

// A second instance panics instead of replacing the table under the first. _var_info has to be set
// before count_vars, which reads it.
NV_Param::NV_Param(const Info *info)
{
    if (_singleton != nullptr) {
        NV_HAL::panic("NV_Param must be singleton");
    }
    _singleton = this;
    _var_info = info;
    count_vars();
}

// The table must end with a row of type NONE, because that row is the sole stop condition. It is
// not counted, so valid row indexes run from 0 to _num_vars - 1.
void NV_Param::count_vars()
{
    uint16_t n = 0;
    while (_var_info[n].type != nv_var_type::NONE) {
        n++;
    }
    _num_vars = n;
}

// Size in bytes of the stored value. GROUP, NONE and unknown types give 0, which the table check
// uses to reject rows that are neither a group nor a value.
uint8_t NV_Param::type_size(nv_var_type type)
{
    switch (type) {
    case nv_var_type::INT8:
        return 1;
    case nv_var_type::INT16:
        return 2;
    case nv_var_type::INT32:
    case nv_var_type::FLOAT:
        return 4;
    case nv_var_type::VECTOR3F:
        return 12;
    default:
        return 0;
    }
}

// --- Table check ---------------------------------------------------------------------

void NV_Param::check_var_info()
{
    // Panics rather than returning an error, since a clash of keys or group indexes would make
    // stored values resolve to the wrong variable.
    if (!tables_valid(_var_info, _num_vars)) {
        NV_HAL::panic("Bad parameter table");
    }
}

// Looks only at rows after vindex. tables_valid asks this as it moves down the table, so a pair is
// caught at its earlier row.
bool NV_Param::duplicate_key(const Info *info, uint16_t count, uint16_t vindex)
{
    for (uint16_t i = uint16_t(vindex + 1); i < count; i++) {
        if (info[i].key == info[vindex].key) {
            return true;
        }
    }
    return false;
}

// The longest name a member can have within 16 characters: a vector needs room for
// its "_X" suffix.
static size_t name_length(const char *name, nv_var_type type)
{
    return strlen(name) + (type == nv_var_type::VECTOR3F ? kVectorSuffixLength : 0);
}

bool NV_Param::tables_valid(const Info *table, uint16_t count)
{
    for (uint16_t i = 0; i < count; i++) {
        const Info &info = table[i];
        if (info.type == nv_var_type::GROUP) {
            // A group is not accepted as the first row of the table.
            if (i == 0) {
                return false;
            }
            const GroupInfo *table = get_group_info(info);
            // A group reached through an info pointer may have no member table yet, so there is
            // nothing to descend into and the row is passed over.
            if (table == nullptr) {
                continue;
            }
            uint16_t total = 0;
            // The walk starts at shift 0, and the group's name length is passed down because
            // member names are appended to it.
            if (!check_group_info(table, &total, 0, uint8_t(strlen(info.name)))) {
                return false;
            }
        } else {
            if (type_size(info.type) == 0 || name_length(info.name, info.type) > MAX_NAME_SIZE) {
                return false;
            }
            // Top-level values must be named by their direct address: find returns info.ptr for
            // them without following a pointer.
            if (info.flags & FLAG_POINTER) {
                return false;
            }
        }
        // Here `table` is the function's parameter again, as the inner one ended with the group
        // branch. Param_header keeps nine key bits, so the largest possible key is 0x1FF, and the
        // limit leaves that one value out.
        if (info.key > 0x1FE || duplicate_key(table, count, i)) {
            return false;
        }
    }
    return true;
}

// Checks one group level and recurses into nested ones. Each level owns six bits of the group
// element, so group_shift grows by 6 per level, and prefix_length carries the length of the group
// names so far.
bool NV_Param::check_group_info(const GroupInfo *group_info, uint16_t *total_size, uint8_t group_shift,
                                uint8_t prefix_length)
{
    uint64_t used_mask = 0;
    for (uint8_t i = 0; group_info[i].type != nv_var_type::NONE; i++) {
        const GroupInfo &row = group_info[i];
        uint8_t idx = row.idx;
        // Six bits hold 0 to 63, and the same limit keeps the shift into the 64-bit mask defined.
        if (idx >= 64) {
            return false;
        }
        // Mirrors group_id, where index 0 in a nested group becomes 63. A nested table that uses
        // both 0 and 63 therefore fails the duplicate test below.
        if (group_shift != 0 && idx == 0) {
            idx = 63;
        }
        // used_mask is local to this call, so indexes must be unique within one table but may
        // repeat in another.
        if (used_mask & (1ULL << idx)) {
            return false;
        }
        used_mask |= 1ULL << idx;
        if (row.type == nv_var_type::GROUP) {
            // Another level would need six more bits than the group element can carry, so the
            // nesting is refused before recursing.
            if (group_shift + 6 > param_walk::kMaxShift) {
                return false;
            }
            const GroupInfo *sub = get_group_info(row);
            if (sub != nullptr &&
                !check_group_info(sub, total_size, uint8_t(group_shift + 6), uint8_t(prefix_length + strlen(row.name)))) {
                return false;
            }
            continue;
        }
        const uint8_t size = type_size(row.type);
        // The limit applies to the full name. A prefix of 5, a vector name of 9 and the suffix of
        // 2 make 16, which just fits in 16 characters.
        if (size == 0 || prefix_length + name_length(row.name, row.type) > MAX_NAME_SIZE) {
            return false;
        }
        *total_size = uint16_t(*total_size + size + sizeof(Param_header));
    }
    return true;
}

// --- Table access --------------------------------------------------------------------

bool NV_Param::get_base(const Info &info, ptrdiff_t &base)
{
    if (info.flags & FLAG_POINTER) {
        base = *static_cast<const ptrdiff_t *>(info.ptr);
        return base != 0;
    }
    base = reinterpret_cast<ptrdiff_t>(info.ptr);
    return true;
}

// With FLAG_INFO_POINTER the row holds the address of a table pointer, read afresh on each call.
// The result can be null, so callers test it before indexing.
const NV_Param::GroupInfo *NV_Param::get_group_info(const GroupInfo &row)
{
    return (row.flags & FLAG_INFO_POINTER) ? *row.def.group_info_ptr : row.def.group_info;
}

const NV_Param::GroupInfo *NV_Param::get_group_info(const Info &row)
{
    return (row.flags & FLAG_INFO_POINTER) ? *row.def.group_info_ptr : row.def.group_info;
}

// Moves offset from the enclosing object to the nested one, so that base + offset is the nested
// object's start. With neither flag set the offset stays as it is. False means the nested object
// does not exist and its members must be skipped.
bool NV_Param::adjust_group_offset(uint16_t vindex, const GroupInfo &row, ptrdiff_t &offset)
{
    if (row.flags & FLAG_NESTED_OFFSET) {
        offset += row.offset;
        return true;
    }
    if (row.flags & FLAG_POINTER) {
        ptrdiff_t base;
        if (!get_base(_var_info[vindex], base)) {
            return false;
        }
        const ptrdiff_t object = *at<ptrdiff_t>(base + offset + row.offset);
        if (object == 0) {
            return false;
        }
        // The object may lie anywhere in memory, so its distance from base replaces the old
        // offset. With base 0x1000 and a pointer to 0x5000, offset becomes 0x4000, and base +
        // offset gives 0x5000 again.
        offset = object - base;
    }
    return true;
}

// FLAG_HIDDEN wins over any frame mask. The mask sits in the high bits of the flags, and a mask of
// 0 means the row applies to all frame types.
bool NV_Param::check_frame_type(uint16_t flags)
{
    if (flags & FLAG_HIDDEN) {
        return false;
    }
    const uint16_t mask = flags >> FRAME_MASK_SHIFT;
    return mask == 0 || (mask & _frame_type_flags) != 0;
}

uint32_t NV_Param::group_id(const GroupInfo *table, uint32_t base, uint8_t i, uint8_t shift)
{
    uint32_t v = table[i].idx;
    // Index 0 in a nested table would add nothing and give the member its parent's id. With base 3
    // and shift 6, index 5 yields 3 + 320 = 323, and index 0 is taken as 63 and yields 3 + 4032 =
    // 4035.
    if (v == 0 && shift != 0 && !(table[i].flags & FLAG_NO_SHIFT)) {
        v = 63;
    }
    return base + (v << shift);
}

// --- Names ---------------------------------------------------------------------------

void NV_Param::add_vector3f_suffix(char *buffer, size_t size, uint8_t idx)
{
    const size_t len = strlen(buffer);
    // The suffix goes in whole or not at all: it needs two characters and the NUL. A cut suffix
    // such as a bare "_" would no longer tell the components apart.
    if (size - len >= kVectorSuffixLength + 1) {
        buffer[len] = '_';
        buffer[len + 1] = char('X' + idx);
        buffer[len + 2] = '\0';
    }
}

// Builds the full name as top-level name, enclosing group names from outermost to innermost, then
// the member's own name. ginfo is null for a top-level value, and the type then comes from info.
void NV_Param::copy_name_info(const Info *info, const GroupInfo *ginfo, const GroupNesting &nesting, uint8_t idx,
                              char *buffer, size_t size, bool force_scalar)
{
    if (size == 0) {
        return;
    }
    buffer[0] = '\0';
    append_name(buffer, size, info->name);
    for (uint8_t i = 0; i < nesting.level; i++) {
        append_name(buffer, size, nesting.group_ret[i]->name);
    }
    nv_var_type type = info->type;
    if (ginfo != nullptr) {
        append_name(buffer, size, ginfo->name);
        type = ginfo->type;
    }
    // Index 0 stands for both the whole vector and its X component, so force_scalar is what asks
    // for "_X". Indexes 1 and 2 can only be components and get their suffix regardless.
    if (type == nv_var_type::VECTOR3F && (force_scalar || idx != 0)) {
        add_vector3f_suffix(buffer, size, idx);
    }
}

void NV_Param::copy_name_token(const ParamToken &token, char *buffer, size_t size, bool force_scalar)
{
    if (size == 0) {
        return;
    }
    buffer[0] = '\0';
    // token.key is a row index in the table, not the stored key. An index out of range leaves an
    // empty string, as does a group element that matches no member.
    if (token.key >= _num_vars) {
        return;
    }
    const Info &info = _var_info[token.key];
    // The token counts vector components from 1 (0 is the whole vector).
    const uint8_t component = token.idx != 0 ? uint8_t(token.idx - 1) : 0;
    // Any non-zero idx names a component, so the suffix is forced. An idx of 1 becomes component 0
    // and would otherwise lose its "_X", while an idx of 2 becomes component 1 and gives "_Y".
    force_scalar = force_scalar || token.idx != 0;
    GroupNesting nesting{};
    if (info.type != nv_var_type::GROUP) {
        copy_name_info(&info, nullptr, nesting, component, buffer, size, force_scalar);
        return;
    }
    const GroupInfo *table = get_group_info(info);
    if (table == nullptr) {
        return;
    }
    auto visit = [&](const param_walk::Member &m) {
        if (m.group_element != token.group_element) {
            return param_walk::Step::next;
        }
        copy_name_info(&info, m.row, m.nesting, component, buffer, size, force_scalar);
        return param_walk::Step::stop;
    };
    param_walk::walk(uint16_t(token.key), table, 0, 0, 0, nesting, false, visit);
}

// --- Lookup --------------------------------------------------------------------------

namespace {

// 0-2 when `name` is the "_X", "_Y" or "_Z" component of the vector row `row_name`
// (case-sensitive), else -1.
int8_t vector_component(const char *name, const char *row_name, nv_var_type type)
{
    const size_t len = strlen(row_name);
    // The order of the tests bounds the reads. A matching prefix proves that name[len] exists, and
    // each later character is read only after the one before it proved not to be the NUL.
    if (type != nv_var_type::VECTOR3F || strncmp(name, row_name, len) != 0 || name[len] != '_' ||
        name[len + 1] < 'X' || name[len + 1] > 'Z' || name[len + 2] != '\0') {
        return -1;
    }
    return int8_t(name[len + 1] - 'X');
}

}  // namespace

// Matches the rest of a name against one group level. Each nested group strips its own name from
// the front and passes on the remainder, so "name" here never includes the prefixes already
// matched. Outputs are written only on a hit, and flags may be null.
NV_Param *NV_Param::find_group(const char *name, uint16_t vindex, ptrdiff_t group_offset,
                               const GroupInfo *group_info, nv_var_type *ptype, uint16_t *flags)
{
    ptrdiff_t base;
    if (!get_base(_var_info[vindex], base)) {
        return nullptr;
    }
    for (uint8_t i = 0; group_info[i].type != nv_var_type::NONE; i++) {
        const GroupInfo &row = group_info[i];
        const size_t len = strlen(row.name);
        if (row.type == nv_var_type::GROUP) {
            const GroupInfo *sub = get_group_info(row);
            // Works on a copy, because adjust_group_offset changes it and the following rows still
            // need this level's offset.
            ptrdiff_t offset = group_offset;
            if (sub == nullptr || strncasecmp(name, row.name, len) != 0 || !adjust_group_offset(vindex, row, offset)) {
                continue;
            }
            if (NV_Param *found = find_group(name + len, vindex, offset, sub, ptype, flags)) {
                return found;
            }
            // A matching prefix does not prove the group is the right one: another row may begin
            // with the same letters, so the search goes on.
            continue;
        }
        const ptrdiff_t address = base + group_offset + row.offset;
        if (strcasecmp(name, row.name) == 0) {
            *ptype = row.type;
            if (flags != nullptr) {
                *flags = row.flags;
            }
            return at<NV_Param>(address);
        }
        const int8_t component = vector_component(name, row.name, row.type);
        if (component >= 0) {
            *ptype = nv_var_type::FLOAT;
            if (flags != nullptr) {
                *flags = row.flags;
            }
            // Components are consecutive floats, so "_Z" resolves to 8 bytes past the vector and
            // is reported as type FLOAT.
            return at<NV_Param>(address + ptrdiff_t(sizeof(float)) * component);
        }
    }
    return nullptr;
}

// Returns the variable's address as an NV_Param pointer, with its type in ptype, or null with
// ptype left unwritten. Top-level group names compare case-sensitively, whereas value names and
// nested group names ignore case.
NV_Param *NV_Param::find(const char *name, nv_var_type *ptype, uint16_t *flags)
{
    for (uint16_t i = 0; i < _num_vars; i++) {
        const Info &info = _var_info[i];
        if (info.type == nv_var_type::GROUP) {
            size_t len = strlen(info.name);
            len = len > MAX_NAME_SIZE ? MAX_NAME_SIZE : len;
            const GroupInfo *table = get_group_info(info);
            if (table == nullptr || strncmp(name, info.name, len) != 0) {
                continue;
            }
            // As with nested groups, a failed search under a matching prefix moves on to the next
            // row.
            if (NV_Param *found = find_group(name + len, i, 0, table, ptype, flags)) {
                return found;
            }
            continue;
        }
        if (strcasecmp(name, info.name) == 0) {
            *ptype = info.type;
            if (flags != nullptr) {
                *flags = info.flags;
            }
            return static_cast<NV_Param *>(info.ptr);
        }
        // The enumeration lists a top-level vector as its components: they are found too.
        const int8_t component = vector_component(name, info.name, info.type);
        if (component >= 0) {
            *ptype = nv_var_type::FLOAT;
            if (flags != nullptr) {
                *flags = info.flags;
            }
            return at<NV_Param>(reinterpret_cast<ptrdiff_t>(info.ptr) + ptrdiff_t(sizeof(float)) * component);
        }
    }
    return nullptr;
}

// Tests whether this object's address belongs to the table row given by token.key; the token's
// other fields are not used. On success group_ret and nesting describe the member, and group_ret
// stays null for a top-level value. The outputs are reset before the search, so a miss does not
// leave results of an earlier call.
const NV_Param::Info *NV_Param::find_var_info_token(const ParamToken &token, uint32_t *group_element,
                                                    const GroupInfo *&group_ret, GroupNesting &nesting,
                                                    uint8_t *idx) const
{
    const uint16_t i = uint16_t(token.key);
    if (i >= _num_vars) {
        return nullptr;
    }
    const Info &info = _var_info[i];
    const ptrdiff_t self = reinterpret_cast<ptrdiff_t>(this);
    ptrdiff_t base;
    nesting.level = 0;
    group_ret = nullptr;
    *idx = 0;
    *group_element = 0;
    if (!get_base(info, base)) {
        return nullptr;
    }
    if (info.type != nv_var_type::GROUP) {
        if (self == base) {
            return &info;
        }
        // A caller may hold a pointer to a vector's Y or Z, which sit 4 and 8 bytes in. The byte
        // distance divided by 4 gives idx 1 or 2; X shares the vector's address and reports 0.
        if (info.type == nv_var_type::VECTOR3F && (self == base + 4 || self == base + 8)) {
            *idx = uint8_t((self - base) / 4);
            return &info;
        }
        return nullptr;
    }
    const GroupInfo *table = get_group_info(info);
    if (table == nullptr) {
        return nullptr;
    }
    const Info *found = nullptr;
    auto visit = [&](const param_walk::Member &m) {
        const ptrdiff_t address = base + m.offset + m.row->offset;
        const bool vector = m.row->type == nv_var_type::VECTOR3F;
        // Same address rule as for top-level vectors, applied to the member's location after the
        // walk has added the group offsets.
        if (self != address && !(vector && (self == address + 4 || self == address + 8))) {
            return param_walk::Step::next;
        }
        *idx = uint8_t((self - address) / 4);
        *group_element = m.group_element;
        group_ret = m.row;
        nesting = m.nesting;
        found = &info;
        return param_walk::Step::stop;
    };
    GroupNesting walk_nesting{};
    param_walk::walk(i, table, 0, 0, 0, walk_nesting, false, visit);
    return found;
}

// Reverse lookup from address to row, for when no token is known. It tries the rows in table order
// and walks groups fully until one matches, so its cost grows with the whole parameter set.
const NV_Param::Info *NV_Param::find_var_info(uint32_t *group_element, const GroupInfo *&group_ret,
                                              GroupNesting &nesting, uint8_t *idx) const
{
    for (uint16_t i = 0; i < _num_vars; i++) {
        ParamToken token{};
        token.key = i;
        if (const Info *info = find_var_info_token(token, group_element, group_ret, nesting, idx)) {
            return info;
        }
    }
    return nullptr;
}

// Joins the split nine-bit key: low byte 0x2C and high bit 1 give 0x12C, or 300.
uint16_t NV_Param::get_key(const Param_header &phdr)
{
    return uint16_t(phdr.key_low | (phdr.key_high << 8));
}

void NV_Param::set_key(Param_header &phdr, uint16_t key)
{
    // Bits above the ninth are dropped, so the key must already be within the range that
    // tables_valid enforces.
    phdr.key_low = key & 0xFF;
    phdr.key_high = (key >> 8) & 1;
}

// Maps a stored header back to the live variable. Key, type and, within groups, group element must
// agree, so a value stored under a different type is not read into the variable. ptr is written
// only on success.
const NV_Param::Info *NV_Param::find_by_header(Param_header phdr, void **ptr)
{
    const uint16_t key = get_key(phdr);
    for (uint16_t i = 0; i < _num_vars; i++) {
        const Info &info = _var_info[i];
        if (info.key != key) {
            continue;
        }
        ptrdiff_t base;
        // Keys are unique in a checked table, so once the key has matched, a failure ends the
        // search instead of trying later rows.
        if (!get_base(info, base)) {
            return nullptr;
        }
        if (info.type != nv_var_type::GROUP) {
            if (uint8_t(info.type) != phdr.type) {
                return nullptr;
            }
            *ptr = at<void>(base);
            return &info;
        }
        const GroupInfo *table = get_group_info(info);
        if (table == nullptr) {
            return nullptr;
        }
        const Info *found = nullptr;
        auto visit = [&](const param_walk::Member &m) {
            if (m.group_element != phdr.group_element || uint8_t(m.row->type) != phdr.type) {
                return param_walk::Step::next;
            }
            *ptr = at<void>(base + m.offset + m.row->offset);
            found = &info;
            return param_walk::Step::stop;
        };
        GroupNesting nesting{};
        param_walk::walk(i, table, 0, 0, 0, nesting, false, visit);
        return found;
    }
    return nullptr;
}

// Searches the nested objects below one group for the address ptr. offset is the distance of the
// enclosing object from the row's base, and the base is fetched anew at each level.
bool NV_Param::find_key_by_pointer_group(const void *ptr, uint16_t vindex, const GroupInfo *group_info,
                                         ptrdiff_t offset)
{
    ptrdiff_t base;
    if (!get_base(_var_info[vindex], base)) {
        return false;
    }
    for (uint8_t i = 0; group_info[i].type != nv_var_type::NONE; i++) {
        const GroupInfo &row = group_info[i];
        const GroupInfo *sub = get_group_info(row);
        if (row.type != nv_var_type::GROUP || sub == nullptr) {
            continue;
        }
        ptrdiff_t object;
        if (row.flags & FLAG_POINTER) {
            // The slot inside the enclosing object holds the nested object's address. A null slot
            // has no object to compare or descend into.
            object = *at<ptrdiff_t>(base + offset + row.offset);
            if (object == 0) {
                continue;
            }
        } else if (row.flags & FLAG_NESTED_OFFSET) {
            object = base + offset + row.offset;
        } else {
            continue;
        }
        // object - base turns the absolute address back into the offset form that the recursive
        // call expects.
        if (at<void>(object) == ptr || find_key_by_pointer_group(ptr, vindex, sub, object - base)) {
            return true;
        }
    }
    return false;
}

// Gives the key of the top-level row that contains the object, even when the object is nested
// several levels down. key is left alone when nothing matches.
bool NV_Param::find_key_by_pointer(const void *ptr, uint16_t &key)
{
    for (uint16_t i = 0; i < _num_vars; i++) {
        const Info &info = _var_info[i];
        ptrdiff_t base;
        const GroupInfo *table = info.type == nv_var_type::GROUP ? get_group_info(info) : nullptr;
        if (table == nullptr || !get_base(info, base)) {
            continue;
        }
        if (at<void>(base) == ptr || find_key_by_pointer_group(ptr, i, table, 0)) {
            key = info.key;
            return true;
        }
    }
    return false;
}

bool NV_Param::find_top_level_key_by_pointer(const void *ptr, uint16_t &key)
{
    for (uint16_t i = 0; i < _num_vars; i++) {
        const Info &info = _var_info[i];
        // Compares the address as written in the table, without get_base. A FLAG_POINTER row
        // therefore matches on the address of its pointer variable, not on the object it points
        // to.
        if (info.type == nv_var_type::GROUP && info.ptr == ptr) {
            key = info.key;
            return true;
        }
    }
    return false;
}

// --- Values and defaults -------------------------------------------------------------

float NV_Param::cast_to_float(nv_var_type type) const
{
    switch (type) {
    case nv_var_type::INT8:
        return static_cast<const NV_Int8 *>(this)->cast_to_float();
    case nv_var_type::INT16:
        return static_cast<const NV_Int16 *>(this)->cast_to_float();
    case nv_var_type::INT32:
        return static_cast<const NV_Int32 *>(this)->cast_to_float();
    case nv_var_type::FLOAT:
        return static_cast<const NV_Float *>(this)->cast_to_float();
    default:
        return NAN;
    }
}

// Writes one scalar through its typed class. Vectors, groups and unknown types are ignored without
// notice, so callers handle vectors themselves.
void NV_Param::set_value(nv_var_type type, void *ptr, float value)
{
    switch (type) {
    case nv_var_type::INT8:
        static_cast<NV_Int8 *>(ptr)->set(saturate<int8_t>(value));
        break;
    case nv_var_type::INT16:
        static_cast<NV_Int16 *>(ptr)->set(saturate<int16_t>(value));
        break;
    case nv_var_type::INT32:
        static_cast<NV_Int32 *>(ptr)->set(saturate<int32_t>(value));
        break;
    case nv_var_type::FLOAT:
        static_cast<NV_Float *>(ptr)->set(value);
        break;
    default:
        break;
    }
}

void NV_Param::set_float(float value, nv_var_type var_type)
{
    // A value that is not finite is dropped and the parameter keeps what it had.
    if (isnan(value) || isinf(value)) {
        return;
    }
    // Round integer types to the nearest integer when the value is within 0.01 of it.
    const float rounding = value >= 0 ? 0.01f : -0.01f;
    switch (var_type) {
    case nv_var_type::INT8:
        set_value(var_type, this, constrain_float(value + rounding, -128.0f, 127.0f));
        break;
    case nv_var_type::INT16:
        set_value(var_type, this, constrain_float(value + rounding, -32768.0f, 32767.0f));
        break;
    case nv_var_type::INT32:
        // No float limit is applied here, as 2147483647 has no exact float representation. The
        // range is left to the conversion in set_value.
        set_value(var_type, this, value + rounding);
        break;
    case nv_var_type::FLOAT:
        static_cast<NV_Float *>(this)->set(value);
        break;
    default:
        break;
    }
}

bool NV_Param::get(const char *name, float &value)
{
    nv_var_type type;
    NV_Param *ap = find(name, &type);
    // The null test must come first, because find leaves type unset when the name is unknown.
    if (ap == nullptr || !is_scalar(type)) {
        return false;
    }
    value = ap->cast_to_float(type);
    return true;
}

// Returns false for an unknown name and for a whole vector. A component such as one ending in "_X"
// works, because find reports it as FLOAT.
bool NV_Param::set_default_by_name(const char *name, float value)
{
    nv_var_type type;
    NV_Param *ap = find(name, &type);
    if (ap == nullptr) {
        return false;
    }
    switch (type) {
    case nv_var_type::INT8:
        static_cast<NV_Int8 *>(ap)->set_default(saturate<int8_t>(value));
        return true;
    case nv_var_type::INT16:
        static_cast<NV_Int16 *>(ap)->set_default(saturate<int16_t>(value));
        return true;
    case nv_var_type::INT32:
        static_cast<NV_Int32 *>(ap)->set_default(saturate<int32_t>(value));
        return true;
    case nv_var_type::FLOAT:
        static_cast<NV_Float *>(ap)->set_default(value);
        return true;
    default:
        return false;
    }
}

// The overlay value of a parameter, or the table's default: the float stored at the
// row's distance before the variable, or the row's own value.
template <typename Row>
static float table_default(const NV_Param *object_ptr, const Row &row)
{
    if (row.flags & NV_Param::FLAG_DEFAULT_POINTER) {
        float value;
        // The offset counts bytes backwards from the variable, hence the byte pointer. With an
        // offset of 8 and a variable at 0x2010, the default is read from 0x2008.
        memcpy(&value, reinterpret_cast<const uint8_t *>(object_ptr) - row.def.def_value_offset, sizeof(value));
        return value;
    }
    return row.def.def_value;
}

// Matches by address and takes the first entry found. value is written only on a hit, which lets
// the callers fall back to the table default.
bool NV_Param::overlay_default(const NV_Param *object_ptr, float &value)
{
    for (uint16_t i = 0; i < num_param_overrides; i++) {
        if (param_overrides[i].object_ptr == object_ptr) {
            value = param_overrides[i].value;
            return true;
        }
    }
    return false;
}

float NV_Param::get_default_value(const NV_Param *object_ptr, const Info &info)
{
    float value;
    return overlay_default(object_ptr, value) ? value : table_default(object_ptr, info);
}

float NV_Param::get_default_value(const NV_Param *object_ptr, const GroupInfo &info)
{
    float value;
    return overlay_default(object_ptr, value) ? value : table_default(object_ptr, info);
}

// Fills an object's direct members from their defaults, replacing what they hold, so it must run
// before any values worth keeping are set. Offsets count from object_pointer itself, and nested
// groups are not entered.
void NV_Param::setup_object_defaults(const void *object_pointer, const GroupInfo *group_info)
{
    const ptrdiff_t base = reinterpret_cast<ptrdiff_t>(object_pointer);
    for (uint8_t i = 0; group_info[i].type != nv_var_type::NONE; i++) {
        const GroupInfo &row = group_info[i];
        NV_Param *ap = at<NV_Param>(base + row.offset);
        if (is_scalar(row.type)) {
            set_value(row.type, ap, get_default_value(ap, row));
        } else if (row.type == nv_var_type::VECTOR3F) {
            // A table row carries one default for a vector, so x, y and z get the same number. An
            // override is looked up by the vector's own address.
            const float v = get_default_value(ap, row);
            static_cast<NV_Vector3f *>(ap)->set(Vector3f(v, v, v));
        }
    }
}

void NV_Param::setup_sketch_defaults()
{
    // The table's rows that hold addresses of objects may be filled by another file's
    // static initialiser after this object was constructed: counted again before use.
    count_vars();
    setup();
    for (uint16_t i = 0; i < _num_vars; i++) {
        const Info &info = _var_info[i];
        ptrdiff_t base;
        // Handles top-level scalars alone; groups and vectors are left untouched by this loop.
        if (is_scalar(info.type) && get_base(info, base)) {
            set_value(info.type, at<void>(base), get_default_value(at<NV_Param>(base), info));
        }
    }
}

void NV_Param::add_default(NV_Param *ap, float v)
{
    float overlay;
    // An override for the same variable takes precedence, so the run-time default is discarded.
    if (overlay_default(ap, overlay)) {
        return;
    }
    for (default_entry *e = default_list; e != nullptr; e = e->next) {
        if (e->ap == ap) {
            // Updating in place keeps at most one entry per variable, so check_default can stop at
            // its first match.
            e->v = v;
            return;
        }
    }
    default_entry *e = new (std::nothrow) default_entry;
    // When memory runs out the default is dropped silently, and check_default then leaves the
    // caller's value unchanged.
    if (e == nullptr) {
        return;
    }
    e->ap = ap;
    e->v = v;
    e->next = default_list;
    default_list = e;
}

// Replaces the caller's default only if add_default recorded one for this variable. The caller
// should fill in its fallback beforehand, as a miss writes nothing.
void NV_Param::check_default(NV_Param *ap, float *default_value)
{
    if (ap == nullptr || default_value == nullptr) {
        return;
    }
    for (const default_entry *e = default_list; e != nullptr; e = e->next) {
        if (e->ap == ap) {
            *default_value = e->v;
            return;
        }
    }
}
