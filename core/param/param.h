#pragma once

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include "core/math/math_util.h"
#include "core/math/vector3.h"
#include "core/storage/storage_manager.h"

// Types of parameters: one byte in tables, 5 bits in storage.
enum class nv_var_type : uint8_t {
    NONE = 0,  // ends a table
    INT8 = 1,
    INT16 = 2,
    INT32 = 3,
    FLOAT = 4,
    VECTOR3F = 5,
    GROUP = 6,  // an object with its own group table
};

// Receives the announcement of a saved or changed parameter value (the ground station).
class NV_ParamAnnouncer {
public:
    virtual void send_parameter_value(const char *name, nv_var_type type, float value) = 0;

protected:
    ~NV_ParamAnnouncer() = default;
};

// The parameter system. Every setting is a typed member variable of some library object,
// described by a static table of that object's class; the tables give each parameter its
// full name and its storage identity (top-level key and group element). Values persist as
// a log of records in the parameters storage area.
//
// NV_Param holds no data per parameter: the typed variables derive from it and add just
// their value, so the address of a parameter object is the address of its value. One
// NV_Param object is constructed with the vehicle's top-level table.
class NV_Param {
public:
    // Row flags.
    static constexpr uint16_t FLAG_NESTED_OFFSET = 1U << 0;
    static constexpr uint16_t FLAG_POINTER = 1U << 1;
    static constexpr uint16_t FLAG_ENABLE = 1U << 2;
    static constexpr uint16_t FLAG_NO_SHIFT = 1U << 3;
    static constexpr uint16_t FLAG_INFO_POINTER = 1U << 4;
    static constexpr uint16_t FLAG_INTERNAL_USE_ONLY = 1U << 5;
    static constexpr uint16_t FLAG_HIDDEN = 1U << 6;
    static constexpr uint16_t FLAG_DEFAULT_POINTER = 1U << 7;
    // Bits 8-15: frame classes a row is listed for (0: every frame).
    static constexpr uint8_t FRAME_MASK_SHIFT = 8;
    static constexpr uint16_t frame_mask(uint8_t frames) { return uint16_t(frames << FRAME_MASK_SHIFT); }

    // Longest full name.
    static constexpr uint8_t MAX_NAME_SIZE = 16;

    // Conversion flags.
    static constexpr uint8_t CONVERSION_FLAG_REVERSED = 1U << 0;
    static constexpr uint8_t CONVERSION_FLAG_FORCE = 1U << 1;

    struct GroupInfo;

    // A table row's default value, or the byte distance to a float default stored before
    // the variable, or its group table (or the address of a pointer to it).
    union DefaultOrGroup {
        struct GroupTag {};
        struct GroupPointerTag {};
        struct DistanceTag {};
        constexpr DefaultOrGroup(float v) : def_value(v) {}
        constexpr DefaultOrGroup(GroupTag, const GroupInfo *g) : group_info(g) {}
        constexpr DefaultOrGroup(GroupPointerTag, const GroupInfo *const *g) : group_info_ptr(g) {}
        constexpr DefaultOrGroup(DistanceTag, int32_t d) : def_value_offset(d) {}

        float def_value;
        const GroupInfo *group_info;
        const GroupInfo *const *group_info_ptr;
        int32_t def_value_offset;
    };
    static constexpr DefaultOrGroup group(const GroupInfo *table) { return DefaultOrGroup(DefaultOrGroup::GroupTag(), table); }
    static constexpr DefaultOrGroup group_pointer(const GroupInfo *const *table)
    {
        return DefaultOrGroup(DefaultOrGroup::GroupPointerTag(), table);
    }
    static constexpr DefaultOrGroup default_distance(int32_t bytes)
    {
        return DefaultOrGroup(DefaultOrGroup::DistanceTag(), bytes);
    }

    // A row of a group table; a table ends with a row of type NONE.
    struct GroupInfo {
        const char *name;  // member name suffix, or the nested group's prefix
        int32_t offset;    // from the start of the object that owns the table
        DefaultOrGroup def;
        uint16_t flags;
        uint8_t idx;       // 0-63, the member's storage identity inside its group
        nv_var_type type;
    };

