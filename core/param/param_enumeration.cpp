// The order in which parameters are listed, and the cached count of listed parameters.
#include <string.h>
#include <strings.h>

#include "board/chibios/semaphores.h"
#include "core/param/param.h"
#include "core/param/param_internal.h"

// Steps through the parameters in table order, going down into groups depth first, and caches how
// many such a listing yields. The position lives wholly in the caller's token: first resets it,
// and next finds the token's member again and moves on to the one after. next_scalar filters that
// sequence for the lookups by index and by name and for the count, so they agree on what is
// listed. The cached count holds only while two markers are equal, and invalidate_count moves one
// of them on.
bool NV_Param::_hide_disabled_groups = true;
uint16_t NV_Param::_count_marker;
// The marker value the cached count was made for. It is only compared for equality, so wrapping
// past 65535 needs no special case.
uint16_t NV_Param::_count_marker_done;
uint16_t NV_Param::_parameter_count;

namespace {
HAL_Semaphore count_sem;
}

// Row 0 is handed out without a frame check or a test for a group, so the table has to begin with
// a plain parameter. The token is reset even when the result is null.
NV_Param *NV_Param::first(ParamToken *token, nv_var_type *ptype, float *default_val)
{
    token->key = 0;
    token->group_element = 0;
    token->idx = 0;
    token->last_disabled = 0;
    if (_num_vars == 0) {
        return nullptr;
    }
    ptrdiff_t base;
    if (!get_base(_var_info[0], base)) {
        return nullptr;
    }
    NV_Param *ap = param_internal::at<NV_Param>(base);
    *ptype = _var_info[0].type;
    if (default_val != nullptr) {
        *default_val = get_default_value(ap, _var_info[0]);
    }
    check_default(ap, default_val);
    return ap;
}

// The member of group row `vindex` after the token's one (the first member when
// `found_current` is already set).
NV_Param *NV_Param::next_group(uint16_t vindex, bool &found_current, ParamToken *token, nv_var_type *ptype,
                               bool skip_disabled, float *default_val)
{
    const GroupInfo *table = get_group_info(_var_info[vindex]);
    ptrdiff_t base;
    if (table == nullptr || !get_base(_var_info[vindex], base)) {
        return nullptr;
    }
    NV_Param *found = nullptr;
    auto visit = [&](const param_walk::Member &m) {
        NV_Param *ap = param_internal::at<NV_Param>(base + m.offset + m.row->offset);
        // The flag is shared with the caller. When the token's member is the last one here, the
        // flag ends up set and the result null, and the next row then supplies its first member.
        if (found_current) {
            token->key = vindex;
            token->group_element = m.group_element;
            token->idx = 0;
            *ptype = m.row->type;
            // An enable switch that is 0 is still listed itself; the mark left in the token makes
            // the following call skip the members after it.
            if (skip_disabled && _hide_disabled_groups && m.row->type == nv_var_type::INT8 &&
                (m.row->flags & FLAG_ENABLE) && static_cast<NV_Int8 *>(ap)->get() == 0) {
                token->last_disabled = 1;
            }
            if (default_val != nullptr) {
                *default_val = get_default_value(ap, *m.row);
            }
            found = ap;
            return param_walk::Step::stop;
        }
        if (m.group_element != token->group_element) {
            return param_walk::Step::next;
        }
        found_current = true;
        if (token->last_disabled) {
            // The rest of a disabled group is hidden.
            token->last_disabled = 0;
            // Only this table is cut short: later members of an enclosing table are still listed.
            return param_walk::Step::leave_table;
        }
        // The whole vector comes first with idx 0, then its floats with idx 1 to 3 at byte offsets
        // 0, 4 and 8. After idx 3 the walk goes on to the next member.
        if (m.row->type == nv_var_type::VECTOR3F && token->idx < 3) {
            token->idx++;
            *ptype = nv_var_type::FLOAT;
            if (default_val != nullptr) {
                *default_val = get_default_value(ap, *m.row);
            }
            found = param_internal::at<NV_Param>(base + m.offset + m.row->offset +
                                                  ptrdiff_t(sizeof(float)) * (token->idx - 1));
            return param_walk::Step::stop;
        }
        return param_walk::Step::next;
    };
    GroupNesting nesting{};
    param_walk::walk(vindex, table, 0, 0, 0, nesting, true, visit);
    return found;
}

