// Helpers shared by the parts of the parameter system: addresses, conversions and the
// depth-first walk over the members of a top-level group.
#pragma once

#include <math.h>

#include <limits>

#include "core/param/param.h"

namespace param_internal {

template <typename T>
T *at(ptrdiff_t address)
{
    return reinterpret_cast<T *>(address);
}

inline bool is_scalar(nv_var_type type) { return type >= nv_var_type::INT8 && type <= nv_var_type::FLOAT; }

// A float as an integer of type T: truncated toward zero, saturated at T's limits
// (NaN gives 0).
template <typename T>
T saturate(float value)
{
    const float low = float(std::numeric_limits<T>::min());
    const float high = float(std::numeric_limits<T>::max());
    if (isnan(value)) {
        return 0;
    }
    if (value <= low) {
        return std::numeric_limits<T>::min();
    }
    if (value >= high) {
        return std::numeric_limits<T>::max();
    }
    return T(value);
}

}  // namespace param_internal

namespace param_walk {

enum class Step : uint8_t {
    next,         // go on with the next row
    stop,         // end the whole walk
    leave_table,  // skip the rest of the member's table, resume in the enclosing one
};

// One non-group member met by the walk. Its variable is at the top-level base + offset +
// row->offset.
struct Member {
    const NV_Param::GroupInfo *row;
    uint32_t group_element;
    ptrdiff_t offset;
    const NV_Param::GroupNesting &nesting;
};

constexpr uint8_t kMaxShift = 12;

// Calls visit(Member) for every non-group member of `table` (owned by top-level row
// `vindex`), descending nested groups (at most two levels below the top-level group) and
// skipping groups without table or behind a null pointer. With `filter_frame`, rows that
// NV_Param::check_frame_type rejects are skipped too.
template <typename Visit>
Step walk(uint16_t vindex, const NV_Param::GroupInfo *table, uint32_t base, uint8_t shift, ptrdiff_t offset,
          NV_Param::GroupNesting &nesting, bool filter_frame, Visit &visit)
{
    for (uint8_t i = 0; table[i].type != nv_var_type::NONE; i++) {
        const NV_Param::GroupInfo &row = table[i];
        if (filter_frame && !NV_Param::check_frame_type(row.flags)) {
            continue;
        }
        if (row.type == nv_var_type::GROUP) {
            const NV_Param::GroupInfo *sub = NV_Param::get_group_info(row);
            ptrdiff_t sub_offset = offset;
            if (shift >= kMaxShift || sub == nullptr || nesting.level >= NV_Param::GroupNesting::numlevels ||
                !NV_Param::adjust_group_offset(vindex, row, sub_offset)) {
                continue;
            }
            nesting.group_ret[nesting.level++] = &row;
            const Step step = walk(vindex, sub, NV_Param::group_id(table, base, i, shift), uint8_t(shift + 6),
                                   sub_offset, nesting, filter_frame, visit);
            nesting.level--;
            if (step == Step::stop) {
                return Step::stop;
            }
            continue;
        }
        const Step step = visit(Member{&row, NV_Param::group_id(table, base, i, shift), offset, nesting});
        if (step == Step::stop) {
            return Step::stop;
        }
        if (step == Step::leave_table) {
            return Step::next;
        }
    }
    return Step::next;
}

}  // namespace param_walk