    // A row of the top-level table.
    struct Info {
        const char *name;  // for a group: the prefix of all its members' names
        void *ptr;         // the variable, the group object, or (FLAG_POINTER) a pointer to it
        DefaultOrGroup def;
        uint16_t flags;
        uint16_t key;      // 9 bits, unique: the row's storage identity
        nv_var_type type;
    };

    // Stored value layout of an older firmware, carried over by a conversion.
    struct ConversionInfo {
        uint16_t old_key;
        uint32_t old_group_element;
        nv_var_type type;
        const char *new_name;
    };

    // The cursor of an enumeration.
    struct ParamToken {
        uint32_t key : 9;
        uint32_t idx : 4;  // vector component: 0 the whole vector, 1-3 x, y, z
        uint32_t group_element : 18;
        uint32_t last_disabled : 1;
    };

    // The nested group rows passed between a top-level group and a member.
    struct GroupNesting {
        static constexpr uint8_t numlevels = 2;
        uint8_t level;
        const GroupInfo *group_ret[numlevels];
    };

    // The stored header of a record (a little-endian word).
    struct Param_header {
        uint32_t key_low : 8;
        uint32_t type : 5;
        uint32_t key_high : 1;
        uint32_t group_element : 18;
    };

    // One entry of the save queue.
    struct __attribute__((packed)) param_save {
        NV_Param *param;
        bool force_save;
    };

    // The defaults block compiled into the image.
    struct param_defaults_struct {
        char magic_str[8];
        uint8_t param_magic[8];
        uint16_t max_length;
        volatile uint16_t length;
        volatile char data[1024];
    };
    static const volatile param_defaults_struct param_defaults_data;

    // Constructed once, with the vehicle's top-level table.
    explicit NV_Param(const Info *info);
    static NV_Param *get_singleton() { return _singleton; }

    // --- Tables and lookup ---------------------------------------------------------

    // Stops the system with "Bad parameter table" when the tables break their rules.
    static void check_var_info();
    // Whether a top-level table of `count` rows and its group tables keep their rules.
    static bool tables_valid(const Info *info, uint16_t count);

    static uint8_t type_size(nv_var_type type);
    static bool get_base(const Info &info, ptrdiff_t &base);
    static const GroupInfo *get_group_info(const GroupInfo &row);
    static const GroupInfo *get_group_info(const Info &row);
    static bool adjust_group_offset(uint16_t vindex, const GroupInfo &row, ptrdiff_t &offset);
    static bool check_frame_type(uint16_t flags);
    static uint32_t group_id(const GroupInfo *table, uint32_t base, uint8_t i, uint8_t shift);

    // The full name, always NUL-terminated (cut to size - 1 characters).
    static void copy_name_info(const Info *info, const GroupInfo *ginfo, const GroupNesting &nesting, uint8_t idx,
                               char *buffer, size_t size, bool force_scalar = false);
    static void copy_name_token(const ParamToken &token, char *buffer, size_t size, bool force_scalar = false);

    static NV_Param *find(const char *name, nv_var_type *ptype, uint16_t *flags = nullptr);
    const Info *find_var_info(uint32_t *group_element, const GroupInfo *&group_ret, GroupNesting &nesting,
                              uint8_t *idx) const;
    const Info *find_var_info_token(const ParamToken &token, uint32_t *group_element, const GroupInfo *&group_ret,
                                    GroupNesting &nesting, uint8_t *idx) const;
    static const Info *find_by_header(Param_header phdr, void **ptr);
    static bool find_key_by_pointer(const void *ptr, uint16_t &key);
    static bool find_top_level_key_by_pointer(const void *ptr, uint16_t &key);