NV_Param *NV_Param::next(ParamToken *token, nv_var_type *ptype, bool skip_disabled, float *default_val)
{
    uint16_t i = uint16_t(token->key);
    if (i >= _num_vars) {
        return nullptr;
    }
    bool found_current = false;
    const Info &current = _var_info[i];
    if (current.type == nv_var_type::VECTOR3F && token->idx < 3) {
        ptrdiff_t base;
        if (!get_base(current, base)) {
            return nullptr;
        }
        token->idx++;
        *ptype = nv_var_type::FLOAT;
        if (default_val != nullptr) {
            *default_val = get_default_value(param_internal::at<NV_Param>(base), current);
        }
        return param_internal::at<NV_Param>(base + ptrdiff_t(sizeof(float)) * (token->idx - 1));
    }
    // A plain row is finished, so the search starts behind it. A group row is entered again,
    // because next_group must first find the token's member.
    if (current.type != nv_var_type::GROUP) {
        found_current = true;
        i++;
    }
    for (; i < _num_vars; i++) {
        const Info &row = _var_info[i];
        if (!check_frame_type(row.flags)) {
            continue;
        }
        if (row.type == nv_var_type::GROUP) {
            if (NV_Param *ap = next_group(i, found_current, token, ptype, skip_disabled, default_val)) {
                return ap;
            }
            continue;
        }
        ptrdiff_t base;
        if (!get_base(row, base)) {
            continue;
        }
        token->key = i;
        token->group_element = 0;
        token->idx = 0;
        *ptype = row.type;
        NV_Param *ap = param_internal::at<NV_Param>(base);
        if (default_val != nullptr) {
            *default_val = get_default_value(ap, row);
        }
        return ap;
    }
    return nullptr;
}

NV_Param *NV_Param::next_scalar(ParamToken *token, nv_var_type *ptype, float *default_val)
{
    NV_Param *ap;
    nv_var_type type;
    // Whole vectors rank above FLOAT and are passed over, while their components arrive as FLOAT
    // and are kept. The null test comes first because `type` may be unset at the end.
    while ((ap = next(token, &type, true, default_val)) != nullptr && type > nv_var_type::FLOAT) {
    }
    if (ap != nullptr) {
        *ptype = type;
        check_default(ap, default_val);
    }
    return ap;
}

// Index 0 is the parameter that first returns. Hidden members take no index, so an index can shift
// when an enable value changes. An index past the end gives null.
NV_Param *NV_Param::find_by_index(uint16_t idx, nv_var_type *ptype, ParamToken *token)
{
    NV_Param *ap = first(token, ptype);
    for (uint16_t i = 0; i < idx && ap != nullptr; i++) {
        ap = next_scalar(token, ptype);
    }
    return ap;
}

NV_Param *NV_Param::find_by_name(const char *name, nv_var_type *ptype, ParamToken *token)
{
    nv_var_type type;
    for (NV_Param *ap = first(token, &type); ap != nullptr; ap = next_scalar(token, &type)) {
        // For "ABC" a row "BAT_" sorts later and is skipped without building any name. For
        // "BAT_CAP" the row's shorter name sorts earlier, so the full names are compared.
        if (strncasecmp(name, _var_info[token->key].name, MAX_NAME_SIZE) < 0) {
            continue;  // no name under this row can match
        }
        char full[MAX_NAME_SIZE + 1];
        copy_name_token(*token, full, sizeof(full));
        if (strncasecmp(name, full, MAX_NAME_SIZE) == 0) {
            *ptype = type;
            return ap;
        }
    }
    return nullptr;
}

uint16_t NV_Param::count_parameters()
{
    WITH_SEMAPHORE(count_sem);
    if (_parameter_count != 0 && _count_marker == _count_marker_done) {
        return _parameter_count;
    }
    for (uint8_t walk = 0; walk < 4; walk++) {
        // Read before the walk, so that an invalidation during it shows as a difference and the
        // walk is repeated. After four walks the last count is returned, but the markers still
        // differ and the next call counts again.
        const uint16_t marker = _count_marker;
        uint16_t count = 0;
        ParamToken token{};
        nv_var_type type;
        for (NV_Param *ap = first(&token, &type); ap != nullptr; ap = next_scalar(&token, &type)) {
            count++;
        }
        _parameter_count = count;
        _count_marker_done = marker;
        if (marker == _count_marker) {
            break;
        }
    }
    return _parameter_count;
}

// Only marks the count as out of date and leaves the walk to the next count_parameters call. It
// takes no semaphore, so it does not wait for a count in progress.
void NV_Param::invalidate_count()
{
    _count_marker = uint16_t(_count_marker + 1);
}
