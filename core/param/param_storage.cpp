// Parameter records in the parameters storage area: load, the save queue and saving.
#include <string.h>

#include "board/chibios/raw_console.h"
#include "board/chibios/semaphores.h"
#include "board/hal/functor.h"
#include "board/hal/hal.h"
#include "board/hal/ring_buffer.h"
#include "board/hal/scheduler.h"
#include "board/hal/util.h"
#include "core/param/param.h"
#include "core/param/param_internal.h"
#include "core/storage/storage_manager.h"

// Keeps parameter values as a chain of records: an area header, then a header and a value for each
// record, then a sentinel that marks both the end and the place to append. setup writes a fresh
// header and sentinel when it does not recognise the area, so it belongs before load_all, which
// copies the records into the variables and registers the writer. save only queues a pointer;
// save_io_handler later takes it and stores the variable through save_sync. Lookups for a single
// parameter go through scan, which matches type, key and group element.
uint16_t NV_Param::sentinal_offset;
bool NV_Param::eeprom_full;
// Keeps a repeated load_all from registering the writer a second time.
bool NV_Param::registered_save_handler;
NV_ParamAnnouncer *NV_Param::_announcer;
const StorageAccess NV_Param::_storage(StorageManager::AREA_PARAMS);

namespace {

// The area header: 'P', 'A', revision, spare.
struct EEPROM_header {
    uint8_t magic[2];
    uint8_t revision;
    uint8_t spare;
};
static_assert(sizeof(EEPROM_header) == 4, "area header is 4 bytes");

constexpr uint16_t kSentinelKey = 0x1FF;
constexpr uint8_t kSentinelType = 0x1F;
constexpr uint32_t kSentinelGroup = 0xFF;
// Cannot be mistaken for a record's offset: a header starting there would not fit within a 16-bit
// area size.
constexpr uint16_t kScanFull = 0xFFFF;
constexpr uint16_t kFlushPolls = 200;

// The save queue: whole entries on a byte ring in static storage (so that it needs no
// heap and exists before any constructor runs), under its own semaphore. The ring keeps
// one byte free, so it holds exactly 30 entries.
uint8_t save_queue_storage[(NV_Param::save_queue_length + 1) * sizeof(NV_Param::param_save)];
ByteBuffer save_queue(save_queue_storage, sizeof(save_queue_storage));
HAL_Semaphore save_queue_sem;

uint32_t header_word(const NV_Param::Param_header &phdr)
{
    uint32_t word;
    // Copied, not cast, since reading the struct through a uint32_t pointer would break the
    // aliasing rules.
    memcpy(&word, &phdr, sizeof(word));
    return word;
}

}  // namespace

uint16_t NV_Param::storage_size()
{
    return _storage.size();
}

// The entry stays queued, so the result describes the head only at that moment; the writer may
// take it once the semaphore is released.
bool NV_Param::save_queue_peek(param_save &entry)
{
    WITH_SEMAPHORE(save_queue_sem);
    if (save_queue.available() < sizeof(entry)) {
        return false;
    }
    save_queue.peekbytes(reinterpret_cast<uint8_t *>(&entry), sizeof(entry));
    return true;
}

// Writes a whole entry or nothing. A partial entry on the byte ring would put all later ones out
// of step.
bool NV_Param::save_queue_push(const param_save &entry)
{
    WITH_SEMAPHORE(save_queue_sem);
    if (save_queue.space() < sizeof(entry)) {
        return false;
    }
    save_queue.write(reinterpret_cast<const uint8_t *>(&entry), sizeof(entry));
    return true;
}

bool NV_Param::save_queue_pop(param_save &entry)
{
    WITH_SEMAPHORE(save_queue_sem);
    if (save_queue.available() < sizeof(entry)) {
        return false;
    }
    save_queue.read(reinterpret_cast<uint8_t *>(&entry), sizeof(entry));
    return true;
}

// --- Area and records ----------------------------------------------------------------

void NV_Param::eeprom_write_check(const void *ptr, uint16_t ofs, uint8_t size)
{
    _storage.write_block(ofs, ptr, size);
}

void NV_Param::write_sentinal(uint16_t ofs)
{
    Param_header phdr{};
    phdr.type = kSentinelType;
    set_key(phdr, kSentinelKey);
    phdr.group_element = kSentinelGroup;
    eeprom_write_check(&phdr, ofs, sizeof(phdr));
    sentinal_offset = ofs;
}