    float cast_to_float(nv_var_type type) const;
    static void set_value(nv_var_type type, void *ptr, float value);
    // As the ground station sets a value: rounded toward the nearest integer by 0.01 and
    // limited to the integer type's range; NaN and infinities ignored.
    void set_float(float value, nv_var_type var_type);
    static bool get(const char *name, float &value);
    static bool set_default_by_name(const char *name, float value);
    static float get_default_value(const NV_Param *object_ptr, const Info &info);
    static float get_default_value(const NV_Param *object_ptr, const GroupInfo &info);
    static void setup_object_defaults(const void *object_pointer, const GroupInfo *group_info);
    static void setup_sketch_defaults();
    static void add_default(NV_Param *ap, float v);
    static void check_default(NV_Param *ap, float *default_value);

    static void set_frame_type_flags(uint16_t frame_flags) { _frame_type_flags |= frame_flags; }

    // --- Storage, load and save ----------------------------------------------------

    static constexpr uint8_t k_EEPROM_magic0 = 0x50;
    static constexpr uint8_t k_EEPROM_magic1 = 0x41;
    static constexpr uint8_t k_EEPROM_revision = 6;
    static constexpr uint8_t save_queue_length = 30;

    static bool setup();
    static void erase_all();
    static bool load_all();
    bool load();
    static void load_object_from_eeprom(const void *object_pointer, const GroupInfo *group_info);
    bool configured_in_storage() const;
    bool configured() const;
    void save(bool force_save = false);
    void save_sync(bool force_save, bool send_to_gcs);
    static void save_io_handler();
    static void flush();
    void notify() const;
    void send_parameter(const char *name, nv_var_type param_header_type, uint8_t idx) const;
    static bool set_and_save_by_name(const char *name, float value);
    static void set_announcer(NV_ParamAnnouncer *announcer) { _announcer = announcer; }

    static bool is_sentinal(const Param_header &phdr);
    static bool scan(const Param_header *phdr, uint16_t *pofs);
    static void write_sentinal(uint16_t ofs);
    static void eeprom_write_check(const void *ptr, uint16_t ofs, uint8_t size);

    static uint16_t get_sentinal_offset() { return sentinal_offset; }
    static bool get_eeprom_full() { return eeprom_full; }
    static uint16_t storage_size();

    // --- Defaults overlay and conversions ------------------------------------------

    static bool parse_param_line(char *line, char **vname, float &value, bool &read_only);
    static bool count_param_defaults(const volatile char *ptr, int32_t length, uint16_t &count);
    static void load_param_defaults(const volatile char *ptr, int32_t length, bool last_pass);
    static void load_embedded_param_defaults(bool last_pass);
    static void reload_defaults_file(bool last_pass);
    bool configured_in_defaults_file(bool &read_only) const;
    bool is_read_only() const;

    static bool find_old_parameter(const ConversionInfo *info, NV_Param *value);
    static bool get_param_by_index(void *obj_ptr, uint8_t idx, nv_var_type old_ptype, NV_Param *pvalue);
    static void convert_old_parameter(const ConversionInfo *info, float scaler, uint8_t flags = 0);
    static void convert_old_parameters(const ConversionInfo *conversion_table, uint8_t table_size, uint8_t flags = 0);
    static void convert_old_parameters_scaled(const ConversionInfo *conversion_table, uint8_t table_size, float scaler,
                                              uint8_t flags);
    static void convert_class(uint16_t param_key, void *object_pointer, const GroupInfo *group_info,
                              uint16_t old_index, uint16_t old_top_element, bool is_top_level);
    bool _convert_parameter_width(nv_var_type old_ptype, float scale_factor, bool bitmask);

    // --- Enumeration ---------------------------------------------------------------

    static NV_Param *first(ParamToken *token, nv_var_type *ptype, float *default_val = nullptr);
    static NV_Param *next(ParamToken *token, nv_var_type *ptype, bool skip_disabled = false,
                          float *default_val = nullptr);
    static NV_Param *next_scalar(ParamToken *token, nv_var_type *ptype, float *default_val = nullptr);
    static NV_Param *find_by_index(uint16_t idx, nv_var_type *ptype, ParamToken *token);
    static NV_Param *find_by_name(const char *name, nv_var_type *ptype, ParamToken *token);
    static uint16_t count_parameters();
    static void invalidate_count();

