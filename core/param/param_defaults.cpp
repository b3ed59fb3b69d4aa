// The defaults overlay compiled into the image, and conversions of values stored under
// older layouts.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "board/chibios/raw_console.h"
#include "board/hal/system.h"
#include "core/param/param.h"
#include "core/param/param_internal.h"
#include "core/storage/storage_manager.h"

// Turns a text of defaults lines into an array of overrides, and carries values stored under older
// keys, types or group positions over to the present parameters. load_param_defaults reads the
// text twice, first to size the array and then to fill it, and sets the value of a named parameter
// only if it has no stored record. The conversions look up the old record through
// find_old_parameter, change the variable in RAM and queue it with save. A parameter that already
// has a record of its own is left alone unless the caller forces the conversion.
NV_Param::param_override *NV_Param::param_overrides;
uint16_t NV_Param::param_overrides_len;
uint16_t NV_Param::num_param_overrides;
uint16_t NV_Param::num_read_only;

// Found in the image by its marker so that a tool can put a defaults text into it;
// volatile so that the empty length is read at run time.
__attribute__((used)) const volatile NV_Param::param_defaults_struct NV_Param::param_defaults_data = {
    "PARMDEF", {0x55, 0x37, 0xF4, 0xA0, 0x38, 0x5D, 0x48, 0x5B}, sizeof(param_defaults_data.data), 0, {}};
// A tool writes into this block at fixed places, so a change that alters its size has to fail the
// build.
static_assert(sizeof(NV_Param::param_defaults_struct) == 1044, "defaults block layout");

namespace {

constexpr size_t kMaxLine = 99;
constexpr const char *kSeparators = ", =\t\r\n";
constexpr const char *kReadOnly = "@READONLY";

// The next token of `cursor`, NUL-terminated in place; null at the end.
char *next_token(char *&cursor)
{
    // Runs of separators count as one, so "A , = 5" gives "A" and then "5".
    cursor += strspn(cursor, kSeparators);
    if (*cursor == '\0') {
        return nullptr;
    }
    char *token = cursor;
    cursor += strcspn(cursor, kSeparators);
    // The cursor moves past a separator it overwrites but stays on the text's own terminator, so
    // that the next call finds the end and returns null.
    if (*cursor != '\0') {
        *cursor++ = '\0';
    }
    return token;
}

// Calls line(text) for each line of the text, each cut to its first 99 characters.
template <typename Line>
void for_each_line(const volatile char *ptr, int32_t length, Line &&line)
{
    while (length > 0) {
        char text[kMaxLine + 1];
        size_t used = 0;
        // The length is tested before each read, since the text need not end in a newline or a
        // NUL. A newline at the very end adds no empty line after it.
        while (length > 0 && *ptr != '\n') {
            // Past the limit the characters are still consumed, otherwise the tail would be taken
            // for a line of its own.
            if (used < kMaxLine) {
                text[used++] = *ptr;
            }
            ptr++;
            length--;
        }
        if (length > 0) {  // the newline
            ptr++;
            length--;
        }
        text[used] = '\0';
        if (!line(text)) {
            return;
        }
    }
}

// The parameter a defaults line names, with its value; null for a line to ignore.
NV_Param *parse_known(char *text, nv_var_type &type, float &value, bool &read_only)
{
    char *name;
    if (!NV_Param::parse_param_line(text, &name, value, read_only)) {
        return nullptr;
    }
    return NV_Param::find(name, &type);
}

}  // namespace

// Cuts the line up in place, so `vname` points into `line` and is valid only as long as that
// buffer. "ABC=1.5 @READONLY" gives ABC, 1.5 and read-only; any other third token leaves the flag
// false. A '#' marks a comment only in the first column. The outputs are set only when the result
// is true.
bool NV_Param::parse_param_line(char *line, char **vname, float &value, bool &read_only)
{
    if (line[0] == '#') {
        return false;
    }
    char *cursor = line;
    char *name = next_token(cursor);
    if (name == nullptr || strlen(name) > MAX_NAME_SIZE) {
        return false;
    }
    const char *value_text = next_token(cursor);
    if (value_text == nullptr) {
        return false;
    }
    const char *flag = next_token(cursor);
    read_only = flag != nullptr && strcmp(flag, kReadOnly) == 0;
    *vname = name;
    value = strtof(value_text, nullptr);
    return true;
}

// Uses the same parse_known test as the filling pass, so that both agree on which lines take an
// entry. Unknown names are not counted, and a parameter named on two lines counts twice.
bool NV_Param::count_param_defaults(const volatile char *ptr, int32_t length, uint16_t &count)
{
    count = 0;
    for_each_line(ptr, length, [&count](char *text) {
        nv_var_type type;
        float value;
        bool read_only;
        if (parse_known(text, type, value, read_only) != nullptr) {
            count++;
        }
        return true;
    });
    return true;
}