bool NV_Param::setup()
{
    EEPROM_header hdr;
    _storage.read_block(&hdr, 0, sizeof(hdr));
    if (hdr.magic[0] != k_EEPROM_magic0 || hdr.magic[1] != k_EEPROM_magic1 || hdr.revision != k_EEPROM_revision) {
        erase_all();
    }
    return true;
}

// Writes only the area header and a sentinel right behind it. Older records further on keep their
// bytes but are no longer reached, because the walks stop at the sentinel. Variables in RAM keep
// their values.
void NV_Param::erase_all()
{
    const EEPROM_header hdr = {{k_EEPROM_magic0, k_EEPROM_magic1}, k_EEPROM_revision, 0};
    eeprom_write_check(&hdr, 0, sizeof(hdr));
    write_sentinal(sizeof(hdr));
}

bool NV_Param::is_sentinal(const Param_header &phdr)
{
    const uint32_t word = header_word(phdr);
    // Any one of these signs is enough. Words of all zeros or all ones count as well, so blank
    // storage reads as the end of the chain.
    return phdr.type == kSentinelType || get_key(phdr) == kSentinelKey || word == 0 || word == 0xFFFFFFFF;
}

// There are three outcomes: true with the offset of the first matching record, false with the
// sentinel's offset, where a new record can go, or false with kScanFull when the area ends without
// a sentinel.
bool NV_Param::scan(const Param_header *target, uint16_t *pofs)
{
    uint16_t ofs = sizeof(EEPROM_header);
    while (uint32_t(ofs) + sizeof(Param_header) <= _storage.size()) {
        Param_header phdr;
        _storage.read_block(&phdr, ofs, sizeof(phdr));
        if (phdr.type == target->type && get_key(phdr) == get_key(*target) &&
            phdr.group_element == target->group_element) {
            *pofs = ofs;
            return true;
        }
        if (is_sentinal(phdr)) {
            sentinal_offset = ofs;
            *pofs = ofs;
            return false;
        }
        // From offset 4, a 4-byte header and a 4-byte value lead to offset 12. The size comes from
        // the stored type, so the walk also gets past records that belong to no present parameter.
        ofs = uint16_t(ofs + type_size(nv_var_type(phdr.type)) + sizeof(phdr));
    }
    *pofs = kScanFull;
    return false;
}

// The stored header of this parameter; null when it has no table row.
const NV_Param::Info *NV_Param::header_for(Param_header &phdr, uint32_t &group_element, const GroupInfo *&ginfo,
                                           GroupNesting &nesting, uint8_t &idx) const
{
    const Info *info = find_var_info(&group_element, ginfo, nesting, &idx);
    if (info == nullptr) {
        return nullptr;
    }
    phdr = Param_header{};
    set_key(phdr, info->key);
    // `ginfo` is null for a parameter that is itself a top-level row, and the type then comes from
    // that row.
    phdr.type = uint8_t(ginfo != nullptr ? ginfo->type : info->type) & 0x1F;
    phdr.group_element = group_element;
    return info;
}

// --- Load ----------------------------------------------------------------------------

bool NV_Param::load_all()
{
    // The overlay sets only parameters without a record; the walk below fills in those that have
    // one.
    reload_defaults_file(false);
    if (!registered_save_handler) {
        registered_save_handler = true;
        hal.scheduler->register_io_process(Functor(nullptr, [](void *) { save_io_handler(); }));
    }
    uint16_t ofs = sizeof(EEPROM_header);
    while (uint32_t(ofs) + sizeof(Param_header) <= _storage.size()) {
        Param_header phdr;
        _storage.read_block(&phdr, ofs, sizeof(phdr));
        if (is_sentinal(phdr)) {
            sentinal_offset = ofs;
            return true;
        }
        const uint8_t size = type_size(nv_var_type(phdr.type));
        void *ptr;
        // A record that matches no parameter is skipped but stays in storage, where a conversion
        // can still find it. A value that would run past the area is not read.
        if (find_by_header(phdr, &ptr) != nullptr && uint32_t(ofs) + sizeof(phdr) + size <= _storage.size()) {
            _storage.read_block(ptr, uint16_t(ofs + sizeof(phdr)), size);
        }
        ofs = uint16_t(ofs + sizeof(phdr) + size);
    }
    // No sentinel was met. The records read up to here have still been applied.
    return false;
}