    static uint16_t _frame_type_flags;

protected:
    NV_Param() = default;

private:
    struct param_override {
        const NV_Param *object_ptr;
        float value;
        bool read_only;
    };
    struct default_entry {
        const NV_Param *ap;
        float v;
        default_entry *next;
    };

    static bool check_group_info(const GroupInfo *group_info, uint16_t *total_size, uint8_t group_shift,
                                 uint8_t prefix_length);
    static bool duplicate_key(const Info *info, uint16_t count, uint16_t vindex);
    static void count_vars();
    static NV_Param *find_group(const char *name, uint16_t vindex, ptrdiff_t group_offset,
                                const GroupInfo *group_info, nv_var_type *ptype, uint16_t *flags);
    static bool find_key_by_pointer_group(const void *ptr, uint16_t vindex, const GroupInfo *group_info,
                                          ptrdiff_t offset);
    static void add_vector3f_suffix(char *buffer, size_t size, uint8_t idx);
    static bool overlay_default(const NV_Param *object_ptr, float &value);
    static NV_Param *next_group(uint16_t vindex, bool &found_current, ParamToken *token, nv_var_type *ptype,
                                bool skip_disabled, float *default_val);
    static void set_key(Param_header &phdr, uint16_t key);
    static uint16_t get_key(const Param_header &phdr);
    static void load_object_record(uint16_t key, const void *member);
    const Info *header_for(Param_header &phdr, uint32_t &group_element, const GroupInfo *&ginfo,
                           GroupNesting &nesting, uint8_t &idx) const;
    void announce(const char *name, nv_var_type type, float value) const;
    static bool save_queue_peek(param_save &entry);
    static bool save_queue_push(const param_save &entry);
    static bool save_queue_pop(param_save &entry);

    static const StorageAccess _storage;
    static NV_Param *_singleton;
    static const Info *_var_info;
    static uint16_t _num_vars;
    static uint16_t sentinal_offset;
    static bool eeprom_full;
    static bool registered_save_handler;
    static NV_ParamAnnouncer *_announcer;
    static default_entry *default_list;

    static param_override *param_overrides;
    static uint16_t param_overrides_len;
    static uint16_t num_param_overrides;
    static uint16_t num_read_only;

    static bool _hide_disabled_groups;
    static uint16_t _count_marker;
    static uint16_t _count_marker_done;
    static uint16_t _parameter_count;
};

// A scalar parameter: exactly one value of type T.
template <typename T, nv_var_type PT>
class NV_ParamT : public NV_Param {
public:
    static constexpr nv_var_type vtype = PT;

    const T &get() const { return _value; }
    operator const T &() const { return _value; }
    // Stores in RAM only.
    void set(const T &v) { _value = v; }
    NV_ParamT &operator=(const T &v)
    {
        _value = v;
        return *this;
    }

    using NV_Param::cast_to_float;
    float cast_to_float() const { return float(_value); }

    // Stores and queues a save; saving the current value again forces it into storage
    // even when it equals the default.
    void set_and_save(const T &v)
    {
        const bool force = fabsf(float(_value) - float(v)) < FLT_EPSILON;
        _value = v;
        save(force);
    }
    void set_and_save_ifchanged(const T &v)
    {
        if (v == _value) {
            return;
        }
        _value = v;
        save(true);
    }
    // Announces the new value without saving it.
    void set_and_notify(const T &v)
    {
        if (v == _value) {
            return;
        }
        _value = v;
        notify();
    }
    // A run-time default: the value follows unless the parameter is configured.
    void set_default(const T &v)
    {
        add_default(this, float(v));
        if (!configured()) {
            _value = v;
        }
    }
    void set_and_default(const T &v)
    {
        add_default(this, float(v));
        _value = v;
    }
    // For the enable parameter of a group: a change alters the parameter count.
    void set_enable(const T &v)
    {
        if (v != _value) {
            invalidate_count();
        }
        _value = v;
    }

protected:
    T _value;
};