void NV_Param::load_param_defaults(const volatile char *ptr, int32_t length, bool last_pass)
{
    (void)last_pass;
    // The old array goes first and the counters drop to zero, so that a text without known names
    // leaves an empty overlay, not a stale one.
    delete[] param_overrides;
    param_overrides = nullptr;
    param_overrides_len = 0;
    num_param_overrides = 0;
    num_read_only = 0;

    uint16_t count;
    count_param_defaults(ptr, length, count);
    if (count == 0) {
        return;
    }
    param_overrides = new (std::nothrow) param_override[count];
    if (param_overrides == nullptr) {
        NV_HAL::panic("NV_Param: Failed to allocate overrides");
    }
    param_overrides_len = count;

    uint16_t filled = 0;
    for_each_line(ptr, length, [&](char *text) {
        nv_var_type type;
        float value;
        bool read_only;
        NV_Param *vp = parse_known(text, type, value, read_only);
        if (vp == nullptr) {
            return true;
        }
        // A parameter with a stored value gets an entry too, because configured_in_defaults_file
        // answers from this list.
        param_overrides[filled++] = {vp, value, read_only};
        if (read_only) {
            num_read_only++;
        }
        // A stored value stays in force: the overlay then only changes the default.
        if (!vp->configured_in_storage()) {
            vp->set_float(value, type);
        }
        // Stops once the array is full, so this pass cannot write beyond the entries that were
        // counted.
        return filled < count;
    });
    // Lookups are bounded by this number, so it is set only after the entries have been filled in.
    num_param_overrides = count;
}

void NV_Param::load_embedded_param_defaults(bool last_pass)
{
    load_param_defaults(param_defaults_data.data, param_defaults_data.length, last_pass);
}

void NV_Param::reload_defaults_file(bool last_pass)
{
    // An empty block leaves the current overlay as it is, whereas load_embedded_param_defaults
    // would clear it.
    if (param_defaults_data.length != 0) {
        load_embedded_param_defaults(last_pass);
    }
}

// Entries are matched by the variable's address, and the first match decides. `read_only` is
// written only when the result is true.
bool NV_Param::configured_in_defaults_file(bool &read_only) const
{
    if (num_param_overrides == 0) {
        return false;
    }
    uint32_t group_element;
    const GroupInfo *ginfo;
    GroupNesting nesting;
    uint8_t idx;
    if (find_var_info(&group_element, ginfo, nesting, &idx) == nullptr) {
        return false;
    }
    for (uint16_t i = 0; i < num_param_overrides; i++) {
        if (param_overrides[i].object_ptr == this) {
            read_only = param_overrides[i].read_only;
            return true;
        }
    }
    return false;
}

bool NV_Param::is_read_only() const
{
    bool read_only = false;
    // The counter is tested first, which spares the table search and the list walk when no entry
    // is read-only.
    return num_read_only != 0 && configured_in_defaults_file(read_only) && read_only;
}

// --- Conversions ---------------------------------------------------------------------

namespace {

// Room for the largest stored value.
struct OldValue {
    alignas(4) uint8_t bytes[12];
    NV_Param *param() { return reinterpret_cast<NV_Param *>(bytes); }
};

}  // namespace

// Key, type and group element must all match, so `info->type` has to be the type the value was
// stored with, not the present one. `value` needs room for that type and stays untouched when
// nothing is found.
bool NV_Param::find_old_parameter(const ConversionInfo *info, NV_Param *value)
{
    Param_header phdr{};
    phdr.type = uint8_t(info->type) & 0x1F;
    set_key(phdr, info->old_key);
    phdr.group_element = info->old_group_element;
    uint16_t ofs;
    if (!scan(&phdr, &ofs)) {
        return false;
    }
    _storage.read_block(value, uint16_t(ofs + sizeof(phdr)), type_size(info->type));
    return true;
}

// Takes the key from the object's present top-level row, so it serves records whose key has stayed
// the same. An object that is not top level gives false.
bool NV_Param::get_param_by_index(void *obj_ptr, uint8_t idx, nv_var_type old_ptype, NV_Param *pvalue)
{
    uint16_t key;
    if (!find_top_level_key_by_pointer(obj_ptr, key)) {
        return false;
    }
    const ConversionInfo info = {key, idx, old_ptype, nullptr};
    return find_old_parameter(&info, pvalue);
}

void NV_Param::convert_old_parameter(const ConversionInfo *info, float scaler, uint8_t flags)
{
    OldValue old;
    if (!find_old_parameter(info, old.param())) {
        return;
    }
    nv_var_type ptype;
    NV_Param *ap = find(info->new_name, &ptype);
    if (ap == nullptr) {
        console_printf("Unknown conversion '%s'\n", info->new_name);
        return;
    }
    // The old record stays in storage, so without this test a repeated conversion would overwrite
    // a value saved since.
    if (!(flags & CONVERSION_FLAG_FORCE) && ap->configured_in_storage()) {
        return;
    }
    // With the same type, no scaling and no flags the bytes are copied as they are. This also
    // serves vectors, which the float path below refuses, and keeps large INT32 values exact.
    if (ptype == info->type && is_equal(scaler, 1.0f) && flags == 0) {
        const uint8_t size = type_size(ptype);
        if (memcmp(static_cast<void *>(ap), old.bytes, size) == 0) {
            return;
        }
        memcpy(static_cast<void *>(ap), old.bytes, size);
        ap->save(false);
        return;
    }
    if (!param_internal::is_scalar(ptype) || !param_internal::is_scalar(info->type)) {
        console_printf("Bad conversion type '%s'\n", info->new_name);
        return;
    }
    float value = old.param()->cast_to_float(info->type);
    if (flags & CONVERSION_FLAG_REVERSED) {
        // An old -1 becomes 1 and any other value becomes 0, before the scaler is applied.
        value = is_equal(value, -1.0f) ? 1.0f : 0.0f;
    }
    if (is_equal(value, ap->cast_to_float(ptype))) {
        return;
    }
    set_value(ptype, ap, value * scaler);
    ap->save(false);
}