// True means that a record was read. Otherwise the default is set and the result is false; it is
// also false, with nothing changed, when the parameter has no table row.
bool NV_Param::load()
{
    uint32_t group_element;
    const GroupInfo *ginfo;
    GroupNesting nesting;
    uint8_t idx;
    Param_header phdr;
    const Info *info = header_for(phdr, group_element, ginfo, nesting, idx);
    if (info == nullptr) {
        return false;
    }
    const nv_var_type type = nv_var_type(phdr.type);
    // Only a vector has components. For idx 1 the address below goes back 4 bytes, from y to x,
    // where the vector begins.
    if (idx != 0 && type != nv_var_type::VECTOR3F) {
        return false;
    }
    // A vector is stored whole: its record goes into the vector holding this component.
    NV_Param *ap = reinterpret_cast<NV_Param *>(reinterpret_cast<uint8_t *>(this) - idx * sizeof(float));
    uint16_t ofs;
    if (scan(&phdr, &ofs)) {
        _storage.read_block(ap, uint16_t(ofs + sizeof(phdr)), type_size(type));
        return true;
    }
    const float def = ginfo != nullptr ? get_default_value(ap, *ginfo) : get_default_value(ap, *info);
    if (type == nv_var_type::VECTOR3F) {
        // The table holds one default for a vector, which serves all three components.
        static_cast<NV_Vector3f *>(ap)->set(Vector3f(def, def, def));
    } else {
        set_value(type, ap, def);
    }
    return false;
}

// Reads the first record of top-level key `key` that resolves to `member`.
void NV_Param::load_object_record(uint16_t key, const void *member)
{
    uint16_t ofs = sizeof(EEPROM_header);
    while (uint32_t(ofs) + sizeof(Param_header) <= _storage.size()) {
        Param_header phdr;
        _storage.read_block(&phdr, ofs, sizeof(phdr));
        if (is_sentinal(phdr)) {
            sentinal_offset = ofs;
            return;
        }
        const uint8_t size = type_size(nv_var_type(phdr.type));
        void *ptr;
        // Members under one top-level row share its key, so the resolved address decides.
        // Comparing the key first saves the table search for records of other rows.
        if (get_key(phdr) == key && find_by_header(phdr, &ptr) != nullptr && ptr == member) {
            if (uint32_t(ofs) + sizeof(phdr) + size <= _storage.size()) {
                _storage.read_block(ptr, uint16_t(ofs + sizeof(phdr)), size);
            }
            return;
        }
        ofs = uint16_t(ofs + sizeof(phdr) + size);
    }
}

// Loads the members of one object, for instance one created after load_all has run. Each plain row
// walks the storage from its start, and nested groups are entered by recursion.
void NV_Param::load_object_from_eeprom(const void *object_pointer, const GroupInfo *group_info)
{
    uint16_t key;
    if (!find_key_by_pointer(object_pointer, key)) {
        console_printf("ERROR: Unable to find param pointer\n");
        return;
    }
    const uint8_t *object = static_cast<const uint8_t *>(object_pointer);
    for (uint8_t i = 0; group_info[i].type != nv_var_type::NONE; i++) {
        const GroupInfo &row = group_info[i];
        if (row.type != nv_var_type::GROUP) {
            load_object_record(key, object + row.offset);
            continue;
        }
        const GroupInfo *sub = get_group_info(row);
        if (sub == nullptr) {
            continue;
        }
        if (row.flags & FLAG_NESTED_OFFSET) {
            load_object_from_eeprom(object + row.offset, sub);
        } else if (row.flags & FLAG_POINTER) {
            // The row's offset holds a pointer, not the nested object, so the address is fetched
            // first. Null means there is nothing to load.
            const void *nested;
            memcpy(&nested, object + row.offset, sizeof(nested));
            if (nested != nullptr) {
                load_object_from_eeprom(nested, sub);
            }
        }
    }
    // Names under this object may resolve only now, so the overlay is built again, and the cached
    // count is dropped for the same reason.
    reload_defaults_file(false);
    invalidate_count();
}

// Asks for a record of the present type. A value stored under a former type does not count, which
// is what lets _convert_parameter_width go ahead.
bool NV_Param::configured_in_storage() const
{
    uint32_t group_element;
    const GroupInfo *ginfo;
    GroupNesting nesting;
    uint8_t idx;
    Param_header phdr;
    if (header_for(phdr, group_element, ginfo, nesting, idx) == nullptr) {
        return false;
    }
    uint16_t ofs;
    return scan(&phdr, &ofs);
}