// A vector parameter: three consecutive floats.
template <typename T, nv_var_type PT>
class NV_ParamV : public NV_Param {
public:
    static constexpr nv_var_type vtype = PT;

    const T &get() const { return _value; }
    operator const T &() const { return _value; }
    void set(const T &v) { _value = v; }
    NV_ParamV &operator=(const T &v)
    {
        _value = v;
        return *this;
    }

    // Forces the save when the vector changed.
    void set_and_save(const T &v)
    {
        const bool force = v != _value;
        _value = v;
        save(force);
    }
    void set_and_save_ifchanged(const T &v)
    {
        if (same(v)) {
            return;
        }
        _value = v;
        save(true);
    }
    void set_and_notify(const T &v)
    {
        if (same(v)) {
            return;
        }
        _value = v;
        notify();
    }
    void set_default(const T &v)
    {
        if (!configured()) {
            _value = v;
        }
    }

protected:
    bool same(const T &v) const { return v.x == _value.x && v.y == _value.y && v.z == _value.z; }
    T _value;
};

using NV_Int8 = NV_ParamT<int8_t, nv_var_type::INT8>;
using NV_Int16 = NV_ParamT<int16_t, nv_var_type::INT16>;
using NV_Int32 = NV_ParamT<int32_t, nv_var_type::INT32>;
using NV_Float = NV_ParamT<float, nv_var_type::FLOAT>;
using NV_Vector3f = NV_ParamV<Vector3f, nv_var_type::VECTOR3F>;

static_assert(sizeof(NV_Int8) == 1 && sizeof(NV_Int16) == 2 && sizeof(NV_Int32) == 4 && sizeof(NV_Float) == 4 &&
                  sizeof(NV_Vector3f) == 12,
              "a parameter object is its value");
static_assert(sizeof(NV_Param::Param_header) == 4, "stored header is one word");
static_assert(sizeof(NV_Param::ParamToken) == 4, "token is one word");

// Around the group tables of classes that are not standard-layout (for instance with
// virtual functions), whose member offsets the compiler computes all the same.
#define PARAM_TABLES_BEGIN _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"")
#define PARAM_TABLES_FINISH _Pragma("GCC diagnostic pop")

// Rows of group tables.
// The element may be an entry of an array of parameters (decltype gives a reference then).
#define NV_PARAM_TYPE_OF(clazz, element) std::remove_reference_t<decltype(clazz::element)>::vtype
// A scalar or vector member.
#define PARAM_ROW(name, idx, clazz, element, def) \
    {name, int32_t(offsetof(clazz, element)), NV_Param::DefaultOrGroup(float(def)), 0, idx, NV_PARAM_TYPE_OF(clazz, element)}
#define PARAM_ROW_FLAGS(name, idx, clazz, element, def, flags)                                                     \
    {name, int32_t(offsetof(clazz, element)), NV_Param::DefaultOrGroup(float(def)), uint16_t(flags), idx,           \
     NV_PARAM_TYPE_OF(clazz, element)}
// An object held inside the owner.
#define PARAM_NESTED_GROUP(name, idx, clazz, element, elclazz)                                                     \
    {name, int32_t(offsetof(clazz, element)), NV_Param::group(elclazz::var_info), NV_Param::FLAG_NESTED_OFFSET, idx, \
     nv_var_type::GROUP}
// An object the owner holds a pointer to (null while it does not exist).
#define PARAM_POINTER_GROUP(name, idx, clazz, element, elclazz)                                                    \
    {name, int32_t(offsetof(clazz, element)), NV_Param::group(elclazz::var_info), NV_Param::FLAG_POINTER, idx,       \
     nv_var_type::GROUP}
#define PARAM_TABLE_END {"", 0, NV_Param::DefaultOrGroup(0.0f), 0, 0xFF, nv_var_type::NONE}