void NV_Param::convert_old_parameters_scaled(const ConversionInfo *conversion_table, uint8_t table_size, float scaler,
                                             uint8_t flags)
{
    for (uint8_t i = 0; i < table_size; i++) {
        convert_old_parameter(&conversion_table[i], scaler, flags);
    }
    // The saves above are only queued; this gives the writer time to empty the queue before the
    // caller goes on.
    flush();
}

void NV_Param::convert_old_parameters(const ConversionInfo *conversion_table, uint8_t table_size, uint8_t flags)
{
    convert_old_parameters_scaled(conversion_table, table_size, 1.0f, flags);
}

// Carries over the members of one table that were stored under `param_key` with the same types.
// `object_pointer` must be the object that `group_info` describes, since the variables are reached
// by adding the row offsets to it.
void NV_Param::convert_class(uint16_t param_key, void *object_pointer, const GroupInfo *group_info,
                             uint16_t old_index, uint16_t old_top_element, bool is_top_level)
{
    (void)old_top_element;
    const uint8_t shift = is_top_level ? 0 : 6;
    for (uint8_t i = 0; group_info[i].type != nv_var_type::NONE; i++) {
        const GroupInfo &row = group_info[i];
        const uint8_t size = type_size(row.type);
        if (size == 0) {
            continue;
        }
        uint32_t idx = row.idx;
        // In a nested table, index 0 would add nothing and collide with the enclosing element's
        // own number, so 63 stands in for it.
        if (shift != 0 && idx == 0) {
            idx = 63;
        }
        // A nested row's index sits six bits up: with old_index 5, index 3 gives 5 + (3 << 6) =
        // 197, and index 0 gives 5 + (63 << 6) = 4037.
        const ConversionInfo info = {param_key, old_index + (idx << shift), row.type, nullptr};
        OldValue old;
        if (!find_old_parameter(&info, old.param())) {
            continue;
        }
        NV_Param *ap = reinterpret_cast<NV_Param *>(static_cast<uint8_t *>(object_pointer) + row.offset);
        if (ap->configured_in_storage()) {
            continue;
        }
        memcpy(static_cast<void *>(ap), old.bytes, size);
        ap->save(false);
    }
    flush();
}

// Looks for this parameter's record under its former type. Key and group element are the present
// ones, so the type alone tells the old record from a new one. The result is true only when a
// value was converted.
bool NV_Param::_convert_parameter_width(nv_var_type old_ptype, float scale_factor, bool bitmask)
{
    if (configured_in_storage()) {
        return false;
    }
    uint32_t group_element;
    const GroupInfo *ginfo;
    GroupNesting nesting;
    uint8_t idx;
    const Info *info = find_var_info(&group_element, ginfo, nesting, &idx);
    if (info == nullptr) {
        return false;
    }
    const ConversionInfo old_info = {info->key, group_element, old_ptype, nullptr};
    OldValue old;
    if (!find_old_parameter(&old_info, old.param())) {
        return false;
    }
    const nv_var_type new_type = ginfo != nullptr ? ginfo->type : info->type;
    // A numeric conversion would extend the sign: an INT8 mask of 0x80 reads as -128 and would set
    // all the upper bits of an INT16. Taken as uint8_t it is 128, so only that bit is set. The
    // scale factor plays no part here.
    if (bitmask) {
        // The old value as an unsigned bit pattern.
        uint32_t bits;
        switch (old_ptype) {
        case nv_var_type::INT8:
            bits = uint8_t(static_cast<NV_Int8 *>(old.param())->get());
            break;
        case nv_var_type::INT16:
            bits = uint16_t(static_cast<NV_Int16 *>(old.param())->get());
            break;
        case nv_var_type::INT32:
            bits = uint32_t(static_cast<NV_Int32 *>(old.param())->get());
            break;
        default:
            return false;
        }
        switch (new_type) {
        case nv_var_type::INT8:
            static_cast<NV_Int8 *>(this)->set(int8_t(bits));
            break;
        case nv_var_type::INT16:
            static_cast<NV_Int16 *>(this)->set(int16_t(bits));
            break;
        case nv_var_type::INT32:
            static_cast<NV_Int32 *>(this)->set(int32_t(bits));
            break;
        default:
            return false;
        }
    } else {
        set_value(new_type, this, old.param()->cast_to_float(old_ptype) * scale_factor);
    }
    // Forced, so that a record is written even when the value equals the default; the test at the
    // top then ends later calls early.
    save(true);
    return true;
}