bool NV_Param::configured() const
{
    bool read_only;
    return configured_in_defaults_file(read_only) || configured_in_storage();
}

// --- Save ----------------------------------------------------------------------------

void NV_Param::save(bool force_save)
{
    const param_save entry{this, force_save};
    param_save head;
    // The queue holds pointers, not values, so an entry still pending will store the newest value
    // anyway. Only the head is compared; a parameter waiting further back is queued again.
    if (save_queue_peek(head) && head.param == this && head.force_save == force_save) {
        return;
    }
    // With a full queue the caller sleeps and tries again until the writer has taken an entry. The
    // writer therefore has to be registered and running before the queue can fill.
    while (!save_queue_push(entry)) {
        if (hal.util->get_soft_armed() && hal.scheduler->in_main_thread()) {
            // Never stall the flying main loop: the change stays in RAM only.
            return;
        }
        hal.scheduler->expect_delay_ms(1);
        hal.scheduler->delay_microseconds(500);
        hal.scheduler->expect_delay_ms(0);
    }
}

void NV_Param::save_io_handler()
{
    param_save entry;
    // An entry leaves the queue before it is stored, and the variable is read only inside
    // save_sync.
    while (save_queue_pop(entry)) {
        entry.param->save_sync(entry.force_save, true);
    }
    // Renewing the count here puts the long walk on this handler; while the cache is valid the
    // call returns at once.
    if (hal.scheduler->is_system_initialized()) {
        count_parameters();
    }
}

void NV_Param::flush()
{
    // Gives up after 200 polls of 10 ms, about 2 seconds, even if entries remain.
    for (uint16_t i = 0; i < kFlushPolls && save_queue.available() >= sizeof(param_save); i++) {
        hal.scheduler->expect_delay_ms(10);
        hal.scheduler->delay(10);
        hal.scheduler->expect_delay_ms(0);
    }
}

// Overwrites an existing record in place, which fits because scan matched the same type. Without a
// record it either leaves out a value equal to the default or appends a new record where the
// sentinel stands.
void NV_Param::save_sync(bool force_save, bool send_to_gcs)
{
    uint32_t group_element;
    const GroupInfo *ginfo;
    GroupNesting nesting;
    uint8_t idx;
    Param_header phdr;
    const Info *info = header_for(phdr, group_element, ginfo, nesting, idx);
    if (info == nullptr) {
        return;
    }
    const nv_var_type type = nv_var_type(phdr.type);
    const uint16_t flags = ginfo != nullptr ? ginfo->flags : info->flags;
    // Hidden parameters are stored like others but not announced.
    if (flags & FLAG_HIDDEN) {
        send_to_gcs = false;
    }
    if (idx != 0 && type != nv_var_type::VECTOR3F) {
        return;
    }
    const NV_Param *ap = reinterpret_cast<const NV_Param *>(reinterpret_cast<const uint8_t *>(this) - idx * sizeof(float));
    // A changed enable value shows or hides the rest of its group, so the cached count may no
    // longer hold.
    if (ginfo != nullptr && type == nv_var_type::INT8 && (ginfo->flags & FLAG_ENABLE)) {
        invalidate_count();
    }
    char name[MAX_NAME_SIZE + 1];
    copy_name_info(info, ginfo, nesting, idx, name, sizeof(name), true);
    const uint8_t size = type_size(type);

    uint16_t ofs;
    if (scan(&phdr, &ofs)) {
        eeprom_write_check(ap, uint16_t(ofs + sizeof(phdr)), size);
        if (send_to_gcs) {
            send_parameter(name, type, idx);
        }
        return;
    }
    // Without a sentinel there is no known end of the chain, and so no place to append.
    if (ofs == kScanFull) {
        eeprom_full = true;
        console_printf("EEPROM full\n");
        return;
    }
    // Vectors skip this test and get a record even when they equal their default, as does any
    // value saved with `force_save`.
    if (type >= nv_var_type::INT8 && type <= nv_var_type::FLOAT && !force_save) {
        // A value equal to its default is not stored: the default then applies after a
        // change of the default too. Floats also count as equal within a relative
        // tolerance; integers only when equal.
        const float value = cast_to_float(type);
        const float def = ginfo != nullptr ? get_default_value(this, *ginfo) : get_default_value(this, *info);
        // With a default of 100, a FLOAT of 100.005 is within about 0.01 and counts as the
        // default, while 100.02 gets a record.
        const bool same = is_equal(value, def) ||
                          (type == nv_var_type::FLOAT && fabsf(value - def) < 0.0001f * fabsf(value));
        if (same) {
            if (send_to_gcs) {
                // Announces the default, not the nearly equal value in RAM, because the default is
                // what applies after a restart.
                announce(name, type, def);
            }
            return;
        }
    }
    // Counts the record's header, its value and the sentinel behind it. A 4-byte value at offset
    // 100 gives 100 + 4 + 4 + 4 = 112, and the area must be larger than that.
    if (uint32_t(ofs) + sizeof(phdr) + size + sizeof(phdr) < _storage.size()) {
        // The order keeps the chain readable if power fails in between: the old sentinel at `ofs`
        // still ends it until the header, written last, replaces it. With the header first, a
        // reader could take a value not yet written and run on past the end.
        write_sentinal(uint16_t(ofs + sizeof(phdr) + size));
        eeprom_write_check(ap, uint16_t(ofs + sizeof(phdr)), size);
        eeprom_write_check(&phdr, ofs, sizeof(phdr));
        if (send_to_gcs) {
            send_parameter(name, type, idx);
        }
        return;
    }
    eeprom_full = true;
    console_printf("EEPROM full\n");
}

// --- Announcement --------------------------------------------------------------------

void NV_Param::announce(const char *name, nv_var_type type, float value) const
{
    if (_announcer != nullptr) {
        _announcer->send_parameter_value(name, type, value);
    }
}

void NV_Param::send_parameter(const char *name, nv_var_type type, uint8_t idx) const
{
    // A component other than the first is announced alone, as the FLOAT at this address.
    if (type == nv_var_type::VECTOR3F && idx != 0) {
        type = nv_var_type::FLOAT;
    }
    if (type > nv_var_type::VECTOR3F) {
        return;
    }
    if (type != nv_var_type::VECTOR3F) {
        announce(name, type, cast_to_float(type));
        return;
    }
    // The whole vector as its three components; the name ends in "_X".
    char component[MAX_NAME_SIZE + 1];
    strncpy(component, name, MAX_NAME_SIZE);
    component[MAX_NAME_SIZE] = '\0';
    const size_t len = strlen(component);
    // For an empty name `len - 1` would wrap around and index outside the buffer.
    if (len == 0) {
        return;
    }
    const Vector3f &v = static_cast<const NV_Vector3f *>(this)->get();
    const float values[3] = {v.x, v.y, v.z};
    for (uint8_t i = 0; i < 3; i++) {
        // The last letter is replaced each time, so "POS_X" is announced as POS_X, POS_Y and
        // POS_Z.
        component[len - 1] = char('X' + i);
        announce(component, nv_var_type::FLOAT, values[i]);
    }
}

// Announces the value now in RAM without queueing a save.
void NV_Param::notify() const
{
    uint32_t group_element;
    const GroupInfo *ginfo;
    GroupNesting nesting;
    uint8_t idx;
    const Info *info = find_var_info(&group_element, ginfo, nesting, &idx);
    if (info == nullptr) {
        return;
    }
    char name[MAX_NAME_SIZE + 1];
    copy_name_info(info, ginfo, nesting, idx, name, sizeof(name), true);
    send_parameter(name, ginfo != nullptr ? ginfo->type : info->type, idx);
}

// True means that the name was found and has a scalar type, not that the value has reached
// storage. For an INT8, 300 becomes 127, 2.9 becomes 2 and NaN becomes 0. Whole vectors are
// refused.
bool NV_Param::set_and_save_by_name(const char *name, float value)
{
    nv_var_type type;
    NV_Param *ap = find(name, &type);
    if (ap == nullptr) {
        return false;
    }
    switch (type) {
    case nv_var_type::INT8:
        static_cast<NV_Int8 *>(ap)->set_and_save(param_internal::saturate<int8_t>(value));
        return true;
    case nv_var_type::INT16:
        static_cast<NV_Int16 *>(ap)->set_and_save(param_internal::saturate<int16_t>(value));
        return true;
    case nv_var_type::INT32:
        static_cast<NV_Int32 *>(ap)->set_and_save(param_internal::saturate<int32_t>(value));
        return true;
    case nv_var_type::FLOAT:
        static_cast<NV_Float *>(ap)->set_and_save(value);
        return true;
    default:
        return false;
    }
}
